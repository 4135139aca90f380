// ADDRESS and SUBADDRESS of a connector being created: MX mode, EBE programs, URLs and what they
// imply (TLS, path, host, credentials, the SMTP ports), the failures and their texts, and the
// address text masked in the log while passwords are hidden.
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "config/confmask.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"

namespace {

class SetAddress : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    saved_hide_ = hide_passwords;
  }
  void TearDown() override {
    connector_free(c_);
    hide_passwords = saved_hide_;
    ConfTest::TearDown();
  }
  // A fresh staging connector of that protocol and type, and the section c1 made of the lines.
  const conf_section_t *Prepare(protocol_t protocol, int type, const std::string &lines) {
    connector_free(c_);
    c_ = connector_create("c1");
    c_->protocol = protocol;
    c_->type = type;
    info_ = creation_t{};
    info_.connector = c_;
    if (build("CONNECTOR c1 <\n" + lines + ">\n") == nullptr) return nullptr;
    return dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "c1");
  }
  std::string Option(int key) {
    const vbuf_t *v = ozm_oh_get_vbuf(&c_->oh_default, key);
    return v != nullptr ? std::string(vbuf_notnull(v), vbuf_length(v)) : "<none>";
  }

  connector_t *c_ = nullptr;
  creation_t info_{};
  int saved_hide_ = 1;
};

struct AddressCase {
  const char *what;
  protocol_t protocol;
  int type;
  const char *lines;
  int rc;
  int wantssl;
  const char *log;  // a text the connector's log must hold, or null
};

const AddressCase kCases[] = {
    {"MX on outgoing SMTP", PROTOCOL_SMTP, 2, "ADDRESS=MX\n", 0, 0, nullptr},
    {"MX on incoming SMTP", PROTOCOL_SMTP, 1, "ADDRESS=MX\n", -1, 0,
     "connector_outok: ADDRESS=MX only used for outgoing connectors, connectorname c1, "
     "ignoring...\n"},
    {"MX on GSM", PROTOCOL_GSM, 2, "ADDRESS=MX\n", -1, 0,
     "connector_validprotocol: c1 ADDRESS=MX can only be used with SMTP, HTTP, CIMD2, UCP, SMPP "
     "and OIS\n"},
    {"SMTP port 465", PROTOCOL_SMTP, 2, "ADDRESS=mail.example.com:465\n", 0, 1,
     "connector_setaddress: connector c1 uses port 465, enabling TLS\n"},
    {"SMTP port 587", PROTOCOL_SMTP, 2, "ADDRESS=mail.example.com:587\n", 0, 1,
     "connector_setaddress: connector c1 uses port 587, enabling STARTTLS\n"},
    {"SMTP port 25", PROTOCOL_SMTP, 2, "ADDRESS=mail.example.com:25\n", 0, 0, nullptr},
    {"SMPP without port", PROTOCOL_SMPP, 2, "ADDRESS=smsc.example.com\n", -1, 0,
     "connector_setaddress: connector c1 has an ADDRESS without a port number\n"},
    {"SMPP alternatives", PROTOCOL_SMPP, 2, "ADDRESS=|a.example.com:2775|b.example.com:2776\n", 0,
     0, nullptr},
    {"HTTP without scheme or port", PROTOCOL_HTTP, 2, "ADDRESS=web.example.com/send\n", -1, 0,
     "has an ADDRESS without a port number\n"},
    {"DLL needs no port", PROTOCOL_DLL, 2, "ADDRESS=driverhost\n", 0, 0, nullptr},
    {"SMPP without ADDRESS", PROTOCOL_SMPP, 2, "", -1, 0,
     "connector_setaddress: ADDRESS is missing, connectorname c1, exiting\n"},
    {"GSM without ADDRESS", PROTOCOL_GSM, 2, "", 0, 0, nullptr},
    {"DLL without ADDRESS", PROTOCOL_DLL, 2, "", 0, 0, nullptr},
    {"ROUTE without ADDRESS", PROTOCOL_ROUTE, 2, "", 0, 0, nullptr},
    {"https asks for TLS", PROTOCOL_HTTP, 2, "ADDRESS=https://web.example.com/send\n", 0, 1,
     nullptr},
    {"HTTP SUBADDRESS on incoming is only obsolete", PROTOCOL_HTTP, 1,
     "ADDRESS=http://0.0.0.0:8080/in\nSUBADDRESS=http://other:81/x\n", 0, 0,
     "connector_setaddress: connector c1, SUBADDRESS is obsolete\n"},
};

TEST_F(SetAddress, OutcomesAndTexts) {
  for (const AddressCase &ac : kCases) {
    const conf_section_t *s = Prepare(ac.protocol, ac.type, ac.lines);
    ASSERT_NE(s, nullptr) << ac.what;
    info_.test = 1;
    LogLines log;
    int wantssl = 0;
    EXPECT_EQ(connector_setaddress(s, &info_, &wantssl), ac.rc) << ac.what;
    EXPECT_EQ(wantssl, ac.wantssl) << ac.what;
    if (ac.log != nullptr) {
      EXPECT_NE(log.text().find(ac.log), std::string::npos) << ac.what << log.text();
    }
  }
}

