// The per-peer connection cap of the HTTP serving loop. Each connection holds an instance thread for
// as long as it is open, so one peer address may hold at most MAXCONNECTIONSPERIP connections of a
// connector at once (unset: one fewer than INSTANCES; 0: no cap), and at least one instance stays
// free for everyone else. A connection over the cap is answered 503 and closed at once, and a
// WARNING goes through the repeat suppression (one line, then summaries), so a peer that keeps
// trying neither holds an instance nor fills the log.
//
// A connection the peer has closed still counts until its instance has read the end; a client
// that closes and reconnects at once would meet its own old connection. So before a refusal the
// counted connections of the peer are looked at (a poll of their descriptors, through a
// reference of their handles): one whose peer has hung up counts no more.
//
// The instances counted are process-wide, per connector and peer address, under one lock that is
// taken alone; an instance is listed from its admission until its connection ends, and an entry
// goes with its last instance, so a connector whose instances have ended has none left.
#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/log/repeat.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"
#include "web/httpserver.h"

namespace {

using peer_key = std::pair<const connector_t *, std::string>;

std::mutex peers_lock;
std::map<peer_key, std::vector<connectorchild_t *>> peers;  // counted instances, guarded by it

peer_key key_of(const connectorchild_t *cc) {
  return {cc->connector, cc->remoteip != nullptr ? cc->remoteip : ""};
}

const char *connector_name_of(const connectorchild_t *cc) {
  return cc->connector->name != nullptr ? cc->connector->name : "";
}

// Whether the connection of a counted instance is still open from the peer's side. REQUIRES:
// peers_lock held (the instance stays listed, so its connection is not replaced meanwhile).
bool still_open(connectorchild_t *cc) { return http_peer_hung_up(cc) == 0; }

// The answer to a connection over the cap: 503, closed after it.
void refuse(connectorchild_t *cc) {
  http_request_t req;
  http_request_init(&req);
  req.cc = cc;
  req.protocol = 10;
  req.forceclose = 1;
  req.status = HTTP_STATUS_503_SERVERBUSY;
  vbuf_append(&req.statusline, "Service Unavailable");
  req.response_contenttype = HTTP_CONTENTTYPE_TEXT;
  vbuf_append(&req.statustext, "Too many connections from your address.\r\n");
  http_send_response(&req);
  http_request_destroy(&req);
}

void warn(connectorchild_t *cc, int cap) {
  // The same text for every refusal of the peer on the connector, whichever instance refuses it:
  // the repeat suppression counts them as one line.
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "http_server: connector ");
  vbuf_append(&text, connector_name_of(cc));
  vbuf_append(&text, ": peer ");
  vbuf_append(&text, cc->remoteip != nullptr ? cc->remoteip : "");
  vbuf_append_s_i_s(&text, " holds ", cap, " connections already (MAXCONNECTIONSPERIP), ");
  vbuf_append(&text, "further connections are refused with 503");
  periodic_entry(cc, XLOG_WARNING, &text);
  vbuf_freeptr(&text);
}

}  // namespace

int http_peer_hung_up(connectorchild_t *cc) {
  KIVSocket *conn = fd_fb_get(cc->FD);
  if (conn == nullptr) return 1;
  pollfd pfd = {conn->fd, POLLRDHUP, 0};
  const bool open = conn->fd >= 0 && poll(&pfd, 1, 0) >= 0 &&
                    (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  fd_fb_release(conn);
  return open ? 0 : 1;
}

int http_peer_cap(const connector_t *c) {
  if (c == nullptr) return 0;
  const int cap = c->maxconnectionsperip >= 0 ? c->maxconnectionsperip : c->instances - 1;
  return cap > 0 ? cap : 0;
}

int http_peer_enter(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return 0;
  const int cap = http_peer_cap(cc->connector);
  if (cap == 0) return 0;
  {
    std::lock_guard<std::mutex> hold(peers_lock);
    std::vector<connectorchild_t *> &counted = peers[key_of(cc)];
    int open = static_cast<int>(counted.size());
    for (size_t i = 0; open >= cap && i < counted.size(); i++)
      if (!still_open(counted[i])) open--;
    if (open < cap) {
      counted.push_back(cc);
      return 1;
    }
  }
  warn(cc, cap);
  refuse(cc);
  return -1;
}

void http_peer_leave(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  std::lock_guard<std::mutex> hold(peers_lock);
  auto it = peers.find(key_of(cc));
  if (it == peers.end()) return;
  std::vector<connectorchild_t *> &counted = it->second;
  counted.erase(std::remove(counted.begin(), counted.end(), cc), counted.end());
  if (counted.empty()) peers.erase(it);
}
