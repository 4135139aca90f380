// Stand-in until the MIME parser lands: a mail's body is the text after its first empty line.
//
// The empty line is a line feed or CR LF line feed on its own, and the body has no character set
// (0). Only the first maxsize bytes of the mail are read: a mail without an empty line in them does
// not parse, and the body ends there. Both definitions are weak, so a test program scripts a parse
// by defining them.
#include <stdlib.h>
#include <string.h>

#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "web/mime.h"

#define KIV_WEAK __attribute__((weak))

namespace {

// Offset of the body after the first empty line; -1 when there is none.
long body_offset(const char *text, size_t len) {
  // A mail without header lines starts with the empty line.
  if (len > 0 && text[0] == '\n') return 1;
  if (len > 1 && text[0] == '\r' && text[1] == '\n') return 2;
  for (size_t i = 0; i < len; i++) {
    if (text[i] != '\n') continue;
    if (i + 1 < len && text[i + 1] == '\n') return static_cast<long>(i + 2);
    if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') return static_cast<long>(i + 3);
  }
  return -1;
}

}  // namespace

KIV_WEAK mimemail_t *mime_parse2(const vbuf_t *buffer, int maxsize, int /*msgtype*/,
                                 int /*usesubject*/, int /*usesender*/, int /*charcode*/,
                                 slice_t /*boundary*/) {
  if (buffer == nullptr || maxsize < 0) return nullptr;
  const char *text = vbuf_tostring(buffer);
  size_t len = static_cast<size_t>(vbuf_length(buffer));
  if (len > static_cast<size_t>(maxsize)) len = static_cast<size_t>(maxsize);
  const long start = text != nullptr ? body_offset(text, len) : -1;
  if (start < 0) return nullptr;
  const size_t bodylen = len - static_cast<size_t>(start);
  auto *mail = static_cast<mimemail_t *>(log_calloc(1, sizeof(mimemail_t), "mime_parse2"));
  mail->charset = 0;
  mail->body = vbuf_createbuf2(text + start, static_cast<uint32_t>(bodylen));
  return mail;
}

KIV_WEAK void mimemail_free_ptr(mimemail_t **mailp) {
  if (mailp == nullptr || *mailp == nullptr) return;
  vbuf_destroy((*mailp)->body);
  free(*mailp);
  *mailp = nullptr;
}
