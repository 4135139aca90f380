// Fuzz target: an HTTP reply as a peer sends it. The bytes are written into a socket pair whose
// sending end is then closed, and read back by the reply reader (with a cookie jar, on an HTTP
// connector with an address); the same bytes are also read as a chunked body and as a body up to
// the close, and their first line parsed as a status line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/cookie.h"
#include "web/http.h"

namespace {

connector_t *g_connector;
connectorchild_t *g_cc;

void Setup() {
  if (g_connector != nullptr) return;
  g_connector = connector_create("fuzz");
  g_connector->protocol = PROTOCOL_HTTP;
  g_connector->full_url = url_create("http://www.example.com/api/in");
  g_cc = connectorchild_create(g_connector, 1);
  g_cc->max_message_size = 64 * 1024;
}

// A handle on the reading end of a socket pair that holds the bytes and then the end of file.
FaxData *Feed(const uint8_t *data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(sv[1]);
  FaxData *h = fd_create();
  fd_fb_create(h, sv[0]);
  return h;
}

void Drop(FaxData *h) {
  fd_fb_release(reinterpret_cast<KIVSocket *>(h));
  fd_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256 * 1024) return 0;
  Setup();
  deadline_t deadline;

  if (FaxData *h = Feed(data, size)) {
    cookiejar_t *jar = cookiejar_create();
    http_response_t resp;
    http_response_init(&resp);
    deadline_init(2, &deadline);
    http_read_reqresponse(g_cc, reinterpret_cast<KIVSocket *>(h), &resp, &deadline, jar);
    http_response_destroy(&resp);
    cookiejar_free(jar);
    Drop(h);
  }
  for (int length = -1; length <= 0; length++) {
    FaxData *h = Feed(data, size);
    if (h == nullptr) break;
    vbuf_t body;
    vbuf_init0(&body);
    deadline_init(2, &deadline);
    if (length < 0)
      http_read_chunked(g_cc, reinterpret_cast<KIVSocket *>(h), &body, 4096, &deadline);
    else
      http_read_content(g_cc, reinterpret_cast<KIVSocket *>(h), &body, -1, &deadline);
    vbuf_freeptr(&body);
    Drop(h);
  }

  const void *nl = memchr(data, '\n', size);
  slice_t line{static_cast<uint32_t>(nl ? static_cast<const uint8_t *>(nl) - data : size),
               reinterpret_cast<const char *>(data)};
  http_response_t resp;
  http_response_init(&resp);
  http_parse_statusline(nullptr, &resp, line);
  http_response_destroy(&resp);
  return 0;
}
