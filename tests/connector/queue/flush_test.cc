// Giving back an instance's in-flight entries and clearing what it could take, on connectors
// built from server.cfg with the LevelDB message store: entries whose PDUs were refused or written
// without answer are retried, entries whose PDUs only waited for the writer go back unchanged,
// proxied traffic is dropped, and a cleared queue ends its stored entries as DELETED. Also the
// walks over the operations waiting to be written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/receive/msgbody.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"

namespace {

std::vector<int> g_reports;      // statuses of dlr_send
std::vector<int> g_cleared_trns;  // func_clear_trn

void record_clear_trn(connectorchild_t *, int trn) { g_cleared_trns.push_back(trn); }

}  // namespace

void dlr_send(connectorchild_t *, QE *, int status, int, const char *) {
  g_reports.push_back(status);
}

namespace {

constexpr const char *kConfig =
    "PERSISTFILES=1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "RETRYTIME=30\n>\n";

constexpr time_t kLongAgo = 1000;

class Flush : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_reports.clear();
    g_cleared_trns.clear();
    connector_install_hooks();
    ASSERT_EQ(Create(kConfig), 0);
    ASSERT_NE(Instance("out"), nullptr);  // sets the log levels
    connector_ = connector_find(slice_t{3, "out"});
    cc_ = connector_createchild(connector_);  // a session slot of its own, instance 0
    ASSERT_NE(cc_, nullptr);
    connector_->func_clear_trn = record_clear_trn;
    cc_->holddelay = {2, 0};
  }
  void TearDown() override {
    cc_setproxystate(cc_, PROXY_STATE_FREE);
    ConnectorsTest::TearDown();
  }
  // An entry taken from the queue of "out" and stored there; held until long ago.
  QE *Taken(int flags = 0) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
    qe->flags |= flags;
    qe->holduntil = {kLongAgo, 0};
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_db_save(connector_, qe, nullptr), 0);
    return qe;
  }
  static qepdu_t *Pdu(QE *qe, int seqno) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = seqno;
    return pdu;
  }
  // An operation waiting to be written: a message PDU, or a reply without PDU.
  void Pending(QE *qe, int trn, int seqno = 1) {
    oppending_t *op = oppending_create();
    op->trn = trn;
    if (qe != nullptr) {
      op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE;
      op->qepdu = Pdu(qe, seqno);
      pbuf_append(&cc_->pending_messages, op);
    } else {
      pbuf_append(&cc_->pending_replies, op);
    }
  }
  // An operation written and waiting for its response (a login when qe is null).
  void Sent(QE *qe, int trn, int seqno = 1) {
    opsent_t *op = opsent_create();
    op->trn = trn;
    if (qe != nullptr)
      op->qepdu = Pdu(qe, seqno);
    else
      op->flags = OPSENT_LOGIN;
    pbuf_append(&cc_->opssent, op);
  }
  // Every entry of the queue, taken out, by id.
  std::map<std::string, QE *> Drain() {
    std::map<std::string, QE *> out;
    list_t *list = connector_getqueue_for(connector_, 0, nullptr, nullptr);
    while (QE *qe = list != nullptr ? static_cast<QE *>(list_extractfirst(list)) : nullptr) {
      EXPECT_EQ(out.count(qe_id_s(qe)), 0u) << "queued twice: " << qe_id_s(qe);
      out[qe_id_s(qe)] = qe;
    }
    return out;
  }
  static void FreeAll(std::map<std::string, QE *> &entries) {
    for (auto &e : entries) qe_free(e.second);
    entries.clear();
  }
  static long StoreCount() { return qe_leveldb_count(); }
  static time_t Now() {
    time_t secs = 0;
    xgettime2(&secs, nullptr);
    return secs;
  }
  int Lines(const std::string &needle) const {
    return CountOf(EventLog("out"), needle);
  }

  connectorchild_t *cc_ = nullptr;
  connector_t *connector_ = nullptr;
};

