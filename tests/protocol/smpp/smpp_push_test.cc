// The request path from a built message part to the framed PDU waiting for the writer: the
// header's length covers the body wherever it was encoded (in the pending record's own store, or
// copied when it outgrew it), the body reads back to the text, and a request built after a larger
// one on the same thread carries nothing of it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_out.h"
#include "tests/connector/connectors_fixture.h"

namespace {

const char *const kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";

// A framed PDU: its bytes, and the header read back.
struct Framed {
  std::string bytes;
  smpp_header_t header{};
  std::string Body() const { return bytes.substr(SMPP_HEADER_SIZE); }
};

class SmppPush : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    cc_ = connector_createchild(Conn("out"));
    ASSERT_NE(cc_, nullptr);
    cc_->interfaceversion = 34;
    qe_ = qe_create();
    qe_->id_private = 70000;
    snprintf(qe_->id_s, sizeof qe_->id_s, "70000");
  }
  void TearDown() override {
    mutex_lock(&cc_->pending_messages_lock);
    for (int i = 0; i < pbuf_size(&cc_->pending_messages); i++)
      oppending_free(pbuf_getat(&cc_->pending_messages, i));
    pbuf_clear(&cc_->pending_messages);
    mutex_unlock(&cc_->pending_messages_lock);
    qe_free(qe_);
    ConnectorConfTest::TearDown();
  }
  qepdu_t *Part(const std::string &text, udh_t *udh = nullptr) {
    qepdu_t *p = qepdu_create();
    p->qe = qe_;
    p->udh = udh;
    vbuf_set_slice(&p->sourceaddr, slice_from_str("4930123"));
    vbuf_set_slice(&p->destaddr, slice_from_str("4915100000"));
    vbuf_set_slice(&p->msg, slice_t{(uint32_t)text.size(), text.data()});
    return p;
  }
  // Push the part through a context that is not the writer, so that the framed PDU waits in the
  // pending list; take it out.
  Framed Push(uint32_t command_id, smpp_builder_t builder, qepdu_t *part) {
    connectorthread_t ct;
    ct_init(&ct, cc_, 0);
    ct_update2(&ct, CT_UPDATE_INSTANCE);
    EXPECT_EQ(smpp_push_op_qepdu(&ct, command_id, builder, part), 0);
    ct_destroy(&ct);
    Framed f;
    mutex_lock(&cc_->pending_messages_lock);
    const int n = pbuf_size(&cc_->pending_messages);
    EXPECT_EQ(n, 1);
    if (n > 0) {
      auto *op = static_cast<oppending_t *>(pbuf_getat(&cc_->pending_messages, n - 1));
      f.bytes.assign(vbuf_tostring(&op->vbuf), vbuf_length(&op->vbuf));
      EXPECT_EQ(op->operation, static_cast<int>(command_id));
      EXPECT_NE(op->qepdu, nullptr) << "the part travels with its PDU";
      oppending_free(op);
      pbuf_clear(&cc_->pending_messages);
    }
    mutex_unlock(&cc_->pending_messages_lock);
    if (f.bytes.size() >= SMPP_HEADER_SIZE) smpp_parse_header(f.bytes.data(), &f.header);
    return f;
  }
  // The message text of a framed body, decoded.
  static std::string Text(const Framed &f) {
    smpp_op_t op;
    smpp_op_init(&op);
    op.header = f.header;
    const std::string body = f.Body();
    vbuf_set_slice(&op.data, slice_t{(uint32_t)body.size(), body.data()});
    EXPECT_EQ(smpp_parse_data(nullptr, &op), 0);
    const slice_t text = smpp_op_message(&op);
    std::string out(text.ptr != nullptr ? text.ptr : "", text.len);
    smpp_op_destroy(&op);
    return out;
  }

  connectorchild_t *cc_ = nullptr;
  QE *qe_ = nullptr;
};

// Bodies that fit the pending record's store and bodies past it are framed alike.
TEST_F(SmppPush, LengthCoversTheBodyWhereverItWasEncoded) {
  for (size_t size : {size_t{10}, size_t{3000}, size_t{4070}, size_t{4090}, size_t{9000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'q');
    const Framed f = Push(SMPP_OP_DATA_SM, smpp_build_data, Part(text));
    ASSERT_GE(f.bytes.size(), static_cast<size_t>(SMPP_HEADER_SIZE));
    EXPECT_EQ(f.header.datalen + SMPP_HEADER_SIZE, static_cast<int>(f.bytes.size()));
    EXPECT_EQ(f.header.command_id, static_cast<uint32_t>(SMPP_OP_DATA_SM));
    EXPECT_EQ(f.header.command_status, 0);
    EXPECT_GT(f.header.trn, 0);
    EXPECT_EQ(Text(f), text);
  }
}

// The thread's request record is cleared between requests: a short submit after a long data_sm
// with a concatenation header is byte for byte the one a fresh thread builds (numbers aside).
TEST_F(SmppPush, RequestAfterALargerOneCarriesNothingOfIt) {
  Framed fresh;
  std::thread([&] { fresh = Push(SMPP_OP_SUBMIT_SM, smpp_build_submit, Part("short")); }).join();
  udh_t *udh = udh_create(0);
  udh->concatref = 9;
  udh->concatmax = 3;
  udh->concatseq = 2;
  (void)Push(SMPP_OP_DATA_SM, smpp_build_data, Part(std::string(6000, 'L'), udh));
  const Framed after = Push(SMPP_OP_SUBMIT_SM, smpp_build_submit, Part("short"));
  EXPECT_EQ(after.Body(), fresh.Body());
  EXPECT_EQ(after.header.datalen, fresh.header.datalen);
  EXPECT_EQ(Text(after), "short");
}

}  // namespace
