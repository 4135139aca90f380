// The delivery-report value of received messages and the protocols whose peers send reports.
#include "connector/core/core.h"
#include "services/proxy.h"
#include "tests/connector/opts_fixture.h"

namespace {

using DlrDecision = ConnectorOpts;

// The rows fix the precedence: a forced value of 0 or more replaces the message's own, which in
// turn beats the default. Forced 4 is the exception, since a message value of 1 survives it while
// 5, 0 or none all give 4. The raw proxy row yields 0 although both options would give something
// else.
TEST_F(DlrDecision, ForcedDefaultAndMessageValues) {
  struct Case {
    const char *what;
    int force_dlr_in, default_dlr_in;
    bool raw_proxy;
    int dlr;  // the message's own value; negative: none
    int expected;
  } const cases[] = {
      {"message value", -1, 0, false, 1, 1},
      {"message value 0 is a value", -1, 3, false, 0, 0},
      {"no message value takes DEFAULT_DLR_IN", -1, 3, false, -1, 3},
      {"a negative result becomes 0", -1, -1, false, -1, 0},
      {"forced value", 1, 0, false, 3, 1},
      {"forced 0", 0, 0, false, 1, 0},
      {"forced fake report: a real request wins", 4, 0, false, 1, 1},
      {"forced fake report: a fake request does not", 4, 0, false, 5, 4},
      {"forced fake report without a request", 4, 0, false, -1, 4},
      {"forced fake report, request 0", 4, 0, false, 0, 4},
      {"raw proxy decides nothing", 1, 3, true, 1, 0},
  };
  for (const Case &k : cases) {
    // Rows set the raw flag but do not clear it, so each one starts from a reset fixture.
    Reset();
    c_->force_dlr_in = k.force_dlr_in;
    c_->default_dlr_in = k.default_dlr_in;
    if (k.raw_proxy) cc_setproxyflag(cc_, PROXY_FLAG_RAW);
    EXPECT_EQ(connector_should_create_dlr2(cc_, k.dlr), k.expected) << k.what;
  }
}

TEST_F(DlrDecision, SupportByProtocolAndDirection) {
  struct Case {
    protocol_t protocol;
    int type;  // 1 incoming, 2 outgoing
    // Nonzero sets CONNECTOR_FLAG_DSN; the two SMTP rows differ in nothing else.
    int dsn;
    int expected;
  } const cases[] = {
      {PROTOCOL_OZM, 1, 0, 0},   {PROTOCOL_OZM, 2, 0, 0},   {PROTOCOL_HTTP, 2, 0, 0},
      {PROTOCOL_OIS, 2, 0, 0},   {PROTOCOL_GSM, 2, 0, 0},   {PROTOCOL_EBE, 2, 0, 0},
      {PROTOCOL_FAX, 2, 0, 0},   {PROTOCOL_UCP, 1, 0, 0},   {PROTOCOL_UCP, 2, 0, 1},
      {PROTOCOL_CIMD2, 1, 0, 0}, {PROTOCOL_CIMD2, 2, 0, 1}, {PROTOCOL_SMPP, 1, 0, 1},
      {PROTOCOL_SMPP, 2, 0, 1},  {PROTOCOL_SMTP, 2, 0, 0},  {PROTOCOL_SMTP, 2, 1, 1},
      {PROTOCOL_MM7, 2, 0, 1},   {PROTOCOL_PAP, 2, 0, 1},   {PROTOCOL_DLL, 2, 0, 1},
      {PROTOCOL_ROUTE, 2, 0, 1}, {PROTOCOL_CIMD, 2, 0, 1},  {PROTOCOL_TAP, 2, 0, 1},
  };
  for (const Case &k : cases) {
    c_->protocol = k.protocol;
    c_->type = k.type;
    // All rows share c_, so the flag is cleared first; otherwise the SMTP row with dsn 1 would
    // leave it set for MM7 and those after it.
    connector_clearflags(c_, 0, CONNECTOR_FLAG_DSN);
    if (k.dsn) connector_setflags(c_, 0, CONNECTOR_FLAG_DSN);
    EXPECT_EQ(connector_dlrsupport(c_), k.expected)
        << connector_getprotocolstr(k.protocol) << " type " << k.type << " dsn " << k.dsn;
  }
  // A null connector must be answered with 0.
  EXPECT_EQ(connector_dlrsupport(nullptr), 0);
}

}  // namespace
