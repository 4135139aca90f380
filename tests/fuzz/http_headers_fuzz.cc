// Fuzz target: a request as a client sends it, up to its body. The bytes go through a connection
// (a socketpair closed after them): the request line reader, the header block reader with its
// caps and the header checks, whose error replies go back to the peer.
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/thread/deadline.h"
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
  g_connector->idletimeout = 1;
  g_cc = connector_createchild(g_connector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Setup();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);
  cc_new_connection(g_cc, pair[0]);
  http_request_t req;
  http_request_init(&req);
  req.cc = g_cc;
  int timedout = 0;
  // Requests one after another, as on a kept-alive connection, until one fails.
  for (int round = 0; round < 8; ++round) {
    http_request_clear(&req);
    if (http_read_requestline(g_cc, &req, &timedout) != 0) {
      if (timedout) continue;
      break;
    }
    deadline_t deadline;
    deadline_init(5, &deadline);
    if (http_read_headers(&req, &deadline) != 0) break;
    if (http_check_headers(&req) != 0) break;
    if (req.forceclose) break;
  }
  http_request_destroy(&req);
  connector_release_owner_ref(g_cc->FD);
  close(pair[1]);
  return 0;
}
