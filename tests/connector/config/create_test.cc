// Connector creation from configuration text: new connectors, the defaults each protocol and
// direction implies, the sections that fail and their texts, test mode, and reloads (removed
// sections, what stays fixed, what survives, and a failing section that keeps the settings the
// connector had).
#include <gtest/gtest.h>

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/config/creation_fixture.h"
#include "tests/support/serving_loops.h"

namespace {

// Feeds configuration text to connector creation and compares the resulting connectors and log
// lines with the expected ones. A test calls Run with the text, then Find to get a connector by
// name. The second argument of Run is 1 for a reload and the third is 1 for test mode. A LogLines
// object has to exist before the run whose lines it counts. Tables drive the defaults and the
// failing sections, while the reload tests keep a connector pointer across a further Run and look
// at the same object again.
class Create : public CreationTest {
 protected:
  // The word and the bit must belong together: CONNECTOR_FLAG_ bits are tested in word 0,
  // CONNECTOR_FLAG2_ bits in word 1 and CONNECTOR_FLAG3_ bits in word 2. A bit tested in another
  // word would give a meaningless answer.
  static int Flags(const connector_t *c, int word) { return connector_getflags(c, word); }
};

// ---- new connectors ----

TEST_F(Create, NewConnectorsAreRegisteredWithTheirProtocolTypeAndKeys) {
  LogLines log;
  // The run returns 0 although the section web is refused: outside test mode a failing section is
  // dropped and the others are still created.
  ASSERT_EQ(Run("CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
                "ADDRESS=smsc.example.com:2775\n>\n"
                "CONNECTOR web <\nPROTOCOL=HTTPS-NOPE\nTYPE=INCOMING\n>\n"
                "CONNECTOR api <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\n"
                "ADDRESS=http://127.0.0.1:18080/\nACCESS=10.0.0.0/8\n>\n"),
            0);
  connector_t *smsc = Find("smsc");
  ASSERT_NE(smsc, nullptr);
  EXPECT_EQ(smsc->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(smsc->type, 2);
  EXPECT_EQ(smsc->instances, 2);
  EXPECT_EQ(smsc->interfaceversion, 34);
  EXPECT_NE(Flags(smsc, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
  connector_t *api = Find("api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->type, 1);
  EXPECT_NE(api->aah, nullptr);
  // A failed new section leaves no connector behind.
  EXPECT_EQ(Find("web"), nullptr);
  EXPECT_EQ(log.count("Invalid protocol HTTPS-NOPE, connectorname web, exiting"), 1);
  EXPECT_EQ(log.count("removing incorrect connector `web'"), 1);
  // Three sections were read and one was refused, so two connectors are registered.
  EXPECT_EQ(pbuf_size(connectors), 2);
}

TEST_F(Create, VirtualSectionIsOnlyATemplate) {
  ASSERT_EQ(Run("CONNECTOR base <\nVIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\n"
                "ADDRESS=smsc.example.com:2775\n>\n"
                "CONNECTOR child <\nINHERIT=base\n>\n"),
            0);
  // The template itself is not registered, yet child, whose section holds nothing but INHERIT,
  // gets its protocol and its three instances from it.
  EXPECT_EQ(Find("base"), nullptr);
  connector_t *child = Find("child");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(child->instances, 3);
}

TEST_F(Create, IncomingWithoutTypeAndInstancesIsCreatedWithTypeZero) {
  ASSERT_EQ(Run("CONNECTOR quiet <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17100\n>\n"), 0);
  connector_t *c = Find("quiet");
  ASSERT_NE(c, nullptr);
  // Zero is neither incoming (1) nor outgoing (2). Leaving out TYPE is accepted here because
  // INSTANCES is absent too; with INSTANCES=1 the same omission fails the section, as the failure
  // table below shows.
  EXPECT_EQ(c->type, 0);
  EXPECT_EQ(c->instances, 0);
}

// An outgoing HTTP connector that sends several messages per request does so from the blocking
// loop alone: it never takes the state machine's road, whatever CSM says.
TEST_F(Create, HttpSendingSeveralMessagesPerRequestStaysOffTheStateMachine) {
  ASSERT_EQ(Run("CONNECTOR one <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://web.example.com/\n"
                "CSM=1\nMESSAGES_PER_REQUEST=1\n>\n"
                "CONNECTOR three <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://web.example.com/\n"
                "CSM=1\nMESSAGES_PER_REQUEST=3\n>\n"),
            0);
  ASSERT_NE(Find("one"), nullptr);
  ASSERT_NE(Find("three"), nullptr);
  // Both sections ask for CSM=1 and differ just in MESSAGES_PER_REQUEST, so that value decides: 1
  // leaves the flag set and 3 clears it.
  EXPECT_NE(Flags(Find("one"), CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
  EXPECT_EQ(Flags(Find("three"), CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
}

// ---- defaults by protocol and direction ----

struct DefaultsCase {
  const char *protocol;
  // Null leaves the TYPE line out of the section, which tests the defaults that apply when no
  // direction is given.
  const char *type;
  const char *address;  // null: no ADDRESS
  // Compared as a whole, unlike the two flag columns below, where further bits set in the
  // connector go unnoticed.
  uint32_t encodings;
  int idletimeout;
  int smscop;
  int msgtype;
  bool csm;
  int flags_set;   // word 0 bits that must be set
  int flags2_set;  // word 1 bits that must be set
  int dest_ton;    // default outgoing destination TON (-1 not set)
  int charcode_out;
};

constexpr int kUnset = CONNECTOR_UNSET;
// Both bits are expected in each row of the table; a protocol that sets more adds them with an or,
// as OZM does with ALLOWROUTE.
constexpr int kNo = CONNECTOR_FLAG_NOBINARYMAPPING | CONNECTOR_FLAG_NOUCS2MAPPING;

// The idle time-out shows how protocol and direction combine: the HTTP family has 30 in either
// direction, incoming UCP and OZM have 60, and the remaining rows have 10. A new protocol or a
// changed default needs its row here.
const DefaultsCase kDefaults[] = {
    {"SMPP", "OUTGOING", "smsc.example.com:2775", 49, 10, 1, 1, true, kNo,
     CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT |
         CONNECTOR_FLAG2_SOURCEADDR_IN_DLR,
     1, 1},
    {"UCP", "INCOMING", "127.0.0.1:17200", 17, 60, 1, 1, true, kNo, 0, 0, 1},
    {"CIMD2", "OUTGOING", "smsc.example.com:9971", 49, 10, 1, 1, true, kNo,
     CONNECTOR_FLAG2_RELATIVE_VP, 0, 1},
    {"HTTP", "OUTGOING", "http://web.example.com:80/send", 40, 30, 3, 1, true, kNo, 0, -1, kUnset},
    // Incoming HTTP takes the state machine's road as the outgoing one does.
    {"HTTP-JSON", "INCOMING", "http://127.0.0.1:18081/", 320, 30, 1, 1, true, kNo, 0, -1, kUnset},
    {"HTTP-SYNIVERSEHLR", "OUTGOING", "http://hlr.example.com:80/", 40, 30, 3, 1, true,
     kNo | CONNECTOR_FLAG_NODLR, 0, -1, kUnset},
    {"SMTP", "OUTGOING", "mail.example.com:25", 40, 10, 1, 1, false, kNo,
     CONNECTOR_FLAG2_CHARCODE_CONVERT, -1, 3},
    {"OZM", "INCOMING", "127.0.0.1:17201", 312, 60, 1, 1, false, kNo | CONNECTOR_FLAG_ALLOWROUTE,
     0, -1, kUnset},
    {"GSM", "OUTGOING", nullptr, 18, 10, 1, 1, false, kNo, 0, 0, kUnset},
    {"MM7", "OUTGOING", "http://mmsc.example.com:80/mm7", 48, 10, 1, 7, false, kNo, 0, -1, kUnset},
    {"ROUTE", nullptr, nullptr, 0, 10, 1, 1, false, kNo, 0, -1, kUnset},
    // Without TYPE (and instances) neither direction's rules apply: OZM is not refused as
    // outgoing, HTTP keeps the plain operation, and nothing gets the incoming time-out.
    {"OZM", nullptr, "127.0.0.1:17202", 312, 10, 1, 1, false, kNo | CONNECTOR_FLAG_ALLOWROUTE, 0,
     -1, kUnset},
    {"HTTP", nullptr, "http://127.0.0.1:18083/", 40, 30, 1, 1, true, kNo, 0, -1, kUnset},
};

// Create supplies Run, Find and Flags, and the parameter interface supplies GetParam, so one test
// body can run once for each table row.
class Defaults : public Create, public testing::WithParamInterface<DefaultsCase> {};

TEST_P(Defaults, ProtocolAndDirectionDefaults) {
  const DefaultsCase &d = GetParam();
  std::string text = std::string("CONNECTOR c <\nPROTOCOL=") + d.protocol + "\n";
  if (d.type != nullptr) text += std::string("TYPE=") + d.type + "\n";
  if (d.address != nullptr) text += std::string("ADDRESS=") + d.address + "\n";
  // An incoming connector without users or access list is restricted to loopback peers and logs
  // that. The ACCESS line keeps these rows off that path, which has its own test further down.
  if (d.type != nullptr && strcmp(d.type, "INCOMING") == 0) text += "ACCESS=127.0.0.1\n";
  ASSERT_EQ(Run(text + ">\n"), 0);
  connector_t *c = Find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->supported_output_encodings, d.encodings);
  EXPECT_EQ(c->idletimeout, d.idletimeout);
  EXPECT_EQ((int)c->smscop, d.smscop);
  EXPECT_EQ((int)c->default_msgtype, d.msgtype);
  EXPECT_EQ((Flags(c, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM) != 0, d.csm);
  // Masking with the expected bits checks that these are set and says nothing about others. A row
  // with 0 in the column therefore passes whatever the word holds.
  EXPECT_EQ(Flags(c, CONNECTOR_FLAGS_WORD0) & d.flags_set, d.flags_set);
  EXPECT_EQ(Flags(c, CONNECTOR_FLAGS_WORD1) & d.flags2_set, d.flags2_set);
  // The middle index 1 selects the destination address; the source address set by
  // DEFAULT_SOURCEADDR is read with index 0 there in the reload test below.
  EXPECT_EQ((int)c->addressinfo[0][1][1].ton, d.dest_ton);
  EXPECT_EQ(c->default_charcode_text_out, d.charcode_out);
  // SMTP has its own limit; the others LONGMESSAGE parts (without overflowing for HTTP).
  EXPECT_EQ(c->maxmessagelength,
            strcmp(d.protocol, "SMTP") == 0
                ? 30000
                : (int)std::min<int64_t>(INT_MAX, (int64_t)c->longmessage * c->messagelength));
  // The ROUTE row gives no TYPE, yet the connector ends up as outgoing, while the UCP connector
  // without TYPE above stays at 0.
  if (strcmp(d.protocol, "ROUTE") == 0) {
    EXPECT_EQ(c->type, 2);
  }
  if (strcmp(d.protocol, "MM7") == 0) {
    EXPECT_STREQ(vbuf_tostring(&c->interfaceversion_str), "REL-5-MM7-1-2");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Defaults, testing::ValuesIn(kDefaults),
                         [](const testing::TestParamInfo<DefaultsCase> &info) {
                           // Test names must be unique within the suite, so protocol and type are
                           // joined: the two OZM rows become OZM_INCOMING and OZM_none. A second
                           // row with the same pair would need something more in its name.
                           std::string n = std::string(info.param.protocol) + "_" +
                                           (info.param.type ? info.param.type : "none");
                           // GoogleTest takes letters, digits and underscores in these names, so
                           // HTTP-JSON turns into HTTP_JSON. The cast is needed because isalnum is
                           // undefined for negative char values other than EOF.
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

// ---- sections that fail ----

struct FailCase {
  // Becomes the test name once other characters are replaced by underscores, so two rows must not
  // differ in punctuation or spaces alone.
  const char *what;
  // The lines between the opening and closing of the section, each ended by a newline, because the
  // closing bracket is appended directly after them.
  const char *section;
  const char *text;
};

// A row needs enough valid settings to get as far as the check it is about. The SIDEWAYS row, for
// example, has a valid protocol and address, so that TYPE is what fails. The expected text may be
// a part of the logged line, but it has to occur exactly once.
const FailCase kFailures[] = {
    {"no protocol", "TYPE=OUTGOING\n", "PROTOCOL is missing, connectorname bad, exiting"},
    {"HTTP-WS", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\n",
     "Connector bad uses protocol HTTP-WS, which is no longer supported. Consider using "
     "PROTOCOL=DLL instead."},
    {"lower-case name", "PROTOCOL=http\nTYPE=OUTGOING\n", "Invalid protocol http, connectorname bad"},
    {"unknown type", "PROTOCOL=SMPP\nTYPE=SIDEWAYS\nADDRESS=a.example.com:1\n",
     "unknown TYPE SIDEWAYS, connectorname bad, exiting"},
    {"type missing with instances", "PROTOCOL=SMPP\nINSTANCES=1\nADDRESS=a.example.com:1\n",
     "TYPE is missing, connectorname bad, exiting"},
    {"OZM out", "PROTOCOL=OZM\nTYPE=OUTGOING\nADDRESS=a.example.com:1\n",
     "Protocol OZM cannot be OUTGOING, connectorname bad"},
    {"GSM in", "PROTOCOL=GSM\nTYPE=INCOMING\n", "Protocol GSM cannot be INCOMING, connectorname bad"},
    {"no address", "PROTOCOL=UCP\nTYPE=OUTGOING\n", "ADDRESS is missing, connectorname bad"},
    {"TLS type", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail.example.com:25\nTLS=MAYBE\n",
     "bad TLS type `MAYBE' invalid"},
    {"TLS incoming without key",
     "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\nTLS=ALLOW\nACCESS=127.0.0.1\n",
     "bad Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"},
    {"users and userdb",
     "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\nUSERS=users.txt\nUSERDB=prof\n",
     "Can't use both USERS and USERDB in connector <bad>"},
    {"DLL without library", "PROTOCOL=DLL\nTYPE=OUTGOING\n",
     "No LIBRARY specified for DLL connector bad, exiting"},
};

class Failures : public Create, public testing::WithParamInterface<FailCase> {};

TEST_P(Failures, SectionFailsWithItsTextAndNoConnectorIsLeft) {
  const FailCase &f = GetParam();
  // The row with USERS names this file. It exists, though empty, so that the clash with USERDB is
  // what fails the section and not a file that cannot be opened.
  dir_.write("users.txt", "");
  LogLines log;
  // The result is 0 even though the section fails, since this is not test mode. The failure is
  // seen in the log and in the connector that Find does not return.
  EXPECT_EQ(Run(std::string("CONNECTOR bad <\n") + f.section + ">\n"), 0);
  EXPECT_EQ(Find("bad"), nullptr);
  EXPECT_EQ(log.count(f.text), 1) << log.text();
  EXPECT_EQ(log.count("removing incorrect connector `bad'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailCase> &info) {
                           std::string n = info.param.what;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

// ---- test mode ----

// Problems that fail a section in test mode only: outside it the connector is created (and
// disabled where the text says so).
struct SoftCase {
  const char *what;
  const char *section;
  // Expected once in either mode: the problem is reported the same way, and the mode decides
  // whether it also fails the section.
  const char *text;
  int instances;  // outside test mode
};

// Each row asks for INSTANCES=1, so the last column tells a warning from a disabled connector: 1
// means it keeps its instance, 0 that it was created but switched off. The zeros belong to the
// three texts that say the connector is disabled.
const SoftCase kSoft[] = {
    {"failover both", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=s.example.com:1\n"
     "FAILOVER_ALL=c\nFAILOVER_ALL_TO_SELF=1\n",
     "c Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive", 1},
    {"url handler incoming", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
     "ADDRESS=127.0.0.1:2780\nACCESS=127.0.0.1\nURLHANDLER=/x:lib.so\n",
     "Invalid option URLHANDLER on connector c, supported for incoming HTTP only", 1},
    {"smtp username", "PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=mail.example.com:25\n"
     "USERNAME=u\n",
     "Must use XAUTH for c when USERNAME present. Using default CRAM_MD5.", 1},
    {"cmgpap", "PROTOCOL=CMGPAP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://p.example.com:80/\n",
     "Must use XAUTH for CMGPAP connector c. Connector disabled.", 0},
    {"xauth without users", "PROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\n"
     "ADDRESS=http://127.0.0.1:18090/\nACCESS=127.0.0.1\nXAUTH=BASIC\n",
     "Must use USERS/USERDB for c when XAUTH present. Connector disabled.", 0},
    {"xauth user without password", "PROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\n"
     "ADDRESS=http://w.example.com:80/\nXAUTH=BASIC\nXAUTHUSERNAME=u\n",
     "Must use XAUTHPASSWORD for c when XAUTHUSERNAME present. Connector disabled.", 0},
    {"dlr to same ip", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=s.example.com:1\n"
     "CSM=0\nDLR_TO_SAME_IP=1\n",
     "c can not use DLR_TO_SAME_IP, as that requires CSM which is not set", 1},
};

class SoftFailures : public Create, public testing::WithParamInterface<SoftCase> {};

TEST_P(SoftFailures, FailInTestModeOnly) {
  const SoftCase &f = GetParam();
  std::string text = std::string("CONNECTOR c <\n") + f.section + ">\n";
  {
    // The inner block ends this capture before the next one begins, so each count of 1 covers a
    // single run and not the sum of both.
    LogLines log;
    EXPECT_EQ(Run(text, 0, 1), 1);
    EXPECT_EQ(log.count(f.text), 1) << log.text();
    EXPECT_EQ(Find("c"), nullptr);
  }
  // Clears the registry between the runs, so that the connector found below was made by the second
  // run.
  connectors_free();
  LogLines log;
  EXPECT_EQ(Run(text), 0);
  EXPECT_EQ(log.count(f.text), 1) << log.text();
  connector_t *c = Find("c");
  ASSERT_NE(c, nullptr);
  // The section asked for one instance, so a 0 here can come from nothing but the disabling.
  EXPECT_EQ(c->instances, f.instances);
}

INSTANTIATE_TEST_SUITE_P(Table, SoftFailures, testing::ValuesIn(kSoft),
                         [](const testing::TestParamInfo<SoftCase> &info) {
                           std::string n = info.param.what;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });



// CSM=0 has to be written out, because an outgoing SMPP connector has CSM on by default and the
// option would then have what it requires.
const char kDlrToSameIp[] =
    "CONNECTOR nocsm <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=smsc.example.com:2775\nCSM=0\n"
    "DLR_TO_SAME_IP=1\n>\n";

TEST_F(Create, TestModeFailsTheRunWithStepTexts) {
  {
    LogLines log;
    EXPECT_EQ(Run(kDlrToSameIp, 0, 1), 1);
    EXPECT_EQ(log.count("nocsm can not use DLR_TO_SAME_IP, as that requires CSM which is not set"),
              1);
    // At a start the closing text says that the server was not started. The reload in the next
    // block fails with the same result 1 but asks to check the configuration, since a server is
    // already running then.
    EXPECT_EQ(log.count("Could not create one or more connectors.\nServer not started.\n"), 1);
    EXPECT_EQ(log.count("kivd: Not able to create connectors."), 1);
  }
  connectors_free();
  {
    LogLines log;
    EXPECT_EQ(Run(kDlrToSameIp, 1, 1), 1);
    EXPECT_EQ(log.count("Could not create one or more connectors.\nCheck your configuration"), 1);
    EXPECT_EQ(log.count("Server not started"), 0);
  }
  connectors_free();
  // Outside test mode the same section only warns, and the connector runs.
  EXPECT_EQ(Run(kDlrToSameIp), 0);
  ASSERT_NE(Find("nocsm"), nullptr);
  // The option that needs CSM does not switch it on: the flag stays clear as the section asked.
  EXPECT_EQ(Flags(Find("nocsm"), CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
}

// A key the connector cannot use is ignored: the run fails (in test mode its result says so),
// the section goes on and the connector is made, in either mode.
TEST_F(Create, RefusedKeyFailsTheRunButKeepsTheConnector) {
  const struct {
    const char *section;
    const char *text;
  } cases[] = {
      {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=s.example.com:1\nALLOWROUTE=1\n",
       "which can only be used with incoming connectors"},
      {"PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=u.example.com:1\nXAUTH=PLAIN\n",
       "connector out does not support xauth"},
  };
  for (const auto &k : cases) {
    // The loop variable is both the mode passed to Run and the result expected from it: 1 in test
    // mode, 0 outside.
    for (int test : {1, 0}) {
      LogLines log;
      EXPECT_EQ(Run(std::string("CONNECTOR out <\n") + k.section + ">\n", 0, test), test)
          << k.section;
      connector_t *c = Find("out");
      // A plain expectation lets the loop go on to the next mode and to the cleanup at its end.
      // That is why the pointer is checked again before it is used.
      EXPECT_NE(c, nullptr) << k.section << log.text();
      EXPECT_EQ(log.count(k.text), 1) << k.section;
      EXPECT_EQ(log.count("removing incorrect connector"), 0) << k.section;
      if (c != nullptr) {
        // The refused XAUTH=PLAIN must leave no trace in the connector; the row about ALLOWROUTE
        // never sets xauth.
        EXPECT_EQ(c->xauth, 0);
      }
      connectors_free();
    }
  }
}

TEST_F(Create, UnknownProxyPartnerIsAnUnresolvedReference) {
  LogLines log;
  // The section is valid in itself. What fails the run is the name it refers to, and the result
  // shows it because this is test mode.
  EXPECT_EQ(Run("CONNECTOR front <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n"
                "ACCESS=127.0.0.1\nPROXY=nowhere\n>\n",
                0, 1),
            1);
  EXPECT_EQ(log.count("front PROXY target `nowhere' not found"), 1) << log.text();
}

TEST_F(Create, ProxyPartnerMustBeOutgoing) {
  LogLines log;
  // The partner stands after the connector that names it, and the complaint is about its type, not
  // that it was not found. References are thus resolved once the later sections are known too.
  EXPECT_EQ(Run("CONNECTOR front <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n"
                "ACCESS=127.0.0.1\nPROXY=back\n>\n"
                "CONNECTOR back <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2777\n"
                "ACCESS=127.0.0.1\n>\n"),
            0);
  EXPECT_EQ(log.count("front PROXY target back must have TYPE=OUTGOING"), 1) << log.text();
}

TEST_F(Create, FailoverTargetMustExist) {
  LogLines log;
  EXPECT_EQ(Run("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=s.example.com:1\n"
                "FAILOVER=b\nREDIRECT=gone\n>\n"
                "CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=s.example.com:2\n>\n",
                0, 1),
            1);
  // FAILOVER names b, which is defined further down, and must resolve without a complaint.
  // REDIRECT names a connector that no section defines, and that alone gives the result 1.
  EXPECT_EQ(log.count("a FAILOVER target"), 0);
  EXPECT_EQ(log.count("a REDIRECT target `gone' not found"), 1) << log.text();
}

// ---- incoming connectors without users or access list ----

TEST_F(Create, IncomingWithoutUsersOrAccessAdmitsLoopbackOnly) {
  const char text[] =
      "CONNECTOR open <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2778\n>\n";
  {
    LogLines log;
    EXPECT_EQ(Run(text), 0);
    EXPECT_EQ(log.count("open has neither USERS, USERDB nor ACCESS set, only loopback peers may "
                        "connect"),
              1);
  }
  connector_t *c = Find("open");
  ASSERT_NE(c, nullptr);
  // An access list is present although the section has no ACCESS line, in keeping with the logged
  // restriction to loopback peers.
  EXPECT_NE(c->aah, nullptr);
  connectors_free();
  // The check reports it without failing.
  LogLines log;
  EXPECT_EQ(Run(text, 0, 1), 0);
  EXPECT_EQ(log.count("only loopback peers may connect"), 1);
}

// ---- TLS ----

class CreateTls : public Create {
 protected:
  // A key protected by the password and its certificate, in one file.
  std::string MakeCertificate(const char *password) {
    // The key and the certificate are written to two files and then joined, key first, because
    // SSL_KEYFILE takes a single path. If the openssl command fails, the expectation reports it
    // with the full command, and the path is returned all the same.
    std::string key = dir_.path("key.pem"), cert = dir_.path("cert.pem"),
                both = dir_.path("server.pem");
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2"
                      " -subj /CN=localhost -passout pass:" + std::string(password) + " -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1 && cat " + key + " " + cert +
                      " > " + both;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return both;
  }
};

TEST_F(CreateTls, IncomingTlsConnectorGetsAContextAndKeepsItOnReload) {
  std::string pem = MakeCertificate("pem-secret");
  // The key file and password stand before the section, so they are global settings that the
  // connector picks up. DEBUG2 makes the connector log in detail, which gives the password check
  // at the end more lines to look through.
  std::string text = "SSL_KEYFILE=" + pem +
                     "\nSSL_PASSWORD=pem-secret\n"
                     "CONNECTOR sec <\nPROTOCOL=UCPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:17300\n"
                     "ACCESS=127.0.0.1\nLOGLEVEL=DEBUG2\n>\n";
  LogLines log;
  ASSERT_EQ(Run(text), 0);
  connector_t *c = Find("sec");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->sslinfo, nullptr);
  ASSERT_NE(c->full_url, nullptr);
  // The address has no scheme, so the flag cannot come from there.
  EXPECT_EQ(c->full_url->ssl, 1);
  ASSERT_EQ(Run(text, 1), 0);
  EXPECT_NE(c->sslinfo, nullptr);
  // One line from the creation and one from the reload: the key file is read again each time, with
  // the capture open over both runs.
  EXPECT_EQ(log.count("sec using TLS key file"), 2);
  EXPECT_EQ(log.count("pem-secret"), 0);  // the password never reaches a line
}

TEST_F(CreateTls, KeyFileThatDoesNotLoadFailsTheSection) {
  std::string pem = MakeCertificate("right");
  LogLines log;
  // The file is sound and the key is encrypted with another password, so loading it fails. Here
  // the two settings stand inside the section, and outside test mode the run still returns 0.
  ASSERT_EQ(Run("CONNECTOR sec <\nPROTOCOL=SMPPS\nTYPE=OUTGOING\nADDRESS=s.example.com:3550\n"
                "SSL_KEYFILE=" + pem + "\nSSL_PASSWORD=wrong\n>\n"),
            0);
  EXPECT_EQ(Find("sec"), nullptr);
  EXPECT_EQ(log.count("SSL configuration was not ok, skipping sec"), 1);
}

// ---- reloads ----

const char kFirst[] =
    "CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=smsc.example.com:2775\n"
    ">\n"
    "CONNECTOR drop <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=ucp.example.com:3000\n>\n"
    "CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\n"
    "ADDRESS=http://127.0.0.1:18082/\nACCESS=10.1.0.0/16\n>\n";

TEST_F(Create, RemovedSectionHidesTheConnectorWithoutInstances) {
  // The reload tests start from this text and depend on its values: two instances for keep, one
  // each for drop and in, port 18082 for in, and no RETRYTIME or ERROR_LIMIT. Loading it again
  // also serves to restore them.
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *drop = Find("drop");
  ASSERT_NE(drop, nullptr);
  LogLines log;
  ASSERT_EQ(Run("CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
                "ADDRESS=smsc.example.com:2775\n>\n",
                1),
            0);
  // The same pointer comes back, so a removed connector stays registered. It is recognised by its
  // flag and by having no instances, not by a failing lookup.
  EXPECT_EQ(Find("drop"), drop);  // never freed by a reload
  EXPECT_EQ(drop->instances, 0);
  EXPECT_NE(Flags(drop, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED, 0);
  EXPECT_EQ(Flags(Find("keep"), CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED, 0);
  EXPECT_EQ(Find("keep")->instances, 2);
  connector_reroute_if_needed();  // the main loop: reported once
  EXPECT_EQ(log.count("drop connector removed from config"), 1);
  EXPECT_EQ(log.count("keep connector removed"), 0);
  // A section that comes back brings the connector back.
  ASSERT_EQ(Run(kFirst, 1), 0);
  // The pointer taken before the removal is still the connector: the flag is cleared and the
  // instance count restored on the same object.
  EXPECT_EQ(Flags(drop, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED, 0);
  EXPECT_EQ(drop->instances, 1);
}

TEST_F(Create, RunningInstancesNeverSeeAReloadedConnectorRemovedOrEmpty) {
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *keep = Find("keep");
  std::atomic<bool> stop{false};
  std::atomic<int> seen_removed{0}, seen_empty{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The flag and the count are read under the connector's own lock, as a running instance
      // would see them. A reload that cleared the settings and filled them in again in separate
      // locked steps would show up here as removed or empty.
      mutex_lock(keep->flaglock);
      if (keep->flags2 & CONNECTOR_FLAG2_REMOVED) seen_removed++;
      if (keep->instances != 2) seen_empty++;
      mutex_unlock(keep->flaglock);
      reads++;
    }
  });
  // The text is the same each time, so two instances and no removed flag are the correct view at
  // every moment of the twenty reloads.
  for (int i = 0; i < 20; i++) ASSERT_EQ(Run(kFirst, 1), 0);
  stop = true;
  reader.join();
  // Without a single read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(seen_removed.load(), 0);
  EXPECT_EQ(seen_empty.load(), 0);
}

TEST_F(Create, ProtocolTypeAndCsmKeepTheirFirstValues) {
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *keep = Find("keep");
  LogLines log;
  // The reload asks for another protocol, direction, CSM setting and instance count at once; the
  // first three must be ignored and the last one taken.
  ASSERT_EQ(Run("CONNECTOR keep <\nPROTOCOL=UCP\nTYPE=INCOMING\nCSM=0\nINSTANCES=5\n"
                "ADDRESS=other.example.com:2775\n>\n",
                1),
            0);
  EXPECT_EQ(Find("keep"), keep);
  EXPECT_EQ(keep->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(keep->type, 2);
  EXPECT_NE(Flags(keep, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
  EXPECT_EQ(keep->instances, 5);  // everything else is read again
  EXPECT_EQ(log.count("keep CSM cannot be changed at runtime, so it will stay enabled"), 1);
  // The ignored CSM change is logged, whereas the other PROTOCOL and TYPE give neither of their
  // error texts.
  EXPECT_EQ(log.count("Invalid protocol"), 0);
  EXPECT_EQ(log.count("unknown TYPE"), 0);
}

TEST_F(Create, DisabledCsmStaysDisabled) {
  const char off[] =
      "CONNECTOR u <\nPROTOCOL=UCP\nTYPE=OUTGOING\nCSM=0\nADDRESS=ucp.example.com:3000\n>\n";
  ASSERT_EQ(Run(off), 0);
  LogLines log;
  // The CSM line is gone, so the reload asks for the protocol's default, which is on. The
  // connector keeps the 0 it was created with and says so.
  ASSERT_EQ(Run("CONNECTOR u <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=ucp.example.com:3000\n>\n", 1),
            0);
  EXPECT_EQ(Flags(Find("u"), CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
  EXPECT_EQ(log.count("u CSM cannot be changed at runtime, so it will stay disabled"), 1);
}

TEST_F(Create, ConnectorWithoutTypeGetsOneLater) {
  ASSERT_EQ(Run("CONNECTOR quiet <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17100\n>\n"), 0);
  connector_t *c = Find("quiet");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Run("CONNECTOR quiet <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\n"
                "ADDRESS=127.0.0.1:17100\nACCESS=127.0.0.1\n>\n",
                1),
            0);
  EXPECT_EQ(Find("quiet"), c);
  // The type is fixed once it has been given. Type 0 does not count as given, so the first reload
  // with a TYPE line can still set it, on the same connector object.
  EXPECT_EQ(c->type, 1);
  EXPECT_EQ(c->instances, 1);
  ASSERT_NE(c->full_url, nullptr);
  EXPECT_STREQ(vbuf_tostring(&c->full_url->port), "17100");
}

TEST_F(Create, ReloadReArmsTheInstancesWithTheNewSettings) {
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *keep = Find("keep");
  // The instance is made by hand and given an error history, so that the test can tell which of
  // its fields a reload rewrites and which it leaves.
  connectorchild_t *cc = connector_createchild(keep);
  ASSERT_NE(cc, nullptr);
  cc->failedconnects = 2;
  cc->lastlevel = 1;
  cc->lasterror = 8;
  // No filter exists yet because the first text has no ERROR_LIMIT, so the one found after the
  // reload comes from the new setting.
  EXPECT_EQ(cc->error_limit, nullptr);
  ASSERT_EQ(Run("CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
                "ADDRESS=smsc.example.com:2775\nRETRYTIME=77\nERROR_LIMIT=60:5\n>\n",
                1),
            0);
  EXPECT_EQ(cc->retrytime, 77);
  EXPECT_EQ(cc->lastlevel, 1);
  EXPECT_EQ(cc->lasterror, 8);
  EXPECT_EQ(cc->failedconnects, 2);  // kept
  EXPECT_NE(cc->error_limit, nullptr);
  // Without ERROR_LIMIT the filter goes again.
  ASSERT_EQ(Run(kFirst, 1), 0);
  EXPECT_EQ(cc->error_limit, nullptr);
  // The 77 of the previous reload does not stick: a setting left out returns to its default and is
  // passed on to the existing instance.
  EXPECT_EQ(cc->retrytime, 30);
}

// One reload of every kind of setting (number, text, flag, option, list, pattern, address table,
// log level, outgoing address): the registered connector shows the new values, and what belongs
// to it at run time (identity, locks, queue, instances, counters, pause, hooks) is the same.
TEST_F(Create, ReloadReplacesEveryKindOfSettingAndKeepsTheRunTimeState) {
  // Appended to both texts: the first needs it to resolve FAILOVER=other, and the second so that
  // this connector is not taken as removed.
  const std::string other =
      "CONNECTOR other <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=o.example.com:1\n>\n";
  ASSERT_EQ(Run("CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
                "ADDRESS=smsc.example.com:2775\nMESSAGELENGTH=100\nFAILOVER=other\nNOTE=first\n"
                "REVDLR=1\nUSERNAME=alice\nREPLACEPREFIX=00/+\nREGEXP_SOURCEADDR=s/a/b/\n"
                "DEFAULT_SOURCEADDR=111\nLOGLEVEL=ERROR\n>\n" + other),
            0);
  connector_t *c = Find("keep");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->replacements, nullptr);
  ASSERT_NE(c->regexp_sourceaddr, nullptr);
  EXPECT_EQ(c->loglevel, XLOG_ERROR);
  connectorchild_t *cc = connector_createchild(c);
  ASSERT_NE(cc, nullptr);
  // These two are set by hand to values that no configuration line supplies. A reload that
  // overwrote the whole connector would lose them.
  c->current_instances = 1;
  c->holduntil.tv_sec = 12345;
  // Remembers addresses, not contents, so the later comparisons prove that the objects are the
  // very same ones. Instances hold on to the lock, the queue and the child list while a reload
  // runs. The function pointer needs a cast to be kept in the same form.
  const struct {
    const void *name, *flaglock, *queue, *qstats, *children, *dummychild, *sessions, *send;
  } before = {c->name, c->flaglock, c->queue, c->qstats, c->children, c->dummychild, c->sessions,
              reinterpret_cast<const void *>(c->func_send)};
  // FAILOVER, REPLACEPREFIX and REGEXP_SOURCEADDR are left out here, so they must become empty or
  // null again. The settings that are repeated must show their new values.
  ASSERT_EQ(Run("CONNECTOR keep <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\n"
                "ADDRESS=smsc2.example.com:2776\nMESSAGELENGTH=120\nNOTE=second\nREVDLR=0\n"
                "USERNAME=bob\nDEFAULT_SOURCEADDR=222\nLOGLEVEL=DEBUG2\n>\n" + other,
                1),
            0);
  ASSERT_EQ(Find("keep"), c);
  EXPECT_EQ(c->instances, 3);
  EXPECT_EQ(c->messagelength, 120);
  EXPECT_EQ(vbuf_length(&c->failover), 0u);
  EXPECT_STREQ(vbuf_tostring(&c->note), "second");
  EXPECT_EQ(Flags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_REVDLR, 0);
  // The username is not a field of the connector but an entry in its default options, read here by
  // its number.
  const vbuf_t *user = ozm_oh_get_vbuf(&c->oh_default, 22);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(vbuf_tostring(user), "bob");
  EXPECT_EQ(c->replacements, nullptr);
  EXPECT_EQ(c->regexp_sourceaddr, nullptr);
  EXPECT_STREQ(vbuf_tostring(&c->addressinfo[0][0][1].address), "222");
  EXPECT_EQ(c->loglevel, XLOG_DEBUG2);
  ASSERT_NE(c->full_url, nullptr);
  // An outgoing connector takes the new host and port, unlike the incoming one in the last test,
  // which keeps its port.
  EXPECT_STREQ(vbuf_tostring(&c->full_url->host), "smsc2.example.com");
  EXPECT_STREQ(vbuf_tostring(&c->full_url->port), "2776");
  // Run-time state and what is fixed at creation.
  EXPECT_EQ(c->name, before.name);
  EXPECT_STREQ(c->name, "keep");
  EXPECT_EQ(c->flaglock, before.flaglock);
  EXPECT_EQ(c->queue, before.queue);
  EXPECT_EQ(c->qstats, before.qstats);
  EXPECT_EQ(c->children, before.children);
  EXPECT_EQ(pbuf_getat(c->children, 0), cc);
  EXPECT_EQ(c->dummychild, before.dummychild);
  EXPECT_EQ((const void *)c->sessions, before.sessions);
  EXPECT_EQ(reinterpret_cast<const void *>(c->func_send), before.send);
  EXPECT_EQ(c->current_instances, 1);
  EXPECT_EQ(c->holduntil.tv_sec, 12345);
  EXPECT_EQ(c->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(c->type, 2);
  EXPECT_NE(Flags(c, CONNECTOR_FLAGS_WORD2) & CONNECTOR_FLAG3_CSM, 0);
}

TEST_F(Create, HoldAndForcedClosedSurviveAReload) {
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *keep = Find("keep");
  // Both flags are set directly on the connector and occur nowhere in the text, so reloading the
  // same text gives no reason to set them again. They must be carried over.
  connector_setflags(keep, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
  connector_setflags(keep, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  ASSERT_EQ(Run(kFirst, 1), 0);
  EXPECT_NE(Flags(keep, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HOLD, 0);
  EXPECT_NE(Flags(keep, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED, 0);
  // The flags are carried over for each connector by itself; drop, which was not on hold, does not
  // get the flag.
  EXPECT_EQ(Flags(Find("drop"), CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HOLD, 0);
}

TEST_F(Create, FailingSectionKeepsThePreviousSettings) {
  ASSERT_EQ(Run(kFirst), 0);
  connector_t *in = Find("in");
  // Kept to tell, by comparing addresses, whether the list was left alone or replaced.
  pbuf_t *access = in->aah;
  ASSERT_NE(access, nullptr);
  LogLines log;
  // The reload sets other values, then fails on the users: nothing of it reaches the connector.
  dir_.write("users.txt", "");
  ASSERT_EQ(Run("CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\n"
                "ADDRESS=http://127.0.0.1:18082/\nUSERS=users.txt\nUSERDB=prof\n>\n",
                1),
            0);
  EXPECT_EQ(log.count("Can't use both USERS and USERDB in connector <in>"), 1);
  EXPECT_EQ(log.count("removing incorrect connector"), 0);
  EXPECT_EQ(log.count("connector `in' keeps its previous settings"), 1);
  EXPECT_EQ(Find("in"), in);
  EXPECT_EQ(in->aah, access);
  // The failing text asked for 4 instances before the clash was found, so 1 shows that settings
  // are not applied piece by piece. The removed flag stays clear because a section that fails
  // still counts as present.
  EXPECT_EQ(in->instances, 1);
  EXPECT_EQ(Flags(in, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED, 0);
  // A good reload then takes the new settings; the old ones are kept until the next run.
  ASSERT_EQ(Run("CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\n"
                "ADDRESS=http://127.0.0.1:19999/\nACCESS=10.2.0.0/16\n>\n",
                1),
            0);
  EXPECT_EQ(in->instances, 4);
  // The comparison is sound because the replaced list still exists at this point. Had it been
  // freed already, the new one could have been given the same address.
  EXPECT_NE(in->aah, access);
  // One set of settings is waiting to be released: the one that in had until this run. It stays
  // valid for a while, so that pointers into it, like the one taken above, do not dangle as soon
  // as the reload is done.
  EXPECT_EQ(connector_retired_count(), 1);
  // An incoming connector keeps the address it listens on.
  EXPECT_STREQ(vbuf_tostring(&in->full_url->port), "18082");
}

}  // namespace
