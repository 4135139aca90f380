// Fuzz target: an HTTP reply as a peer sends it, read by the resumable reader of the state
// machine road. The first byte gives the number of cuts (bits 0-2) and whether the peer closes
// after the last piece (bit 3); the next bytes are the cut sizes, the rest is the stream. Each
// piece is written to a fresh connection and taken by the reader as the event loop would call it,
// until it wants more; a reply read whole is followed by the next one on the same connection (the
// context reset as after a reply), a failed one ends the input. Every reply read whole must hold
// to the caps.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/client/out_ct.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

connector_t *g_connector;
connectorchild_t *g_cc;
connectorthread_t g_ct;  // one context for the run, reset for every input
http_out_ct_t *g_out;
int g_peer = -1;

void Setup() {
  if (g_connector != nullptr) return;
  g_connector = connector_create("fuzz");
  g_connector->protocol = PROTOCOL_HTTP;
  g_connector->type = 2;
  g_connector->full_url = url_create("http://www.example.com/api/in");
  http_client_hooks(g_connector);
  g_cc = connector_createchild(g_connector);
  ct_init(&g_ct, g_cc, CT_FLAG_READER | CT_FLAG_WRITER);
  g_out = http_out_ct_of(&g_ct, true);
}

// A new connection for the input, the context as at the start of a reply.
bool Reconnect() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  if (g_peer >= 0) close(g_peer);
  g_peer = fds[1];
  cc_new_connection(g_cc, fds[0]);
  ct_reset(&g_ct);
  http_out_ct_init(g_out, nullptr);
  return true;
}

void Check(const http_response_t *resp) {
  if (resp->data_slice.len > HTTP_MAX_BODY || pbuf_size(resp->headers) > HTTP_MAX_HEADERFIELDS)
    abort();
}

// Read what the connection holds: false once the reader failed.
bool ReadAll() {
  for (;;) {
    const int rc = httpserver_ct_read_response2(&g_ct);
    if (rc == -1) return true;
    if (rc == -2) return false;
    Check(g_ct.http_response);
    ct_reset(&g_ct);
    http_out_ct_init(g_out, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Setup();
  const int config = data[0];
  const size_t cuts = static_cast<size_t>(config) & 7;
  const bool close_after = (config & 8) != 0;
  size_t at = 1;
  size_t sizes[8];
  for (size_t i = 0; i < cuts; i++) sizes[i] = at < size ? data[at++] : 0;
  const uint8_t *stream = data + at;
  const size_t left = size - at;
  if (!Reconnect()) return 0;
  size_t done = 0;
  bool going = true;
  for (size_t piece = 0; piece <= cuts && going; piece++) {
    size_t n = piece < cuts ? sizes[piece] : left - done;
    if (n > left - done) n = left - done;
    if (n > 0 && write(g_peer, stream + done, n) != static_cast<ssize_t>(n)) break;
    done += n;
    going = ReadAll();
  }
  if (going && close_after) {
    shutdown(g_peer, SHUT_WR);
    ReadAll();
  }
  return 0;
}
