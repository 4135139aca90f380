// Routing files: route targets, the line grammar with its options and the messages of bad lines,
// prefix and keyword matching, keyword sessions, the target table, the registry with its
// published snapshots.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "message/ozm.h"
#include "message/record/recordtypes.h"
#include "policy/routelist.h"
#include "policy/routelist_int.h"
#include "services/kwsession.h"
#include "tests/policy/routelist_fixture.h"
#include "tests/support/logfiles.h"

using namespace routelist_test;

namespace {

const routelistentry_t *entry(const routelist_pin_t &snap, int i) { return snap->entries.at(i); }

}  // namespace

// ---- route targets ----

TEST_F(RoutingFiles, TargetTakesConnectorsInOrderOrOneGroup) {
  routetarget_t *t = routetarget_create();
  for (const char *name : {"b", "nosuch", "a", "g"}) rle_addout(t, slice_from_str(name), nullptr);
  ASSERT_EQ(pbuf_size(&t->outs), 2);
  EXPECT_EQ(str(routetarget_outname(t, 0)), "b");
  EXPECT_EQ(str(routetarget_outname(t, 1)), "a");
  EXPECT_EQ(routetarget_outname(t, 2).len, 0u);
  EXPECT_EQ(t->group, nullptr);  // a target with connectors refuses a group
  routetarget_free(t);

  t = routetarget_create();
  rle_addout(t, slice_from_str("g"), nullptr);
  rle_addout(t, slice_from_str("a"), nullptr);
  EXPECT_NE(t->group, nullptr);
  EXPECT_EQ(pbuf_size(&t->outs), 0);
  routetarget_free(t);
}

TEST_F(RoutingFiles, TargetCopyLeavesOutLoadBalancingAndUrl) {
  routelist_pin_t snap = Parse(">46 a,b LB USERNAME=u PLUGINARG=p URL=http://127.0.0.1/x SET:PRIORITY=1\n");
  ASSERT_EQ(snap->entries.size(), 1u);
  const routetarget_t *t = entry(snap, 0)->target;
  EXPECT_EQ(t->lb, 1);
  EXPECT_EQ(t->indexlastout, -1);
  EXPECT_NE(t->url, nullptr);
  routetarget_t *copy = routetarget_dup(t);
  EXPECT_EQ(copy->lb, 0);
  EXPECT_EQ(copy->url, nullptr);
  EXPECT_EQ(pbuf_size(&copy->outs), 2);
  EXPECT_EQ(vbuf_strcmp(&copy->username, "u"), 0);
  EXPECT_EQ(vbuf_strcmp(&copy->pluginarg, "p"), 0);
  ASSERT_EQ(pbuf_size(&copy->options), 1);
  EXPECT_EQ(static_cast<ozm_option_t *>(pbuf_getat(&copy->options, 0))->key, OZM_KEY_PRIORITY);
  routetarget_free(copy);
  routetarget_t *empty = routetarget_dup(nullptr);
  EXPECT_TRUE(routetarget_isempty(empty));
  routetarget_free(empty);
}

// ---- the line grammar ----

TEST_F(RoutingFiles, KindCharacterDecidesWhatTheSelectorIs) {
  LogFiles log;
  routelist_pin_t snap = Parse("4670 smsc1\n>4670 smsc1\n");
  ASSERT_EQ(snap->entries.size(), 1u);  // no connector 4670: the first line is skipped
  EXPECT_NE(log.Text().find("has incoming connector `4670', which is not defined, row 1"),
            std::string::npos) << log.Text();
  EXPECT_EQ(Route(snap, {"467012"}), "smsc1");
  EXPECT_EQ(Route(snap, {"4680"}), "");
}

