// The option keyword registry and the operation name table.
//
// Two process-wide tables, written once by ozm_init_options before any thread starts and only read
// afterwards (no lock): ozmkwhs, indexed by option number, and ozmkwmap, a hash map from the exact
// keyword bytes to the entry. The map is looked up with the caller's bytes as they are (no copy), so
// a keyword look-up allocates nothing and makes no system call: the HTTP API resolves every
// parameter of every request through it.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

namespace {

pbuf_t *ozmkwhs = nullptr;
struct keyword_hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using keyword_map = std::unordered_map<std::string, ozm_kwh_t *, keyword_hash, std::equal_to<>>;
keyword_map *ozmkwmap = nullptr;

struct keyword_def {
  int key;
  const char *keyword;
  int flags;
};

const keyword_def keyword_table[] = {
#define OZM_KEY_DEF_(num, name, flags) {num, #name, flags},
    OZM_KEYWORD_LIST(OZM_KEY_DEF_)
#undef OZM_KEY_DEF_
};

// System options that users and plug-ins may still set.
const int user_settable_system[] = {OZM_KEY_ROUTE, OZM_KEY_XUSERNAME, OZM_KEY_CHARGE,
                                    OZM_KEY_CHARGE_COST, OZM_KEY_CHARGE_RESELLER};


struct opname_def {
  int code;
  const char *name;
  const char *resp;
};

#define OP_(name) {OZM_OP_##name, #name, #name "_RESP"}
const opname_def opnames[] = {
    OP_(LOGON),          OP_(SENDMESSAGE),       OP_(LOGOFF),          OP_(BEGINBATCH),
    OP_(ENDBATCH),       OP_(GETCONNECTORINFO),  OP_(REFRESH),         OP_(GETCONNECTORQUEUE),
    OP_(GETORPHANS),     OP_(QUERYMESSAGE),      OP_(DELETEMESSAGE),   OP_(MODIFYMESSAGE),
    OP_(KEEPALIVE),      OP_(GETROUTELOG),       OP_(PBCREATE),        OP_(PBDELETE),
    OP_(PBADD),          OP_(PBUPDATE),          OP_(PBREMOVE),        OP_(PBLIST),
    OP_(REQUESTMESSAGE), OP_(CONNECTORHOLD),     OP_(DBREQUEST),       OP_(GETFIRSTMESSAGE),
    OP_(CONFIRMMESSAGE), OP_(GETDBINFO),         OP_(RELOAD),          OP_(MOVEMESSAGE),
    OP_(FORCECLOSE),     OP_(RESCHEDULEMESSAGE), OP_(GETPLUGININFO),   OP_(GETGROUPINFO),
    OP_(GETTANDRELINFO),
};
#undef OP_

// Base-0 conversion of a length-counted text. Returns false on overflow (or a value beyond int).
bool convert_base0(int len, const char *ptr, long *out) {
  int64_t v = 0;
  if (num_parse(ptr, len > 0 ? (size_t)len : 0, 0, INT_MIN, INT_MAX, &v, nullptr) == NUM_RANGE)
    return false;
  *out = (long)v;
  return true;
}

const ozm_kwh_t *lookup_keyword(int len, const char *ptr) {
  if (!ozmkwmap || len <= 0 || !ptr) return nullptr;
  auto it = ozmkwmap->find(std::string_view(ptr, static_cast<size_t>(len)));
  return it == ozmkwmap->end() ? nullptr : it->second;
}

}  // namespace

void ozm_kwh_free(void *item) {
  ozm_kwh_t *kwh = (ozm_kwh_t *)item;
  if (!kwh) return;
  vbuf_freeptr(&kwh->keyword_buf);
  free(kwh);
}

void ozm_addkeyword(int key, const char *keyword, int flags) {
  if (!ozmkwhs || !ozmkwmap || key <= 0 || !keyword) return;
  ozm_kwh_t *kwh = (ozm_kwh_t *)calloc(1, sizeof(ozm_kwh_t));
  if (!kwh) return;
  kwh->key = key;
  vbuf_init0(&kwh->keyword_buf);
  vbuf_append(&kwh->keyword_buf, keyword);
  kwh->keyword = vbuf_tostring(&kwh->keyword_buf);
  kwh->system = flags;
  pbuf_putat(ozmkwhs, key, kwh);
  (*ozmkwmap)[std::string(kwh->keyword)] = kwh;
}

void ozm_init_options(void) {
  if (ozmkwhs) return;
  ozmkwhs = pbuf_create(233, 4, ozm_kwh_free);
  ozmkwmap = new keyword_map();
  for (const keyword_def &def : keyword_table) ozm_addkeyword(def.key, def.keyword, def.flags);
}

void ozm_options_shutdown(void) {
  pbuf_free_ptr(&ozmkwhs);
  delete ozmkwmap;
  ozmkwmap = nullptr;
}

const ozm_kwh_t *ozm_getkwhfromkey(int key) {
  if (!ozmkwhs || key <= 0) return nullptr;
  return (const ozm_kwh_t *)pbuf_getat(ozmkwhs, key);
}

slice_t ozm_getkeyword(int key) {
  const ozm_kwh_t *kwh = ozm_getkwhfromkey(key);
  return kwh ? slice_from_vbuf(&kwh->keyword_buf) : slice_t{0, nullptr};
}

void ozm_getkeyword2(int key, vbuf_t *out) {
  if (!out) return;
  vbuf_init(out);
  const ozm_kwh_t *kwh = ozm_getkwhfromkey(key);
  if (kwh) {
    vbuf_appendbuf(out, &kwh->keyword_buf);
    return;
  }
  char hex[24];
  int n = snprintf(hex, sizeof hex, "0x%x", (unsigned)key);
  vbuf_append2(out, hex, n);
}

const ozm_kwh_t *ozm_getkwh(int len, const char *ptr) {
  if (!ptr || len <= 0) return nullptr;
  const ozm_kwh_t *kwh = lookup_keyword(len, ptr);
  if (kwh) return kwh;
  long v;
  if (!convert_base0(len, ptr, &v)) return nullptr;
  return ozm_getkwhfromkey((int)v);
}

int ozm_getkey(int len, const char *ptr) {
  if (!ptr || len <= 0) return 0;
  const ozm_kwh_t *kwh = lookup_keyword(len, ptr);
  if (kwh) return kwh->key;
  long v;
  if (!convert_base0(len, ptr, &v)) return -1;
  return (int)v;
}

int ozm_issystemkwh(const ozm_kwh_t *kwh) { return kwh ? (kwh->system & OZM_KW_SYSTEM) : 0; }

int ozm_isdbcolumnkwh(const ozm_kwh_t *kwh) { return kwh ? (kwh->system & OZM_KW_DBCOLUMN) : 0; }

int ozm_is_user_settable(const ozm_kwh_t *kwh) {
  if (!kwh || !ozm_issystemkwh(kwh)) return 1;
  for (int key : user_settable_system)
    if (kwh->key == key) return 1;
  return 0;
}

const char *ozm_opname(int code) {
  bool resp = code > OZM_OP_RESPONSE;
  int op = resp ? code - OZM_OP_RESPONSE : code;
  for (const opname_def &def : opnames)
    if (def.code == op) return resp ? def.resp : def.name;
  return "UNKNOWN";
}
