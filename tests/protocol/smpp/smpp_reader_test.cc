// Both SMPP readers on a loopback connection: the same bytes give the same verdict in each
// (framing errors answered then closed, out-of-sync ids closed, undecodable bodies handed on with
// the link kept), and the non-blocking reader gathers a PDU that arrives in pieces.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "protocol/smpp/smpp_op.h"
#include "tests/base/loopback.h"
#include "tests/protocol/smpp/smpp_pdu.h"

namespace {

// What the non-blocking reader handed to the dispatcher.
struct Seen {
  uint32_t command_id;
  int trn;
  int decode_status;
  size_t datalen;
  std::string shortmessage;
};
std::vector<Seen> g_seen;

int Record(connectorthread_t *, smpp_op_t *op) {
  g_seen.push_back({op->header.command_id, op->header.trn, op->decode_status, op->data.len,
                    std::string(op->shortmessage.ptr, op->shortmessage.len)});
  return 0;
}

class SmppReader : public testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    connector_ = connector_create("smsc1");
    connector_->func_ct_init = smpp_ct_init;
    connector_->func_ct_reset = smpp_ct_reset;
    connector_->func_ct_cleanup = smpp_ct_cleanup;
    cc_ = connector_createchild(connector_);
    cc_->interfaceversion = 34;
    int server = -1;
    ASSERT_EQ(loopback_pair(AF_INET, &peer_, &server), 0);
    cc_new_connection(cc_, server);
    ct_init(&ct_, cc_, CT_FLAG_READER);
    smpp_op_init(&op_);
  }
  void TearDown() override {
    if (peer_ >= 0) shutdown(peer_, SHUT_RDWR);
    Join();
    smpp_op_destroy(&op_);
    ct_destroy(&ct_);
    if (peer_ >= 0) close(peer_);
    connector_free(connector_);
  }
  void Send(const std::string &bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Write on a thread of its own, for PDUs larger than the socket buffers; joined by Join.
  void SendAsync(const std::string &bytes) {
    writer_ = std::thread([fd = peer_, bytes] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += (size_t)n;
      }
    });
  }
  void Join() {
    if (writer_.joinable()) writer_.join();
  }
  void Settle() { usleep(20000); }
  int ReadBlocking(int tenths = 5) {
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    return smpp_read_operation(cc_, &op_, &deadline);
  }
  // The non-blocking reader until it dispatches, fails or has nothing more.
  int ReadSome() {
    int rc;
    for (int i = 0; i < 50; i++) {
      rc = smpp_ct_read_some2(&ct_, Record);
      if (rc != -1) return rc;
      usleep(10000);
    }
    return rc;
  }

  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_;
  smpp_op_t op_;
  int peer_ = -1;
  std::thread writer_;
};

struct Verdict {
  const char *name;
  std::string bytes;
  int blocking_rc;       // of smpp_read_operation
  bool dispatched;       // by the non-blocking reader, which then returns 0, or -2 after framing
  uint32_t command_id;   // as handed on
  int decode_status;
  bool link_stays;       // a following enquire_link is read by both
};

std::vector<Verdict> Verdicts() {
  std::string sm_past = SubmitSm(5, "hello").bytes();
  sm_past[sm_past.size() - 6] = 50;
  return {
      {"enquire_link", Pdu(0x15, 5).bytes(), 0, true, 0x15, SMPP_DECODE_OK, true},
      {"unknown request below 0x200: handed on undecoded", Pdu(0x99, 5).raw("xyz").bytes(), 0, true,
       0x99, SMPP_DECODE_OK, true},
      {"largest body", Pdu(0x99, 5).raw(std::string(SMPP_MAX_BODY, 'b')).bytes(), 0, true, 0x99,
       SMPP_DECODE_OK, true},
      {"sm_length past the body", sm_past, 0, true, 4, SMPP_DECODE_SM_LENGTH, true},
      {"string without its NUL", Pdu(0x4, 5).raw("abc").bytes(), 0, true, 4, SMPP_DECODE_BODY, true},
      {"command_length 12", Pdu(0x15, 5).length(12).bytes(), SMPP_READ_FRAMING, true, 0,
       SMPP_DECODE_FRAMING, false},
      {"command_length 100017", Pdu(0x4, 5).length(100017).raw("body").bytes(), SMPP_READ_FRAMING,
       true, 0, SMPP_DECODE_FRAMING, false},
      {"command_length 0x01000000", Pdu(0x4, 5).length(0x01000000).bytes(), SMPP_READ_FRAMING, true,
       0, SMPP_DECODE_FRAMING, false},
      {"command_length 0xFFFFFFFF", Pdu(0x4, 5).length(0xFFFFFFFFu).bytes(), SMPP_READ_FRAMING, true,
       0, SMPP_DECODE_FRAMING, false},
      {"command id 0x1000: out of sync", Pdu(0x1000, 5).bytes(), -2, false, 0, 0, false},
      {"response id 0x80000200: out of sync", Pdu(0x80000200u, 5).bytes(), -2, false, 0, 0, false},
  };
}