TEST_F(RoutingFiles, OptionsOfALine) {
  routelist_pin_t snap = Parse(
      ">1 a SET:0x1401=x SET:PRIORITY=2 SET:PRIORITY=3\n"
      ">2 a KEYWORD=46*:he\\\\l\\4co WEAKKEYWORD=*:X KEYWORDSESSION=30 DESTNETWORK=net1\n");
  ASSERT_EQ(snap->entries.size(), 2u);
  const routetarget_t *t = entry(snap, 0)->target;
  ASSERT_EQ(pbuf_size(&t->options), 3);
  EXPECT_EQ(static_cast<ozm_option_t *>(pbuf_getat(&t->options, 0))->key, 5121);
  EXPECT_EQ(static_cast<ozm_option_t *>(pbuf_getat(&t->options, 2))->key, OZM_KEY_PRIORITY);
  const routefilter_t *f = entry(snap, 1)->filter;
  // The later keyword option replaces the earlier one and marks it weak.
  EXPECT_EQ(vbuf_strcmp(&f->kw, "X"), 0);
  EXPECT_EQ(vbuf_strcmp(&f->kwdestaddr, "*"), 0);
  EXPECT_EQ(f->flags & ROUTEFILTER_WEAKKEYWORD, ROUTEFILTER_WEAKKEYWORD);
  EXPECT_EQ(f->kwsessionlifetime, 30);
  EXPECT_EQ(vbuf_strcmp(&f->destnetwork, "net1"), 0);

  LogFiles log;
  snap = Parse(">2 a KEYWORD=46*:he\\\\l\\4co KEYWORDSESSION=0\n");
  EXPECT_NE(log.Text().find("Keyword session lifetime is 0, will be ignored, file=" + dir_ +
                            "/routing, row 1."), std::string::npos) << log.Text();
  ASSERT_EQ(snap->entries.size(), 1u);
  EXPECT_EQ(vbuf_strcmp(&entry(snap, 0)->filter->kw, "he\\lLo"), 0);
}

// Each kind of bad line is reported with its file and row; the good line after it stays.
TEST_F(RoutingFiles, BadLinesAreReportedWithFileAndRow) {
  struct Case {
    const char *line;
    const char *message;
    bool kept;  // the line stays (without what failed)
  } const cases[] = {
      {"oneword", "Invalid format in file `", false},
      {"nosuch smsc1", "has incoming connector `nosuch', which is not defined, row 1", false},
      {"in[ smsc1", "Parse error of routing regexp in[ in routing file `", false},
      {">/46( a", "Parse error of routing regexp ^46( at ", true},
      {"?,x a", "can't parse condition line: ,x, file=", true},
      {">46 a FOO", "Syntax error in options, '=' missing, file=", false},
      {">46 a FOO=1", "Unknown option FOO, file=", false},
      {">46 a URL=http://u:pw@[::1", "invalid url, file ", false},  // the password not shown
      {">46 a SET:NOSUCHOPT=1", "Can't set unknown option NOSUCHOPT, file=", false},
      {">46 a SET:ID=1", "Not allowed to set option ID, file=", false},
      {">46 a KEYWORD=hello", "Syntax error KEYWORD=hello, file=", false},
      {">46 a KEYWORD=*:x\\4", "Syntax error, stray \\ in: *:x\\4, file=", false},
      {">46 a KEYWORD=*:x\\", "Syntax error, stray \\ in: *:x\\, file=", false},
      {">46 nosuch", "route target connector `nosuch' not found in file `", true},
      {">46 a,g", "already contains individual connectors, can't add connector group `g', row 1",
       true},
      {">46 nosuch", "Routing line has no usable target and routes nothing, file=", true},
  };
  for (const Case &k : cases) {
    LogFiles log;
    routelist_pin_t snap = Parse(std::string(k.line) + "\n>99 b\n");
    std::string text = log.Text();
    EXPECT_NE(text.find(k.message), std::string::npos) << k.line << "\n" << text;
    EXPECT_NE(text.find(dir_ + "/routing"), std::string::npos) << k.line << "\n" << text;
    EXPECT_EQ(text.find("u:pw@"), std::string::npos) << text;
    EXPECT_TRUE(text.find("row 1") != std::string::npos || text.find("row=1") != std::string::npos)
        << k.line << "\n" << text;
    EXPECT_EQ(snap->entries.size(), k.kept ? 2u : 1u) << k.line;
    EXPECT_EQ(Route(snap, {"991"}), "b") << k.line;
  }
}

