// The key groups of connector creation: what a bad value says and whether it fails the section
// (always, or only in test mode), the corrections made outside test mode, where values land, and
// that no secret reaches a log line.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/config/creation.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"

namespace {

// Runs the key groups of connector creation over short CONNECTOR sections and checks the log text,
// the result and the fields they leave. Run() builds the configuration, replaces c_ with a new
// connector holding preset values, clears the result marks in info_ and calls the groups in order;
// c_ and info_ stay readable until the next Run. Two tables drive most tests: kBad pairs bad
// values with their message and failure in and out of test mode, and kFields pairs lines with a
// check on the connector. Further tests cover the HTTP variants, the instance default, secrets in
// the log and the logging group.
class Keys : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    info_.vbuf = vbuf_create(64, 64);  // owned by the context
  }
  void TearDown() override {
    // c_ is still null in a test that never calls Run, so this call is also made with null, as is
    // the first one in Run.
    connector_free(c_);
    vbuf_destroy(info_.vbuf);
    vbuf_freeptr(&info_.logdb_events);
    ConfTest::TearDown();
  }

  // Build "general + CONNECTOR x < lines >", make a staging connector of that protocol and type
  // with the run's reset values, and read the key groups into it. Returns the log text.
  std::string Run(protocol_t protocol, int type, const std::string &lines, int test,
                  const std::string &general = "", bool logging = false, int flags = 0,
                  int subprotocol = 0) {
    // A refused configuration returns before c_ and info_ are touched, so they still show the
    // round before.
    if (build(general + "CONNECTOR x <\n" + lines + ">\n") == nullptr) {
      ADD_FAILURE() << "configuration refused:\n" << lines;
      return "";
    }
    LogLines log;  // the groups' lines only
    const conf_section_t *section = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "x");
    // The connector of the last round lives until here, which lets a test inspect c_ after Run has
    // returned.
    connector_free(c_);
    c_ = connector_create("x");
    c_->protocol = protocol;
    c_->type = type;
    c_->subprotocol = (subprotocol_t)subprotocol;
    c_->loglevel = XLOG_DEBUG2;
    // These presets matter to the checks: a row that expects a key to be ignored compares with the
    // value set here, such as 1 for opsmaxpending.
    c_->idletimeout = type == 1 ? 60 : 10;
    c_->messagelength = 160;
    c_->mode = 3;
    c_->modem_bps = 9600;
    c_->opsmaxpending = c_->opsmaxoutstanding = 1;
    c_->flags = CONNECTOR_FLAG_NOBINARYMAPPING | CONNECTOR_FLAG_NOUCS2MAPPING | flags;
    c_->flags2 = CONNECTOR_FLAG2_SOURCEADDR_IN_DLR;
    // Bit sets: 49 is 32+16+1 and 40 is 32+8. The charcode rows check which bits an outgoing
    // default leaves, for example 48 out of 49.
    c_->supported_output_encodings = protocol == PROTOCOL_HTTP ? 40 : 49;
    info_.connector = c_;
    info_.dc3 = conf_;
    info_.test = test;
    // Only the results are cleared. Inputs such as pdulog, disable_messagebody and logdb_events
    // keep what the test put there, over several Runs if need be.
    info_.rc = 0;
    info_.refused = 0;
    // This group sets the connector's log level itself, replacing the DEBUG2 above. Tests that
    // turn it on and look for debug lines therefore put LOGLEVEL=DEBUG2 in the section.
    if (logging) connector_keys_logging(section, &info_);
    connector_keys_main(section, &info_);
    connector_keys_after_users(section, &info_);
    return log.text();
  }

  connector_t *c_ = nullptr;
  creation_t info_{};
};

// Integer options can be read this way too: a forced priority of 2 comes back as the text "2".
std::string Option(const ozm_oh_t *oh, int key) {
  const vbuf_t *v = ozm_oh_get_vbuf(oh, key);
  return v != nullptr ? std::string(vbuf_notnull(v), vbuf_length(v)) : std::string("<none>");
}

const int kIn = 1, kOut = 2;

// A bad value: its text, and the result in test mode and outside it: kSection fails the section
// (rc -1), kRun fails only the run while the section goes on (refused), 0 is no failure.
const int kSection = -1, kRun = 1;

// One bad value with its expected message and its outcome in each mode. The last two results take
// kSection, kRun or 0.
struct BadCase {
  const char *what;
  protocol_t protocol;
  int type;
  const char *lines;
  const char *text;  // after "connector_createone: " (or the parser's operation name); null: the
                     // loader's own report is not checked here
  int fails_test, fails_run;
  int flags = 0;  // flag word 0 as the fixed steps before the groups left it
};

