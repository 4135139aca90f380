// Fuzz target: a request body as a client sends it. The first byte picks the framing (bit 0:
// chunked, else a length from the next two bytes); the rest is written to a connection that is
// closed after it, and read with the body reader under its cap and a short deadline.
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "web/http.h"

namespace {

connector_t *g_connector;
connectorchild_t *g_cc;

void Setup() {
  if (g_connector != nullptr) return;
  signal(SIGPIPE, SIG_IGN);
  ozm_init_options();
  g_connector = connector_create("fuzz");
  g_connector->protocol = PROTOCOL_HTTP;
  g_cc = connector_createchild(g_connector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  Setup();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const int chunked = data[0] & 1;
  const int length = (data[1] << 8) | data[2];
  if (size > 3 && write(pair[1], data + 3, size - 3) != static_cast<ssize_t>(size - 3)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);
  cc_new_connection(g_cc, pair[0]);
  http_request_t req;
  http_request_init(&req);
  req.cc = g_cc;
  req.protocol = 11;
  req.nmethod = HTTP_METHOD_POST;
  if (chunked)
    req.transferencoding = HTTP_ENCODING_CHUNKED;
  else
    req.contentlength = length;
  KIVSocket *conn = fd_fb_get(g_cc->FD);
  deadline_t deadline;
  deadline_init(2, &deadline);
  int rc = http_readbody(&req, &deadline, conn);
  if (rc == 0 && req.contentlength != static_cast<int>(vbuf_length(&req.data))) __builtin_trap();
  if (req.contentlength > HTTP_MAX_BODY) __builtin_trap();
  fd_fb_release(conn);
  http_request_destroy(&req);
  connector_release_owner_ref(g_cc->FD);
  close(pair[1]);
  return 0;
}
