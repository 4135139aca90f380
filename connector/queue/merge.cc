// Collecting the parts of a concatenated message and joining them (connector_merge), and giving
// up on parts whose companions do not arrive in time (connector_merge_expired). See queue/merge.h for
// the entries, their invariants and the lock.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/tree.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "config/ozmstatus.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/queue/merge.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/cmr.h"
#include "services/dlr.h"

namespace {

// A null instance or one without a connector reads as flag word 0, so each flag tested on the
// result counts as off.
int connector_flags(const connectorchild_t *cc, int word) {
  return cc != nullptr && cc->connector != nullptr ? connector_getflags(cc->connector, word) : 0;
}

bool reject_unmatched(const connectorchild_t *cc) {
  return (connector_flags(cc, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS) !=
         0;
}

// Seconds an entry may wait for its next part. A negative setting counts as 0, which makes the
// entry expired in the very second it is renewed, since scan_entry keeps only entries whose
// deadline lies after now.
time_t merge_expires() {
  long secs = dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
  return secs < 0 ? 0 : static_cast<time_t>(secs);
}

// Record and slots share one zeroed block, so a null slot means "part not here yet" and a single
// free() releases the entry. With nparts 3, three QE pointers follow the record.
qe_mergeinfo_t *entry_create(int nparts) {
  auto *e = static_cast<qe_mergeinfo_t *>(
      calloc(1, sizeof(qe_mergeinfo_t) + static_cast<size_t>(nparts) * sizeof(QE *)));
  if (e != nullptr) e->nparts = nparts;
  return e;
}

bool entry_empty(const qe_mergeinfo_t *e) {
  for (int i = 0; i < e->nparts; i++)
    if (e->parts[i] != nullptr) return false;
  return true;
}

// Finds an entry by address, because the expiry scan gets to know the entry but not its key.
int same_entry(void *item, const void *arg) { return item == arg; }

// The joined message: part 1's options but its id, text and concatenation values, a new id, part
// 1's queue-time start, the parts in order (not owned) and their texts joined.
QE *join_parts(connectorchild_t *cc, qe_mergeinfo_t *e, time_t now, int *total) {
  QE *first = e->parts[0];
  QE *joined = qe_duplicate(first);
  if (joined == nullptr) return nullptr;
  qe_option_delete(joined, OZM_KEY_MESSAGE);
  // The copy comes from a held part and would inherit its mark, yet the joined message sits in no
  // slot.
  joined->flags &= ~QE_FLAG_MERGING;
  // Held until now, which makes the message due at once, whatever hold time part 1 carried.
  joined->holduntil.tv_sec = now;
  joined->holduntil.tv_usec = 0;
  joined->profdata = e->profdata;
  // With concatmax at -1, connector_shouldmerge turns the joined message away, so it is not
  // collected again if it passes through connector_merge a second time.
  if (joined->udh != nullptr) {
    joined->udh->concatref = -1;
    joined->udh->concatseq = -1;
    joined->udh->concatmax = -1;
  }
  qe_db_getid(joined);
  qe_more_t *more = qe_more(joined);
  // Only the copy is dropped here; the parts are untouched and still in their slots, so the caller
  // can leave the entry as it is.
  if (more == nullptr) {
    qe_free0(joined);
    return nullptr;
  }
  pbuf_free(more->parts);
  more->parts = pbuf_create(e->nparts, 0, PBUF_NOFREE);
  for (int i = 0; i < e->nparts; i++) pbuf_append(more->parts, e->parts[i]);
  *total = merge_bodies(cc, joined, more->parts);
  return joined;
}

// A second copy of a held part number under REJECT_UNMATCHED_FRAGMENTS: logged, reported as
// deleted and freed.
void discard_duplicate(connectorchild_t *cc, QE *qe) {
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create2(0, 15, "duplicate fragment"));
  dlr_send(cc, qe, OZM_STATUS_DELETED, 15, "duplicate");
  qe_free(qe);
}

}  // namespace