TEST_F(RoutingFiles, UnknownPluginStopsTheFileAndFailsTheLoad) {
  int allok = 1;
  LogFiles log;
  routelist_pin_t snap = Parse(">46 a\n>47 b\n!nosuchplugin\n>48 c\n", &allok);
  EXPECT_EQ(allok, 0);
  EXPECT_NE(log.Text().find("cannot find plugin `nosuchplugin'"), std::string::npos);
  EXPECT_NE(log.Text().find("row 3 in file " + dir_ + "/routing"), std::string::npos) << log.Text();
  ASSERT_EQ(snap->entries.size(), 2u);
  EXPECT_EQ(Route(snap, {"4711"}), "b");
  EXPECT_EQ(Route(snap, {"4811"}), "");

  snap = Parse("", &allok);
  EXPECT_EQ(allok, 1);
  std::string missing = dir_ + "/missing";
  snap = routelist_parse(slice_from_str(missing.c_str()), &allok);
  EXPECT_EQ(allok, 0);
  EXPECT_TRUE(snap->entries.empty());
}

TEST_F(RoutingFiles, PrefixFilesGiveALineManyPrefixes) {
  Write("prefixes", "46\n>47 ignored rest\n<123\n%=48\n");
  routelist_pin_t snap = Parse("@" + dir_ + "/prefixes a\n@" + dir_ + "/missing b\n");
  ASSERT_EQ(snap->entries.size(), 2u);
  EXPECT_EQ(pbuf_size(&entry(snap, 0)->prefixes), 4);
  EXPECT_EQ(pbuf_size(&entry(snap, 1)->prefixes), 0);
  EXPECT_EQ(Route(snap, {"4611"}), "a");
  EXPECT_EQ(Route(snap, {"4711"}), "a");
  EXPECT_EQ(Route(snap, {"999", "1234"}), "a");
  EXPECT_EQ(Route(snap, {"48"}), "a");
  EXPECT_EQ(Route(snap, {"481"}), "");
}

// ---- matching ----

TEST_F(RoutingFiles, PrefixTests) {
  routelist_pin_t snap = Parse(">=4670 a\n>467* b\n>/46[0-9]+$ c\n<99 smsc1\n>AbC in1\n>/7|8 in2\n");
  struct Case {
    Msg msg;
    const char *want;
  } const cases[] = {
      {{"4670"}, "a"},      {{"46701"}, "b"},     {{"467"}, "b"},
      {{"1467"}, ""},       {{"4680"}, "c"},      {{"46a"}, ""},
      {{"5", "991"}, "smsc1"},
      {{"", "991"}, ""},    // no destination: no prefix line hits, not even a source line
      {{"abcd"}, "in1"},    // text prefixes ignore case
      {{"81"}, "in2"},      {{"681"}, ""},  // every alternative of an expression starts the address
  };
  for (const Case &k : cases) EXPECT_EQ(Route(snap, k.msg), k.want) << k.msg.dest;
}

TEST_F(RoutingFiles, InConnectorLines) {
  routelist_pin_t snap = Parse("in1 a\nin.* b\n>46 c DESTNETWORK=n1\n>46 smsc1\n");
  EXPECT_EQ(Route(snap, {"1", "", "in1"}), "a");
  EXPECT_EQ(Route(snap, {"1", "", "in2"}), "b");
  EXPECT_EQ(Route(snap, {"1", "", "xin2"}), "");  // the expression is anchored at the start
  EXPECT_EQ(Route(snap, {"1"}), "");               // no in-connector: no in-connector hit
  EXPECT_EQ(Route(snap, {"46", "", "", "", "n1"}), "c");
  EXPECT_EQ(Route(snap, {"46", "", "", "", "n2"}), "smsc1");
}

TEST_F(RoutingFiles, KeywordLines) {
  routelist_pin_t snap = Parse(">46 a KEYWORD=*:HELLO\n>46 b KEYWORD=4670:X\n>46 c\n");
  struct Case {
    Msg msg;
    const char *want;
  } const cases[] = {
      {{"4671", "1", "", "hello"}, "a"},
      {{"4671", "1", "", "HELLOWORLD"}, "a"},
      {{"4671", "1", "", "HELL"}, "c"},
      {{"4670", "1", "", "xyz"}, "b"},
      {{"4671", "1", "", "xyz"}, "c"},  // the keyword's destination pattern fails
      {{"4671", "1"}, "c"},
  };
  for (const Case &k : cases) EXPECT_EQ(Route(snap, k.msg), k.want) << k.msg.keyword;
}

