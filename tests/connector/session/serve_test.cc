// Serving loops and the reader: a forced-closed listener serving nobody, a read that loses the
// connection, an unbind answered only after the last reply, the per-session operation limit,
// failures the reader leaves to the writer, DELAYFIRSTMESSAGE's hold, and the per-pass checks of
// the other modules' loops.
//
// The loop steps run on the test thread against instances of connectors created from a small
// server.cfg; the forced-closed case and the reader run on real threads over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/send/qepdu.h"
#include "connector/session/session.h"
#include "tests/base/loopback.h"
#include "tests/connector/threads_fixture.h"

namespace {

int FreePort() { return loopback_free_port(); }

// A client connection to 127.0.0.1:port, or -1.
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Queued(connector_t *c) {
  list_t *list = connector_getqueue_for(c, 0, nullptr, nullptr);
  return list != nullptr ? list_size(list) : 0;
}

int read_lost(connectorthread_t *, deadline_t *) { return -2; }

// "out" and "in" get instances without threads; "closed" listens on port once started.
std::string Config(int port) {
  return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=0\nINSTANCES=1\n"
         "ADDRESS=127.0.0.1:2775\n>\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=0\nINSTANCES=0\n"
         "ADDRESS=127.0.0.1:2775\n>\n"
         "CONNECTOR closed <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=0\nINSTANCES=1\n"
         "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n>\n";
}

}  // namespace

class ConnectorServe : public ThreadsTest {
 protected:
  void SetUp() override {
    ThreadsTest::SetUp();
    port_ = FreePort();
    ASSERT_EQ(Create(Config(port_)), 0);
    out_ = Conn("out");
    in_ = Conn("in");
    connector_set_loglevels(out_, XLOG_DEBUG2, XLOG_DEBUG2);
    connector_set_loglevels(in_, XLOG_DEBUG2, XLOG_DEBUG2);
  }
  // An instance of the connector without a thread, and its context as its writer.
  connectorchild_t *Instance(connector_t *c) {
    connectorchild_t *cc = connector_createchild(c);
    ct_init(&ct_, cc, CT_FLAG_WRITER);
    has_ct_ = true;
    return cc;
  }
  void TearDown() override {
    if (has_ct_) ct_destroy(&ct_);
    ThreadsTest::TearDown();
  }

  int port_ = -1;
  connector_t *out_ = nullptr;
  connector_t *in_ = nullptr;
  connectorthread_t ct_;
  bool has_ct_ = false;
};

// A forced-closed incoming connector leaves a waiting client unserved, each pass a second long;
// the client is served as soon as the close is lifted.
TEST_F(ConnectorServe, ForcedClosedListenerServesNobody) {
  connector_t *c = Conn("closed");
  out_->instances = 0;  // only the listener runs
  const int port = port_;
  connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  Start();
  const int client = ConnectTo(port);  // waits in the listener's backlog
  ASSERT_GE(client, 0);
  const threads::Clock::time_point start = threads::Clock::now();
  ASSERT_TRUE(WaitLog("(closed,0) forced being closed, not listening", 3, 5000));
  EXPECT_GE(threads::MsecsSince(start), 1900);  // a second per pass
  EXPECT_EQ(LogCount("Incoming connection from"), 0);
  EXPECT_EQ(cc_getstate(connector_getchild(c, 0)), ZRTTHREADSTATE_IDLE);

  connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  EXPECT_TRUE(WaitLog("Incoming connection from 127.0.0.1", 1, 5000));
  close(client);
}

