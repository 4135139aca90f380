// Retry schemes on connectors built from server.cfg: the RETRYSCHEME files read in order (a bad
// line ends its file, the rules before it and the files after it kept), lines that must read
// whole, the matching of a failure against a rule, and the retry state a failure leaves on an
// instance (rule, connector defaults, the driver's classification, the hold of the queue).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/logfiles.h"

namespace {

std::string Fixture(const char *name) {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return std::string(src != nullptr ? src : ".") + "/tests/connector/data/retryscheme/" + name;
}

std::vector<retryinfo_t> Rules(connector_t *c) {
  std::vector<retryinfo_t> out;
  list_foreach(
      c != nullptr ? c->retryscheme : nullptr,
      [](void *item, void *arg) {
        static_cast<std::vector<retryinfo_t> *>(arg)->push_back(*static_cast<retryinfo_t *>(item));
      },
      &out);
  return out;
}

connector_t *Find(const char *name) { return connector_find(slice_from_str(name)); }

// The debug lines of the configuration code are written at the calling thread's level.
class DebugLevel {
 public:
  DebugLevel() : saved_(thread_loglevel) { thread_loglevel = XLOG_DEBUG2; }
  ~DebugLevel() { thread_loglevel = saved_; }

 private:
  int saved_;
};

class RetryScheme : public ConnectorsTest {
 protected:
  // The number of rules read from one file.
  static int Load(const std::string &file) {
    pbuf_t files;
    pbuf_init(&files, 1, 0, PBUF_NOFREE);
    vbuf_t *name = vbuf_createbuf(file.c_str());
    pbuf_append(&files, name);
    list_t *rules = connector_retryscheme_loadlist(&files);
    const int n = list_size(rules);
    connector_retryscheme_destroy(rules);
    pbuf_destroy(&files);
    vbuf_destroy(name);
    return n;
  }
};

TEST_F(RetryScheme, FilesAreReadInOrderAndABadLineEndsOnlyItsFile) {
  DebugLevel debug;
  LogFiles log;
  const std::string config = "CONNECTOR schemed <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n"
                             "ADDRESS=127.0.0.1:3000\nRETRYSCHEME=" + Fixture("basic") +
                             "\nRETRYSCHEME=" + Fixture("badline") +
                             "\nRETRYSCHEME=" + Fixture("tail") + "\n>\n";
  ASSERT_EQ(Create(config), 0);
  struct Want {
    int level, cmd_low, cmd_high, err_low, err_high, retrytime, connects, maxsleep;
    long delay_s, delay_us;
    int flags;
  } const want[] = {
      {1, 0, 0, 88, 88, 60, 0, 0, 0, 0, RETRYINFO_ANY_COMMAND | 1},
      {1, 1, 16, 8, 10, 30, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 30, 5, 600, 10, 0, RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR | 5},
      {0, 0, 0, 111, 111, 15, 2, 3, 0, 250000, 4},
      {1, 1, 1, 1, 1, 10, 0, 0, 0, 0, 0},  // badline, up to its bad row
      {1, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0},   // tail, read after the bad file
  };
  const std::vector<retryinfo_t> rules = Rules(Find("schemed"));
  ASSERT_EQ(rules.size(), std::size(want));
  for (size_t i = 0; i < rules.size(); i++) {
    const retryinfo_t &r = rules[i];
    const Want &w = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.level, w.level);
    EXPECT_EQ(r.command_low, w.cmd_low);
    EXPECT_EQ(r.command_high, w.cmd_high);
    EXPECT_EQ(r.error_low, w.err_low);
    EXPECT_EQ(r.error_high, w.err_high);
    EXPECT_EQ(r.retrytime, w.retrytime);
    EXPECT_EQ(r.connects, w.connects);
    EXPECT_EQ(r.maxsleep, w.maxsleep);
    EXPECT_EQ(r.holddelay.tv_sec, w.delay_s);
    EXPECT_EQ(r.holddelay.tv_usec, w.delay_us);
    EXPECT_EQ(r.flags, w.flags);
  }
  const std::string text = log.Text();
  int logged = 0;
  for (size_t at = text.find("load_line: Got "); at != std::string::npos;
       at = text.find("load_line: Got ", at + 1))
    logged++;
  EXPECT_EQ(logged, 6) << "one line per rule";
  EXPECT_NE(text.find("Got 11 args: level=0 cmd=0..0, error=111..111, retrytime=15, connects=2, "
                      "maxsleep=3, holddelay=0.250000, flags=4\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Got 7 args: level=1 cmd=5..5, error=5..5, retrytime=5, connects=0, "
                      "maxsleep=0, holddelay=0.000000, flags=0\n"),
            std::string::npos);
  EXPECT_NE(text.find("Parse failed on row 2 in file"), std::string::npos);
  EXPECT_NE(text.find("M* 88 60 0 0 0 1x"), std::string::npos);
  EXPECT_NE(text.find("loading `" + Fixture("badline") + "' ended with status -1"),
            std::string::npos);
  EXPECT_NE(text.find("loading `" + Fixture("tail") + "' ended with status 0"), std::string::npos);
}

