// kivd routing by routing files between independent SMPP peers: esme.js submits to the incoming
// connectors `in`, `kwin` (which cuts a keyword off the text) and `uin` (whose users have their
// own routing file); the outgoing connectors a, b and c bind to three smsc.js instances that
// record what reaches them. The general routing file has destination-prefix lines in failover and
// with LB, a "?" line, a keyword line and a source line. Checked: each message reaches the SMSC
// its line names; failover moves to b while SMSC a is down and back to a when it returns; full
// queues and missing routes are answered with their SMPP statuses; a user's routing file wins; a
// reload sends new messages by the new file while queued ones stay where they were; reloads under
// load lose and duplicate nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Event;
using e2e::Field;
using e2e::Logs;

namespace {

void Write(const Product &p, const std::string &name, const std::string &text) {
  std::ofstream(p.path(name)) << text;
}

// The general routing file: the keyword line first (only `kwin` gives messages a keyword), then
// failover, load balancing, a condition and a source address.
const char kRouting[] =
    "kwin c KEYWORD=*:HELLO\n"
    ">46 a,b\n"
    ">47 a,b LB\n"
    "?DESTADDR^48 c\n"
    "<999 b\n";

// Always connected, retrying every second, and never giving up (a queue stays where it is).
const std::string kOut = "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n";

// The destinations an SMSC received, sorted.
std::vector<std::string> Dests(const e2e::Smsc &smsc) {
  std::vector<std::string> dests;
  for (const std::string &line : smsc.Of("submit")) dests.push_back(Field(line, "destination_addr"));
  std::sort(dests.begin(), dests.end());
  return dests;
}

std::vector<std::string> Statuses(const std::vector<std::string> &lines) {
  std::vector<std::string> statuses;
  for (const std::string &line : lines)
    if (Event(line) == "submit_sm_resp") statuses.push_back(Field(line, "status"));
  return statuses;
}

class SmppRouting : public e2e::NodePeers {
 protected:
  void SetUp() override {
    e2e::NodePeers::SetUp();
    std::set<int> taken;
    for (int *port : {&in_, &kwin_, &uin_, &smsc_[0], &smsc_[1], &smsc_[2]}) {
      do *port = free_port();
      while (taken.count(*port) != 0);
      taken.insert(*port);
    }
  }

  // server.cfg: a, b, c toward the SMSC ports (ab_keys added to a and b), the three incoming
  // connectors, the general routing file and no orphans.
  std::string Config(const std::string &ab_keys = "") const {
    std::string cfg = "ROUTING=routing.txt\nORPHANSSIZE=-1\n";
    const char *names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++)
      cfg += std::string("CONNECTOR ") + names[i] +
             " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
             std::to_string(smsc_[i]) + "\n" + kOut + (i < 2 ? ab_keys : "") + ">\n";
    const struct {
      const char *name;
      int port;
      const char *keys;
    } ins[] = {{"in", in_, ""},
               {"kwin", kwin_, "PARSEMESSAGE=KEYWORD MESSAGE\n"},
               {"uin", uin_, "USERS=users.txt\n"}};
    for (const auto &in : ins)
      cfg += std::string("CONNECTOR ") + in.name +
             " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
             std::to_string(in.port) + "\n" + in.keys + ">\n";
    return cfg;
  }
  void WriteFiles(const Product &p, const std::string &routing = kRouting) {
    Write(p, "routing.txt", routing);
    Write(p, "users.txt", "esme secret ROUTING=user.rt\n");
    Write(p, "user.rt", ">46 c\n");
  }
  // A reload of the daemon's configuration, routing files included.
  static void Reload(const Product &p) {
    KivdRun run = kivd(p, {"--reload"}, 60);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("Server refreshed."), std::string::npos) << run.out;
  }
  // Lines of an event in the event log of kivd's connector of that name.
  static int Events(const Product &p, const std::string &name, const std::string &event) {
    return count_of(read_file(p.path("log/connector." + name)), ") " + event);
  }

  int in_ = 0, kwin_ = 0, uin_ = 0;
  int smsc_[3] = {};
};

}  // namespace