// A read that reports the connection lost ends the reader: the session is aborted, its handle
// closing, the message in progress back in the queue; the writer's next pass closes the session.
TEST_F(ConnectorServe, LostReadEndsReaderAndWriterClosesTheSession) {
  connectorchild_t *cc = Instance(out_);
  out_->func_readoperation = read_lost;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  cc_new_connection(cc, pair[0]);
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  QE *qe = Taken("out");
  mutex_lock(&cc->queuelock);
  cc->qe = qe;
  mutex_unlock(&cc->queuelock);

  ct_update(&ct_);
  connector_start_reader(&ct_);
  ASSERT_TRUE(
      threads::WaitUntil([&] { return cc_getreaderstate(cc) == ZRTTHREADSTATE_DEAD; }, 5000));
  EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_ABORT);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(fd_fb_get(cc->FD), nullptr);  // closing: no new references
  mutex_lock(&cc->queuelock);
  EXPECT_EQ(cc->qe, nullptr);
  mutex_unlock(&cc->queuelock);
  EXPECT_EQ(Queued(out_), 1);

  const threads::Clock::time_point start = threads::Clock::now();
  connector_sms_serve(&ct_);
  EXPECT_LT(threads::MsecsSince(start), 2000);
  EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_ABORT);
  mutex_lock(&cc->readerlock);
  EXPECT_EQ(cc->readerthread, nullptr);
  mutex_unlock(&cc->readerlock);
  char byte;
  EXPECT_EQ(read(pair[1], &byte, 1), 0);  // the gateway's end is closed
  close(pair[1]);
  // The reader's thread is joinable only once its body has returned, a little after DEAD.
  EXPECT_TRUE(threads::WaitUntil([&] {
    zrtthread_joinzombies();
    return zrtthread_table_size() <= threads_before_;
  }, 2000));
}

// An unbind waits for the replies still to be written; then the session ends as a logout.
TEST_F(ConnectorServe, UnbindIsHandledAfterTheLastReply) {
  connectorchild_t *cc = Instance(in_);
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  cc_setreaderstate(cc, ZRTTHREADSTATE_CONNECTED);
  EXPECT_EQ(ct_handle_unbind(&ct_), 0);  // nothing received

  cc->unbindreceived = 1;
  oppending_t *reply = oppending_create();
  mutex_lock(&cc->pending_replies_lock);
  pbuf_append(&cc->pending_replies, reply);
  mutex_unlock(&cc->pending_replies_lock);
  EXPECT_EQ(ct_handle_unbind(&ct_), 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(cc->unbindreceived, 1);

  mutex_lock(&cc->pending_replies_lock);
  pbuf_remove2(&cc->pending_replies, reply, PBUF_NOFREE);
  mutex_unlock(&cc->pending_replies_lock);
  oppending_free(reply);
  EXPECT_EQ(ct_handle_unbind(&ct_), 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc_getreaderstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_RX);
  EXPECT_EQ(cc->unbindreceived, 0);
  EXPECT_EQ(ct_handle_unbind(&ct_), 0);
}

// The per-session limit closes only once reached with nothing outstanding.
TEST_F(ConnectorServe, OperationLimitClosesTheSessionWhenNothingIsOutstanding) {
  struct Case {
    const char *name;
    int limit, sent;
    bool outstanding;
    int closes;
  } cases[] = {
      {"no limit", -1, 50, false, 0},
      {"below the limit", 2, 1, false, 0},
      {"reached, a response awaited", 2, 2, true, 0},
      {"reached, nothing outstanding", 2, 2, false, 1},
      {"past it", 2, 3, false, 1},
  };
  connectorchild_t *cc = Instance(out_);
  int marker = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    out_->opsmaxpersession = k.limit;
    cc->nopssentsession = k.sent;
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    if (k.outstanding) pbuf_append(&cc->pending_messages, &marker);
    EXPECT_EQ(connector_check_max_ops(&ct_), k.closes);
    EXPECT_EQ(cc_getstate(cc), k.closes ? ZRTTHREADSTATE_IDLE : ZRTTHREADSTATE_BOUND);
    pbuf_clear(&cc->pending_messages);
  }
  EXPECT_EQ(LogCount("(out,0) max operations for session exceeded"), 2);
}

