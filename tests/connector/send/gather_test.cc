// Gathered writes of an outgoing instance, with the line driver on a socket pair: the messages a
// pass can take within its window go out together, one write per 16 (a SOCK_SEQPACKET pair keeps
// one record per write call, so the records the peer reads count the writes), in queue order;
// MSGDELAY keeps one message per pass. A write of queued operations that fails or stops short keeps every operation
// whose bytes did not all go out, in order, with its sent record taken back. Released operation
// records come back clean.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/line_driver.h"

namespace {

constexpr const char *kConfig =
    "CONNECTOR w8 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n"
    "WINDOWSIZE=8\n>\n"
    "CONNECTOR w3 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n"
    "WINDOWSIZE=3\n>\n"
    "CONNECTOR w40 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2779\n"
    "WINDOWSIZE=40\n>\n"
    "CONNECTOR delay <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2778\n"
    "WINDOWSIZE=8\nMSGDELAY=1\n>\n";

const char *const kNames[] = {"w8", "w3", "w40", "delay"};

std::string Hex(const std::string &text) {
  std::string out;
  char b[3];
  for (unsigned char ch : text) {
    snprintf(b, sizeof b, "%02X", ch);
    out += b;
  }
  return out;
}

// The records waiting on a SOCK_SEQPACKET end (the first one waited for up to a second).
std::vector<std::string> Records(int fd) {
  std::vector<std::string> out;
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> Lines(const std::string &record) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = record.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(record.substr(at, nl - at));
  return out;
}

class Gather : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : kNames) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      line_driver_install(c);
      ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (connectorthread_t *ct : contexts_) {
      connector_ccops_flush(ct->cc);
      connectorthread_free(ct);
    }
    for (int fd : fds_) close(fd);
    for (const char *name : kNames) FreeQueuedMessages(name);
    ConnectorsTest::TearDown();
  }
  static void Enqueue(const char *name, const std::string &text) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, text.c_str());
    ASSERT_EQ(qe_db_getid(qe), 0);
    ASSERT_EQ(connector_add_to_list(Cc(name), qe, nullptr, 0, 0), 0);
  }
  static int Queued(const char *name) {
    return list_size(connector_getqueue_for(Conn(name), 0, nullptr, nullptr));
  }
  // The bound writer of the connector's instance on one end of a socket pair; the peer's end in
  // *peer.
  connectorthread_t *Session(const char *name, int type, int *peer) {
    connectorchild_t *cc = Cc(name);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
    cc_new_connection(cc, fds[0]);
    fds_.push_back(fds[1]);
    *peer = fds[1];
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    contexts_.push_back(ct);
    ct_update(ct);
    ct->next = ct->now.monotonic;
    return ct;
  }
  // n queued operations expecting a response, trn 0 .. n-1, each with a part and size bytes.
  static void QueueOps(connectorchild_t *cc, int n, size_t size) {
    mutex_lock(&cc->pending_messages_lock);
    for (int i = 0; i < n; i++) {
      oppending_t *op = oppending_create();
      op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
      op->trn = i;
      op->qepdu = qepdu_create();
      std::string bytes = "<" + std::to_string(i) + ">";
      bytes.resize(size, static_cast<char>('a' + i % 26));
      vbuf_append2(&op->vbuf, bytes.data(), static_cast<int>(bytes.size()));
      pbuf_append(&cc->pending_messages, op);
    }
    mutex_unlock(&cc->pending_messages_lock);
  }
  // Write the queued operations as the pass does; what is left, with close and activity.
  static int SendQueued(connectorthread_t *ct, int *close_after, int *activity) {
    connectorchild_t *cc = ct->cc;
    mutex_lock(&cc->pending_messages_lock);
    const int left =
        connector_send_pendings(ct, &cc->pending_messages, close_after, activity, -1);
    mutex_unlock(&cc->pending_messages_lock);
    return left;
  }
  // Take the queued operations and the sent records out (freed); their trns in order, and
  // whether every queued one has its part again.
  static void TakeAll(connectorchild_t *cc, std::vector<int> *queued, std::vector<int> *sent,
                      bool *parts_back) {
    *parts_back = true;
    mutex_lock(&cc->pending_messages_lock);
    for (int i = 0; i < pbuf_size(&cc->pending_messages); i++) {
      auto *op = static_cast<oppending_t *>(pbuf_getat(&cc->pending_messages, i));
      queued->push_back(op->trn);
      if (op->qepdu == nullptr) *parts_back = false;
      oppending_free(op);
    }
    pbuf_clear(&cc->pending_messages);
    mutex_unlock(&cc->pending_messages_lock);
    mutex_lock(&cc->opssent_lock);
    for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
      sent->push_back(op->trn);
      opsent_free(op);
    }
    pbuf_clear(&cc->opssent);
    mutex_unlock(&cc->opssent_lock);
  }

  std::vector<connectorthread_t *> contexts_;
  std::vector<int> fds_;
};

