// The PDU log: which logs an instance writes, the wording of the connection lines in
// "pdu.<name>", the once-only warning of LOGPDUDB without a database profile, and the masking of
// driver dumps on their way to the table pdulog.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "base/text/vbufcodec.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/log/log.h"
#include "message/db.h"
#include "tests/connector/pdufile_fixture.h"

namespace {

// The calling thread as the connection lines show it.
std::string ThreadDigits() {
  std::string tag = ThreadTag();  // "|" digits "| "
  return tag.substr(1, 16);
}

kiv_ipaddr_t Ipv4(const char *text) {
  kiv_ipaddr_t a;
  ipaddr_init(&a);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  ipaddr_set(&a, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  return a;
}

using PduLog = PduFileTest;

TEST_F(PduLog, DecisionByLevelAndKeys) {
  ASSERT_EQ(globalprofile, nullptr);
  struct Case {
    const char *what;
    int level, flags;
    int bits;
  } const cases[] = {
      {"INFO without LOGPDU", XLOG_INFO, 0, 0},
      {"DEBUG logs PDUs", XLOG_DEBUG, 0, CONNECTOR_LOGPDU_FILE},
      {"DEBUG2 too", XLOG_DEBUG2, 0, CONNECTOR_LOGPDU_FILE},
      {"LOGPDU", XLOG_WARNING, CONNECTOR_FLAG_PDULOG, CONNECTOR_LOGPDU_FILE},
  };
  for (const Case &k : cases) {
    connector_set_loglevels(c_, k.level, k.level);
    c_->flags = k.flags;
    EXPECT_EQ(connector_logpdu(cc_), k.bits) << k.what;
  }
  EXPECT_EQ(connector_logpdu(nullptr), 0);
}

TEST_F(PduLog, LogpdudbWithoutProfileWarnsOnceAndStops) {
  ASSERT_EQ(globalprofile, nullptr);
  c_->flags2 |= CONNECTOR_FLAG2_PDULOGDB;
  EXPECT_EQ(connector_logpdu(cc_), 0);
  EXPECT_EQ(connector_logpdu(cc_), 0);
  EXPECT_EQ(c_->flags2 & CONNECTOR_FLAG2_PDULOGDB, 0);
  std::string log = Read("connector.smsc1");
  const std::string warning = "connector_logpdu: smsc1 LOGPDUDB requires a default DB profile\n";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING  "), std::string::npos) << log;
}

TEST_F(PduLog, ConnectionLineTexts) {
  kiv_ipaddr_t resolved = Ipv4("192.0.2.7");
  kiv_ipaddr_t same = Ipv4("192.0.2.8");
  const std::string thread = ", handled by thread " + ThreadDigits();
  struct Case {
    const char *what;
    connector_event_t event;
    int incoming, error;
    const char *remote;
    const kiv_ipaddr_t *sockaddr;
    const char *port, *tls;
    std::string text;  // empty: no line
  } const cases[] = {
      {"accepted", CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "5000", nullptr,
       "Incoming connection from 10.0.0.1:5000 accepted" + thread},
      {"accepted on TLS", CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "5000", "TLSv1.3",
       "Incoming connection from 10.0.0.1:5000 accepted, using SSL protocol `TLSv1.3'" + thread},
      {"refused by the access check", CONNECTOR_EVENT_CONNECT, 1, 10, "10.0.0.1", nullptr, "5000",
       nullptr, "Incoming connection from 10.0.0.1:5000 rejected with OZM error 10"},
      {"incoming without peer", CONNECTOR_EVENT_CONNECT, 1, 0, "", nullptr, nullptr, nullptr,
       "Incoming connection accepted" + thread},
      {"connected to a name", CONNECTOR_EVENT_CONNECT, 0, 0, "smsc.example", &resolved, "2775",
       nullptr, "Connected to smsc.example:2775 at 192.0.2.7" + thread},
      {"connected to a number: no at", CONNECTOR_EVENT_CONNECT, 0, 0, "192.0.2.8", &same, "2775",
       "TLSv1.2", "Connected to 192.0.2.8:2775, using SSL protocol `TLSv1.2'" + thread},
      {"connect failed by the system", CONNECTOR_EVENT_CONNECT, 0, -111, "192.0.2.8", nullptr,
       "2775", nullptr, "Connection to 192.0.2.8:2775 failed with errno 111"},
      {"connect failed by TLS", CONNECTOR_EVENT_CONNECT, 0, 13, "192.0.2.8", nullptr, "2775",
       nullptr, "Connection to 192.0.2.8:2775 failed with OZM error 13"},
      {"IPv6 in brackets", CONNECTOR_EVENT_CONNECT, 0, -110, "2001:db8::1", nullptr, "2775", nullptr,
       "Connection to [2001:db8::1]:2775 failed with errno 110"},
      {"disconnect", CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, nullptr, nullptr,
       "Disconnected from 10.0.0.1"},
      {"other events have no line", CONNECTOR_EVENT_LOGIN, 1, 0, "10.0.0.1", nullptr, nullptr,
       nullptr, ""},
  };
  for (const Case &k : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    int rc = connector_logpdu_connection_text(k.event, k.incoming, k.error, k.remote, k.sockaddr,
                                              k.port, k.tls, &out);
    EXPECT_EQ(rc, k.text.empty() ? -1 : 0) << k.what;
    EXPECT_EQ(std::string(vbuf_notnull(&out), vbuf_length(&out)), k.text) << k.what;
    vbuf_freeptr(&out);
  }
  ipaddr_free(&resolved);
  ipaddr_free(&same);
}

TEST_F(PduLog, ConnectionLineInThePduFile) {
  // INFO without LOGPDU: nothing.
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(PduFile(), "");

  c_->flags |= CONNECTOR_FLAG_PDULOG;
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, nullptr,
                              nullptr);
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_LOGIN, 1, 0, "10.0.0.1", nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(PduFile(), "2024-01-05 08:03:04.123456 INFO     (smsc1,1) Disconnected from 10.0.0.1\n");

  // An address given as a URL shows no user information.
  std::filesystem::resize_file(Path("pdu.smsc1"), 0);
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 0, 0, "http://bob:s3cret@host/p",
                              nullptr, nullptr, nullptr);
  EXPECT_EQ(PduFile(),
            "2024-01-05 08:03:04.123456 INFO     (smsc1,1) Disconnected from [http://***@host/p]\n");

