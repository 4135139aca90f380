// The Arcor request of a batch, written to a loopback peer and compared byte for byte: the query
// from the connector and the first message, the form body whose Content field decodes to the XML
// document (UTF-8 text from every charcode, markup and control characters escaped), the
// Authorization line and close wish, the masked PDU-log entry, and a failed write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/pbuf.h"
#include "base/text/gsmchar.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "message/ozm.h"
#include "message/record/messagetype.h"
#include "tests/base/loopback.h"
#include "tests/connector/pdufile_fixture.h"
#include "tests/web/http_peer.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

using httppeer::CannedPeer;

// %XX and "+" decoded.
std::string FormDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An outgoing HTTP connector "smsc1" at http://127.0.0.1/sms with its Arcor options, a thread
// context whose clock reads 2024-01-05 08:03:04 UTC, and messages to send.
class ArcorRequest : public PduFileTest {
 protected:
  void SetUp() override {
    PduFileTest::SetUp();
    c_->protocol = PROTOCOL_HTTP;
    vbuf_append(&c_->url, "/sms");
    vbuf_append(&c_->urlhost, "127.0.0.1");
    ozm_option_add(&c_->oh_default, OZM_KEY_ARCOR_MOD, "m1");
    ozm_option_add(&c_->oh_default, OZM_KEY_USERNAME, "u");
    ozm_option_add(&c_->oh_default, OZM_KEY_PASSWORD, "s3cret");
    ct_ = connectorthread_create(cc_, CT_FLAG_WRITER);
    ct_->now.wall.tv_sec = 1704441784;
    pbuf_init(&list_, 0, 0, reinterpret_cast<pbuf_func_free_t>(message_free));
  }
  void TearDown() override {
    pbuf_destroy(&list_);
    Hangup();
    connectorthread_free(ct_);
    PduFileTest::TearDown();
  }
  message_t *Add(const char *dest, const char *source, const std::string &text, int charcode) {
    message_t *m = message_create();
    vbuf_append(&m->destaddr, dest);
    vbuf_append(&m->sourceaddr, source);
    vbuf_append2(&m->message, text.data(), static_cast<int>(text.size()));
    m->charcode = charcode;
    vbuf_append(&m->keyword, "NEWS");
    pbuf_append(&list_, m);
    return m;
  }
  void Hangup() {
    if (!connected_) return;
    fd_fb_release(reinterpret_cast<KIVSocket *>(cc_->FD));  // the owner's reference
    connected_ = false;
  }
  // The bytes the request puts on the wire; *rc gets the result.
  std::string Written(int *rc) {
    CannedPeer peer({});
    const int fd = loopback_dial(peer.port());
    EXPECT_GE(fd, 0);
    fd_fb_create(cc_->FD, fd);
    connected_ = true;
    *rc = http_send_arcor(ct_, &list_, nullptr, "-1704441784-123-1-1");
    Hangup();
    return peer.Received();
  }

  connectorthread_t *ct_ = nullptr;
  pbuf_t list_;
  bool connected_ = false;
};

TEST_F(ArcorRequest, WrittenByteForByte) {
  message_t *first = Add("49176", "4711", "a<b & \xe9\t\"q'>", CHARCODE_LATIN1);
  ozm_option_add(&first->oh, OZM_KEY_ORIGIN, "prv1");
  ozm_option_add(&first->oh, OZM_KEY_ARCOR_FUNC, "f1");
  ozm_option_add(&first->oh, OZM_KEY_ARCOR_UNIT, "u1");
  Add("49177", "", "\xc3\xbc\xe2\x82\xac\n\x01", CHARCODE_UTF8);  // UTF-8 stays as it is
  Add("49178", "Shop", std::string("\x00H\x00i\x20\xac", 6), CHARCODE_UCS2);
  c_->xauth = 1;
  c_->flags |= CONNECTOR_FLAG_FORCECLOSE | CONNECTOR_FLAG_PDULOG;

  int rc = -1;
  const std::string wire = Written(&rc);
  EXPECT_EQ(rc, 0);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>"
      "<SMS2HTTP_MSG><TIMESTAMP>05.01.2024 08.03.04</TIMESTAMP><RECEIVER>49176</RECEIVER>"
      "<ORIGINATOR>4711</ORIGINATOR><SOURCE_PRV>prv1</SOURCE_PRV>"
      "<SMS TYPE=\"ALPHANUM\">a&lt;b &amp; \xc3\xa9&#x9;&quot;q&apos;&gt;</SMS></SMS2HTTP_MSG>"
      "<SMS2HTTP_MSG><TIMESTAMP>05.01.2024 08.03.04</TIMESTAMP><RECEIVER>49177</RECEIVER>"
      "<SMS TYPE=\"ALPHANUM\">\xc3\xbc\xe2\x82\xac&#xA;&#xFFFD;</SMS></SMS2HTTP_MSG>"
      "<SMS2HTTP_MSG><TIMESTAMP>05.01.2024 08.03.04</TIMESTAMP><RECEIVER>49178</RECEIVER>"
      "<ORIGINATOR>Shop</ORIGINATOR><SMS TYPE=\"ALPHANUM\">Hi\xe2\x82\xac</SMS></SMS2HTTP_MSG>"
      "</MESSAGES>";

  const size_t head_end = wire.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << wire;
  const std::string body = wire.substr(head_end + 4);
  EXPECT_EQ(wire.substr(0, head_end + 4),
            "POST /sms?Mod=m1&UserID=u&Password=s3cret&Func=f1&Unit=u1 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\nAuthorization: Basic dTpzM2NyZXQ=\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Connection: close\r\n\r\n");
  const std::string prefix = "RequestID=-1704441784-123-1-1&Content=", suffix = "&Keyword=NEWS";
  ASSERT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
  ASSERT_GT(body.size(), prefix.size() + suffix.size());
  ASSERT_EQ(body.substr(body.size() - suffix.size()), suffix) << body;
  const std::string content =
      body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  EXPECT_EQ(content.find_first_of("<>&= \"'"), std::string::npos) << content;
  EXPECT_EQ(FormDecode(content), xml);

  // The PDU-log entry shows the request without the password.
  const std::string log = PduFile();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("PATH:/sms?Mod=m1&UserID=u&Password=*&Func=f1&Unit=u1"), std::string::npos)
      << log;
}

TEST_F(ArcorRequest, EmptyValuesAreLeftOut) {
  ozm_option_delete(&c_->oh_default, OZM_KEY_ARCOR_MOD);
  ozm_option_delete(&c_->oh_default, OZM_KEY_USERNAME);
  ozm_option_delete(&c_->oh_default, OZM_KEY_PASSWORD);
  message_t *m = Add("49176", "4711", "x", CHARCODE_LATIN1);
  vbuf_init(&m->keyword);
  int rc = -1;
  const std::string wire = Written(&rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "POST /sms? HTTP/1.1");
  EXPECT_EQ(wire.find("&Keyword"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 1), "E");  // ...%3C%2FMESSAGES%3E: no "&" at the end
}

TEST_F(ArcorRequest, AFailedWriteGives13) {
  Add("49176", "4711", "x", CHARCODE_LATIN1);
  EXPECT_EQ(http_send_arcor(ct_, &list_, nullptr, "-1"), HTTP_RESULT_WRITE_FAILED);  // no connection
  pbuf_t empty;
  pbuf_init(&empty, 0, 0, PBUF_NOFREE);
  EXPECT_EQ(http_send_arcor(ct_, &empty, nullptr, "-1"), HTTP_RESULT_WRITE_FAILED);
  pbuf_destroy(&empty);
}

}  // namespace
