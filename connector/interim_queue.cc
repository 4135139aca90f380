// INTERIM: least behaviour of the queue functions not built yet, so that everything links while
// the queue work lands piece by piece. Whoever builds a function deletes its line here in the same
// change. Nothing is queued, selected, retried or found.
#include "connector/queue.h"
#include "message/qeops.h"

void connector_addqe_and_log_async(connectorchild_t *, connector_t *, QE *qe, int,
                                   connector_addqe_done_t done, void *arg) {
  qe_free(qe);
  if (done != nullptr) done(arg, 1, nullptr);
}
int connector_add_to_user(connector_t *, QE *qe, int, int) { qe_free(qe); return -1; }
int connector_add_to_list(connectorchild_t *, QE *qe, vbuf_t *, int, int) { qe_free(qe); return -1; }
void connector_addqe(connector_t *, QE *qe) { qe_free(qe); }
int connector_load_one(QE *qe, const char *, void *) { qe_free(qe); return 0; }
int queues_insert(QE *qe) { qe_free(qe); return 0; }
void connector_queue_install_hooks(void) {}
list_t *connector_getqueue(connectorchild_t *, const QE *, int, list_t **, vbuf_t *) { return nullptr; }
list_t *connector_getqueue_for(connector_t *, int, const vbuf_t *, list_t **) { return nullptr; }
int connectorchild_queuesize(connectorchild_t *) { return 0; }
void connector_checkexpire(void) {}
connector_t *connector_failover_target(connector_t *) { return nullptr; }
int connector_movemessages(connectorchild_t *, connector_t *, connector_t *, pbuf_t *) { return 0; }
QE *connector_queue_extractid(connector_t *, const vbuf_t *, const vbuf_t *, int, int *) { return nullptr; }
QE *connector_queue_extractid_anywhere(const vbuf_t *, const vbuf_t *, int, int *, connector_t **,
                                       const vbuf_t *) { return nullptr; }
QE *connector_extract(connector_t *, const vbuf_t *, const vbuf_t *, int, int *, int *,
                      connector_t **, const vbuf_t *) { return nullptr; }
int connector_query(connectorchild_t *, const vbuf_t *, ozm_oh_t *, const vbuf_t *, int) { return 7; }
int connector_delete_message(connectorchild_t *, const vbuf_t *, const vbuf_t *, int) { return 7; }
int connector_deletemessages(connector_t *, const vbuf_t *, int) { return 0; }
QE *connector_getqefromid(connectorchild_t *, const vbuf_t *) { return nullptr; }
int ct_reschedule_message(connectorthread_t *, int, const vbuf_t *, int, const vbuf_t *) { return 7; }
void connector_find_qe(qe_match_t *) {}
int connectorqueue_collect(connectorthread_t *, const vbuf_t *, const vbuf_t *, int,
                           qe_match_foreach_t, void *) { return 0; }