// A session that drops: each entry goes back once, however many of its PDUs were in flight. A
// refused PDU or a written one without answer makes it a failed attempt (retried after RETRYTIME);
// PDUs that only waited for the writer leave it as it was.
TEST_F(Flush, EntriesGoBackRetriedOrUnchangedByWhatTheirPdusReached) {
  struct Case {
    const char *what;
    int pending, sent, refused;
    bool retried;
  } const cases[] = {
      {"only waiting for the writer", 2, 0, 0, false},
      {"one PDU refused, the rest waiting", 1, 0, 1, true},
      {"half written, no answer yet", 1, 1, 0, true},
      {"all written, no answer", 0, 2, 0, true},
  };
  std::map<std::string, const Case *> ids;
  int trn = 1;
  std::vector<int> sent_trns;
  for (const Case &k : cases) {
    QE *qe = Taken();
    qe->npdusnaked = static_cast<uint8_t>(k.refused);
    qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, k.pending + k.sent + k.refused);
    ids[qe_id_s(qe)] = &k;
    int seqno = 1 + k.refused;
    for (int i = 0; i < k.sent; i++, trn++) {
      sent_trns.push_back(trn);
      Sent(qe, trn, seqno++);
    }
    for (int i = 0; i < k.pending; i++, trn++) Pending(qe, trn, seqno++);
    if (!k.retried) cc_swap_qe(cc_, qe);  // the current entry leaves the instance too
  }
  Sent(nullptr, 900);    // a login waiting for its answer
  sent_trns.push_back(900);
  Pending(nullptr, 901);  // a reply to the peer

  const time_t before = Now();
  connector_ccops_flush(cc_);

  EXPECT_EQ(pbuf_size(&cc_->pending_messages), 0);
  EXPECT_EQ(pbuf_size(&cc_->pending_replies), 0);
  EXPECT_EQ(pbuf_size(&cc_->opssent), 0);
  EXPECT_EQ(cc_->qe, nullptr);
  EXPECT_EQ(cc_->holddelay.tv_sec, 30) << "an unanswered PDU sets RETRYTIME";
  EXPECT_EQ(g_cleared_trns, sent_trns);
  std::map<std::string, QE *> back = Drain();
  ASSERT_EQ(back.size(), ids.size());
  for (auto &e : back) {
    const Case &k = *ids[e.first];
    SCOPED_TRACE(k.what);
    EXPECT_EQ(e.second->tries, k.retried ? 1 : 0);
    if (k.retried)
      EXPECT_GE(e.second->holduntil.tv_sec, before + 30);
    else
      EXPECT_EQ(e.second->holduntil.tv_sec, kLongAgo);
  }
  EXPECT_EQ(StoreCount(), static_cast<long>(ids.size())) << "every entry stays stored";
  FreeAll(back);
}