// One pass takes what its window has room for and writes it in one call (one per 16 messages of
// a larger window, so that the peer starts on them meanwhile), in queue order and with the trns
// given in that order; with MSGDELAY a pass takes one message and writes it alone.
TEST_F(Gather, PassWritesItsMessagesTogether) {
  struct Case {
    const char *connector;
    int queued;
    std::vector<size_t> writes;  // messages in each record of the pass
  } cases[] = {{"w8", 5, {5}}, {"w3", 5, {3}}, {"w40", 45, {16, 16, 8}}, {"delay", 3, {1}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.connector);
    for (int i = 0; i < k.queued; i++) Enqueue(k.connector, "m" + std::to_string(i));
    int peer = -1;
    connectorthread_t *ct = Session(k.connector, SOCK_SEQPACKET, &peer);
    ASSERT_EQ(connector_queue_message(ct, nullptr), 1);
    int close_after = 0;
    connector_send_all_messages(ct, &close_after);
    EXPECT_EQ(close_after, 0);
    std::vector<std::string> lines;
    std::vector<size_t> writes;
    for (const std::string &record : Records(peer)) {
      const std::vector<std::string> some = Lines(record);
      writes.push_back(some.size());
      lines.insert(lines.end(), some.begin(), some.end());
    }
    EXPECT_EQ(writes, k.writes);
    int last_trn = -1;
    for (size_t i = 0; i < lines.size(); i++) {
      int trn = -1;
      char hex[64] = "";
      ASSERT_EQ(sscanf(lines[i].c_str(), "SUBMIT %d %63s", &trn, hex), 2) << lines[i];
      EXPECT_EQ(hex, Hex("m" + std::to_string(i)));
      EXPECT_GT(trn, last_trn);
      last_trn = trn;
    }
    const int taken = static_cast<int>(lines.size());
    EXPECT_EQ(Queued(k.connector), k.queued - taken);
    mutex_lock(&ct->cc->opssent_lock);
    EXPECT_EQ(pbuf_size(&ct->cc->opssent), taken);
    mutex_unlock(&ct->cc->opssent_lock);
  }
}

// A peer gone before the write: nothing counts as written, every operation stays queued in its
// order with its part, no sent record is left, and the session is to close.
TEST_F(Gather, FailedWriteKeepsEveryOperation) {
  int peer = -1;
  connectorthread_t *ct = Session("w8", SOCK_STREAM, &peer);
  QueueOps(ct->cc, 4, 40);
  shutdown(peer, SHUT_RDWR);
  int close_after = 0, activity = 0;
  EXPECT_EQ(SendQueued(ct, &close_after, &activity), 4);
  EXPECT_EQ(close_after, 1);
  EXPECT_EQ(activity, 0);
  std::vector<int> queued, sent;
  bool parts_back = false;
  TakeAll(ct->cc, &queued, &sent, &parts_back);
  EXPECT_EQ(queued, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(parts_back);
}

// A peer that reads a little and hangs up stops the write part way: the operations whose bytes
// all went out keep their sent records, the rest (from the one cut short on) stay queued in order
// with their parts, and what the peer read is the start of the operations' bytes in order.
TEST_F(Gather, ShortWriteKeepsTheUnwrittenTail) {
  constexpr int kOps = 100;
  constexpr size_t kSize = 1000;
  int peer = -1;
  connectorthread_t *ct = Session("w8", SOCK_STREAM, &peer);
  const int small = 4096;
  ASSERT_EQ(setsockopt(ct->cc->FD->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  QueueOps(ct->cc, kOps, kSize);
  std::string expected;
  mutex_lock(&ct->cc->pending_messages_lock);
  for (int i = 0; i < kOps; i++) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(&ct->cc->pending_messages, i));
    expected.append(vbuf_tostring(&op->vbuf), vbuf_length(&op->vbuf));
  }
  mutex_unlock(&ct->cc->pending_messages_lock);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < 3 * kSize) {
      struct pollfd p = {peer, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    shutdown(peer, SHUT_RDWR);
  });
  int close_after = 0, activity = 0;
  const int left = SendQueued(ct, &close_after, &activity);
  reader.join();
  EXPECT_EQ(close_after, 1);
  ASSERT_GT(left, 0);
  ASSERT_LT(left, kOps - 2) << "at least the operations the peer read went out";
  EXPECT_EQ(activity, 1);
  EXPECT_EQ(expected.compare(0, got.size(), got), 0) << "bytes in order";
  std::vector<int> queued, sent;
  bool parts_back = false;
  TakeAll(ct->cc, &queued, &sent, &parts_back);
  ASSERT_EQ(static_cast<int>(queued.size()), left);
  ASSERT_EQ(static_cast<int>(sent.size()), kOps - left);
  for (int i = 0; i < kOps - left; i++) EXPECT_EQ(sent[i], i);
  for (int i = 0; i < left; i++) EXPECT_EQ(queued[i], kOps - left + i);
  EXPECT_TRUE(parts_back);
}

// A released operation record comes back from the next creation on the thread as a fresh one:
// no marks, no part, empty bytes over its own buffer (a store it grew into was freed).
TEST_F(Gather, ReusedRecordsStartClean) {
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE;
  op->trn = 41;
  op->operation = 7;
  op->qepdu = qepdu_create();
  const std::string big(3 * OPPENDING_DATABUF_SIZE, 'x');
  vbuf_append2(&op->vbuf, big.data(), static_cast<int>(big.size()));
  oppending_free(op);
  oppending_t *again = oppending_create();
  EXPECT_EQ(again, op) << "the record is reused";
  EXPECT_EQ(again->flags, 0);
  EXPECT_EQ(again->trn, 0);
  EXPECT_EQ(again->operation, 0);
  EXPECT_EQ(again->qepdu, nullptr);
  EXPECT_EQ(vbuf_length(&again->vbuf), 0u);
  EXPECT_EQ(again->vbuf.ptr, again->databuf);
  oppending_free(again);

  opsent_t *sent = opsent_create();
  sent->trn = 5;
  sent->flags = OPSENT_LOGIN;
  sent->qepdu = qepdu_create();
  opsent_free(sent);
  opsent_t *next = opsent_create();
  EXPECT_EQ(next->trn, 0);
  EXPECT_EQ(next->flags, 0);
  EXPECT_EQ(next->qepdu, nullptr);
  opsent_free(next);
}

}  // namespace
