// COPY_TO: every message handed off from a connector with COPY_TO is also queued, as a message of
// its own, on the COPY_TO connector. The copy points back at the original through ORIGINAL_ID and
// ORIGINAL_DLR and asks for no delivery report itself, so its sender gets exactly one report.
// The copy is a new entry: it joins its queue once its own save completed; a copy that cannot be
// saved is dropped. From a commit completion it is saved through the group commit as well, so
// the commit thread never waits for a save of its own.
#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue_int.h"
#include "connector/queue/queue.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"

namespace {

struct Copy {
  connector_t *target;
  QE *qe;
};

void copy_saved(void *arg, int rc) {
  Copy *c = static_cast<Copy *>(arg);
  if (rc != 0) {
    cc_log(c->target->dummychild, XLOG_ERROR, "%s: %s copy %s could not be saved, dropped\n",
           "connector_submit_copy", c->target->name, qe_id_s(c->qe));
    qe_free(c->qe);
  } else {
    connector_enqueue_place(c->target, c->qe, 0, 1, 1);
  }
  delete c;
}

}  // namespace

void connector_submit_copy(connectorchild_t *cc, const QE *qe, int async) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
  const vbuf_t *name = &cc->connector->copy_to;
  if (vbuf_length(name) <= 0) return;
  connector_t *target = connector_getbyname_vbuf(name, 0);
  if (target == nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s cannot find connector %.*s\n", "connector_submit_copy",
           cc->nameno, static_cast<int>(vbuf_length(name)), name->ptr);
    return;
  }
  QE *copy = qe_duplicate(qe);
  if (copy == nullptr) return;
  if (qe_db_getid(copy) != 0) {
    qe_free(copy);
    return;
  }
  qe_option_replace(copy, OZM_KEY_ORIGINAL_ID, qe_id_s(qe));
  qe_option_replaceint(copy, OZM_KEY_ORIGINAL_DLR, qe_option_getint(qe, OZM_KEY_DLR, 0));
  qe_option_delete(copy, OZM_KEY_DLR);
  copy->wants_dlr = 0;
  cc_log(cc, XLOG_DEBUG2, "%s: %s copied message %s into message %s, routed to %s\n",
         "connector_submit_copy", cc->nameno, qe_id_s(qe), qe_id_s(copy), target->name);
  const int persist = dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0;
  if (!async) {
    connector_add_to_user(target, copy, persist, 1);
    return;
  }
  connector_enqueue_prepare(copy);
  Copy *c = new Copy{target, copy};
  if (persist || !connector_enqueue_local(copy))
    qe_db_save_async_keyed(target, copy, cc, copy_saved, c);
  else
    copy_saved(c, 0);
}