TEST_F(RoutingFiles, KeywordSessionsAgainstStarWeakAndKeywordLines) {
  routelist_pin_t opener = Parse(">46 smsc1 KEYWORD=*:START KEYWORDSESSION=60\n");
  EXPECT_EQ(Route(opener, {"4670", "123", "", "start"}), "smsc1");
  kwsession_t *s = kwsession_find(slice_from_str("123"), slice_from_str("4670"));
  ASSERT_NE(s, nullptr);
  kwsession_release(s);

  struct Case {
    const char *file;
    const char *want;
  } const cases[] = {
      {">46 a KEYWORD=*:*\n>46 b KEYWORD=*:*\n", "smsc1"},  // "*" lines are passed over
      {">46 a WEAKKEYWORD=*:X\n", "smsc1"},                  // a weak keyword loses
      {">46 a KEYWORD=*:X\n", "a"},                          // a keyword wins
      {"in1 b WEAKKEYWORD=*:Z\n", "smsc1"},                  // a session beats a connector line
      {"in1 b\n", "b"},  // a line without keyword does not look the session up
      {">46 c\n>46 a KEYWORD=*:X\n", "c"},                   // and a prefix over the session
  };
  for (const Case &k : cases) EXPECT_EQ(Route(Parse(k.file), {"4670", "123", "in1", "x"}), k.want)
      << k.file;
  // Another pair has no session: the "*" line hits.
  EXPECT_EQ(Route(Parse(">46 a KEYWORD=*:*\n"), {"4670", "124", "", "x"}), "a");
  // Every decision gave the session back, whether it took the session's target or not.
  s = kwsession_find(slice_from_str("123"), slice_from_str("4670"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->busy, 1);
  kwsession_release(s);
  kwsessions_shutdown();
}

TEST_F(RoutingFiles, PluginAndConditionLines) {
  routelist_pin_t snap = Parse("!byplug\n>46 a\n");
  EXPECT_EQ(Route(snap, {"4670", "", "", "b"}), "b");      // the plug-in's route
  EXPECT_EQ(Route(snap, {"4670"}), "a");                   // an empty route passes
  EXPECT_EQ(Route(snap, {"4670", "", "", "nosuch"}), "");  // a route to no connector: the empty target
  int err = 0;
  EXPECT_EQ(Route(Parse("!failing\n>46 a\n"), {"4670"}, &err), "");
  EXPECT_EQ(err, 69);

  // A "?" line whose conditions hold hits before every later line, keyword options or not.
  routelist_pin_t cond = Parse("?DESTADDR^46 b KEYWORD=*:NEVER\n>46 a\n?,x c\n>4 smsc1\n");
  ASSERT_EQ(cond->entries.size(), 4u);
  EXPECT_EQ(Route(cond, {"4670"}), "b");
  EXPECT_EQ(Route(cond, {"4770"}), "smsc1");  // a list that does not parse never hits
}

// A condition key word that names no option holds for every message with "=": the line is kept
// and the word is warned about with the file and row.
TEST_F(RoutingFiles, UnknownConditionKeyIsWarnedAbout) {
  LogFiles log;
  routelist_pin_t snap = Parse("?FOO=1 a\n>46 b\n");
  ASSERT_NE(snap->entries[0]->filter->conditions, nullptr);
  EXPECT_NE(log.Text().find("unknown key word `FOO'"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find(dir_ + "/routing"), std::string::npos) << log.Text();
  EXPECT_EQ(Route(snap, {"4670"}), "a");
}

TEST_F(RoutingFiles, TheHitLinesTargetIsAppliedToTheMessage) {
  routelist_pin_t snap = Parse(">46 a USERNAME=u SET:PRIORITY=3\n");
  QE *qe = make_qe({"4670"});
  EXPECT_EQ(name_of(routelist_decide(nullptr, snap.get(), qe, nullptr, 0)), "a");
  EXPECT_EQ(str(qe_option_get_slice(qe, OZM_KEY_XUSERNAME)), "u");
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_PRIORITY, 0), 3);
  qe_free0(qe);
}

