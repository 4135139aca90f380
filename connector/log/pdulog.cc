// The PDU log decision of an instance and the connection lines of the PDU log.
//
// The PDU file of a connector is "pdu.<name>" (PDU facility, INFO, the logger's level test
// applies); a line reads "(<name>,<instance>) <text>". The connection lines are read back by the
// PDU-log tools, which recognise them by their wording: "Incoming connection from P accepted",
// "... rejected with E", "Connected to P", "Connection to P failed with E", "Disconnected from P".
//
// While passwords are hidden a connection line shows no URL user information (nor any other
// secret connector_logpdu_mask knows); its row is always masked.
//
// The decision reads the connector's flag words under its flaglock and clears LOGPDUDB under the
// same lock when there is no default database profile, so the warning is written once per
// connector and configuration.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/net/tcp.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "message/db.h"

namespace {

// The peer: the address (IPv6 in brackets), ":" port, " at " the numeric address used when it
// differs from the address text.
void append_peer(vbuf_t *out, const char *remote, const kiv_ipaddr_t *sockaddr, const char *port) {
  if (remote != nullptr && *remote != 0) {
    bool v6 = strchr(remote, ':') != nullptr;
    if (v6) vbuf_appendbyte(out, '[');
    vbuf_append(out, remote);
    if (v6) vbuf_appendbyte(out, ']');
  }
  if (port != nullptr && *port != 0) {
    vbuf_appendbyte(out, ':');
    vbuf_append(out, port);
  }
  if (sockaddr != nullptr && sockaddr->addrlen > 0) {
    char numeric[64] = "";
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&sockaddr->addr), numeric,
               (int)sizeof numeric);
    if (numeric[0] != 0 && (remote == nullptr || strcmp(numeric, remote) != 0)) {
      vbuf_append2(out, " at ", 4);
      vbuf_append(out, numeric);
    }
  }
}

void append_error(vbuf_t *out, int error) {
  if (error < 0) {
    vbuf_append(out, "errno ");
    vbuf_appendint(out, -(long)error);
  } else {
    vbuf_append(out, "OZM error ");
    vbuf_appendint(out, error);
  }
}

// ", using SSL protocol `v'" when there is a version, then the calling thread.
void append_session(vbuf_t *out, const char *tlsversion) {
  if (tlsversion != nullptr && *tlsversion != 0) {
    vbuf_append(out, ", using SSL protocol `");
    vbuf_append(out, tlsversion);
    vbuf_appendbyte(out, '\'');
  }
  vbuf_append(out, ", handled by thread ");
  pthread_t self = pthread_self();
  unsigned char bytes[8] = {0};
  memcpy(bytes, &self, sizeof self < sizeof bytes ? sizeof self : sizeof bytes);
  vbuf_appendhex2(out, bytes, (int)sizeof bytes);
}

}  // namespace

int connector_logpdu(connectorchild_t *cc) {
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr) return 0;
  int level = connector_get_loglevels(c, nullptr);
  mutex_lock(c->flaglock);
  int flags = c->flags, flags2 = c->flags2;
  bool cleared = false;
  if ((flags2 & CONNECTOR_FLAG2_PDULOGDB) != 0 && globalprofile == nullptr) {
    __atomic_fetch_and(&c->flags2, ~CONNECTOR_FLAG2_PDULOGDB, __ATOMIC_RELAXED);
    cleared = true;
  }
  mutex_unlock(c->flaglock);

  int bits = 0;
  if (level > XLOG_INFO || (flags & CONNECTOR_FLAG_PDULOG) != 0) bits |= CONNECTOR_LOGPDU_FILE;
  if ((flags2 & CONNECTOR_FLAG2_PDULOGDB) != 0 && !cleared) bits |= CONNECTOR_LOGPDU_DB;
  if (cleared)
    cc_log(cc, XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", "connector_logpdu",
           c->name);
  return bits;
}

int connector_logpdu_connection_text(connector_event_t event, int incoming, int error,
                                     const char *remote, const kiv_ipaddr_t *sockaddr,
                                     const char *port, const char *tlsversion, vbuf_t *out) {
  if (out == nullptr) return -1;
  vbuf_t peer;
  char peerbuf[256];
  vbuf_initbuf(&peer, peerbuf, sizeof peerbuf);
  append_peer(&peer, remote, sockaddr, port);
  bool has_peer = vbuf_length(&peer) > 0;
  int rc = 0;
  if (event == CONNECTOR_EVENT_CONNECT && incoming) {
    vbuf_append(out, "Incoming connection");
    if (has_peer) {
      vbuf_append(out, " from ");
      vbuf_appendbuf(out, &peer);
    }
    if (error != 0) {
      vbuf_append(out, " rejected with ");
      append_error(out, error);
    } else {
      vbuf_append(out, " accepted");
      append_session(out, tlsversion);
    }
  } else if (event == CONNECTOR_EVENT_CONNECT && error != 0) {
    vbuf_append(out, "Connection");
    if (has_peer) {
      vbuf_append(out, " to ");
      vbuf_appendbuf(out, &peer);
    }
    vbuf_append(out, " failed with ");
    append_error(out, error);
  } else if (event == CONNECTOR_EVENT_CONNECT) {
    vbuf_append(out, "Connected");
    if (has_peer) {
      vbuf_append(out, " to ");
      vbuf_appendbuf(out, &peer);
    }
    append_session(out, tlsversion);
  } else if (event == CONNECTOR_EVENT_DISCONNECT) {
    vbuf_append(out, "Disconnected");
    if (has_peer) {
      vbuf_append(out, " from ");
      vbuf_appendbuf(out, &peer);
    }
  } else {
    rc = -1;
  }
  vbuf_freeptr(&peer);
  return rc;
}

void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remote, const kiv_ipaddr_t *sockaddr,
                                 const char *port, const char *tlsversion) {
  if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT) return;
  int bits = connector_logpdu(cc);
  if (bits == 0) return;
  vbuf_t text;
  char buf[512];
  vbuf_initbuf(&text, buf, sizeof buf);
  if (connector_logpdu_connection_text(event, incoming, error, remote, sockaddr, port, tlsversion,
                                       &text) == 0) {
    connector_t *c = cc->connector;
    if (bits & CONNECTOR_LOGPDU_FILE) {
      // An address given as a URL may carry user information.
      vbuf_t shown;
      vbuf_init0(&shown);
      connector_logpdu_mask(slice_from_vbuf(&text), &shown);
      xlog_cb3(nullptr, nullptr, &c->name_buf, c->rotate_params, XLOG_FAC_PDU | XLOG_INFO,
               "%s %s\n", cc->nameno != nullptr ? cc->nameno : "", vbuf_notnull(&shown));
      vbuf_freeptr(&shown);
    }
    if (bits & CONNECTOR_LOGPDU_DB)
      connector_logpdu_db_buf(cc, 0, -1, -1, vbuf_notnull(&text), "", 0);
  }
  vbuf_freeptr(&text);
}
