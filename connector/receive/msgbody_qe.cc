// The message's own lock as the connector framework takes it.
#include "base/mutex.h"
#include "connector/receive/msgbody.h"
#include "message/queuetype.h"

void qe_lock(QE *qe) {
  if (qe != nullptr) mutex_lock(&qe->lock);
}

void qe_unlock(QE *qe) {
  if (qe != nullptr) mutex_unlock(&qe->lock);
}
