// The <dlr> element of kiv.xml: one per delivery-report record, written by the export and read
// back by the import, both from one table of children.
//
// Children in order: the record's fields (id ... pluginarg), then what a report needs besides
// them: <remoteip>, <client>, <parts> with one <part> per part id (a merged message reports
// through its parts), <options> with one child per copied option (named by its keyword in lower
// case, or "num_" and the number) and <delay> (seconds with six decimals). A field that is not
// set is left out; an older file without the later children still loads, and unknown names are
// ignored. The export runs in the export mode, when no connector thread touches the records.
#include <ctype.h>
#include <libxml/tree.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "daemon/xmlspool.h"
#include "message/ozm.h"
#include "message/record/recordtypes.h"
#include "services/dlr_records.h"
#include "services/store_xml.h"

namespace {

enum dlr_kind { DLR_TEXT, DLR_NUMBER, DLR_TIME, DLR_TON, DLR_NPI };

struct dlr_field {
  const char *name;
  dlr_kind kind;
  size_t offset;  // of the vbuf_t, int, time_t or typed_address_t in dlr_t
};

#define DLR_AT(field) offsetof(dlr_t, field)

// A stored TON or NPI as an int for the checked conversions: one beyond int is not set (-1).
int int_or_unset(int64_t v) { return v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : -1; }

const dlr_field dlr_fields[] = {
    {"id", DLR_TEXT, DLR_AT(id)},
    {"status", DLR_NUMBER, DLR_AT(status)},
    {"flags", DLR_NUMBER, DLR_AT(flags)},
    {"created", DLR_TIME, DLR_AT(created)},
    {"expires", DLR_TIME, DLR_AT(expires)},
    {"expired", DLR_TIME, DLR_AT(expired)},
    {"submitted", DLR_TIME, DLR_AT(submitted)},
    {"donets", DLR_TIME, DLR_AT(donets)},
    {"sourceaddr", DLR_TEXT, DLR_AT(sourceaddr)},
    {"sourceaddrin", DLR_TEXT, DLR_AT(sourceaddrin.address)},
    {"sourceaddrton", DLR_TON, DLR_AT(sourceaddrin)},
    {"sourceaddrnpi", DLR_NPI, DLR_AT(sourceaddrin)},
    {"destaddr", DLR_TEXT, DLR_AT(destaddr)},
    {"destaddrin", DLR_TEXT, DLR_AT(destaddrin.address)},
    {"destaddrton", DLR_TON, DLR_AT(destaddrin)},
    {"destaddrnpi", DLR_NPI, DLR_AT(destaddrin)},
    {"keyword", DLR_TEXT, DLR_AT(keyword)},
    {"keywordin", DLR_TEXT, DLR_AT(keywordin)},
    {"connectorname", DLR_TEXT, DLR_AT(connectorname)},
    {"route", DLR_TEXT, DLR_AT(route)},
    {"xusername", DLR_TEXT, DLR_AT(xusername)},
    {"dlraddress", DLR_TEXT, DLR_AT(dlraddress)},
    {"dlrpid", DLR_TEXT, DLR_AT(dlrpid)},
    {"pluginarg", DLR_TEXT, DLR_AT(pluginarg)},
    {"remoteip", DLR_TEXT, DLR_AT(remoteip)},
    {"client", DLR_TEXT, DLR_AT(client)},
};

const char *name_of(const xmlNode *node) { return reinterpret_cast<const char *>(node->name); }

bool named(const xmlNode *node, const char *name) { return strcmp(name_of(node), name) == 0; }

void free_part(void *part) { vbuf_destroy(static_cast<vbuf_t *>(part)); }

// ---- export ----

void append_field(vbuf_t *out, const dlr_t *dlr, const dlr_field &f) {
  const char *at = reinterpret_cast<const char *>(dlr) + f.offset;
  switch (f.kind) {
    case DLR_TEXT: persist_appendxml_vbuf(out, f.name, reinterpret_cast<const vbuf_t *>(at)); break;
    case DLR_NUMBER: persist_appendxml_int(out, f.name, *reinterpret_cast<const int *>(at)); break;
    case DLR_TIME:
      persist_appendxml_time(out, f.name, *reinterpret_cast<const time_t *>(at));
      break;
    case DLR_TON:
      persist_appendxml_int(out, f.name, reinterpret_cast<const typed_address_t *>(at)->ton);
      break;
    case DLR_NPI:
      persist_appendxml_int(out, f.name, reinterpret_cast<const typed_address_t *>(at)->npi);
      break;
  }
}

void option_tag(int key, std::string *tag) {
  slice_t kw = ozm_getkeyword(key);
  if (kw.len > 0) {
    tag->assign(kw.ptr, kw.len);
    for (char &c : *tag) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  } else {
    *tag = "num_" + std::to_string(key);
  }
}

void append_lists(vbuf_t *out, const dlr_t *dlr) {
  if (pbuf_size(dlr->parts) > 0) {
    vbuf_append(out, " <parts>\n");
    for (int i = 0; i < pbuf_size(dlr->parts); i++) {
      vbuf_appendbyte(out, ' ');
      persist_appendxml_vbuf(out, "part", static_cast<const vbuf_t *>(pbuf_getat(dlr->parts, i)));
    }
    vbuf_append(out, " </parts>\n");
  }
  bool open = false;
  std::string tag;
  for (int i = 0; i < ozm_oh_noptions(&dlr->options); i++) {
    const ozm_option_t *opt = ozm_oh_at(&dlr->options, i);
    if (opt == nullptr || ozm_option_isdeleted(opt) || opt->key <= 0 ||
        vbuf_length(&opt->vbuf) == 0)
      continue;
    if (!open) vbuf_append(out, " <options>\n");
    open = true;
    option_tag(opt->key, &tag);
    vbuf_appendbyte(out, ' ');
    persist_appendxml_vbuf(out, tag.c_str(), &opt->vbuf);
  }
  if (open) vbuf_append(out, " </options>\n");
}

int dlr_export_one(const dlr_t *dlr, void *arg) {
  FILE *file = static_cast<FILE *>(arg);
  vbuf_t out;
  vbuf_init0(&out);
  vbuf_append(&out, "<dlr>\n");
  for (const dlr_field &f : dlr_fields) append_field(&out, dlr, f);
  append_lists(&out, dlr);
  if (dlr->delay.tv_sec != 0 || dlr->delay.tv_usec != 0) {
    char delay[48];
    snprintf(delay, sizeof delay, "%lld.%06ld", static_cast<long long>(dlr->delay.tv_sec),
             static_cast<long>(dlr->delay.tv_usec));
    persist_appendxml_string(&out, "delay", delay);
  }
  vbuf_append(&out, "</dlr>\n");
  fwrite(out.ptr, 1, vbuf_length(&out), file);
  vbuf_freeptr(&out);
  return 0;
}

// ---- import ----

void read_field(xmlDoc *doc, xmlNode *node, const dlr_field &f, dlr_t *dlr) {
  char *at = reinterpret_cast<char *>(dlr) + f.offset;
  switch (f.kind) {
    case DLR_TEXT:
      persist_parsexml_match_vbuf(doc, node, f.name, reinterpret_cast<vbuf_t *>(at));
      break;
    case DLR_NUMBER:
      *reinterpret_cast<int *>(at) = static_cast<int>(persist_parsexml_int(doc, node));
      break;
    case DLR_TIME:
      *reinterpret_cast<time_t *>(at) = static_cast<time_t>(persist_parsexml_int(doc, node));
      break;
    case DLR_TON:  // a value the enum does not name loads as not set
      reinterpret_cast<typed_address_t *>(at)->ton =
          ozm_addrton_from_int(int_or_unset(persist_parsexml_int(doc, node)));
      break;
    case DLR_NPI:
      reinterpret_cast<typed_address_t *>(at)->npi =
          ozm_addrnpi_from_int(int_or_unset(persist_parsexml_int(doc, node)));
      break;
  }
}

// The option number of an element name; 0 when it names none.
int option_key(const char *name) {
  if (strncmp(name, "num_", 4) == 0) {
    int64_t key = 0;
    int rc = num_parse(name + 4, strlen(name + 4), 10, 1, INT_MAX, &key, nullptr);
    return rc == NUM_OK ? static_cast<int>(key) : 0;
  }
  std::string upper(name);
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const ozm_kwh_t *kwh = ozm_getkwh(static_cast<int>(upper.size()), upper.data());
  return kwh != nullptr && strcmp(kwh->keyword, upper.c_str()) == 0 ? kwh->key : 0;
}

void read_parts(xmlDoc *doc, xmlNode *node, dlr_t *dlr) {
  for (xmlNode *c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    vbuf_t *part = vbuf_create(16, 16);
    if (part == nullptr) return;
    if (persist_parsexml_match_vbuf(doc, c, "part", part) != 0) {
      vbuf_destroy(part);
      continue;
    }
    if (dlr->parts == nullptr) dlr->parts = pbuf_create(4, 0, free_part);
    if (pbuf_append(dlr->parts, part) != 0) vbuf_destroy(part);
  }
}

void read_options(xmlDoc *doc, xmlNode *node, dlr_t *dlr) {
  vbuf_t value;
  vbuf_init0(&value);
  for (xmlNode *c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    int key = option_key(name_of(c));
    if (key <= 0 || persist_parsexml_match_vbuf(doc, c, name_of(c), &value) != 0) continue;
    ozm_option_add2(&dlr->options, key, vbuf_notnull(&value),
                    static_cast<int>(vbuf_length(&value)));
  }
  vbuf_freeptr(&value);
}

// "<seconds>[.<up to six digits>]"; anything else leaves the delay as it is.
void read_delay(xmlDoc *doc, xmlNode *node, dlr_t *dlr) {
  vbuf_t text;
  vbuf_init0(&text);
  if (persist_parsexml_match_vbuf(doc, node, "delay", &text) == 0) {
    std::string s(vbuf_notnull(&text), vbuf_length(&text));
    size_t dot = s.find('.');
    int64_t secs = 0, frac = 0;
    std::string f = dot == std::string::npos ? "" : s.substr(dot + 1);
    if (f.size() <= 6) f.append(6 - f.size(), '0');
    if (num_parse(s.data(), dot == std::string::npos ? s.size() : dot, 10, 0, INT_MAX, &secs,
                  nullptr) == NUM_OK &&
        f.size() == 6 && num_parse(f.data(), f.size(), 10, 0, 999999, &frac, nullptr) == NUM_OK) {
      dlr->delay.tv_sec = static_cast<time_t>(secs);
      dlr->delay.tv_usec = static_cast<suseconds_t>(frac);
    }
  }
  vbuf_freeptr(&text);
}

}  // namespace

void dlr_export(FILE *file) {
  if (file == nullptr) return;
  dlr_list_foreach(DLR_LIST_EXPIRES, dlr_export_one, file);
}

int persist_parsexml_dlr(xmlDoc *doc, xmlNode *node, persist_xmlinfo_t * /*info*/) {
  if (node == nullptr) return 0;
  dlr_t *dlr = dlr_create();
  for (xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_dlr", name_of(child));
    if (named(child, "parts")) {
      read_parts(doc, child, dlr);
    } else if (named(child, "options")) {
      read_options(doc, child, dlr);
    } else if (named(child, "delay")) {
      read_delay(doc, child, dlr);
    } else {
      for (const dlr_field &f : dlr_fields) {
        if (!named(child, f.name)) continue;
        read_field(doc, child, f, dlr);
        break;
      }
    }
  }
  // A record without id is refused there (logged), before it is indexed.
  dlr_save(dlr);
  return 0;
}