// Proxied traffic is not kept: in a proxy state every in-flight entry is dropped and the entries
// pinned to the instance (its proxied session's) are cleared from the queue, while the
// connector's other entries stay; outside a proxy state only entries marked proxied are dropped.
TEST_F(Flush, ProxiedTrafficIsDroppedAndAProxySessionClearsItsOwnEntries) {
  struct Case {
    const char *what;
    proxy_state_t state;
    int flags;
    bool pinned_cleared;
  } const cases[] = {
      {"instance in a proxy state", PROXY_STATE_CONNECTED, 0, true},
      {"entry routed through a proxy pairing", PROXY_STATE_FREE, QE_FLAG_PROXY_PARTNER, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cc_setproxystate(cc_, k.state);
    QE *pinned = Taken();
    qe_option_replaceint(pinned, OZM_KEY_INSTANCE, cc_->instance);
    const std::string pinned_id = qe_id_s(pinned);
    connector_addqe(connector_, pinned);
    QE *other = Taken();
    const std::string other_id = qe_id_s(other);
    connector_addqe(connector_, other);
    QE *inflight = Taken(k.flags);
    const std::string id = qe_id_s(inflight);
    Pending(inflight, 1, 1);
    Pending(inflight, 2, 2);
    Sent(inflight, 3, 3);
    connector_ccops_flush(cc_);
    EXPECT_EQ(pbuf_size(&cc_->pending_messages) + pbuf_size(&cc_->opssent), 0);
    std::map<std::string, QE *> back = Drain();
    EXPECT_EQ(back.count(id), 0u);
    EXPECT_EQ(back.count(pinned_id), k.pinned_cleared ? 0u : 1u);
    EXPECT_EQ(back.count(other_id), 1u);
    FreeAll(back);
    cc_setproxystate(cc_, PROXY_STATE_FREE);
  }
}

// A session that drops first forgets its current entry, then flushes its operations: a current
// entry with PDUs in flight stays with them (not retried at once), so that the flush puts it back
// exactly once; a current entry with nothing in flight is retried when it is forgotten.
TEST_F(Flush, ForgettingTheCurrentEntryLeavesOneInFlightToTheFlush) {
  struct Case {
    const char *what;
    int pending, sent;
    int tries;  // after both steps
  } const cases[] = {
      {"PDUs waiting for the writer", 2, 0, 0},
      {"a PDU written, no answer", 0, 1, 1},
      {"nothing in flight", 0, 0, 1},
  };
  int trn = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    QE *qe = Taken();
    const std::string id = qe_id_s(qe);
    for (int i = 0; i < k.sent; i++) Sent(qe, trn++, i + 1);
    for (int i = 0; i < k.pending; i++) Pending(qe, trn++, k.sent + i + 1);
    cc_swap_qe(cc_, qe);
    connector_clearcurrent(cc_, nullptr);
    EXPECT_EQ(cc_->qe, nullptr);
    connector_ccops_flush(cc_);
    std::map<std::string, QE *> back = Drain();
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back.count(id), 1u);
    EXPECT_EQ(back[id]->tries, k.tries);
    FreeAll(back);
  }
}

// A joined message in flight goes back as its parts (the next selection joins them again), so the
// queue and the store hold the parts once and no joined record besides them; dropped as proxied
// traffic, its parts go with it.
TEST_F(Flush, JoinedMessageGoesBackOrIsDroppedAsItsParts) {
  struct Case {
    const char *what;
    proxy_state_t state;
    size_t queued;  // parts back in the queue
  } const cases[] = {
      {"waiting for the writer", PROXY_STATE_FREE, 2},
      {"proxied session", PROXY_STATE_CONNECTED, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cc_setproxystate(cc_, k.state);
    QE *parts[2] = {Taken(), Taken()};
    const std::string ids[2] = {qe_id_s(parts[0]), qe_id_s(parts[1])};
    QE *joined = qe_duplicate(parts[0]);
    ASSERT_EQ(qe_db_getid(joined), 0);
    qe_more(joined)->parts = pbuf_create(2, 0, PBUF_NOFREE);
    for (QE *part : parts) pbuf_append(qe_more(joined)->parts, part);
    Pending(joined, 1, 1);
    Pending(joined, 2, 2);
    connector_ccops_flush(cc_);
    std::map<std::string, QE *> back = Drain();
    EXPECT_EQ(back.size(), k.queued);
    for (const std::string &id : ids) EXPECT_EQ(back.count(id), k.queued > 0 ? 1u : 0u) << id;
    EXPECT_EQ(StoreCount(), static_cast<long>(k.queued)) << "the parts' records only";
    for (auto &e : back) EXPECT_EQ(pbuf_size(qe_more_ro(e.second)->parts), 0);
    FreeAll(back);
    cc_setproxystate(cc_, PROXY_STATE_FREE);
  }
}

// Clearing a queue: a stored entry was acknowledged to its sender, so it ends as DELETED with its
// event line and report (and its stored copy goes); one never stored is freed without a word.
// Held entries are taken too.
TEST_F(Flush, ClearQueueEndsStoredEntriesAsDeletedAndFreesTheRest) {
  struct Case {
    const char *what;
    int flags;
    time_t held_for;
    bool reported;
  } const cases[] = {
      {"stored", 0, 0, true},
      {"stored and held for an hour", 0, 3600, true},
      {"never stored", QE_FLAG_NOT_PERSISTED, 0, false},
  };
  int expected_reports = 0;
  for (const Case &k : cases) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe->flags |= k.flags;
    qe->holduntil = {Now() + k.held_for, 0};
    ASSERT_EQ(qe_db_getid(qe), 0);
    connector_addqe(connector_, qe);
    if (k.reported) expected_reports++;
  }
  ASSERT_EQ(list_size(connector_getqueue_for(connector_, 0, nullptr, nullptr)), 3);
  ASSERT_EQ(StoreCount(), 2);
  connector_clear_queue(cc_);
  EXPECT_EQ(list_size(connector_getqueue_for(connector_, 0, nullptr, nullptr)), 0);
  EXPECT_EQ(StoreCount(), 0);
  EXPECT_EQ(g_reports, std::vector<int>(expected_reports, OZM_STATUS_DELETED));
  EXPECT_EQ(Lines("DELETE"), expected_reports);
}