// Each message reaches the SMSC its line names: failover gives a, LB gives a, b, a, b, the "?"
// line, the keyword line and the source line give theirs; a message no line takes is refused
// with 0x45; the user with a routing file is routed by that file only.
TEST_F(SmppRouting, MessagesReachTheSmscTheirLineNames) {
  Product p(Config());
  WriteFiles(p);
  e2e::Smsc a(p, smsc_[0], {}, "a.out"), b(p, smsc_[1], {}, "b.out"), c(p, smsc_[2], {}, "c.out");
  ASSERT_TRUE(a.up() && b.up() && c.up()) << a.Text() << b.Text() << c.Text();
  e2e::Gateway gateway(p, in_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  for (const e2e::Smsc *s : {&a, &b, &c}) ASSERT_TRUE(s->WaitFor("bind", 1)) << Logs(p);

  std::vector<std::string> out =
      e2e::Esme(p, in_,
                {"bind:transceiver:34", "submit:1000:4610:failover:0", "submit:1000:4701:lb:0",
                 "submit:1000:4702:lb:0", "submit:1000:4703:lb:0", "submit:1000:4704:lb:0",
                 "submit:1000:4800:condition:0", "submit:999:5000:source:0",
                 "submit:1000:5500:nowhere:0", "unbind"});
  EXPECT_EQ(Statuses(out), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "69"}))
      << ::testing::PrintToString(out);
  out = e2e::Esme(p, kwin_,
                  {"bind:transceiver:34", "submit:1000:5100:HELLO%20there:0",
                   "submit:1000:4611:BYE%20now:0", "unbind"},
                  "esme-kw.out");
  EXPECT_EQ(Statuses(out), (std::vector<std::string>{"0", "0"})) << ::testing::PrintToString(out);
  out = e2e::Esme(p, uin_,
                  {"bind:transceiver:34", "submit:1000:4612:user:0", "submit:1000:4705:user:0",
                   "unbind"},
                  "esme-user.out");
  EXPECT_EQ(Statuses(out), (std::vector<std::string>{"0", "69"}))
      << ::testing::PrintToString(out);

  EXPECT_TRUE(a.WaitFor("submit", 4)) << a.Text() << Logs(p);
  EXPECT_TRUE(b.WaitFor("submit", 3)) << b.Text() << Logs(p);
  EXPECT_TRUE(c.WaitFor("submit", 3)) << c.Text() << Logs(p);
  EXPECT_EQ(Dests(a), (std::vector<std::string>{"4610", "4611", "4701", "4703"})) << a.Text();
  EXPECT_EQ(Dests(b), (std::vector<std::string>{"4702", "4704", "5000"})) << b.Text();
  EXPECT_EQ(Dests(c), (std::vector<std::string>{"4612", "4800", "5100"})) << c.Text();
  ASSERT_TRUE(gateway.Stop());
}

