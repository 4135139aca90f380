// INTERIM: least behaviour of the queue functions not built yet, so that everything links while
// the queue work lands piece by piece. Whoever builds a function deletes its line here in the same
// change. Nothing is queued, selected, retried or found.
#include "connector/queue.h"
#include "message/qeops.h"

int connector_load_one(QE *qe, const char *, void *) { qe_free(qe); return 0; }
int queues_insert(QE *qe) { qe_free(qe); return 0; }
void connector_queue_install_hooks(void) {}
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