  // The logger's level test applies.
  std::filesystem::resize_file(Path("pdu.smsc1"), 0);
  thread_loglevel = XLOG_WARNING;
  connector_logpdu_connection(cc_, CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, nullptr,
                              nullptr);
  EXPECT_EQ(PduFile(), "");
}

TEST(PduLogMask, DriverDumpsLoseTheirSecrets) {
  struct Case {
    const char *what;
    const char *dump, *shown;
  } const cases[] = {
      {"UCP field already masked", "datalen:27 OADC:123 PWD:* VERS:0100",
       "datalen:27 OADC:123 PWD:* VERS:0100"},
      {"field with colon", "system_id:acc password:s3cret system_type:x",
       "system_id:acc password:* system_type:x"},
      {"query string", "DATA:user=a&password=s3cret&text=hi", "DATA:user=a&password=*&text=hi"},
      {"upper case with blanks", "PASSWORD = s3cret next", "PASSWORD = * next"},
      {"JSON", "{\"user\":\"a\",\"password\":\"s3 cret\"}", "{\"user\":\"a\",\"password\":\"*\"}"},
      {"XML", "<user>a</user><password>s3cret</password><x>1</x>",
       "<user>a</user><password>*</password><x>1</x>"},
      {"passwd word", "xauthpasswd=s3cret", "xauthpasswd=*"},
      {"authorization header", "Host: h\r\nAuthorization: Basic czNjcmV0\r\nX: y",
       "Host: h\r\nAuthorization: Basic *\r\nX: y"},
      {"URL user information", "GET http://user:s3cret@host/p HTTP/1.1",
       "GET http://***@host/p HTTP/1.1"},
      {"URL in brackets", "Connected to [http://user:s3cret@host:80]",
       "Connected to [http://***@host:80]"},
      {"URL quoted", "bad address `http://user:s3cret@host/'", "bad address `http://***@host/'"},
      {"nothing secret", "op:51 trn:7 ACK:A", "op:51 trn:7 ACK:A"},
  };
  for (const Case &k : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    connector_logpdu_mask(slice_from_str(k.dump), &out);
    EXPECT_EQ(std::string(vbuf_notnull(&out), vbuf_length(&out)), k.shown) << k.what;
    vbuf_freeptr(&out);
  }
  hide_passwords = 0;
  vbuf_t out;
  vbuf_init0(&out);
  connector_logpdu_mask(slice_from_str("password:s3cret"), &out);
  EXPECT_STREQ(vbuf_notnull(&out), "password:s3cret");
  vbuf_freeptr(&out);
  hide_passwords = 1;
}

}  // namespace