const BadCase kBad[] = {
    {"MODE", PROTOCOL_SMPP, kOut, "MODE=XX\n", "Unrecognized MODE setting `XX' on connector x\n",
     kSection, kSection},
    {"LONGMODE", PROTOCOL_SMPP, kOut, "LONGMODE=CUT\n",
     "Unrecognized LONGMODE setting `CUT' on connector x\n", kSection, kSection},
    {"UCP window above 99", PROTOCOL_UCP, kOut, "WINDOWSIZE=150\n",
     "x WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n", kSection, 0},
    {"window on SMTP", PROTOCOL_SMTP, kOut, "WINDOWSIZE=5\n",
     "x WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", kSection, 0},
    {"adaptive window on HTTP", PROTOCOL_HTTP, kOut, "WINDOWSIZE=auto\n",
     "x WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", kSection, 0},
    {"window not a number", PROTOCOL_SMPP, kOut, "WINDOWSIZE=x\n",
     "Connector x has non-numeric parameter `WINDOWSIZE': `x'\n", kSection, 0},
    {"INTERFACEVERSION", PROTOCOL_SMPP, kOut, "INTERFACEVERSION=v34\n",
     "x INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n", kSection, kSection},
    {"DLR_TEXT_FORMAT 8", PROTOCOL_SMPP, kOut, "DLR_TEXT_FORMAT=8\n",
     "Invalid option value for DLR_TEXT_FORMAT on connector x, only 0..6 allowed\n", kSection, 0},
    {"ERROR_LIMIT unparsable", PROTOCOL_SMPP, kOut, "ERROR_LIMIT=abc\n",
     "x Can't parse ERROR_LIMIT value `abc'\n", kSection, 0},
    {"ERROR_LIMIT one part", PROTOCOL_SMPP, kOut, "ERROR_LIMIT=60\n",
     "x ERROR_LIMIT value `60' is not in the form `interval:maxcount'\n", kSection, 0},
    {"MASQUERADE key length", PROTOCOL_SMPP, kOut, "MASQUERADE=abc\n",
     "Connector x, MASQUERADE key must be 5 characters long.\n", kSection, kSection},
    {"MASQUERADE length part", PROTOCOL_SMPP, kOut, "MASQUERADE=abcde:x\n",
     "Connector x, MASQUERADE key has invalid length part.\n", kSection, kSection},
    {"LOCALIPS with a semicolon", PROTOCOL_SMTP, kIn,
     "LOCALDOMAINS=example.com\nLOCALIPS=10.0.0.1;\n", "Parse error at pos 8 in `10.0.0.1;'\n", kSection,
     kSection},
    {"URL_ALLOWED_HOSTS item without a port", PROTOCOL_HTTP, kOut,
     "URL_ALLOWED_HOSTS=a.example:80, b.example\n",
     "x URL_ALLOWED_HOSTS: `b.example' is no host:port\n", kSection, kSection},
    {"LOCALDOMAINS alone", PROTOCOL_SMTP, kIn, "LOCALDOMAINS=example.com\n",
     "Connector x must use both LOCALDOMAINS and LOCALIPS, or neither\n", kSection, kSection},
    {"USSD_SERVICE_OP 300", PROTOCOL_SMPP, kOut, "USSD_SERVICE_OP=300\n",
     "x Value 300 for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n", kSection, 0},
    {"KEEPALIVE above IDLETIMEOUT", PROTOCOL_SMPP, kOut, "KEEPALIVE=60\nIDLETIMEOUT=30\n",
     "x The IDLETIMEOUT value (30) must be higher than the KEEPALIVE value (60), idletimeout will "
     "be changed to 70\n",
     kSection, 0},
    {"incoming-only key on an outgoing connector", PROTOCOL_SMPP, kOut, "SYSTEM_ID=abc\n",
     "connector `x' has option `SYSTEM_ID', which can only be used with incoming connectors\n",
     kRun, 0},
    {"protocol-only key elsewhere", PROTOCOL_UCP, kOut, "ADDRESSRANGE=1\n",
     "connector `x' has option `ADDRESSRANGE', which can only be used with the protocols SMPP\n",
     kRun, 0},
    {"UCP user name with a slash", PROTOCOL_UCP, kOut, "USERNAME=a/b\n",
     "x UCP usernames can't contain '/' characters\n", kSection, kSection},
    {"CIMD2 user name with a tab", PROTOCOL_CIMD2, kOut, "USERNAME=a\tb\n",
     "x CIMD2 usernames can't contain tab characters\n", kSection, kSection},
    {"XAUTHUSERNAME with a colon", PROTOCOL_HTTP, kOut, "XAUTHUSERNAME=a:b\n",
     "Invalid character in XAUTHUSERNAME a:b, connector x\n", kSection, kSection},
    {"DEFAULT_MSGTYPE", PROTOCOL_SMPP, kOut, "DEFAULT_MSGTYPE=TELEX\n",
     "x Unrecognized DEFAULT_MSGTYPE `TELEX'\n", kSection, 0},
    {"QUOTEDSUBJECT", PROTOCOL_SMTP, kOut, "QUOTEDSUBJECT=abc\n",
     "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n", kSection, kSection},
    {"INITSTRING without MODEM", PROTOCOL_GSM, kOut, "INITSTRING=AT\n",
     "x INITSTRING only supported for MODEM connectors\n", kSection, 0},
    {"MODEM_BPS unknown", PROTOCOL_GSM, kOut, "MODEM_BPS=1234\n",
     "Connector x has invalid MODEM_BPS value 1234, using the default 9600\n", kSection, 0},
    {"MX without DOMAIN", PROTOCOL_SMTP, kOut, "NOTE=mx\n",
     "Missing default domain for MX connector x\n", kSection, 0, CONNECTOR_FLAG_ADDRESS_MX},
    {"unknown SAT pool", PROTOCOL_SMPP, kOut, "SATPOOL_CREATE_IN=nosuchpool\n",
     "Connector x, can't find satpool nosuchpool\n", kSection, kSection},
    {"unknown plug-in", PROTOCOL_SMPP, kOut, "PLUGIN=nosuchplugin\n",
     "Connector x can't load plugin nosuchplugin\n", kSection, kSection},
    {"pattern that does not compile", PROTOCOL_SMPP, kIn, "VALID_DESTADDR_IN=49(\n",
     "x compiled regexp `(49()' failed: error ", kSection, kSection},
    {"flood rule refused", PROTOCOL_SMPP, kOut, "FLOOD=often\n", nullptr, kSection, kSection},
    {"flood rule without a count", PROTOCOL_SMPP, kOut, "FLOOD=10\n", nullptr, kSection, kSection},
    {"error-code map with a bad line", PROTOCOL_SMPP, kOut, "ERRORCODE_MAP=bad.map\n", nullptr, kSection,
     0},
    {"incoming charcode on SMPP", PROTOCOL_SMPP, kIn, "DEFAULT_CHARCODE_TEXT_IN=UTF8\n",
     "Connector x has invalid value 32 for DEFAULT_CHARCODE_TEXT/_IN. The only valid values for "
     "protocol SMPP are GSM7 and LATIN1.\n",
     kSection, 0},
    {"outgoing UCS2 on HTTP", PROTOCOL_HTTP, kOut, "DEFAULT_CHARCODE_TEXT_OUT=UCS2\n",
     "Connector x has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values for "
     "protocol HTTP are GSM7, LATIN1 and UTF8.\n",
     kSection, 0},
};