TEST_F(SmppReader, BothReadersGiveTheSameVerdict) {
  const std::string next = Pdu(0x15, 6).bytes();
  for (const Verdict &v : Verdicts()) {
    SCOPED_TRACE(v.name);
    // A fresh connection for each reader and case.
    for (int blocking = 0; blocking < 2; blocking++) {
      SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
      TearDown();
      SetUp();
      SendAsync(v.bytes + next);
      if (blocking) {
        int rc = ReadBlocking();
        ASSERT_EQ(rc, v.blocking_rc);
        if (rc >= 0) {
          EXPECT_EQ(op_.header.command_id, v.command_id);
          EXPECT_EQ(op_.header.trn, 5);
          EXPECT_EQ(op_.decode_status, v.decode_status);
        }
        if (v.link_stays) {
          ASSERT_EQ(ReadBlocking(), 0);
          EXPECT_EQ(op_.header.trn, 6);
        }
      } else {
        int rc = ReadSome();
        ASSERT_EQ(rc, v.dispatched && v.link_stays ? 0 : -2);
        ASSERT_EQ(g_seen.size(), v.dispatched ? 1u : 0u);
        if (v.dispatched) {
          EXPECT_EQ(g_seen[0].command_id, v.command_id);
          EXPECT_EQ(g_seen[0].trn, 5);
          EXPECT_EQ(g_seen[0].decode_status, v.decode_status);
        }
        if (v.link_stays) {
          ASSERT_EQ(ReadSome(), 0);
          ASSERT_EQ(g_seen.size(), 2u);
          EXPECT_EQ(g_seen[1].trn, 6);
          EXPECT_EQ(g_seen[1].decode_status, SMPP_DECODE_OK);
        }
      }
    }
  }
}

TEST_F(SmppReader, NonBlockingReaderGathersAPduSentInThreePieces) {
  const std::string pdu = SubmitSm(9, "three pieces").bytes();
  const size_t cuts[] = {10, 30, pdu.size()};  // inside the header, inside the body, the rest
  size_t from = 0;
  for (size_t cut : cuts) {
    Send(pdu.substr(from, cut - from));
    from = cut;
    Settle();
    int rc = smpp_ct_read_some2(&ct_, Record);
    EXPECT_EQ(rc, cut < pdu.size() ? -1 : 0) << "after " << cut << " bytes";
  }
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].trn, 9);
  EXPECT_EQ(g_seen[0].shortmessage, "three pieces");
  EXPECT_EQ(vbuf_length(&ct_.data_read), 0u);
  EXPECT_TRUE(ct_.reading_header);
  EXPECT_EQ(ct_.smpp_op->shortmessage.len, 0u);  // the context's record is cleared for the next
}

TEST_F(SmppReader, APeerThatGoesAwayMidPduIsAClosedConnection) {
  Send(Pdu(0x15, 1).bytes().substr(0, 8));
  Settle();
  EXPECT_EQ(smpp_ct_read_some2(&ct_, Record), -1);
  close(peer_);
  peer_ = -1;
  EXPECT_EQ(ReadSome(), -2);
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(SmppReader, BlockingReaderTimeOutsAndShortReads) {
  EXPECT_EQ(ReadBlocking(1), -1);  // nothing at all
  // A header whose body never comes whole: closed after the body's second.
  Send(SubmitSm(1, "hello").bytes().substr(0, 30));
  EXPECT_EQ(ReadBlocking(), -2);
  Send(Pdu(0x15, 1).bytes().substr(0, 8));
  close(peer_);
  peer_ = -1;
  EXPECT_EQ(ReadBlocking(), -2);  // part of a header, then the end
}

}  // namespace
