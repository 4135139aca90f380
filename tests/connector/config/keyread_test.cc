// The key readers of connector creation: presence, defaults, and the direction and protocol test
// that refuses a key (its text, and the failed run in test mode only).
#include <gtest/gtest.h>

#include <string>

#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"

namespace {

// Feeds small CONNECTOR sections to the key readers one at a time and checks what each returns and
// what it leaves in its target. Section() builds the text into conf_ and hands back the section
// c1; the readers take it together with info_, which points at the connector c_ and carries test
// mode in and the refusal out. Whether a key is accepted depends on the type and protocol of c_,
// so tests change those between calls to turn one key from valid to refused.
class KeyRead : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    c_ = connector_create("c1");
    c_->type = 2;
    // Together with type 2, which is outgoing, this is the starting point that the reader tests
    // rely on when they expect a refusal.
    c_->protocol = PROTOCOL_SMPP;
    info_.connector = c_;
  }
  void TearDown() override {
    connector_free(c_);
    ConfTest::TearDown();
  }
  // The section "c1" of a configuration made of these lines.
  const conf_section_t *Section(const std::string &lines) {
    // A refused text gives null, which is why callers stop with ASSERT_NE before passing the
    // section to a reader.
    if (build("CONNECTOR c1 <\n" + lines + ">\n") == nullptr) return nullptr;
    return dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "c1");
  }

  connector_t *c_ = nullptr;
  // Value-initialized, so a test that doesn't touch it runs outside test mode with rc and refused
  // at 0.
  creation_t info_{};
};

std::string OptionText(const ozm_oh_t *oh, int key) {
  const vbuf_t *v = ozm_oh_get_vbuf(oh, key);
  return v != nullptr ? std::string(vbuf_notnull(v), vbuf_length(v)) : std::string("<none>");
}

// One call of the validity check. The type is 1 for incoming and 2 for outgoing, and a protomask
// of 0 sets no limit on the protocol.
struct ValidityCase {
  const char *what;
  int type;
  protocol_t protocol;
  int inout;
  int protomask;
  int valid;
  const char *text;  // the refusal line's text after the operation name, or null
};

// The row on the order of the tests breaks both rules at once: an incoming UCP connector against
// an out-only SMPP key. It expects the direction text, so it fails if the protocol is looked at
// first.
const ValidityCase kValidity[] = {
    {"any key anywhere", 1, PROTOCOL_UCP, CONNECTOR_INOUT_ANY, 0, 1, nullptr},
    {"out-only on outgoing", 2, PROTOCOL_UCP, CONNECTOR_INOUT_OUT, 0, 1, nullptr},
    {"out-only on incoming", 1, PROTOCOL_UCP, CONNECTOR_INOUT_OUT, 0, 0,
     "connector `c1' has option `NOTE', which can only be used with outgoing connectors\n"},
    {"in-only on outgoing", 2, PROTOCOL_UCP, CONNECTOR_INOUT_IN, 0, 0,
     "connector `c1' has option `NOTE', which can only be used with incoming connectors\n"},
    {"in-only on incoming", 1, PROTOCOL_UCP, CONNECTOR_INOUT_IN, 0, 1, nullptr},
    {"direction is tested before protocol", 1, PROTOCOL_UCP, CONNECTOR_INOUT_OUT,
     PROTOMASK(PROTOCOL_SMPP), 0, "which can only be used with outgoing connectors\n"},
    {"protocol in the mask", 2, PROTOCOL_SMPP, CONNECTOR_INOUT_ANY,
     PROTOMASK(PROTOCOL_SMPP) | PROTOMASK(PROTOCOL_UCP), 1, nullptr},
    // Named in a fixed order whatever the numbers; protocols outside that list are not named.
    {"protocol not in the mask", 2, PROTOCOL_HTTP, CONNECTOR_INOUT_ANY,
     PROTOMASK(PROTOCOL_UCP) | PROTOMASK(PROTOCOL_OZM) | PROTOMASK(PROTOCOL_CIMD2) |
         PROTOMASK(PROTOCOL_SMPP),
     0, "connector `c1' has option `NOTE', which can only be used with the protocols "
        "CIMD2 and SMPP and UCP\n"},
    {"one protocol named", 2, PROTOCOL_SMTP, CONNECTOR_INOUT_ANY, PROTOMASK(PROTOCOL_DLL), 0,
     "which can only be used with the protocols DLL\n"},
};

