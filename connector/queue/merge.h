// Reassembly of concatenated message parts on an outgoing connector with MERGE: the parts that
// the sending instances take from the queue are collected in the connector's `parts` trie by
// merge key until every part of the message is there; the joined message is sent instead of them.
// Parts whose companions do not arrive in time are released one by one (or rejected with
// REJECT_UNMATCHED_FRAGMENTS).
//
// Invariants: a held part has QE_FLAG_MERGING set and is in exactly one slot of one entry; an
// entry's slot array has exactly `nparts` slots (the count from one header byte, 2..255) and is
// indexed only by part number minus 1 within it; an entry with no occupied slot is removed from
// the trie (by completion, slot release or expiry), so memory stays bounded by the held parts.
// An entry is one allocation (record, slots), so the trie releases it with free().
//
// Seam: the queue selection of the sending instances (queue/select.cc) is the caller. It passes
// every entry it takes through connector_merge and sends what comes back instead (the joined
// message owns nothing of its parts: their termination ends them), and asks
// connector_merge_expired once per selection. Nothing here hands a message back to a queue.
//
// Locks: the connector's mergelock guards `parts`, every entry and the slots (not the held QEs'
// contents). Times (creation, renewal, expiry) are wall-clock seconds with the time offset
// (xgetsecs2); callers pass `now` from that clock.
#ifndef KIV_CONNECTOR_MERGE_H
#define KIV_CONNECTOR_MERGE_H

#include <time.h>

#include "base/log/profiling.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/queuetype.h"

// Largest part count: it comes from one byte of the user data header.
#define CONNECTOR_MERGE_MAXPARTS 255

typedef struct qe_mergeinfo_s {
  time_t expires;        // when the collection gives up on the missing parts
  int nparts;            // part count; the number of slots
  profiling_t profdata;  // queue-time start of the first part
  QE *parts[];           // the parts by part number minus 1; not freed with the entry
} qe_mergeinfo_t;

typedef struct qe_merge_expired_s {
  time_t now;
  connectorchild_t *cc;
  QE *qe;  // the part released by the scan
} qe_merge_expired_t;

// Frees an entry (not the parts it holds); null ignored.
void qe_mergeinfo_free(void *entry);

// True for a part that must be collected (MERGE on, a header with a count of 2..255 and a part
// number within 1..count).
int connector_shouldmerge(connectorchild_t *cc, const QE *qe);
// Clear out key and write the merge key of the part: SOURCEADDR/DESTADDR/USERNAME/ref/count.
void connector_build_mergekey(connectorchild_t *cc, const QE *qe, vbuf_t *key);
// The QE to send now: qe itself (not collected), a held duplicate part, or the joined message
// (which lists its parts in `more->parts`, not freeing them). Null when qe is held or discarded.
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now);
// A part released by expiry to be sent alone; null when none (or when it was rejected).
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
// Release the part's slot; the entry goes when no slot holds a part any more.
void connector_unmerge(connectorchild_t *cc, QE *qe);

#endif  // KIV_CONNECTOR_MERGE_H
