// The SMPP session's completion-form hand-off: exactly one answer per message, by the caller when
// the completion ran inside its call, else by the completion, whichever thread either runs on.
// Receive processing is a double that completes inside the call (on the caller's thread or on
// another one), or keeps the completion for later.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/send/qepdu.h"
#include "message/option/qeops.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"
#include "tests/connector/connectors_fixture.h"

namespace {

enum class When { kInsideSameThread, kInsideOtherThread, kLater };

When g_when = When::kLater;
connector_received_done_t g_done = nullptr;
void *g_arg = nullptr;

qeid_t Id(const char *text) {
  qeid_t id{};
  snprintf(id.s, sizeof id.s, "%s", text);
  return id;
}

}  // namespace

// Doubles of receive processing's completion form.
void connector_handle_received_async(connectorchild_t *, QE *qe, connector_received_done_t done,
                                     void *arg) {
  qe_free(qe);
  const qeid_t id = Id("42");
  switch (g_when) {
    case When::kInsideSameThread:
      done(arg, 0, &id, nullptr);
      break;
    case When::kInsideOtherThread:
      std::thread([&] { done(arg, 0, &id, nullptr); }).join();
      break;
    case When::kLater:
      g_done = done;
      g_arg = arg;
      break;
  }
}
void connector_receive_wait(connectorchild_t *) {}
int connector_receives_in_flight(const connectorchild_t *) { return 0; }

namespace {

class SmppReceive : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                     "ADDRESS=127.0.0.1:2775\n>\n"),
              0);
    cc_ = Instance("in");
    ASSERT_NE(cc_, nullptr);
    g_done = nullptr;
    g_arg = nullptr;
  }
  void TearDown() override {
    while (void *op = pbuf_extractfirst(&cc_->pending_replies)) oppending_free(op);
    ConnectorsTest::TearDown();
  }
  // The bytes of the responses queued for the writer (answers are batched into one record).
  size_t Queued() {
    size_t bytes = 0;
    for (int i = 0; i < pbuf_size(&cc_->pending_replies); i++)
      bytes += vbuf_length(&static_cast<oppending_t *>(pbuf_getat(&cc_->pending_replies, i))->vbuf);
    return bytes;
  }
  // One submit handed off; the outcome the caller saw.
  smpp_receive_outcome_t Submit() {
    smpp_receive_outcome_t out{};
    out.status_info_text = nullptr;
    smpp_receive_async(cc_, SMPP_OP_SUBMIT_SM, 7, qe_create(), &out);
    return out;
  }
  connectorchild_t *cc_ = nullptr;
};

// A completion inside the call, on the caller's thread or another one: the caller answers, with
// the outcome the completion gave, and nothing is queued for the writer.
TEST_F(SmppReceive, CompletionInsideTheCallIsAnsweredByTheCaller) {
  for (When when : {When::kInsideSameThread, When::kInsideOtherThread}) {
    SCOPED_TRACE(static_cast<int>(when));
    g_when = when;
    const smpp_receive_outcome_t out = Submit();
    EXPECT_EQ(out.done, 1);
    EXPECT_EQ(out.result, 0);
    EXPECT_STREQ(out.id.s, "42");
    EXPECT_EQ(Queued(), 0u);
  }
}

// A completion after the call returned answers itself, also when it runs on the caller's own
// thread: the caller's outcome is not touched (it may be gone), and the response is queued.
TEST_F(SmppReceive, CompletionAfterTheCallAnswersItselfOnAnyThread) {
  for (bool same_thread : {true, false}) {
    SCOPED_TRACE(same_thread);
    g_when = When::kLater;
    smpp_receive_outcome_t out = Submit();
    EXPECT_EQ(out.done, 0);
    ASSERT_NE(g_done, nullptr);
    const size_t before = Queued();
    const qeid_t id = Id("43");
    if (same_thread)
      g_done(g_arg, 0, &id, nullptr);
    else
      std::thread([&] { g_done(g_arg, 0, &id, nullptr); }).join();
    EXPECT_EQ(out.done, 0) << "the completion wrote into the caller's finished outcome";
    EXPECT_GT(Queued(), before);
  }
}

}  // namespace