TEST_F(KeyRead, ValidityRefusesByDirectionThenProtocol) {
  for (const ValidityCase &vc : kValidity) {
    // The return value has to be the same in and out of test mode; only the refused mark differs.
    for (int test : {0, 1}) {
      c_->type = vc.type;
      c_->protocol = vc.protocol;
      info_.test = test;
      // info_ is shared by all rounds, so a mark left by one refused row would fail the next valid
      // one.
      info_.rc = 0;
      info_.refused = 0;
      // Made anew in each round, so a valid row can't find the refusal logged by an earlier row.
      LogLines log;
      int valid = connector_valid_option(&info_, CONF_CONNECTOR_NOTE, vc.inout, vc.protomask);
      const std::string &text = log.text();
      EXPECT_EQ(valid, vc.valid) << vc.what;
      // Only the check fails the run for a refusal; the section itself goes on.
      EXPECT_EQ(info_.refused, (test && !vc.valid) ? 1 : 0) << vc.what;
      EXPECT_EQ(info_.rc, 0) << vc.what;
      if (vc.text == nullptr) {
        EXPECT_EQ(text.find("connector_valid_option"), std::string::npos) << vc.what << text;
      } else {
        // The parts are searched separately because some rows give only the end of the refusal
        // line.
        EXPECT_NE(text.find("connector_valid_option: "), std::string::npos) << vc.what << text;
        EXPECT_NE(text.find(vc.text), std::string::npos) << vc.what << text;
        EXPECT_NE(text.find("ERROR"), std::string::npos) << vc.what << text;
      }
    }
  }
}

TEST_F(KeyRead, IntegerAndFlagReadersKeepTheirValueWhenAbsent) {
  const conf_section_t *s = Section("INSTANCES=3\nSSL=0\nCSM=1\n");
  ASSERT_NE(s, nullptr);
  int n = 7;
  connector_update_if_set(s, CONF_CONNECTOR_INSTANCES, &n);
  EXPECT_EQ(n, 3);
  // The section has no KEEPALIVE, so n must still hold the 3 read just before, not 0.
  connector_update_if_set(s, CONF_CONNECTOR_KEEPALIVE, &n);
  EXPECT_EQ(n, 3);

  // Bits 0x1 and 0x4 are set. Clearing 0x1 leaves 0x4 and setting 0x8 gives 0xC; the absent key is
  // then tried on a bit that is set (0x4) and on one that is clear (0x2).
  int flags = 0x5;
  connector_set_flag(s, CONF_CONNECTOR_SSL, &flags, 0x1);  // present, 0: cleared
  EXPECT_EQ(flags, 0x4);
  connector_set_flag(s, CONF_CONNECTOR_CSM, &flags, 0x8);  // present, 1: set
  EXPECT_EQ(flags, 0xC);
  connector_set_flag(s, CONF_CONNECTOR_DSN, &flags, 0x4);  // absent: the bit's state stays
  EXPECT_EQ(flags, 0xC);
  connector_set_flag(s, CONF_CONNECTOR_DSN, &flags, 0x2);
  EXPECT_EQ(flags, 0xC);
}