TEST_F(RoutingFiles, TargetTableLogsTheKindOfHit) {
  struct Case {
    const char *file;
    Msg msg;
    const char *line;
  } const cases[] = {
      {"!byplug\n", {"4670", "", "", "a"}, "route from a plugin"},
      {">46 a\n", {"4670"}, "matching prefix"},
      {">46 a KEYWORD=*:K\n", {"4670", "1", "", "k"}, "matching keyword"},
      {">46 a WEAKKEYWORD=*:K\n", {"4670", "1", "", "k"}, "matching weak keyword"},
      {">46 a KEYWORD=*:*\n", {"4670", "1", "", "k"}, "match '*'"},
      {"in1 a\n", {"4670", "", "in1"}, "matching connector"},
      {">47 a\n", {"4670"}, "no match"},
  };
  int saved = thread_loglevel;
  for (const Case &k : cases) {
    LogFiles log;
    thread_loglevel = XLOG_DEBUG;
    Route(Parse(k.file), k.msg);
    thread_loglevel = saved;
    EXPECT_NE(log.Text().find(std::string("routelist_route:  ") + k.line + "\n"),
              std::string::npos) << k.file << log.Text();
  }
}

// ---- the registry ----

TEST_F(RoutingFiles, ReloadPublishesANewSnapshotAndKeepsPinnedOnes) {
  ASSERT_EQ(routelist_init(0), 0);
  std::string path = Write("general", ">46 a\n");
  slice_t name = slice_from_str(path.c_str());
  routelist_t *list = routelist_load(nullptr, name);
  EXPECT_EQ(routelist_load(nullptr, name), list);  // one object per name
  EXPECT_EQ(str(slice_from_vbuf(routelist_filename(list))), path);
  EXPECT_EQ(routelist_pin(list), nullptr);         // registered unparsed
  EXPECT_EQ(routelist_loadall(), 1);
  routelist_pin_t old = routelist_pin(list);
  ASSERT_NE(old, nullptr);

  Write("general", ">46 b\n");
  EXPECT_EQ(routelist_loadall(), 1);  // loaded files are not read again
  EXPECT_EQ(routelist_pin(list), old);
  EXPECT_EQ(routelist_load(list, slice_t{0, nullptr}), list);  // marks it stale
  EXPECT_EQ(routelist_pin(list), old);                         // in force until parsed again
  EXPECT_EQ(routelist_loadit(list), 1);
  routelist_pin_t fresh = routelist_pin(list);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(Route(old, {"4670"}), "a");  // a decision that pinned the old lines still reads them
  EXPECT_EQ(Route(fresh, {"4670"}), "b");

  std::filesystem::remove(path);
  routelist_refresh(nullptr);  // every file read again; a missing one routes nothing
  EXPECT_EQ(Route(routelist_pin(list), {"4670"}), "");
  routelist_shutdown();
}

// Decisions on many threads while the file is reloaded under them: each decision reads the
// snapshot it pinned, so it sees the old lines or the new ones, never freed ones.
TEST_F(RoutingFiles, DecisionsRunWhileTheFileIsReloaded) {
  ASSERT_EQ(routelist_init(0), 0);
  std::string path = Write("busy", ">46 a\n");
  routelist_t *list = routelist_load(nullptr, slice_from_str(path.c_str()));
  ASSERT_EQ(routelist_loadall(), 1);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < 4; t++)
    routers.emplace_back([&] {
      QE *qe = make_qe({"4670"});
      while (!done) {
        std::string to = name_of(routelist_route(nullptr, list, qe, nullptr));
        if (to != "a" && to != "b") wrong++;
      }
      qe_free0(qe);
    });
  for (int i = 0; i < 50; i++) {
    Write("busy", i % 2 ? ">46 a\n>47 c\n" : ">46 b\n");
    routelist_load(list, slice_t{0, nullptr});
    EXPECT_EQ(routelist_loadall(), 1);
  }
  done = true;
  for (auto &t : routers) t.join();
  EXPECT_EQ(wrong, 0);
  routelist_shutdown();
}