TEST_F(Keys, BadValuesSayWhyAndFailAsMarked) {
  // The ERRORCODE_MAP row names this file. It has to exist before the loop, or the row would meet
  // a missing file instead of a bad line.
  dir_.write("bad.map", "17 x\n");
  for (const BadCase &bc : kBad) {
    // Each mode gets its own Run and so its own connector; a correction made in one mode can't
    // hide the fault from the other.
    for (int test : {1, 0}) {
      SCOPED_TRACE(std::string(bc.what) + (test ? " (test mode)" : ""));
      std::string log = Run(bc.protocol, bc.type, bc.lines, test, "", false, bc.flags);
      if (bc.text != nullptr) {
        // The ": " in front ties the text to the start of the message, right after the operation
        // name, so a row can't begin in the middle of a message.
        EXPECT_NE(log.find(std::string(": ") + bc.text), std::string::npos) << log;
      }
      int fails = test ? bc.fails_test : bc.fails_run;
      // The two marks exclude each other here: kSection expects rc -1 with refused 0, and kRun
      // expects rc 0 with refused 1.
      EXPECT_EQ(info_.rc, fails == kSection ? -1 : 0);
      EXPECT_EQ(info_.refused, fails == kRun ? 1 : 0);
    }
  }
}

// Outside test mode a bad value is corrected, and a good one lands where it belongs.
struct FieldCase {
  const char *what;
  protocol_t protocol;
  int type;
  const char *lines;
  // A function rather than one expected value, so a row can look at several fields, and also at
  // those which must not change.
  std::function<void(const connector_t *)> check;
};

