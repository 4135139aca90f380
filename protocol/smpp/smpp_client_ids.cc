// The SMSC's message ids on HEXID connectors: an id answered in hexadecimal is stored as the
// decimal number it stands for (00FF as 255, up to 32 digits as a 128-bit number), so that the
// stored id is one number whatever its length and goes back to hexadecimal exactly.
//
// An id that is too long or not hexadecimal is kept as it came, with a warning.
#include <stdio.h>

#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "protocol/smpp/smpp.h"

namespace {

constexpr uint32_t kMaxHexDigits = 32;

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string decimal(unsigned __int128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

}  // namespace

int smpp_hex_to_decimal(connectorthread_t *ct, vbuf_t *messageid) {
  static const char fn[] = "smpp_hex_to_decimal";
  if (messageid == nullptr) return -1;
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  const char *nameno = cc != nullptr ? cc->nameno : "";
  const uint32_t n = vbuf_length(messageid);
  const char *p = vbuf_notnull(messageid);
  cc_log(cc, XLOG_DEBUG, "%s: %s hex decoding `%.*s', with length %d\n", fn, nameno,
         static_cast<int>(n), p, static_cast<int>(n));
  if (n == 0) return 0;
  if (n > kMaxHexDigits) {
    cc_log(cc, XLOG_WARNING, "%s: %s cannot hex decode `%.*s', it is too long\n", fn, nameno,
           static_cast<int>(n), p);
    return -1;
  }
  unsigned __int128 v = 0;
  for (uint32_t i = 0; i < n; i++) {
    const int d = hex_value(p[i]);
    if (d < 0) {
      cc_log(cc, XLOG_WARNING, "%s: %s cannot hex decode `%.*s', it is not hexadecimal\n", fn,
             nameno, static_cast<int>(n), p);
      return -1;
    }
    v = v << 4 | static_cast<unsigned>(d);
  }
  const std::string text = decimal(v);
  vbuf_set_slice(messageid, slice_t{static_cast<uint32_t>(text.size()), text.c_str()});
  cc_log(cc, XLOG_DEBUG, "%s: %s decoded into `%s'\n", fn, nameno, text.c_str());
  return 0;
}
