// Releasing a held part's slot when the part leaves the sending road outside the normal send
// (retry, move, flush, clear, termination): the entry goes when it holds no part any more. See
// queue/merge.h for the entries and the lock.
#include "base/log.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/merge.h"
#include "connector/receive/seams.h"
#include "message/queuetype.h"

void connector_unmerge(connectorchild_t *cc, QE *qe) {
  if (!connector_shouldmerge(cc, qe)) return;
  connector_t *connector = cc->connector;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", "connector_unmerge",
         cc->nameno != nullptr ? cc->nameno : "", qe_id_s(qe));
  vbuf_t key;
  vbuf_init0(&key);
  connector_build_mergekey(cc, qe, &key);
  const int seq = qe->udh->concatseq;
  mutex_lock(connector->mergelock);
  auto *e = static_cast<qe_mergeinfo_t *>(tree_getvalue(connector->parts, &key));
  if (e != nullptr && seq <= e->nparts && e->parts[seq - 1] == qe) {
    e->parts[seq - 1] = nullptr;
    qe->flags &= ~QE_FLAG_MERGING;
    bool empty = true;
    for (int i = 0; i < e->nparts && empty; i++) empty = e->parts[i] == nullptr;
    if (empty) tree_remove(connector->parts, &key, nullptr);
  }
  mutex_unlock(connector->mergelock);
  vbuf_freeptr(&key);
}

void connector_queue_delete(connectorchild_t *cc, QE *qe) { connector_unmerge(cc, qe); }
