// The reload pause point of an instance thread (writer, reader or state machine).
//
// The reload (connector_lockall) takes the instance's refreshlock and then sets the refresh bit of
// each thread kind under threadlock; a thread that finds its bit here clears it, sets its paused
// bit under the same lock (which tells the reload it has stopped) and blocks on refreshlock until
// connector_unlockall lets it go. Clearing the paused bit is the reload's task. The expiries of
// the written operations are moved under opssent_lock while refreshlock is still held, so no
// response handler sees a half-moved list and no operation expires because of the pause.
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"

namespace {

void take_connector_loglevel(connectorchild_t *cc) {
  if (cc->connector != nullptr) thread_loglevel = connector_get_loglevels(cc->connector, nullptr);
}

}  // namespace

int connector_checkrefresh(connectorchild_t *cc, int is_reader) {
  static const char fn[] = "connector_checkrefresh";
  if (cc == nullptr) return 0;
  take_connector_loglevel(cc);
  int asked = is_reader ? CC_FLAG_REFRESH_READER : CC_FLAG_REFRESH_WRITER;
  int paused = is_reader ? CC_FLAG_READER_PAUSED : CC_FLAG_WRITER_PAUSED;
  mutex_lock(&cc->threadlock);
  int flags = cc->flags;
  if (!(flags & asked)) {
    mutex_unlock(&cc->threadlock);
    return 0;
  }
  cc->flags = (cc->flags & ~asked) | paused;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG,
         "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n", fn,
         cc->nameno, flags, asked, is_reader ? "is a reader" : "is a writer");

  mutex_lock(&cc->refreshlock);
  // The reload may have changed the connector's level and its OPSENTEXPIRES.
  take_connector_loglevel(cc);
  int opsentexpires = 0;
  if (cc->connector != nullptr) {
    mutex_lock(cc->connector->flaglock);
    opsentexpires = cc->connector->opsentexpires;
    mutex_unlock(cc->connector->flaglock);
  }
  time_t due = get_timing_secs(nullptr) + opsentexpires + 10;
  mutex_lock(&cc->opssent_lock);
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
    opsent_t *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
    if (op == nullptr || op->expires >= due) continue;
    cc_log(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", fn, cc->nameno, op->trn,
           (long)due);
    op->expires = due;
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s running again\n", fn, cc->nameno);
  mutex_unlock(&cc->opssent_lock);
  mutex_unlock(&cc->refreshlock);
  return 1;
}