// Files qe in the slot for its part number and decides under mergelock what the caller sends
// instead. Once qe is in a slot it belongs to the entry, and the caller must not use it unless it
// comes back as the result.
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now) {
  static const char kFunc[] = "connector_merge";
  // Passing this test guarantees a connector, a header and 1 <= concatseq <= concatmax <= 255, on
  // which the unchecked dereferences and the seq - 1 index below rely.
  if (!connector_shouldmerge(cc, qe)) return qe;
  connector_t *connector = cc->connector;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter qe %s\n", kFunc, connector_ccname(cc), qe_id_s(qe));
  qe->flags |= QE_FLAG_MERGING;
  vbuf_t key;
  vbuf_init0(&key);
  connector_build_mergekey(cc, qe, &key);
  const int seq = qe->udh->concatseq;
  const int count = qe->udh->concatmax;
  QE *result = nullptr;
  QE *duplicate = nullptr;
  int total = 0;

  mutex_lock(connector->mergelock);
  auto *e = static_cast<qe_mergeinfo_t *>(tree_getvalue(connector->parts, &key));
  if (e != nullptr) {
    // Each further part, even a duplicate, restarts the wait: with 10 seconds, parts at 100 and
    // 108 move the deadline from 110 to 118.
    e->expires = now + merge_expires();
  } else {
    cc_log(cc, XLOG_DEBUG2, "%s: %s creating new part list for qe %s\n", kFunc,
           connector_ccname(cc), qe_id_s(qe));
    e = entry_create(count);
    if (e != nullptr) {
      e->expires = now + merge_expires();
      // Taken from whichever part arrives first, not necessarily part number 1; join_parts passes
      // it on to the joined message.
      e->profdata = qe->profdata;
      tree_setvalue(connector->parts, &key, e);
    }
  }
  if (e == nullptr || seq > e->nparts) {
    // No memory for an entry (or, defensively, a count the key does not carry): send it alone.
    qe->flags &= ~QE_FLAG_MERGING;
    result = qe;
  } else if (e->parts[seq - 1] != nullptr) {
    QE *held = e->parts[seq - 1];
    if (reject_unmatched(cc)) {
      cc_log(cc, XLOG_INFO,
             "%s: %s part %d has already been seen in message %s, discarding duplicate message "
             "fragment %s\n",
             kFunc, connector_ccname(cc), seq - 1, qe_id_s(held), qe_id_s(qe));
      duplicate = qe;
    } else {
      cc_log(cc, XLOG_DEBUG2, "%s: %s part %d has already been seen, sending qe %s as is\n", kFunc,
             connector_ccname(cc), seq - 1, qe_id_s(held));
      // The newcomer takes the slot and the older copy goes out alone. The number of occupied
      // slots stays the same, so there is no need to test for completion.
      e->parts[seq - 1] = qe;
      held->flags &= ~QE_FLAG_MERGING;
      result = held;
    }
  } else {
    e->parts[seq - 1] = qe;
    // Becomes the number of the first gap: with parts 1 and 3 of 3 held, the loop stops at i = 1
    // and missing is 2. The total is complete only when no gap is found, and serves the log line
    // alone.
    int missing = 0;
    for (int i = 0; i < e->nparts; i++) {
      if (e->parts[i] == nullptr) {
        missing = i + 1;
        break;
      }
      const int len = qe_option_getint(e->parts[i], OZM_KEY_MESSAGELEN, -1);
      total += len >= 0 ? len : static_cast<int>(qe_text_slice(&e->parts[i]->message).len);
    }
    if (missing != 0) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s still hasn't got part %d\n", kFunc, connector_ccname(cc),
             missing);
    } else {
      cc_log(cc, XLOG_DEBUG2, "%s: %s Found all %d parts for qe %s, total length %d\n", kFunc,
             connector_ccname(cc), e->nparts, qe_id_s(qe), total);
      int joined_len = 0;
      QE *joined = join_parts(cc, e, now, &joined_len);
      if (joined != nullptr) {
        // Marks are cleared only after the join has succeeded, since otherwise the parts remain
        // held. This must also precede tree_remove, which releases the entry; nparts is copied for
        // the same reason.
        for (int i = 0; i < e->nparts; i++) e->parts[i]->flags &= ~QE_FLAG_MERGING;
        const int nparts = e->nparts;
        tree_remove(connector->parts, &key, nullptr);
        cc_log(cc, XLOG_DEBUG,
               "%s: %s QE `%s' has merged body from %d parts, total length %d, udh length %d\n",
               kFunc, connector_ccname(cc), qe_id_s(joined), nparts, joined_len,
               udh_length(joined->udh));
        result = joined;
      }
      // Without memory for the joined message the parts stay held; expiry releases them.
    }
  }
  mutex_unlock(connector->mergelock);
  vbuf_freeptr(&key);
  // Logging, reporting and freeing wait until mergelock is released, so other instances can go on
  // merging meanwhile.
  if (duplicate != nullptr) discard_duplicate(cc, duplicate);
  return result;
}

