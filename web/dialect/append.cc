// The writing helpers of the form dialects (key=value pairs, numbers that differ from their
// default) and the walk over a message's further options that every dialect shares.
//
// Stateless: everything appends to caller storage.
#include <stdint.h>
#include <string.h>

#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/record/messagetype.h"
#include "web/dialect/dialect.h"
#include "web/httpclient.h"

namespace {

// The unset marker of the record's integers.
constexpr int kUnsetMarker = INT32_MIN;

// Options the dialects write in places of their own, or never: they are no "further" options.
constexpr int kWrittenElsewhere[] = {
    OZM_KEY_ID,           OZM_KEY_SOURCEADDR,    OZM_KEY_SOURCEADDRTON, OZM_KEY_SOURCEADDRNPI,
    OZM_KEY_SOURCEPORT,   OZM_KEY_DESTADDR,      OZM_KEY_DESTADDRTON,   OZM_KEY_DESTADDRNPI,
    OZM_KEY_DESTPORT,     OZM_KEY_UDH,           OZM_KEY_UDHLEN,        OZM_KEY_MESSAGE,
    OZM_KEY_MESSAGELEN,   OZM_KEY_VP,            OZM_KEY_DLR,           OZM_KEY_DELTIME,
    OZM_KEY_USERNAME,     OZM_KEY_PASSWORD,      OZM_KEY_MSGTYPE,       OZM_KEY_MSGCLASS,
    OZM_KEY_CHARCODE,     OZM_KEY_PROTOCOLID,    OZM_KEY_STATUS,        OZM_KEY_DLRADDRESS,
    OZM_KEY_CONCATSMSREF, OZM_KEY_CONCATSMSSEQ,  OZM_KEY_CONCATSMSMAX,  OZM_KEY_DLRID,
    OZM_KEY_DCS,          OZM_KEY_MESSAGEIDIN,   OZM_KEY_HTTP_HEADERS,  OZM_KEY_MESSAGE_NOT_PERSISTED,
    OZM_KEY_KEYWORD,      OZM_KEY_ROUTE,
    // The splitting's own counts: they come with the parts of one road only.
    OZM_KEY_PDUSEQ,       OZM_KEY_PDUSEQMAX,
};

// Bytes the form encoding keeps as they are: letters, digits and "_".
struct FormKeep {
  bool keep[256] = {};
  constexpr FormKeep() {
    for (int c = '0'; c <= '9'; c++) keep[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) keep[c] = keep[c + 32] = true;
    keep[static_cast<unsigned char>('_')] = true;
  }
};
constexpr FormKeep kFormKeep;

bool written_elsewhere(int key) {
  for (int k : kWrittenElsewhere)
    if (k == key) return true;
  return false;
}

struct Walk {
  http_option_writer_t write;
  void *arg;
  bool system_only;  // the second pass over the message itself
};

void hand_on(const ozm_option_t *opt, const Walk &walk) {
  const int key = opt->key;
  if (key <= 0 || ozm_option_isdeleted(opt) || written_elsewhere(key)) return;
  const bool system = ozm_issystemkwh(ozm_getkwhfromkey(key)) != 0;
  if (system != walk.system_only) return;
  if (key == OZM_KEY_CUSTOM_OPTION) {
    slice_t name, value;
    if (ozm_option_custom_parts(opt, &name, &value) == 0 && value.len > 0)
      walk.write(walk.arg, name, value);
    return;
  }
  slice_t name = ozm_getkeyword(key);
  if (name.len == 0) return;  // a number without keyword has no name to go out under
  // An empty option goes out as no parameter, as every other empty value.
  const slice_t value = ozm_option_get_slice(opt);
  if (value.len > 0) walk.write(walk.arg, name, value);
}

void hand_on_cb(ozm_option_t *opt, void *arg) { hand_on(opt, *static_cast<Walk *>(arg)); }

}  // namespace

void http_append(vbuf_t *out, const char *key, slice_t value) {
  if (out == nullptr || key == nullptr || value.ptr == nullptr || value.len == 0) return;
  vbuf_append(out, key);
  vbuf_appendbyte(out, '=');
  vbuf_append_slice(out, value);
  vbuf_appendbyte(out, '&');
}

void http_appendnondefault(vbuf_t *out, const char *keyword, int value, int defvalue,
                           int separator) {
  if (out == nullptr || keyword == nullptr || value == defvalue || value == kUnsetMarker) return;
  vbuf_append(out, keyword);
  vbuf_appendbyte(out, '=');
  vbuf_appendint(out, value);
  vbuf_appendbyte(out, separator);
}

void http_append_formencoded(vbuf_t *out, slice_t value) {
  if (out == nullptr || value.ptr == nullptr) return;
  // Encoded a block at a time into a stack buffer: one append per block, not per byte.
  char block[768];
  size_t used = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(value.ptr);
  for (uint32_t i = 0; i < value.len; i++) {
    if (used > sizeof block - 3) {
      vbuf_append2(out, block, static_cast<int>(used));
      used = 0;
    }
    const unsigned char b = p[i];
    if (kFormKeep.keep[b]) {
      block[used++] = static_cast<char>(b);
    } else if (b == ' ') {
      block[used++] = '+';
    } else {
      block[used++] = '%';
      block[used++] = kHexDigits[b >> 4];
      block[used++] = kHexDigits[b & 15];
    }
  }
  if (used > 0) vbuf_append2(out, block, static_cast<int>(used));
}

void http_append_urlencoded(vbuf_t *out, const char *key, slice_t value, int separator,
                            int always) {
  if (out == nullptr || key == nullptr) return;
  if (!always && (value.ptr == nullptr || value.len == 0)) return;
  vbuf_append(out, key);
  vbuf_appendbyte(out, '=');
  http_append_formencoded(out, value);
  vbuf_appendbyte(out, separator);
}

void http_foreach_further_option(const message_t *message, int system_options,
                                 http_option_writer_t write, void *arg) {
  if (message == nullptr || write == nullptr) return;
  Walk walk = {write, arg, false};
  for (int i = 0; i < ozm_oh_noptions(&message->oh); i++) {
    const ozm_option_t *opt = ozm_oh_at(&message->oh, i);
    if (opt != nullptr) hand_on(opt, walk);
  }
  if (!system_options || message->qe == nullptr) return;
  walk.system_only = true;
  qe_foreach_option(message->qe, hand_on_cb, &walk);
}

int http_connector_system_options(const connectorthread_t *ct) {
  const connector_t *c = ct != nullptr && ct->cc != nullptr ? ct->cc->connector : nullptr;
  if (c == nullptr) return 0;
  return (static_cast<unsigned>(connector_peekflags(c, CONNECTOR_FLAGS_WORD0)) &
          CONNECTOR_FLAG_SYSTEM_OPTIONS) != 0;
}
