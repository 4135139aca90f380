// Reading one header block from a connection: lines up to the empty line, folded lines joined to
// the line they continue, each gathered line split into a field. The caller's deadline covers the
// whole block (it is never restarted per line), and the bounded form stops at a byte and a field
// cap without buffering more than the bytes left under the byte cap.
//
// Either the whole block is in the list or nothing is: a failed read or a cap empties it.
#include <errno.h>

#include "base/io.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/rfc822.h"

namespace {

// Bytes counted for the line end of every header line (the CRLF that HTTP and mail require).
constexpr int kLineEnd = 2;

inline bool folding_space(char c) { return c == ' ' || c == '\t'; }

// Owns the two line buffers of one read. Usual header lines fit the arrays on the stack; a longer
// one moves its buffer to the heap.
struct Lines {
  Lines() {
    vbuf_initbuf(&line, line_store, sizeof line_store);
    vbuf_initbuf(&gathered, gathered_store, sizeof gathered_store);
  }
  ~Lines() {
    vbuf_freeptr(&line);
    vbuf_freeptr(&gathered);
  }
  Lines(const Lines &) = delete;
  Lines &operator=(const Lines &) = delete;
  char line_store[512];
  char gathered_store[512];
  vbuf_t line;
  vbuf_t gathered;
};

// Split the gathered line into the list; false when that passes the field cap.
bool complete(pbuf_t *list, vbuf_t *gathered, int maxfields) {
  if (gathered->len == 0) return true;
  rfc822_addline(list, slice_from_vbuf(gathered));
  vbuf_init(gathered);
  return maxfields <= 0 || pbuf_size(list) <= maxfields;
}

}  // namespace

int rfc822_readheaders_bounded(pbuf_t *list, KIVSocket *conn, deadline_t *deadline, int maxbytes,
                               int maxfields) {
  if (list == nullptr) return -1;
  pbuf_clear(list);
  Lines lines;
  long left = maxbytes;  // bytes still allowed under the byte cap
  int rc;
  for (;;) {
    if (maxbytes > 0) {
      // Room for this line's characters: a line longer than what is left is over the cap, and
      // the read stops there rather than buffering it. The vbuf's limit cannot be 0 (no limit),
      // so an exhausted budget allows one character and the length is checked afterwards.
      long room = left - kLineEnd;
      if (room < 0) {
        rc = RFC822_TOO_LARGE;
        break;
      }
      vbuf_setmaxlen(&lines.line, static_cast<uint32_t>(room > 0 ? room : 1));
      errno = 0;
      rc = vbuf_readline(&lines.line, conn, deadline);
      if ((rc == -1 && errno == EMSGSIZE) || rc > room) {
        rc = RFC822_TOO_LARGE;
        break;
      }
      if (rc >= 0) left -= rc + kLineEnd;
    } else {
      rc = vbuf_readline(&lines.line, conn, deadline);
    }
    if (rc < 2) break;
    if (folding_space(lines.line.ptr[0])) {
      vbuf_appendbuf(&lines.gathered, &lines.line);
      continue;
    }
    if (!complete(list, &lines.gathered, maxfields)) {
      rc = RFC822_TOO_LARGE;
      break;
    }
    vbuf_appendbuf(&lines.gathered, &lines.line);
  }
  if (rc >= 0 && !complete(list, &lines.gathered, maxfields)) rc = RFC822_TOO_LARGE;
  if (rc < 0) {
    pbuf_clear(list);
    return rc;
  }
  return 0;
}

int rfc822_readheaders(pbuf_t *list, KIVSocket *conn, deadline_t *deadline) {
  return rfc822_readheaders_bounded(list, conn, deadline, 0, 0);
}
