// INTERIM: see session/interim_serve.h; removed with the last serving loop stand-in.
#include "connector/session/interim_serve.h"

#include "base/thread/deadline.h"
#include "base/log.h"

namespace {

constexpr unsigned kLoopPauseMs = 1000;

}  // namespace

void connector_interim_unserved(connectorthread_t *ct, const char *fn, bool pause) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  cc_log(cc, XLOG_ERROR, "%s: %s this protocol cannot be served yet\n", fn,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  if (pause) xpause(kLoopPauseMs);
}
