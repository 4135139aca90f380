// The parameters of /bin/send beyond sender, recipients and text, taken into the template message
// in the order given: each by its option number (a registered keyword, or a key that is a number
// from 1 to 231), some kept as working values for the text steps, some only with the connector's
// or the user's permission, system options and HTTP_HEADERS never; keys that name no option
// become custom options where the connector allows them. And the rule of the UDH parameter.
#include <stdint.h>
#include <time.h>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/text/xstring.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "web/http_send_int.h"
#include "web/httpserver.h"

namespace {

constexpr const char *kFunc = "http_exec_send";
constexpr int kMaxOptionNumber = 231;
constexpr uint32_t kMaxUdhHex = 512;
constexpr int kMaxUdhBytes = 256;
constexpr int kCodeBadUdh = 15;
constexpr int kPermissionRoute = 0x80000;
constexpr int kPermissionOtherUser = 0x400;
constexpr int kMsgtypeReport = 5;

// A decimal value read as atoi reads it: the leading number, 0 without one.
int decimal(const vbuf_t *value) {
  int64_t n = 0;
  num_parse(vbuf_notnull(value), vbuf_length(value), 10, INT32_MIN, INT32_MAX, &n, nullptr);
  return static_cast<int>(n);
}

// The option number of an entry: its keyword's, or a key that is a number from 1 to 231; 0 for a
// key that names no option.
int option_number(const pdentry_t *e) {
  if (e->key != nullptr) return e->key->key;
  int64_t n = 0;
  if (num_parse(vbuf_notnull(&e->keyname), vbuf_length(&e->keyname), 0, 1, kMaxOptionNumber, &n,
                nullptr) != NUM_OK)
    return 0;
  return static_cast<int>(n);
}

bool connector_has(const connectorchild_t *cc, int word, int bit) {
  return cc != nullptr && cc->connector != nullptr &&
         (connector_getflags(cc->connector, word) & bit) != 0;
}

bool may_route(connectorchild_t *cc) {
  return connector_has(cc, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_ALLOWROUTE) ||
         connector_havepermission(cc, kPermissionRoute);
}

bool may_name_user(connectorchild_t *cc) {
  return connector_has(cc, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_ALLOWROUTE) ||
         connector_havepermission(cc, kPermissionOtherUser);
}

void add_value(QE *qe, int key, const vbuf_t *value) {
  qe_option_add2(qe, key, vbuf_notnull(value), static_cast<int>(vbuf_length(value)));
}

void add_custom(connectorchild_t *cc, QE *qe, const pdentry_t *e) {
  const char *name = vbuf_notnull(&e->keyname);
  if (!connector_has(cc, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s invalid key `%s' dropped\n", kFunc, cc->nameno, name);
    return;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s custom option `%s'\n", kFunc, cc->nameno, name);
  qe_option_add_custom(qe, static_cast<int>(vbuf_length(&e->keyname)), name,
                       vbuf_notnull(&e->value), static_cast<int>(vbuf_length(&e->value)));
}

void add_hex(QE *qe, int key, const vbuf_t *value) {
  if (!valid_hexmessage(vbuf_notnull(value))) return;
  vbuf_t bytes;
  vbuf_init0(&bytes);
  vbuf_init_from_hex(&bytes, vbuf_notnull(value), static_cast<int>(vbuf_length(value)));
  add_value(qe, key, &bytes);
  vbuf_freeptr(&bytes);
}

void set_deltime(QE *qe, const vbuf_t *value) {
  const int secs = decimal(value);
  if (secs > 0) qe_option_replacetime(qe, OZM_KEY_DELTIME, time(nullptr) + secs);
}

}  // namespace

void http_send_values_init(http_send_values_t *v, const http_request_t *req) {
  if (v == nullptr) return;
  v->charcode = req != nullptr && req->charset >= 0 ? req->charset : 0;
  v->udhi = 0;
  v->sourceton = v->sourcenpi = v->destton = v->destnpi = -1;
  v->dcs = -1;
  v->dlr = -1;
  v->vp = INT_MIN;
}

void http_send_entry(http_request_t *req, int status, const char *text) {
  http_request_set_response(req, nullptr, status, slice_from_str(text), nullptr, slice_t{});
}

int http_send_set_udh(http_request_t *req, QE *qe, slice_t hex) {
  if (hex.len > kMaxUdhHex) {
    http_send_entry(req, kCodeBadUdh, "UDH too large");
    return -1;
  }
  // store[0] is room for a length byte in front of the decoded bytes.
  unsigned char store[kMaxUdhBytes + 2];
  const int n = hex_decode2(hex.ptr, store + 1, static_cast<int>(hex.len));
  const unsigned char *header = store + 1;
  int length = n;
  if (n == 0 || store[1] != n - 1) {
    // The bytes lack their length byte: one holding the decoded length goes in front.
    store[0] = static_cast<unsigned char>(n);
    header = store;
    length = n + 1;
  }
  int used = 0;
  // A length byte cannot count more than 255 bytes: such a header is no header.
  const int rc = n > 255 && header == store ? -1 : qe_update_udh(qe, header, &used, length, 0);
  if (rc != 0 || qe->udh == nullptr) {
    http_request_set_response(req, nullptr, kCodeBadUdh, slice_from_str("Inconsistent UDH values:"),
                              nullptr, hex);
    return -1;
  }
  return 0;
}

int http_send_apply_options(http_request_t *req, QE *qe, const postdata_t *pd, int msgtype,
                            http_send_values_t *v) {
  connectorchild_t *cc = req->cc;
  const int n = pbuf_size(pd->entries);
  for (int i = 0; i < n; i++) {
    const auto *e = static_cast<const pdentry_t *>(pbuf_getat(pd->entries, i));
    if (e == nullptr) continue;
    const vbuf_t *value = &e->value;
    const int key = option_number(e);
    switch (key) {
      case 0: add_custom(cc, qe, e); break;
      case OZM_KEY_SOURCEADDR:
      case OZM_KEY_DESTADDR:
      case OZM_KEY_ORIGIN:
      // Header lines of the gateway's outgoing requests: its configuration's and plug-ins' alone.
      case OZM_KEY_HTTP_HEADERS: break;
      case OZM_KEY_SOURCEADDRTON: v->sourceton = decimal(value); break;
      case OZM_KEY_SOURCEADDRNPI: v->sourcenpi = decimal(value); break;
      case OZM_KEY_DESTADDRTON: v->destton = decimal(value); break;
      case OZM_KEY_DESTADDRNPI: v->destnpi = decimal(value); break;
      case OZM_KEY_UDH:
        if (http_send_set_udh(req, qe, slice_from_vbuf(value)) != 0) return -1;
        break;
      case OZM_KEY_VP: v->vp = decimal(value); break;
      case OZM_KEY_DLR: v->dlr = decimal(value); break;
      case OZM_KEY_DELTIME: set_deltime(qe, value); break;
      case OZM_KEY_CHARCODE: v->charcode = charcode_parse(vbuf_notnull(value)); break;
      case OZM_KEY_ROUTE:
      case OZM_KEY_ROUTEDLR:
        if (may_route(cc)) add_value(qe, key, value);
        break;
      case OZM_KEY_STATUS:
        if (msgtype == kMsgtypeReport) qe_option_replace_vbuf(qe, key, value);
        break;
      case OZM_KEY_DLRADDRESS:
        qe_option_replace_vbuf(qe, key, value);
        if (v->dlr < 0) v->dlr = 1;
        break;
      case OZM_KEY_UDHI:
        if (decimal(value) == 1) v->udhi = 1;
        break;
      case OZM_KEY_DCS: v->dcs = decimal(value); break;
      case OZM_KEY_QPRIORITY:
        if (connector_has(cc, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_ALLOW_QPRIORITY))
          add_value(qe, key, value);
        break;
      case OZM_KEY_XUSERNAME:
        if (may_name_user(cc)) add_value(qe, key, value);
        break;
      case OZM_KEY_XSER_EXTRA: add_hex(qe, key, value); break;
      default:
        if (!ozm_issystemkwh(ozm_getkwhfromkey(key))) add_value(qe, key, value);
        break;
    }
  }
  return 0;
}