TEST_F(SetAddress, MxModeAndSmtpPortsSetTheirBits) {
  const conf_section_t *s = Prepare(PROTOCOL_SMTP, 2, "ADDRESS=#MX\n");
  ASSERT_NE(s, nullptr);
  int wantssl = 0;
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(c_->flags & 0x1, 0x1);
  ASSERT_NE(c_->full_url, nullptr);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->full_url->port)), "25");

  // MX refused by protocol fails the run in test mode.
  s = Prepare(PROTOCOL_UCP, 1, "ADDRESS=MX\n");
  info_.test = 1;
  EXPECT_EQ(connector_setaddress(s, &info_, &wantssl), -1);
  EXPECT_EQ(c_->flags & 0x1, 0);
  s = Prepare(PROTOCOL_EBE, 2, "ADDRESS=MX\n");
  info_.test = 1;
  EXPECT_EQ(connector_setaddress(s, &info_, &wantssl), -1);
  EXPECT_EQ(info_.rc, -1);

  s = Prepare(PROTOCOL_SMTP, 2, "ADDRESS=mail.example.com:465\nSUBADDRESS=relay\n");
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(c_->flags3 & 0xC0000, 0x40000);
  EXPECT_EQ(c_->tls, 0);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->subaddress)), "relay");

  s = Prepare(PROTOCOL_SMTP, 2, "ADDRESS=mail.example.com:587\n");
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(c_->flags3 & 0xC0000, 0x80000);
  EXPECT_EQ(c_->tls, 1);
  EXPECT_EQ(c_->flags & 0x1, 0);
}

TEST_F(SetAddress, EbeAddressIsAProgramPath) {
  const conf_section_t *s = Prepare(PROTOCOL_EBE, 2, "ADDRESS=bin/handler\n");
  ASSERT_NE(s, nullptr);
  int wantssl = 0;
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->address)), dir_.path() + "/bin/handler");

  s = Prepare(PROTOCOL_EBE, 2, "ADDRESS=/usr/lib/kiv/handler\n");
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->address)), "/usr/lib/kiv/handler");
}

TEST_F(SetAddress, WebUrlGivesPathHostAndCredentials) {
  const conf_section_t *s =
      Prepare(PROTOCOL_HTTP, 2, "ADDRESS=https://joe:s3cret@web.example.com/send\n");
  ASSERT_NE(s, nullptr);
  int wantssl = 0;
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(wantssl, 1);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->url)), "/send");
  EXPECT_EQ(std::string(vbuf_notnull(&c_->urlhost)), "web.example.com");
  EXPECT_EQ(Option(OZM_KEY_USERNAME), "joe");
  EXPECT_EQ(Option(OZM_KEY_PASSWORD), "s3cret");

  // An outgoing one takes path, host and credentials from SUBADDRESS.
  s = Prepare(PROTOCOL_MM7, 2,
              "ADDRESS=http://gw.example.com:80/old\nSUBADDRESS=https://ann:pw@mmsc:8443/mm7\n");
  {
    LogLines log;
    wantssl = 0;
    ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
    EXPECT_EQ(wantssl, 1);
    EXPECT_EQ(std::string(vbuf_notnull(&c_->url)), "/mm7");
    EXPECT_EQ(std::string(vbuf_notnull(&c_->urlhost)), "mmsc");
    EXPECT_EQ(Option(OZM_KEY_USERNAME), "ann");
    EXPECT_EQ(Option(OZM_KEY_PASSWORD), "pw");
    const std::string &text = log.text();
    EXPECT_NE(text.find("connector c1, SUBADDRESS is obsolete\n"), std::string::npos) << text;
    EXPECT_NE(text.find("connector_setaddress: c1 using path `/mm7'\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  }

  // A DLL connector's SUBADDRESS is neither obsolete nor a path.
  s = Prepare(PROTOCOL_DLL, 2, "ADDRESS=http://drv:1/a\nSUBADDRESS=http://other:2/b\n");
  LogLines log2;
  ASSERT_EQ(connector_setaddress(s, &info_, &wantssl), 0);
  EXPECT_EQ(std::string(vbuf_notnull(&c_->url)), "/a");
  EXPECT_EQ(log2.text().find("obsolete"), std::string::npos);
}

// The configuration refuses unusable addresses when it is read, so these cases put an unusable
// text into a value of a built configuration, as a section from another source could carry it.
void Overwrite(const conf_section_t *s, conf_name_t key, const char *text) {
  vbuf_t *v = const_cast<vbuf_t *>(dynconf3_section_get_string_ref(s, key));
  ASSERT_NE(v, nullptr);
  vbuf_set_slice(v, slice_from_str(text));
}

TEST_F(SetAddress, InvalidAddressIsLoggedWithItsUserInformationMasked) {
  for (int hide : {1, 0}) {
    hide_passwords = hide;
    const conf_section_t *s = Prepare(PROTOCOL_SMPP, 2, "ADDRESS=h:1\n");
    ASSERT_NE(s, nullptr);
    Overwrite(s, CONF_CONNECTOR_ADDRESS, "joe:s3cret@[::1");
    LogLines log;
    int wantssl = 0;
    EXPECT_EQ(connector_setaddress(s, &info_, &wantssl), -1);
    const std::string &text = log.text();
    EXPECT_NE(text.find("connector_setaddress: c1 invalid address format `"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret") != std::string::npos, hide == 0) << text;
    if (hide) {
      EXPECT_NE(text.find("***@[::1'"), std::string::npos) << text;
    }
  }

  const conf_section_t *s =
      Prepare(PROTOCOL_HTTP, 2, "ADDRESS=http://gw:80/a\nSUBADDRESS=http://x:1/b\n");
  ASSERT_NE(s, nullptr);
  Overwrite(s, CONF_CONNECTOR_SUBADDRESS, "[::1");
  LogLines log;
  int wantssl = 0;
  EXPECT_EQ(connector_setaddress(s, &info_, &wantssl), -1);
  EXPECT_NE(log.text().find("connector c1, Neither SUBADDRESS nor ADDRESS is a proper URL\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