// Each line must read whole and each number must be whole; a typo is refused, never half taken.
TEST_F(RetryScheme, LineIsTakenOnlyWhenItReadsWhole) {
  struct Case {
    const char *line;
    bool taken;
  } const cases[] = {
      {"M* 88 60 0 0 0 1", true},
      {"  C* * 30", true},
      {"M1-0x1f 0-010 60 3 9 1.5 4", true},
      {"M* 88 60 0 0 0 1x", false},   // trailing junk on the flags
      {"M* 88 60 junk", false},       // junk where the connects go
      {"M* 88 60 0 0 0.5x", false},   // a hold delay that is no time
      {"M* 88 60 0 0 0 1 7", false},  // one field too many
      {"M8x 88 60", false},           // operation not a whole number
      {"M* 0x 60", false},
      {"M* 08 60", false},            // not octal
      {"M*-5 88 60", false},
      {"M1- 88 60", false},
      {"M1-2x 88 60", false},
      {"X* 88 60", false},            // no such level letter
      {"M* 88", false},               // no retry time
      {"M* 88 6o", false},
      {"M* 88 09 08 09 0 09", true},  // plain digits are decimal, never octal
  };
  for (const Case &k : cases) {
    spool_.write("scheme", std::string(k.line) + "\n");
    EXPECT_EQ(Load(spool_.path("scheme")), k.taken ? 1 : 0) << k.line;
  }
}

// The ranges take C notation; the fields written as plain digits are decimal.
TEST_F(RetryScheme, RangesTakePrefixesPlainDigitsAreDecimal) {
  spool_.write("decimal", "M010-0x10 0x58 010 08 09 0.5 010\n");
  pbuf_t files;
  pbuf_init(&files, 1, 0, PBUF_NOFREE);
  vbuf_t *name = vbuf_createbuf(spool_.path("decimal").c_str());
  pbuf_append(&files, name);
  list_t *rules = connector_retryscheme_loadlist(&files);
  ASSERT_EQ(list_size(rules), 1);
  const retryinfo_t r = *static_cast<retryinfo_t *>(list_search(
      rules, [](void *, const void *) { return 1; }, nullptr));
  EXPECT_EQ(r.command_low, 8);
  EXPECT_EQ(r.command_high, 16);
  EXPECT_EQ(r.error_low, 88);
  EXPECT_EQ(r.retrytime, 10);
  EXPECT_EQ(r.connects, 8);
  EXPECT_EQ(r.maxsleep, 9);
  EXPECT_EQ(r.holddelay.tv_usec, 500000);
  EXPECT_EQ(r.flags, 10);
  connector_retryscheme_destroy(rules);
  pbuf_destroy(&files);
  vbuf_destroy(name);
}