// With SMSC a stopped the failover line gives b; once a is back, new messages go to a again.
// Both connectors of the LB line at MAXQUEUESIZE refuse with 0x14; the "?" line's c still takes.
TEST_F(SmppRouting, FailoverFollowsTheSmscAndFullQueuesAreRefused) {
  {
    Product p(Config());
    WriteFiles(p);
    auto a = std::make_unique<e2e::Smsc>(p, smsc_[0], std::vector<std::string>{}, "a.out");
    e2e::Smsc b(p, smsc_[1], {}, "b.out");
    ASSERT_TRUE(a->up() && b.up()) << a->Text() << b.Text();
    e2e::Gateway gateway(p, in_);
    ASSERT_TRUE(gateway.up()) << Logs(p);
    ASSERT_TRUE(a->WaitFor("bind", 1) && b.WaitFor("bind", 1)) << Logs(p);

    EXPECT_EQ(Statuses(e2e::Esme(p, in_, {"bind:transceiver:34", "submit:1000:4601:one:0"})),
              std::vector<std::string>{"0"});
    ASSERT_TRUE(a->WaitFor("submit", 1)) << a->Text() << Logs(p);
    // SMSC a goes away; kivd's a fails to connect again.
    const int failed = Events(p, "a", "CONNECT ERR");
    a.reset();
    ASSERT_TRUE(eventually([&] { return Events(p, "a", "CONNECT ERR") > failed; }, 20)) << Logs(p);
    EXPECT_EQ(Statuses(e2e::Esme(p, in_,
                                 {"bind:transceiver:34", "submit:1000:4602:two:0",
                                  "submit:1000:4603:three:0"},
                                 "esme2.out")),
              (std::vector<std::string>{"0", "0"}));
    EXPECT_TRUE(b.WaitFor("submit", 2)) << b.Text() << Logs(p);
    EXPECT_EQ(Dests(b), (std::vector<std::string>{"4602", "4603"}));

    const int logins = Events(p, "a", "LOGIN OK");
    e2e::Smsc again(p, smsc_[0], {}, "a2.out");
    ASSERT_TRUE(again.up());
    ASSERT_TRUE(again.WaitFor("bind", 1, 30)) << Logs(p);
    ASSERT_TRUE(eventually([&] { return Events(p, "a", "LOGIN OK") > logins; }, 20)) << Logs(p);
    EXPECT_EQ(Statuses(e2e::Esme(p, in_, {"bind:transceiver:34", "submit:1000:4604:four:0"},
                                 "esme3.out")),
              std::vector<std::string>{"0"});
    EXPECT_TRUE(again.WaitFor("submit", 1)) << again.Text() << Logs(p);
    EXPECT_EQ(Dests(again), std::vector<std::string>{"4604"});
    EXPECT_EQ(Dests(b), (std::vector<std::string>{"4602", "4603"}));
    ASSERT_TRUE(gateway.Stop());
  }
  {
    Product p(Config("MAXQUEUESIZE=0\n"));
    WriteFiles(p);
    e2e::Smsc a(p, smsc_[0], {}, "a.out"), b(p, smsc_[1], {}, "b.out"),
        c(p, smsc_[2], {}, "c.out");
    e2e::Gateway gateway(p, in_);
    ASSERT_TRUE(gateway.up()) << Logs(p);
    for (const e2e::Smsc *s : {&a, &b, &c}) ASSERT_TRUE(s->WaitFor("bind", 1)) << Logs(p);
    std::vector<std::string> out = e2e::Esme(
        p, in_, {"bind:transceiver:34", "submit:1000:4701:full:0", "submit:1000:4800:free:0"});
    EXPECT_EQ(Statuses(out), (std::vector<std::string>{"20", "0"}))
        << ::testing::PrintToString(out);
    EXPECT_TRUE(c.WaitFor("submit", 1)) << c.Text();
    EXPECT_TRUE(a.Of("submit").empty() && b.Of("submit").empty()) << a.Text() << b.Text();
    ASSERT_TRUE(gateway.Stop());
  }
}