// A checked reader returns 1 only for a key that is present and allowed. Absent and refused both
// give 0, so the target has to be looked at to tell them apart.
TEST_F(KeyRead, CheckedReadersApplyOnlyWhenPresentAndValid) {
  const conf_section_t *s = Section("INSTANCES=4\nCSM=1\nNOTE=hello\n");
  ASSERT_NE(s, nullptr);
  c_->type = 2;
  int n = 1;
  EXPECT_EQ(connector_set_int2(s, &info_, CONF_CONNECTOR_INSTANCES, 0, 0, &n), 1);
  EXPECT_EQ(n, 4);
  // Put back to 1 so that a refused read which still stored the 4 would show.
  n = 1;
  EXPECT_EQ(connector_set_int2(s, &info_, CONF_CONNECTOR_INSTANCES, CONNECTOR_INOUT_IN, 0, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(connector_set_int2(s, &info_, CONF_CONNECTOR_KEEPALIVE, 0, 0, &n), 0);

  int flags = 0;
  // CSM is 1 in the section, so a clear flag here can only come from the refusal.
  EXPECT_EQ(connector_set_flag2(s, &info_, CONF_CONNECTOR_CSM, CONNECTOR_INOUT_IN, 0, &flags, 2), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(connector_set_flag2(s, &info_, CONF_CONNECTOR_CSM, 0, 0, &flags, 2), 1);
  EXPECT_EQ(flags, 2);
  EXPECT_EQ(connector_set_flag2(s, &info_, CONF_CONNECTOR_DSN, 0, 0, &flags, 2), 0);
  EXPECT_EQ(flags, 2);

  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, "old");
  // The new value replaces "old" and is not appended to it.
  EXPECT_EQ(connector_set_vbuf2(s, &info_, CONF_CONNECTOR_NOTE, 0, PROTOMASK(PROTOCOL_SMPP), &v), 1);
  EXPECT_EQ(std::string(vbuf_notnull(&v)), "hello");
  // Present but refused: emptied.
  EXPECT_EQ(connector_set_vbuf2(s, &info_, CONF_CONNECTOR_NOTE, 0, PROTOMASK(PROTOCOL_UCP), &v), 0);
  EXPECT_EQ(vbuf_length(&v), 0u);
  // Absent: left as it is.
  vbuf_append(&v, "kept");
  // The UCP mask would refuse this SMPP connector, yet "kept" survives: the emptying depends on
  // the key being present, not on the mask alone.
  EXPECT_EQ(connector_set_vbuf2(s, &info_, CONF_CONNECTOR_PROMPT, 0, PROTOMASK(PROTOCOL_UCP), &v), 0);
  EXPECT_EQ(std::string(vbuf_notnull(&v)), "kept");
  // The unchecked reader empties for an absent key.
  EXPECT_EQ(connector_set_vbuf(s, CONF_CONNECTOR_PROMPT, &v), 0);
  EXPECT_EQ(vbuf_length(&v), 0u);
  EXPECT_EQ(connector_set_vbuf(s, CONF_CONNECTOR_NOTE, &v), 1);
  EXPECT_EQ(std::string(vbuf_notnull(&v)), "hello");
  vbuf_freeptr(&v);
}

// Plain option keys go to oh_default and forced ones to oh_forced, two separate sets on the same
// connector.
TEST_F(KeyRead, OptionReadersFillTheDefaultAndForcedSets) {
  const conf_section_t *s = Section("USERNAME=joe\nPASSWORD=\nFORCE_SOURCEADDR=123\n");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(connector_set_option(s, &info_, CONF_CONNECTOR_USERNAME, OZM_KEY_USERNAME), 1);
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_USERNAME), "joe");
  // An empty value is still a value.
  EXPECT_EQ(connector_set_option(s, &info_, CONF_CONNECTOR_PASSWORD, OZM_KEY_PASSWORD), 1);
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_PASSWORD), "");
  EXPECT_EQ(connector_set_option(s, &info_, CONF_CONNECTOR_NOTE, OZM_KEY_NOTE), 0);
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_NOTE), "<none>");

  // Now incoming, so the out-only read is refused and the in-only read passes. The target is
  // XUSERNAME because USERNAME already holds "joe" and could not show a refused read.
  c_->type = 1;
  EXPECT_EQ(connector_set_option2(s, &info_, CONF_CONNECTOR_USERNAME, CONNECTOR_INOUT_OUT, 0,
                                  OZM_KEY_XUSERNAME),
            0);
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_XUSERNAME), "<none>");
  EXPECT_EQ(connector_set_option2(s, &info_, CONF_CONNECTOR_USERNAME, CONNECTOR_INOUT_IN, 0,
                                  OZM_KEY_XUSERNAME),
            1);
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_XUSERNAME), "joe");

  connector_set_foption(s, &info_, CONF_CONNECTOR_FORCE_SOURCEADDR, OZM_KEY_SOURCEADDR);
  connector_set_foption(s, &info_, CONF_CONNECTOR_FORCE_DESTADDR, OZM_KEY_DESTADDR);
  EXPECT_EQ(OptionText(&c_->oh_forced, OZM_KEY_SOURCEADDR), "123");
  EXPECT_EQ(OptionText(&c_->oh_forced, OZM_KEY_DESTADDR), "<none>");
  // The forced address must not leak into the defaults.
  EXPECT_EQ(OptionText(&c_->oh_default, OZM_KEY_SOURCEADDR), "<none>");
}

}  // namespace
