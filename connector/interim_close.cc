// INTERIM closing of an instance, until the disconnect and close work lands: both the gentle
// close and the disconnect release the connection, give back the instance's in-flight messages
// (connector_ccops_flush) and leave it IDLE. No reader is waited for, no logout, event line or
// session uncounting yet. Weak, so a test program replaces one by defining it.
//
// Runs on the instance's own thread.
#include "base/io.h"
#include "connector/connector.h"
#include "connector/queue.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void connector_disconnect(connectorchild_t *cc) {
  if (cc == nullptr) return;
  if (cc->FD != nullptr) {
    KIVSocket *ref = fd_fb_get_for_close(cc->FD);
    if (ref != nullptr) {
      const bool attached = ref->refcount > 1;
      fd_fb_release(ref);
      if (attached) fd_fb_release(ref);
    }
  }
  connector_ccops_flush(cc);
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
}

KIV_WEAK void connector_gentleclose(connectorchild_t *cc) { connector_disconnect(cc); }