// The walks over the operations waiting to be written: removing a message's operations takes
// those whose PDU belongs to a message with its id (a copy of the record too) from both lists and
// keeps every other operation in its order.
TEST_F(Flush, RemovingAMessagesPendingOperationsKeepsTheOthersInOrder) {
  QE *gone = Taken();
  QE *copy = qe_duplicate(gone);
  snprintf(copy->id_s, sizeof(copy->id_s), "%s", qe_id_s(gone));
  QE *kept = Taken();
  Pending(gone, 1);
  Pending(kept, 2);
  Pending(copy, 3);
  Pending(nullptr, 4);
  Pending(kept, 5);
  Pending(gone, 6);
  cc_remove_qe_from_pending(cc_, gone);
  std::vector<int> left;
  for (pbuf_t *list : {&cc_->pending_messages, &cc_->pending_replies})
    for (int i = 0; i < pbuf_size(list); i++)
      left.push_back(static_cast<oppending_t *>(pbuf_getat(list, i))->trn);
  EXPECT_EQ(left, (std::vector<int>{2, 5, 4}));

  // A match that takes nothing leaves both lists as they were.
  cc_foreach_pending(
      cc_, [](connectorchild_t *, oppending_t *, void *) { return 0; }, nullptr);
  EXPECT_EQ(pbuf_size(&cc_->pending_messages), 2);
  EXPECT_EQ(static_cast<oppending_t *>(pbuf_getat(&cc_->pending_messages, 0))->trn, 2);
  EXPECT_EQ(pbuf_size(&cc_->pending_replies), 1);

  cc_foreach_pending(
      cc_,
      [](connectorchild_t *, oppending_t *op, void *) {
        oppending_free(op);
        return 1;
      },
      nullptr);
  EXPECT_EQ(pbuf_size(&cc_->pending_messages) + pbuf_size(&cc_->pending_replies), 0);
  qe_free(gone);
  qe_free2(copy, 0);
  qe_free(kept);
}

}  // namespace

// A response still working on a message (its lock held) when the session drops: the flush takes
// the message's other operation out but puts the message back only once the response lets go.
TEST_F(Flush, WaitsForAResponseHoldingTheMessageBeforePuttingItBack) {
  QE *qe = Taken();
  Sent(qe, 50, 1);
  Sent(qe, 51, 2);
  qe_lock(qe);  // the response of trn 50, under way on the reader
  std::atomic<bool> done{false};
  std::thread flush([&] {
    connector_ccops_flush(cc_);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the flush went on while the message was locked";
  EXPECT_EQ(connector_queuesize(connector_, 0, 0), 0);
  qe_unlock(qe);
  flush.join();
  std::map<std::string, QE *> queued = Drain();
  EXPECT_EQ(queued.size(), 1u);
  FreeAll(queued);
}