namespace {

struct ExpiryScan {
  connectorchild_t *cc;
  time_t now;
  QE *released;
  qe_mergeinfo_t *emptied;  // the entry the release left without parts
};

// Releases at most one part per walk; once one is found, the remaining entries are passed over. A
// deadline equal to now has expired: expires 110 is kept at 109 and released at 110.
void scan_entry(void *item, void *arg) {
  auto *scan = static_cast<ExpiryScan *>(arg);
  auto *e = static_cast<qe_mergeinfo_t *>(item);
  if (scan->released != nullptr || e == nullptr) return;
  if (e->expires > scan->now) {
    cc_log(scan->cc, XLOG_DEBUG2, "%s: %s entry at %p expires in %ld seconds\n",
           "connector_merge_expired", connector_ccname(scan->cc), item,
           static_cast<long>(e->expires - scan->now));
    return;
  }
  // Lowest part number first: with 2 and 3 of 3 held, one scan yields part 2, the next yields part
  // 3 and marks the entry as emptied.
  for (int i = 0; i < e->nparts; i++) {
    if (e->parts[i] == nullptr) continue;
    QE *qe = e->parts[i];
    e->parts[i] = nullptr;
    cc_log(scan->cc, XLOG_DEBUG2, "%s: %s entry at %p releases qe `%s'\n",
           "connector_merge_expired", connector_ccname(scan->cc), item, qe_id_s(qe));
    qe->flags &= ~QE_FLAG_MERGING;
    scan->released = qe;
    // Only noted here, so that the trie is not changed while tree_foreach walks it;
    // connector_merge_expired removes it afterwards.
    if (entry_empty(e)) scan->emptied = e;
    return;
  }
  scan->emptied = e;  // expired and holding nothing: drop it as well
}

}  // namespace

QE *connector_merge_expired(connectorchild_t *cc, time_t now) {
  static const char kFunc[] = "connector_merge_expired";
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if (connector == nullptr) return nullptr;
  ExpiryScan scan{cc, now, nullptr, nullptr};
  mutex_lock(connector->mergelock);
  // Limits fruitless walks to one per second. The time moves on only when nothing was released, so
  // while expired parts remain, the next call scans again at once.
  if (now >= connector->expire_merge_after) {
    tree_foreach(connector->parts, scan_entry, &scan);
    // The last part of an expired entry is gone: the entry goes too, so unmatched fragments do
    // not leave entries behind for ever (a later part makes a new one).
    if (scan.emptied != nullptr) tree_removebyfunc(connector->parts, same_entry, scan.emptied);
    if (scan.released == nullptr) connector->expire_merge_after = now + 1;
  }
  mutex_unlock(connector->mergelock);
  QE *qe = scan.released;
  if (qe == nullptr) return nullptr;
  cc_log(cc, XLOG_DEBUG, "%s: %s found qe `%s'\n", kFunc, connector_ccname(cc), qe_id_s(qe));
  // From here the part is in no slot and belongs to this call: it is either handed to the caller
  // or terminated below.
  if (!reject_unmatched(cc)) return qe;
  const dlrvalue_t wanted = connector_should_create_dlr2(cc, qe_option_getint(qe, OZM_KEY_DLR, -1));
  if (wanted != 0) dlr_add(cc, qe, wanted);
  connector_terminateqe(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, OZM_STATUS_REJECTED, 15);
  // Null although a part was taken, because it has already been ended and the caller has nothing
  // to send.
  return nullptr;
}
