// The Authorization field of an incoming request: Basic credentials into authusername and
// authpassword, a Bearer token into bearer. Neither a password nor a token reaches a log line.
#include <ctype.h>
#include <strings.h>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/postdata.h"

namespace {

// Stores what a client offers in its Authorization field, without judging it. The entry function
// at the end empties the three credential fields, skips leading blanks and picks one parser by the
// scheme word, so a call fills either the Basic pair or the bearer token. No result is returned: a
// malformed or unknown field just leaves them empty, and http_authorize later decides on what was
// stored.
constexpr const char kFunc[] = "http_parse_http_header_authorization";

// True when text starts with the scheme word (any case) and a blank; rest is what follows.
bool has_scheme(slice_t text, const char *scheme, slice_t *rest) {
  const size_t n = strlen(scheme);
  // The length test comes first so that the byte at n exists. "Basic abc" has n = 5 and gives a
  // rest of 3 bytes; a lone "Basic" is no match, and rest then stays unset.
  if (text.len <= n || strncasecmp(text.ptr, scheme, n) != 0 || text.ptr[n] != ' ') return false;
  *rest = slice_t{static_cast<uint32_t>(text.len - n - 1), text.ptr + n + 1};
  return true;
}

const char *connector_name_of(const http_request_t *req) {
  connector_t *c = req->cc != nullptr ? req->cc->connector : nullptr;
  return c != nullptr && c->name != nullptr ? c->name : "";
}

void parse_basic(http_request_t *req, slice_t rest) {
  vbuf_t decoded;
  vbuf_init0(&decoded);
  vbuf_append_from_base64(&decoded, rest);
  const char *d = vbuf_notnull(&decoded);
  const uint32_t len = vbuf_length(&decoded);
  // Searched by length, since decoded bytes may include NUL. The first colon splits: "bob:a:b"
  // gives user "bob" and password "a:b".
  const char *colon = static_cast<const char *>(memchr(d, ':', len));
  if (colon == nullptr) {
    cc_log(req->cc, XLOG_WARNING, "%s: badly formatted Basic authentication on connector %s\n",
           kFunc, connector_name_of(req));
  } else {
    const uint32_t ulen = static_cast<uint32_t>(colon - d);
    vbuf_append2(&req->authusername, d, static_cast<int>(ulen));
    vbuf_append2(&req->authpassword, colon + 1, static_cast<int>(len - ulen - 1));
    cc_log(req->cc, XLOG_DEBUG, "%s: Basic authentication for user `%s'\n", kFunc,
           vbuf_notnull(&req->authusername));
  }
  vbuf_freeptr(&decoded);
}

void parse_bearer(http_request_t *req, slice_t rest) {
  for (uint32_t i = 0; i < rest.len; i++) {
    const char c = rest.ptr[i];
    // Whitespace is dropped anywhere in the token, not just at its ends. The cast keeps bytes
    // above 127 from reaching isspace as negative values, which is undefined.
    if (!isspace(static_cast<unsigned char>(c))) vbuf_appendbyte(&req->bearer, c);
  }
  cc_log(req->cc, XLOG_DEBUG, "%s: Bearer authentication offered\n", kFunc);
}

void unknown_scheme(http_request_t *req, slice_t value) {
  uint32_t n = 0;
  while (n < value.len && value.ptr[n] != ' ') n++;
  // The scheme word only: what follows it may be credentials.
  constexpr uint32_t kShownBytes = 64;
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, kFunc);
  vbuf_append(&text, ": unknown authentication method `");
  vbuf_append2(&text, value.ptr, static_cast<int>(n < kShownBytes ? n : kShownBytes));
  vbuf_append(&text, "' on connector ");
  vbuf_append(&text, connector_name_of(req));
  periodic_entry(req->cc, XLOG_INFO, &text);
  vbuf_freeptr(&text);
}

}  // namespace

void http_parse_http_header_authorization(http_request_t *req, slice_t value) {
  if (req == nullptr) return;
  // Emptied before the scheme is known, so that a refused field cannot leave an earlier call's
  // credentials in the record.
  vbuf_init(&req->authusername);
  vbuf_init(&req->authpassword);
  vbuf_init(&req->bearer);
  // A null value counts as empty and ends up in unknown_scheme with an empty word.
  if (value.ptr == nullptr) value.len = 0;
  while (value.len > 0 && (value.ptr[0] == ' ' || value.ptr[0] == '\t')) {
    value.ptr++;
    value.len--;
  }
  slice_t rest;
  if (has_scheme(value, "basic", &rest))
    parse_basic(req, rest);
  else if (has_scheme(value, "bearer", &rest))
    parse_bearer(req, rest);
  else
    unknown_scheme(req, value);
}