TEST_F(RetryScheme, RuleMatchesLevelOperationAndErrorWithinItsRanges) {
  const retryinfo_t rule = {1, 2, 4, 10, 20, 60, 0, 0, 1, {0, 0}};
  retryinfo_t any_op = rule;
  any_op.flags |= RETRYINFO_ANY_COMMAND;
  retryinfo_t any_err = rule;
  any_err.flags |= RETRYINFO_ANY_ERROR;
  struct Case {
    const retryinfo_t *rule;
    int level, command, error;
    bool match;
  } const cases[] = {
      {&rule, 1, 2, 10, true},     {&rule, 1, 4, 20, true},     {&rule, 1, 3, 15, true},
      {&rule, 0, 3, 15, false},    {&rule, 1, 1, 15, false},    {&rule, 1, 5, 15, false},
      {&rule, 1, 3, 9, false},     {&rule, 1, 3, 21, false},    {&any_op, 1, 99, 15, true},
      {&any_op, 1, 99, 30, false}, {&any_err, 1, 3, 999, true}, {&any_err, 1, 9, 15, false},
  };
  for (const Case &k : cases) {
    retryinfo_t key{};
    key.level = k.level;
    key.command_low = key.command_high = k.command;
    key.error_low = key.error_high = k.error;
    EXPECT_EQ(connector_match_retryinfo(k.rule, &key) != 0, k.match)
        << k.level << " " << k.command << " " << k.error << " flags " << k.rule->flags;
  }
}

// The driver's classification of a failure without rule.
void classify_as_retry(connectorchild_t *cc, int, int, int) {
  cc->retryflags = CC_RETRY_REQUEUE;
  cc->retrytime = 7;
}

// The state a failure leaves on the instance: the first matching rule's values, else the
// connector's defaults with the driver's classification when it has one; a connection failure
// holds the queue of an outgoing connector for the hold delay.
TEST_F(RetryScheme, FailureSetsTheInstancesRetryStateFromRuleOrDefaults) {
  const std::string head = "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:3000\n"
                           "RETRYTIME=40\nMAXFAILEDCONNECTS=4\nMAXFAILEDSLEEP=90\n";
  ASSERT_EQ(Create("CONNECTOR schemed <\n" + head + "RETRYSCHEME=" + Fixture("basic") +
                   "\n>\nCONNECTOR plain <\n" + head + ">\nCONNECTOR driven <\n" + head + ">\n"),
            0);
  Find("driven")->func_update_retries = classify_as_retry;
  struct Case {
    const char *connector;
    int level, command, error;
    int flags, retrytime, connects, sleep;
    long delay_s, delay_us;
    bool held;  // the connector's queue is held for the delay
  } const cases[] = {
      {"schemed", 1, 1, 88, RETRYINFO_ANY_COMMAND | 1, 60, 0, 0, 0, 0, false},
      {"schemed", 1, 16, 9, 0, 30, 0, 0, 0, 0, false},
      {"schemed", 0, 0, 111, RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR | 5, 30, 5, 600, 10, 0,
       true},  // the first matching rule wins over the later C0 111 one
      {"schemed", 1, 17, 9, 0, 40, 4, 90, 40, 0, false},
      {"plain", 1, 1, 88, 0, 40, 4, 90, 40, 0, false},
      {"plain", 0, 0, 111, CC_RETRY_REQUEUE | CC_RETRY_FAILED, 40, 4, 90, 40, 0, true},
      {"driven", 1, 1, 88, CC_RETRY_REQUEUE, 7, 4, 90, 40, 0, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " error " + std::to_string(k.error));
    connector_t *c = Find(k.connector);
    ASSERT_NE(c, nullptr);
    c->holduntil = timeval{0, 0};
    connectorchild_t *cc = Instance(k.connector);
    cc->retryflags = 0x7fff;  // set anew by every decision
    struct timeval now;
    get_timing_tv(&now);
    connector_update_retries(cc, k.level, k.command, k.error);
    EXPECT_EQ(cc->retryflags, k.flags);
    EXPECT_EQ(cc->retrytime, k.retrytime);
    EXPECT_EQ(cc->maxfailedconnects, k.connects);
    EXPECT_EQ(cc->maxfailedsleep, k.sleep);
    EXPECT_EQ(cc->holddelay.tv_sec, k.delay_s);
    EXPECT_EQ(cc->holddelay.tv_usec, k.delay_us);
    EXPECT_EQ(cc->lastlevel, k.level);
    EXPECT_EQ(cc->lasterror, k.error);
    if (k.held) {
      EXPECT_GE(c->holduntil.tv_sec, now.tv_sec + k.delay_s);
      EXPECT_LE(c->holduntil.tv_sec, now.tv_sec + k.delay_s + 1);
    } else {
      EXPECT_EQ(c->holduntil.tv_sec, 0);
    }
  }
}

}  // namespace
