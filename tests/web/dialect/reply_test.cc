// Reply interpretation: the verdict of the form dialects on single and batched requests, the
// Syniverse HLR answer read into the reply's fields and handed to the delivery-report road as a
// delivery status (captured here in place of the store), the HLR status table, and the answer
// fields stored in the message.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "services/dlr.h"
#include "services/dlrtype.h"
#include "tests/web/dialect/dialect_fixture.h"

// ---- the delivery-report store, as the HLR answer reaches it ----

namespace {

struct Handed {
  int calls = 0;
  std::string keyword, err, imsi, msc, mcc, mnc;
  int status = 0;
};
Handed g_handed;

std::string S(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

}  // namespace

int dlr_extract_and_send(connectorchild_t * /*cc*/, slice_t /*source*/, slice_t /*dest*/,
                         dlrinfo_t *info, qeid_t * /*qeid*/) {
  g_handed.calls++;
  g_handed.keyword = S(slice_from_vbuf(&info->keyword));
  g_handed.status = info->status;
  g_handed.err = S(info->err);
  g_handed.imsi = S(info->imsi);
  g_handed.msc = S(info->msc);
  g_handed.mcc = S(info->mcc);
  g_handed.mnc = S(info->mnc);
  return 1;
}

namespace {

class Replies : public DialectTest {
 protected:
  std::string Config() const override {
    return DialectTest::Config() +
           dialect_connector("batch", "HTTP", "http://127.0.0.1:18091/b",
                             "MESSAGES_PER_REQUEST=3\n");
  }
  void SetUp() override {
    DialectTest::SetUp();
    http_response_init(&resp_);
    g_handed = Handed();
  }
  void TearDown() override {
    http_response_destroy(&resp_);
    DialectTest::TearDown();
  }
  int Post(const char *connector, int status, const char *body) {
    http_response_clear(&resp_);
    resp_.status = status;
    vbuf_append(&resp_.data, body);
    return http_response_post_process(Instance(connector), &resp_);
  }
  http_response_t resp_;
};

TEST_F(Replies, FormDialectVerdict) {
  struct Case {
    const char *connector;
    const char *body;
    int result, status;
    int warnings;
  } const cases[] = {
      {"form", "-1", -1, 400, 0},
      {"form", "-1 no credit", -1, 400, 0},
      {"form", "1", 0, 200, 0},
      {"form", "", 0, 200, 0},
      {"json", "-1", -1, 400, 0},
      {"dynamic", "-12", -1, 400, 0},
      {"batch", "", 0, 200, 0},
      {"batch", "OK 3 taken", 0, 200, 0},
      {"batch", "no", 0, 400, 1},
      {"batch", "-1", 0, 400, 1},
      {"batch", "bad\nWARNING forged line", 0, 400, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " " + k.body);
    LogLines log;
    EXPECT_EQ(Post(k.connector, 200, k.body), k.result);
    EXPECT_EQ(resp_.status, k.status);
    EXPECT_EQ(log.count("WARNING"), k.warnings) << log.text();
    if (k.warnings > 0) {
      const std::string first(k.body, strcspn(k.body, "\n"));
      EXPECT_EQ(log.count("got reply " + first + "\n"), 1) << log.text();
    }
  }
}

TEST_F(Replies, DialectsOwnParsersRun) {
  EXPECT_EQ(Post("mobileway", 200, "<body>\n5\n"), 0);
  EXPECT_EQ(resp_.status, 5);
  EXPECT_EQ(Post("swapcom", 200, "Status=0\n"), 0);
  EXPECT_EQ(resp_.status, 200);
  LogLines log;
  EXPECT_EQ(Post("tyntec", 200, "{\"imsi\":\"26201\"}"), 0);
  EXPECT_EQ(resp_.status, 200);
  EXPECT_EQ(log.count("{\"imsi\":\"26201\"}"), 1) << log.text();
}

TEST_F(Replies, SyniverseAnswerFields) {
  struct Case {
    const char *what;
    int status;
    const char *body;
    int result;
    const char *hlrstatus, *id, *msc, *mcc, *mnc;
  } const cases[] = {
      {"the full answer", 200, "0|ok|ABC123|1|2||240|08|12345", 0, "0", "ABC123", "240", "08",
       "12345"},
      {"status and id only", 200, "5|absent subscriber|X9|7", 0, "5", "X9", "", "", ""},
      {"status only: an id is made", 200, "8|barred", 0, "8", nullptr, "", "", ""},
      {"found inside the body", 200, "result: 2|unknown|ID|1", 0, "2", "ID", "", "", ""},
      {"no match", 200, "error", -1, "", "", "", "", ""},
      {"capital letters in the text", 200, "0|OK", -1, "", "", "", "", ""},
      {"not a 200 reply", 500, "0|ok|ABC123|1", -1, "", "", "", "", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Post("syniverse", k.status, k.body), k.result);
    EXPECT_EQ(Str(resp_.hlrstatus), k.hlrstatus);
    if (k.id != nullptr) {
      EXPECT_EQ(Str(resp_.id), k.id);
    } else {
      EXPECT_EQ(Str(resp_.id).size(), 16u);
      EXPECT_EQ(Str(resp_.id).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    EXPECT_EQ(Str(resp_.msc), k.msc);
    EXPECT_EQ(Str(resp_.mcc), k.mcc);
    EXPECT_EQ(Str(resp_.mnc), k.mnc);
  }
  // Answers without id handled one after the other never share one.
  ASSERT_EQ(Post("syniverse", 200, "0|ok"), 0);
  const std::string first = Str(resp_.id);
  ASSERT_EQ(Post("syniverse", 200, "0|ok"), 0);
  EXPECT_NE(Str(resp_.id), first);
}

TEST_F(Replies, HlrStatusTable) {
  struct Case {
    const char *hlrstatus;
    int status;
    const char *err;
  } const cases[] = {
      {"0", OZM_STATUS_DELIVERED, ""}, {"", OZM_STATUS_DELIVERED, ""},
      {"2", OZM_STATUS_FAILED, "2"},   {"3", OZM_STATUS_FAILED, "9"},
      {"31", OZM_STATUS_FAILED, "9"},  {"241", OZM_STATUS_FAILED, "9"},
      {"5", OZM_STATUS_REJECTED, ""},  {"8", OZM_STATUS_FAILED, "8"},
      {"9", OZM_STATUS_FAILED, "1"},   {"1", OZM_STATUS_UNKNOWN, ""},
      {"4294967296", OZM_STATUS_UNKNOWN, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.hlrstatus);
    http_response_clear(&resp_);
    vbuf_append(&resp_.hlrstatus, k.hlrstatus);
    vbuf_append(&resp_.id, "K1");
    g_handed = Handed();
    http_handle_hlr_syniverse(Instance("syniverse"), &resp_);
    EXPECT_EQ(g_handed.calls, 1);
    EXPECT_EQ(g_handed.keyword, "K1");
    EXPECT_EQ(g_handed.status, k.status);
    EXPECT_EQ(g_handed.err, k.err);
  }
}

// The reply of the example end to end: parsed, its fields in the message, and a
// delivered report keyed by its id with the network fields.
TEST_F(Replies, SyniverseReplyIntoMessageAndReport) {
  ASSERT_EQ(Post("syniverse", 200, "0|ok|ABC123|1|2||240|08|12345"), 0);
  QE *qe = Qe("x");
  qe_option_add(qe, OZM_KEY_IMSI, "old");  // an empty answer field deletes the option
  http_save_response_fields(qe, &resp_);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_SCTS), "ABC123");
  EXPECT_EQ(qe_option_get(qe, OZM_KEY_IMSI), nullptr);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MSC), "240");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MCC), "08");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MNC), "12345");

  http_handle_hlr_syniverse(Instance("syniverse"), &resp_);
  EXPECT_EQ(g_handed.calls, 1);
  EXPECT_EQ(g_handed.keyword, "ABC123");
  EXPECT_EQ(g_handed.status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(g_handed.err, "");
  EXPECT_EQ(g_handed.imsi, "");
  EXPECT_EQ(g_handed.msc, "240");
  EXPECT_EQ(g_handed.mcc, "08");
  EXPECT_EQ(g_handed.mnc, "12345");
}

}  // namespace