// A failure the reader parked is processed on the writer, once.
TEST_F(ConnectorServe, ReaderFailureIsProcessedOnTheWriter) {
  connectorchild_t *cc = Instance(out_);
  ct_update(&ct_);
  EXPECT_EQ(connector_reader_has_failed(&ct_), 0);
  connector_mark_fail(cc, Taken("out"), CONNECTOR_LEVEL_MESSAGE, CONNECTOR_EVENT_SEND, 1);
  ct_update(&ct_);
  EXPECT_EQ(connector_reader_has_failed(&ct_), 1);
  EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_FAILED);
  EXPECT_EQ(Queued(out_), 1);
  EXPECT_EQ(LogCount("(out,0) event=4, status=1"), 1);
  ct_update(&ct_);
  EXPECT_EQ(connector_reader_has_failed(&ct_), 0);
}

// DELAYFIRSTMESSAGE holds the whole connector after the session's last operation, but never
// shortens a longer hold.
TEST_F(ConnectorServe, DelayFirstMessageRaisesTheHoldOnly) {
  connectorchild_t *cc = Instance(out_);
  out_->delayfirstmessage = 10;
  const time_t now = get_timing_secs(nullptr);
  struct Case {
    const char *name;
    time_t before, after;
  } cases[] = {
      {"no hold", 0, now + 10},
      {"a shorter hold", now + 3, now + 10},
      {"a longer hold", now + 600, now + 600},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    out_->holduntil = {k.before, 0};
    cc->lastop = now;
    cc_setflags(cc, CC_FLAG_TERMINATE);  // the session itself ends at once
    connector_sms_serve(&ct_);
    EXPECT_EQ(out_->holduntil.tv_sec, k.after);
  }
}

// The per-pass checks: leave on termination (and, incoming, on a logout), go round while held.
TEST_F(ConnectorServe, PassChecksLeaveOrGoRound) {
  struct Case {
    const char *name;
    int flags;
    long hold_ms;
    int out_break, out_continue, in_break, in_continue;
  } cases[] = {
      {"nothing to do", 0, 0, 0, 0, 0, 0},
      {"terminating", CC_FLAG_TERMINATE, 0, 1, 0, 1, 0},
      {"logout asked", CC_FLAG_LOGOUT, 0, 0, 0, 1, 0},
      {"held", 0, 500, 0, 1, 0, 1},
  };
  in_->instances = 1;  // as configured for a listener that runs
  connectorchild_t *out = Instance(out_);
  connectorchild_t *in = connector_createchild(in_);
  connectorthread_t in_ct;
  ct_init(&in_ct, in, CT_FLAG_WRITER);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The hold is set right before each check: the outgoing one pauses for it.
    auto hold_if_asked = [&] {
      struct timeval now;
      get_timing_tv(&now);
      struct timeval hold = {now.tv_sec, now.tv_usec + k.hold_ms * 1000};
      if (hold.tv_usec >= 1000000) hold = {hold.tv_sec + 1, hold.tv_usec - 1000000};
      for (connector_t *c : {out_, in_}) c->holduntil = k.hold_ms > 0 ? hold : timeval{0, 0};
      in->lastop = out->lastop = now.tv_sec;  // a session just active
    };
    cc_setflags(out, k.flags);
    cc_setflags(in, k.flags);
    int dobreak = 0, docontinue = 0;
    hold_if_asked();
    ct_update_for_outgoing(&ct_, &dobreak, &docontinue);
    EXPECT_EQ(dobreak, k.out_break);
    EXPECT_EQ(docontinue, k.out_continue);
    dobreak = docontinue = 0;
    hold_if_asked();
    ct_update_for_incoming(&in_ct, &dobreak, &docontinue);
    EXPECT_EQ(dobreak, k.in_break);
    EXPECT_EQ(docontinue, k.in_continue);
    cc_clearflags(out, k.flags);
    cc_clearflags(in, k.flags);
  }
  ct_destroy(&in_ct);
}