// Each row starts from the presets in Run, with its own lines on top, outside test mode.
const FieldCase kFields[] = {
    {"LONGMESSAGE 0 becomes 1", PROTOCOL_SMPP, kOut, "LONGMESSAGE=0\n",
     [](const connector_t *c) { EXPECT_EQ(c->longmessage, 1); }},
    {"LONGMESSAGE 300 becomes 255", PROTOCOL_SMPP, kOut, "LONGMESSAGE=300\n",
     [](const connector_t *c) { EXPECT_EQ(c->longmessage, 255); }},
    {"LONGMESSAGE default", PROTOCOL_SMPP, kOut, "",
     [](const connector_t *c) {
       // No key is given, and Run presets none of the fields checked here, so these are the
       // defaults a connector gets for absent keys.
       EXPECT_EQ(c->longmessage, 4);
       EXPECT_EQ(c->opsentexpires, 30);
       EXPECT_EQ(c->maxfailedconnects, 3);
       EXPECT_EQ(c->maxfailedsleep, 60);
       EXPECT_EQ(c->retrytime, 30);
       EXPECT_EQ(c->first_trn, 1);
       EXPECT_EQ(c->qpriority, 3);
       EXPECT_EQ(c->dlr_text_format, 0);
       EXPECT_EQ(c->force_dlr_in, -1);
     }},
    {"KEEPALIVE 60 with IDLETIMEOUT 30", PROTOCOL_SMPP, kOut, "KEEPALIVE=60\nIDLETIMEOUT=30\n",
     [](const connector_t *c) {
       // IDLETIMEOUT has to be above KEEPALIVE. As 30 is not above 60, it is raised to 70, ten
       // more than the keepalive, which itself stays as given.
       EXPECT_EQ(c->idletimeout, 70);
       EXPECT_EQ(c->keepalive, 60);
     }},
    {"DLR_TEXT_FORMAT 8 becomes 0", PROTOCOL_SMPP, kOut, "DLR_TEXT_FORMAT=8\n",
     [](const connector_t *c) { EXPECT_EQ(c->dlr_text_format, 0); }},
    {"DLR_TEXT_FORMAT 7 is kept", PROTOCOL_SMPP, kOut, "DLR_TEXT_FORMAT=7\n",
     [](const connector_t *c) { EXPECT_EQ(c->dlr_text_format, 7); }},
    {"UCP WINDOWSIZE 150 becomes 99", PROTOCOL_UCP, kOut, "WINDOWSIZE=150\n",
     [](const connector_t *c) {
       // The window sets both the pending and the outstanding limit; both started at 1.
       EXPECT_EQ(c->opsmaxpending, 99);
       EXPECT_EQ(c->opsmaxoutstanding, 99);
     }},
    {"WINDOWSIZE on SMTP is ignored", PROTOCOL_SMTP, kOut, "WINDOWSIZE=5\n",
     [](const connector_t *c) { EXPECT_EQ(c->opsmaxpending, 1); }},
    {"WINDOWSIZE auto", PROTOCOL_SMPP, kOut, "WINDOWSIZE=auto\n",
     [](const connector_t *c) { EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_ADAPTIVE_WINDOW); }},
    {"WINDOWSIZE wins over the obsolete keys", PROTOCOL_SMPP, kOut,
     "OPS_MAXPENDING=7\nWINDOWSIZE=3\n",
     [](const connector_t *c) { EXPECT_EQ(c->opsmaxpending, 3); }},
    {"INTERFACEVERSION 0x21 turns HEXID on", PROTOCOL_SMPP, kOut, "INTERFACEVERSION=0x21\n",
     [](const connector_t *c) {
       // 0x21 is 2*16+1 = 33, so hexadecimal and decimal spellings give the same version.
       // HEXID_GIVEN is set as well, though the section has no HEXID key.
       EXPECT_EQ(c->interfaceversion, 33);
       EXPECT_TRUE(c->flags & CONNECTOR_FLAG_HEXID);
       EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_HEXID_GIVEN);
       EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN);
     }},
    {"HEXID 0 wins over an old interface version", PROTOCOL_SMPP, kOut,
     "INTERFACEVERSION=33\nHEXID=0\n",
     [](const connector_t *c) {
       // Version 33 alone would turn HEXID on, as the row above shows, but the explicit 0 decides.
       // HEXID_GIVEN stays set, a trace of the 0 that the HEXID bit alone can't show.
       EXPECT_FALSE(c->flags & CONNECTOR_FLAG_HEXID);
       EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_HEXID_GIVEN);
     }},
    {"INTERFACEVERSION 52 leaves HEXID off", PROTOCOL_SMPP, kOut, "INTERFACEVERSION=52\n",
     [](const connector_t *c) {
       // 52 is 0x34, a later version than the 33 (0x21) that switches HEXID on.
       EXPECT_EQ(c->interfaceversion, 52);
       EXPECT_FALSE(c->flags & CONNECTOR_FLAG_HEXID);
     }},
    {"SAVE_SMSCIDS and _OUT share one bit", PROTOCOL_SMPP, kOut,
     "SAVE_SMSCIDS=1\nSAVE_SMSCIDS_OUT=0\n",
     [](const connector_t *c) { EXPECT_FALSE(c->flags2 & CONNECTOR_FLAG2_SAVE_SMSCIDS); }},
    {"FORCE_VP empty removes every VP", PROTOCOL_SMPP, kOut, "FORCE_VP=\n",
     [](const connector_t *c) { EXPECT_EQ(c->force_vp, -2); }},
    {"FORCE_VP number", PROTOCOL_SMPP, kOut, "FORCE_VP=90\n",
     [](const connector_t *c) { EXPECT_EQ(c->force_vp, 90); }},
    {"FORCE_VP other text is no change", PROTOCOL_SMPP, kOut, "FORCE_VP=soon\n",
     [](const connector_t *c) { EXPECT_EQ(c->force_vp, CONNECTOR_UNSET); }},
    {"incoming-only key on outgoing is ignored", PROTOCOL_SMPP, kOut, "SYSTEM_ID=abc\n",
     [](const connector_t *c) { EXPECT_EQ(Option(&c->oh_default, OZM_KEY_USERNAME), "<none>"); }},
    {"MSGDELAY is tenths", PROTOCOL_SMPP, kOut, "MSGDELAY=5\n",
     [](const connector_t *c) { EXPECT_EQ(c->msgdelay, 500); }},
    {"ERROR_LIMIT with a unit", PROTOCOL_SMPP, kOut, "ERROR_LIMIT=2m:5\n",
     [](const connector_t *c) {
       // The interval is kept in seconds: 2m is 2*60 = 120. The part after the colon is the count.
       EXPECT_EQ(c->error_limit_interval, 120);
       EXPECT_EQ(c->error_limit_maxcount, 5);
     }},
    {"MODE RX", PROTOCOL_SMPP, kOut, "MODE=RX\n", [](const connector_t *c) { EXPECT_EQ(c->mode, 2); }},
    {"LONGMODE REJECT", PROTOCOL_SMPP, kOut, "LONGMODE=REJECT\n",
     [](const connector_t *c) { EXPECT_EQ((int)c->longmode, 1); }},
    {"MASQUERADE key and prefix length", PROTOCOL_SMPP, kOut, "MASQUERADE=k3y5z:4\n",
     [](const connector_t *c) {
       // The part before the colon must be exactly 5 characters, and the number after it becomes
       // prefixlength.
       EXPECT_STREQ(vbuf_notnull(&c->masqkey), "k3y5z");
       EXPECT_EQ(c->prefixlength, 4);
     }},
    {"forced address given empty is set", PROTOCOL_SMPP, kOut,
     "FORCE_SOURCEADDR=\nDEFAULT_SOURCEADDRTON=5\nDEFAULT_DESTADDRNPI_IN=1\n",
     [](const connector_t *c) {
       // The indexes of addressinfo are, in order: 0 default or 1 forced, 0 source or 1
       // destination, 0 incoming or 1 outgoing. FORCE_SOURCEADDR thus lands in [1][0][1] and
       // DEFAULT_DESTADDRNPI_IN in [0][1][0]. An empty forced address still counts as set, unlike
       // the destination, which has no key.
       EXPECT_TRUE(vbuf_value_set(&c->addressinfo[1][0][1].address));
       EXPECT_FALSE(vbuf_value_set(&c->addressinfo[1][1][1].address));
       EXPECT_EQ((int)c->addressinfo[0][0][1].ton, 5);
       EXPECT_EQ((int)c->addressinfo[0][1][0].npi, 1);
       // The AUTOMATICTONNPI default class follows the default outgoing source TON.
       EXPECT_EQ(c->tonnpi_values[4], 5);
       EXPECT_EQ(c->tonnpi_values[5], -1);
     }},
    {"AUTOMATICTONNPI_DEFAULT_TON given", PROTOCOL_SMPP, kOut,
     "DEFAULT_SOURCEADDRTON=5\nAUTOMATICTONNPI_DEFAULT_TON=1\n",
     [](const connector_t *c) { EXPECT_EQ(c->tonnpi_values[4], 1); }},
    {"PROXY partners turn CMR on", PROTOCOL_SMPP, kIn, "PROXY=a, b\n",
     [](const connector_t *c) {
       // ASSERT leaves only this lambda, so a null list skips the reads below and the loop goes on
       // with the next row.
       ASSERT_NE(c->proxies, nullptr);
       EXPECT_EQ(pbuf_size(&c->proxies->entries), 2);
       EXPECT_TRUE(c->proxies->flags & 4);
       // CMR comes from PROXY alone; the section has no key for it.
       EXPECT_TRUE(c->flags & CONNECTOR_FLAG_CMR);
     }},
    {"PROXYRAW is raw", PROTOCOL_UCP, kIn, "PROXYRAW=a\n",
     [](const connector_t *c) {
       ASSERT_NE(c->proxies, nullptr);
       // PROXYRAW is marked by bit 8, where the PROXY row above checks bit 4.
       EXPECT_TRUE(c->proxies->flags & 8);
     }},
    {"incoming UTF8 on HTTP", PROTOCOL_HTTP, kIn, "DEFAULT_CHARCODE_TEXT_IN=UTF8\n",
     [](const connector_t *c) {
       // Charcodes and output encodings are numbered differently: UTF8 is charcode 32, but bit 8
       // in supported_output_encodings.
       EXPECT_EQ(c->default_charcode_text_in, 32);
       EXPECT_EQ(c->default_charcode_text_in_soft, CONNECTOR_UNSET);
       EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
     }},
    {"outgoing LATIN1 on SMPP", PROTOCOL_SMPP, kOut, "DEFAULT_CHARCODE_TEXT=LATIN1\n",
     [](const connector_t *c) {
       // The key without a suffix sets both directions, here to 3 for LATIN1.
       EXPECT_EQ(c->default_charcode_text_out, 3);
       EXPECT_EQ(c->default_charcode_text_in, 3);
       // 49 loses bit 1 and becomes 48.
       EXPECT_EQ(c->supported_output_encodings, 48u);  // GSM_DEFAULT gone, UTF16 and LATIN1
     }},
    {"USERNAME and PASSWORD options", PROTOCOL_SMPP, kOut, "USERNAME=u1\nPASSWORD=p1\n",
     [](const connector_t *c) {
       EXPECT_EQ(Option(&c->oh_default, OZM_KEY_USERNAME), "u1");
       EXPECT_EQ(Option(&c->oh_default, OZM_KEY_PASSWORD), "p1");
     }},
    {"OIS password padded", PROTOCOL_OIS, kOut, "PASSWORD=abc\n",
     [](const connector_t *c) { EXPECT_EQ(Option(&c->oh_default, OZM_KEY_PASSWORD), "abc   "); }},
    {"FORCE_PRIORITY is an integer forced option", PROTOCOL_SMPP, kOut,
     "FORCE_PRIORITY=2\nFORCE_MESSAGE=\n",
     [](const connector_t *c) {
       EXPECT_EQ(Option(&c->oh_forced, OZM_KEY_PRIORITY), "2");
       EXPECT_EQ(Option(&c->oh_forced, OZM_KEY_MESSAGE), "");
     }},
    {"REJECT_UNMATCHED_FRAGMENTS needs a merge", PROTOCOL_SMPP, kOut,
     "REJECT_UNMATCHED_FRAGMENTS=1\n",
     [](const connector_t *c) {
       // The key is given as 1, yet the flag stays off because the section has no merge key; the
       // next row adds MERGE_IN and gets the flag.
       EXPECT_FALSE(c->flags3 & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS);
     }},
    {"REJECT_UNMATCHED_FRAGMENTS with MERGE_IN", PROTOCOL_SMPP, kOut,
     "REJECT_UNMATCHED_FRAGMENTS=1\nMERGE_IN=1\n",
     [](const connector_t *c) {
       EXPECT_TRUE(c->flags3 & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS);
     }},
    {"mapping keys", PROTOCOL_SMPP, kOut, "NOBINARYMAPPING=0\nCDMA=1\n",
     [](const connector_t *c) {
       // Run presets both mapping flags. The 0 clears its own and has to leave NOUCS2MAPPING
       // alone.
       EXPECT_FALSE(c->flags & CONNECTOR_FLAG_NOBINARYMAPPING);
       EXPECT_TRUE(c->flags & CONNECTOR_FLAG_NOUCS2MAPPING);
       // Compared with the whole mask because CDMA=1 must set both bits, 0x10 and 0x8; a plain
       // truth test would pass with one.
       EXPECT_EQ(c->flags & 0x18, 0x18);
     }},
    {"DEFAULT_DLR feeds both directions", PROTOCOL_SMPP, kOut, "DEFAULT_DLR=1\nDEFAULT_DLR_OUT=0\n",
     [](const connector_t *c) {
       // DEFAULT_DLR gives 1 to both directions, then the _OUT key overrides the outgoing one
       // only.
       EXPECT_EQ(c->default_dlr_in, 1);
       EXPECT_EQ(c->default_dlr_out, 0);
     }},
    {"URL_ALLOWED_HOSTS in one form", PROTOCOL_HTTP, kOut,
     "URL_ALLOWED_HOSTS=Apps.Example:8080,[0::1]:09000\n",
     [](const connector_t *c) {
       // The host is lowercased, the comma becomes a single space, [0::1] is shortened to [::1]
       // and port 09000 loses its leading zero.
       EXPECT_STREQ(vbuf_notnull(&c->url_allowed_hosts), "apps.example:8080 [::1]:9000");
     }},
    {"PROMPT gets a line feed", PROTOCOL_CIMD2, kIn, "PROMPT=hello\n",
     [](const connector_t *c) { EXPECT_STREQ(vbuf_notnull(&c->prompt), "hello\n"); }},
    {"MODEM caps the instances", PROTOCOL_GSM, kOut, "MODEM=ttyS0\nINITSTRING=ATZ\n",
     [](const connector_t *c) {
       // The bare device name gets /dev/ in front. INITSTRING is accepted here because MODEM is
       // given; kBad has the same key without it.
       EXPECT_STREQ(vbuf_notnull(&c->modem), "/dev/ttyS0");
       EXPECT_EQ(c->conntype, 2);
       EXPECT_STREQ(vbuf_notnull(&c->initstring), "ATZ");
     }},
    {"DEFAULT_MSGTYPE unknown becomes normal", PROTOCOL_MM7, kOut, "DEFAULT_MSGTYPE=TELEX\n",
     [](const connector_t *c) { EXPECT_EQ(c->default_msgtype, OZM_MSGTYPE_NORMAL); }},
};

