// The address-bound login index (AUTHIP): its keys and the lookup of a session's peer.
#include "base/mutex.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"

// The port goes in as two raw bytes after the address text, so 2775 (0x0AD7) becomes 0x0a 0xd7.
// The buffer is reset first, which lets a caller reuse it for a second key.
void accessuser_authip_key(vbuf_t *key, const char *ip, int port) {
  vbuf_init(key);
  vbuf_append(key, ip != nullptr ? ip : "");
  vbuf_appendbyte(key, (port >> 8) & 0xff);
  vbuf_appendbyte(key, port & 0xff);
}

accessuser_t *accessuser_authip_find_locked(accessuserholder_t *auh, const char *ip, int port) {
  if (tree_count(auh->authip) == 0) return nullptr;
  vbuf_t key;
  vbuf_init0(&key);
  accessuser_authip_key(&key, ip, port);
  auto *au = static_cast<accessuser_t *>(tree_getvalue(auh->authip, &key));
  // Port 0 is the entry for whatever source port the peer has. It is tried when the exact port has
  // no entry and also when two users claim that port.
  if ((au == nullptr || au == ACCESSUSER_AUTHIP_AMBIGUOUS) && port != 0) {
    accessuser_authip_key(&key, ip, 0);
    au = static_cast<accessuser_t *>(tree_getvalue(auh->authip, &key));
  }
  vbuf_freeptr(&key);
  return au == ACCESSUSER_AUTHIP_AMBIGUOUS ? nullptr : au;
}

int accessuser_session_peer(connectorchild_t *cc, vbuf_t *ip) {
  MutexGuard guard(&cc->userlock);
  vbuf_appendbuf(ip, &cc->remoteip_buf);
  return vbuf_atoi(&cc->remoteport, 0);
}

accessuser_t *access_get_by_authip(connectorchild_t *cc) {
  accessuserholder_t *auh = cc != nullptr && cc->connector != nullptr ? cc->connector->auh
                                                                      : nullptr;
  if (auh == nullptr) return nullptr;
  vbuf_t ip;
  vbuf_init0(&ip);
  // The peer is copied before the set's lock is taken, because the session's user lock comes first
  // in the lock order.
  const int port = accessuser_session_peer(cc, &ip);
  accessuser_t *au;
  {
    MutexGuard guard(&auh->lock);
    au = accessuser_authip_find_locked(auh, vbuf_notnull(&ip), port);
  }
  vbuf_freeptr(&ip);
  return au;
}