// Messages queued on a while its SMSC is down stay on a through a reload that sends their prefix
// to b: new ones go to b, the queued ones reach a when it returns, each exactly once (a later
// message to each SMSC comes after them and nothing else).
TEST_F(SmppRouting, ReloadRoutesNewMessagesByTheNewFileOnly) {
  Product p(Config());
  WriteFiles(p, ">46 a\n");
  e2e::Smsc b(p, smsc_[1], {}, "b.out");
  ASSERT_TRUE(b.up());
  e2e::Gateway gateway(p, in_);
  ASSERT_TRUE(gateway.up()) << Logs(p);
  ASSERT_TRUE(b.WaitFor("bind", 1)) << Logs(p);

  EXPECT_EQ(Statuses(e2e::Esme(p, in_,
                               {"bind:transceiver:34", "submit:1000:4601:q:0",
                                "submit:1000:4602:q:0", "submit:1000:4603:q:0"})),
            (std::vector<std::string>{"0", "0", "0"}));
  WriteFiles(p, ">46 b\n>49 a\n");  // 49: the later message that shows a's queue drained
  Reload(p);
  EXPECT_EQ(Statuses(e2e::Esme(p, in_,
                               {"bind:transceiver:34", "submit:1000:4604:n:0",
                                "submit:1000:4605:n:0"},
                               "esme2.out")),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_TRUE(b.WaitFor("submit", 2)) << b.Text() << Logs(p);

  e2e::Smsc a(p, smsc_[0], {}, "a.out");
  ASSERT_TRUE(a.up());
  EXPECT_TRUE(a.WaitFor("submit", 3, 30)) << a.Text() << Logs(p);
  // A message to each SMSC after those: anything sent twice would have come before it.
  EXPECT_EQ(Statuses(e2e::Esme(p, in_,
                               {"bind:transceiver:34", "submit:1000:4901:later:0",
                                "submit:1000:4606:later:0"},
                               "esme3.out")),
            (std::vector<std::string>{"0", "0"}));
  ASSERT_TRUE(a.WaitFor("submit", 4, 30)) << a.Text() << Logs(p);
  ASSERT_TRUE(b.WaitFor("submit", 3, 30)) << b.Text() << Logs(p);
  EXPECT_EQ(Field(a.Of("submit").back(), "destination_addr"), "4901") << a.Text();
  EXPECT_EQ(Field(b.Of("submit").back(), "destination_addr"), "4606") << b.Text();
  EXPECT_EQ(Dests(a), (std::vector<std::string>{"4601", "4602", "4603", "4901"})) << a.Text();
  EXPECT_EQ(Dests(b), (std::vector<std::string>{"4604", "4605", "4606"})) << b.Text();
  ASSERT_TRUE(gateway.Stop());
}

// Twenty reloads, each switching the prefix between a and b, while an ESME submits without
// pause: every message accepted is delivered exactly once, to a or b.
TEST_F(SmppRouting, ReloadsUnderLoadLoseAndDuplicateNothing) {
  Product p(Config());
  WriteFiles(p, ">46 a\n");
  e2e::Smsc a(p, smsc_[0], {"life:240"}, "a.out"), b(p, smsc_[1], {"life:240"}, "b.out");
  ASSERT_TRUE(a.up() && b.up());
  e2e::Gateway gateway(p, in_);
  ASSERT_TRUE(gateway.up()) << Logs(p);
  ASSERT_TRUE(a.WaitFor("bind", 1) && b.WaitFor("bind", 1)) << Logs(p);

  // ESME runs one after the other until the reloads are done, each writing its rounds of
  // submits at once; the texts name the run, the round and the index.
  const int kRounds = 2, kPerRound = 50;
  std::atomic<bool> reloading{true};
  std::map<std::string, int> accepted;  // texts the ESME was told were accepted
  int answers = 0, runs = 0;
  std::thread esmes([&] {
    while (reloading.load() || runs == 0) {
      const std::string run = "e" + std::to_string(runs++);
      std::vector<std::string> steps = {"bind:transceiver:34"};
      for (int r = 0; r < kRounds; r++)
        steps.push_back("submits:" + std::to_string(kPerRound) + ":1000:4600:" + run + "r" +
                        std::to_string(r) + ":0");
      std::vector<std::string> lines = e2e::Esme(p, in_, steps, run + ".out");
      // The answers of a round all come before the next round is written.
      int round = 0, in_round = 0;
      for (const std::string &line : lines) {
        if (Event(line) != "submit_sm_resp") continue;
        if (in_round == kPerRound) {
          round++;
          in_round = 0;
        }
        in_round++;
        answers++;
        if (Field(line, "status") == "0")
          accepted[run + "r" + std::to_string(round) + "%20" + Field(line, "n")] = 0;
      }
    }
  });
  for (int i = 0; i < 20; i++) {
    WriteFiles(p, i % 2 == 0 ? ">46 b\n" : ">46 a\n");
    Reload(p);
  }
  reloading = false;
  esmes.join();
  EXPECT_EQ(answers, runs * kRounds * kPerRound);
  RecordProperty("esme_runs", runs);
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  EXPECT_GT(accepted.size(), 0u);

  auto delivered = [&] {
    std::map<std::string, int> seen;
    for (const e2e::Smsc *s : {&a, &b})
      for (const std::string &line : s->Of("submit")) seen[Field(line, "short_message")]++;
    return seen;
  };
  EXPECT_TRUE(eventually([&] { return delivered().size() >= accepted.size(); }, 60))
      << delivered().size() << " of " << accepted.size();
  sleep(2);  // anything sent twice would show by now
  std::map<std::string, int> seen = delivered();
  for (auto &[text, count] : accepted) count = seen.count(text) != 0 ? seen[text] : 0;
  EXPECT_EQ(seen.size(), accepted.size());
  for (const auto &[text, count] : accepted) EXPECT_EQ(count, 1) << text;
  EXPECT_FALSE(a.Of("submit").empty());
  EXPECT_FALSE(b.Of("submit").empty());
  ASSERT_TRUE(gateway.Stop());
}