TEST_F(Keys, ValuesLandWhereTheyBelongAndAreCorrected) {
  for (const FieldCase &fc : kFields) {
    SCOPED_TRACE(fc.what);
    Run(fc.protocol, fc.type, fc.lines, 0);
    // A corrected value is not a failure outside test mode, so rc must be 0 even for rows whose
    // input is out of range.
    EXPECT_EQ(info_.rc, 0);
    fc.check(c_);
  }
}

TEST_F(Keys, CharcodeDefaultsOfTheHttpVariants) {
  // Subprotocol numbers, which Run casts to subprotocol_t.
  const int dynamic = 6, json = 9;
  Run(PROTOCOL_HTTP, kOut, "", 0, "", false, 0, dynamic);
  // No charcode key is given, so 32 (UTF8) is this variant's own default.
  EXPECT_EQ(c_->default_charcode_text_out, 32);
  EXPECT_TRUE(c_->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);

  // HTTP-JSON converts, and keeps its output encodings whatever the outgoing default says.
  Run(PROTOCOL_HTTP, kOut, "DEFAULT_CHARCODE_TEXT_OUT=GSM7\n", 0, "", false, 0, json);
  // GSM7 is asked for but the outgoing default stays unset, and the encodings keep the preset 40.
  EXPECT_EQ(c_->default_charcode_text_out, CONNECTOR_UNSET);
  EXPECT_EQ(c_->supported_output_encodings, 40u);
  EXPECT_TRUE(c_->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);

  // Plain HTTP converts only when asked, or when the general default is set.
  Run(PROTOCOL_HTTP, kOut, "", 0);
  EXPECT_FALSE(c_->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
  Run(PROTOCOL_HTTP, kOut, "", 0, "DEFAULT_CHARCODE_TEXT=GSM7\n");
  // The general default is enough to turn conversion on without any key in the section.
  EXPECT_TRUE(c_->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
  Run(PROTOCOL_HTTP, kOut, "CHARCODE_CONVERT=0\n", 0, "DEFAULT_CHARCODE_TEXT=GSM7\n");
  // The section's own CHARCODE_CONVERT=0 wins over the general default that turned conversion on
  // in the run before.
  EXPECT_FALSE(c_->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
  // UTF8 out on HTTP leaves UTF8 alone of its encodings.
  Run(PROTOCOL_HTTP, kOut, "DEFAULT_CHARCODE_TEXT_OUT=UTF8\n", 0);
  // Of the preset 32+8 only bit 8 remains.
  EXPECT_EQ(c_->supported_output_encodings, 8u);
}

// Calls the last group directly, without Run, because the instance count has to be set on the
// connector before that group reads it.
TEST_F(Keys, PersistentInstancesDefaultToTheInstances) {
  LogLines outer;
  // x gives its own number and y gives none, so y has to fall back on its instances.
  build("CONNECTOR x <\nPERSISTENT_INSTANCES=2\n>\nCONNECTOR y <\n>\n");
  for (const char *name : {"x", "y"}) {
    connector_t *c = connector_create(name);
    c->instances = 5;
    c->loglevel = XLOG_DEBUG2;
    info_.connector = c;
    info_.dc3 = conf_;
    connector_keys_after_users(dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, name), &info_);
    EXPECT_EQ(c->persistent_instances, name[0] == 'x' ? 2 : 5);
    // These connectors belong to the loop and not to c_, so TearDown would not free them.
    connector_free(c);
  }
  // info_ still points at the connector freed in the last round.
  info_.connector = nullptr;
  // The line carries the 2 from the section, not the 5 instances.
  EXPECT_EQ(outer.count("Connector x will try to keep 2 connections alive\n"), 1);
}

// The logging group is turned on with LOGLEVEL=DEBUG2 so that debug lines are in the text; a quiet
// log would prove little.
TEST_F(Keys, SecretsNeverReachTheLog) {
  std::string log = Run(PROTOCOL_SMTP, kOut,
                        "USERNAME=user1\nPASSWORD=pw-secret-1\nXAUTHUSERNAME=xu\n"
                        "XAUTHPASSWORD=pw-secret-2\nMASQUERADE=Zq9Xw:3\nLOGLEVEL=DEBUG2\n",
                        0, "", true);
  EXPECT_EQ(info_.rc, 0);
  // Shows that the password was read and stored, so its absence from the log is not due to a
  // skipped key.
  EXPECT_STREQ(vbuf_notnull(&c_->authpassword), "pw-secret-2");
  // Both passwords share this beginning, so one search covers the two.
  EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Zq9Xw"), std::string::npos) << log;
  // MASQUERADE does get a log line, with its length but without the key, so the search for the key
  // above is a real test.
  EXPECT_NE(log.find("prefix length 3"), std::string::npos) << log;
}

// ---- logging group ----

struct MaskCase {
  const char *value;
  int mask;
};

// CONNECT stands for 0x3, LOGIN for 0xC and MESSAGE for 0x3FF0, and words are joined by OR, so
// CONNECT with LOGIN gives 0xF. A word counts by how it begins: CONNECTED matches, XCONNECT
// doesn't, and lower case doesn't either. ALL gives -1 wherever it stands in the list, and unknown
// words add nothing.
TEST(LogdbEventsMask, WordsByTheirFirstLetters) {
  const MaskCase cases[] = {
      {"CONNECT, LOGIN", 0xF}, {"  MESSAGE", 0x3FF0}, {"CONNECTED", 0x3},
      {"LOGIN,ALL", -1},       {"ALL,LOGIN", -1},     {"foo, bar", 0},
      {"", 0},                 {"connect", 0},        {"XCONNECT,MESSAGE", 0x3FF0},
  };
  for (const MaskCase &mc : cases) {
    SCOPED_TRACE(mc.value);
    EXPECT_EQ(connector_logdb_events_mask(mc.value), mc.mask);
  }
  // Null gives the same 0 as an empty text.
  EXPECT_EQ(connector_logdb_events_mask(nullptr), 0);
}

TEST_F(Keys, LoggingDefaultsComeFromTheGeneralOptions) {
  // These two act as defaults for the whole run. Run leaves them alone, so they also hold for the
  // second call below, where the section overrides them.
  info_.pdulog = 1;
  info_.disable_messagebody = 1;
  Run(PROTOCOL_SMPP, kOut, "DLR_LOGLEVEL=ERROR\n", 0,
      "CONNECTOR_LOGLEVEL=DEBUG\nCONNECTORLOGDB=1\nCONNECTORLOG_NAMES=1\n", true);
  // The general DEBUG arrives as 5, while the section's ERROR for the delivery reports is 2.
  EXPECT_EQ(c_->loglevel, 5);
  EXPECT_EQ(c_->dlr_loglevel, 2);
  // With CONNECTORLOGDB on and no LOGDB_EVENTS given, every event is selected.
  EXPECT_EQ(c_->logdb_mask, -1);
  EXPECT_TRUE(c_->flags & CONNECTOR_FLAG_PDULOG);
  // The run's pdulog turns on PDULOG only; the database variant needs its own key, as the second
  // run shows.
  EXPECT_FALSE(c_->flags2 & CONNECTOR_FLAG2_PDULOGDB);
  EXPECT_TRUE(c_->flags3 & CONNECTOR_FLAG3_LOG_NAMES);
  EXPECT_FALSE(c_->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY);
  // disable_messagebody switches off the message body but not the message options.
  EXPECT_TRUE(c_->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);

  // The section's own keys win; LOGPDU is PDULOG's other name.
  Run(PROTOCOL_SMPP, kOut,
      "LOGPDU=0\nPDULOGDB=1\nENABLE_MESSAGEBODY=1\nLOGMESSAGE=1\nLOGDB_EVENTS=CONNECT, LOGIN\n"
      "LOG_NAMES=0\n",
      0, "CONNECTORLOGDB=1\nCONNECTORLOG_NAMES=1\n", true);
  // LOGPDU=0 wins over the run's pdulog of 1.
  EXPECT_FALSE(c_->flags & CONNECTOR_FLAG_PDULOG);
  EXPECT_TRUE(c_->flags2 & CONNECTOR_FLAG2_PDULOGDB);
  EXPECT_TRUE(c_->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY);
  EXPECT_FALSE(c_->flags3 & CONNECTOR_FLAG3_LOG_NAMES);
  EXPECT_EQ(c_->logmessage, 1);
  // CONNECT 0x3 and LOGIN 0xC together, in place of the -1 that CONNECTORLOGDB alone gives.
  EXPECT_EQ(c_->logdb_mask, 0xF);
}

TEST_F(Keys, LoggingBadValues) {
  for (int test : {1, 0}) {
    SCOPED_TRACE(test);
    std::string log = Run(PROTOCOL_SMPP, kOut, "LOGLEVEL=DEBUG2\nLOGDB_EVENTS=nothing\n", test, "", true);
    EXPECT_NE(log.find(": connector x has unknown LOGDB_EVENTS nothing, default to ALL\n"),
              std::string::npos)
        << log;
    // The fallback to all events is the same in both modes; only rc tells them apart.
    EXPECT_EQ(c_->logdb_mask, -1);
    EXPECT_EQ(info_.rc, test ? -1 : 0);

    // Run clears rc first, so the failure checked below belongs to ROTATELOGS alone.
    log = Run(PROTOCOL_SMPP, kOut, "ROTATELOGS=often\n", test, "", true);
    EXPECT_NE(log.find(": connector x ROTATELOGS invalid syntax `often'\n"), std::string::npos)
        << log;
    EXPECT_EQ(info_.rc, test ? -1 : 0);
  }
  // The general LOGDB_EVENTS is the default; a good rotation value is taken.
  vbuf_set_slice(&info_.logdb_events, slice_from_str("LOGIN"));
  std::string log = Run(PROTOCOL_SMPP, kOut, "LOGLEVEL=DEBUG2\nROTATELOGS=1d\n", 0, "", true);
  // LOGIN alone, taken from info_.logdb_events because the section has no LOGDB_EVENTS key.
  EXPECT_EQ(c_->logdb_mask, 0xC);
  EXPECT_NE(log.find(": connector x uses LOGDB_EVENTS mask 0x0000000c\n"), std::string::npos)
      << log;
  // 1d is 24*3600 = 86400 seconds.
  EXPECT_EQ(c_->rotate_params->secs, 86400);
}

}  // namespace
