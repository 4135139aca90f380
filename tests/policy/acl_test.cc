// Address black and white lists: list files line by line, the order of runs and wildcard entries,
// the four-list check of an instance with its periodic log lines, lists that do not load, and
// checks running while the general lists are swapped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log/repeat.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/acl.h"
#include "tests/config/conf_fixture.h"

namespace {

constexpr acl_user_type_t kSrc = ACL_USER_SOURCEADDR;
constexpr acl_user_type_t kDst = ACL_USER_DESTADDR;

acl_action_t Get(const acl_t *acl, const char *address, acl_user_type_t type) {
  return xacl_get(acl, slice_from_str(address), type);
}

// A list file in a fresh product directory, loaded by its relative name.
acl_t *LoadText(const KivDir &dir, const std::string &text, acl_type_t type) {
  dir.write("list.txt", text);
  return acl_load(slice_from_str("list.txt"), type);
}

}  // namespace

// Each row: a file, the list kind, and what three look-ups give.
TEST(AclFile, LinesGiveEntries) {
  KivDir dir;
  struct Lookup {
    const char *address;
    acl_user_type_t type;
    acl_action_t want;
  };
  struct Case {
    const char *text;
    acl_type_t kind;
    Lookup lookups[3];
  } cases[] = {
      {"4670\tREJECT\n", ACL_TYPE_BLACK,
       {{"4670", kSrc, ACL_ACCESS_REJECT}, {"4670", kDst, ACL_ACCESS_OK}, {"4671", kSrc, ACL_ACCESS_NONE}}},
      {"4670\tREJECT destaddr\n", ACL_TYPE_BLACK,
       {{"4670", kDst, ACL_ACCESS_REJECT}, {"4670", kSrc, ACL_ACCESS_OK}, {"4671", kDst, ACL_ACCESS_NONE}}},
      {"4670\tREJECT\tDestAddr\n", ACL_TYPE_BLACK,  // the type in any case, after any white space
       {{"4670", kDst, ACL_ACCESS_REJECT}, {"4670", kSrc, ACL_ACCESS_OK}, {"4670", kDst, ACL_ACCESS_REJECT}}},
      {"4670\tLOG SOURCEADDR\n", ACL_TYPE_WHITE,
       {{"4670", kSrc, ACL_ACCESS_LOG}, {"4670", kDst, ACL_ACCESS_OK}, {"4671", kSrc, ACL_ACCESS_NONE}}},
      {"4670\n", ACL_TYPE_BLACK,  // no action: the list's own
       {{"4670", kSrc, ACL_ACCESS_REJECT}, {"46700", kSrc, ACL_ACCESS_NONE}, {"", kSrc, ACL_ACCESS_NONE}}},
      {"4670\n", ACL_TYPE_WHITE,
       {{"4670", kSrc, ACL_ACCESS_OK}, {"467", kSrc, ACL_ACCESS_NONE}, {"", kDst, ACL_ACCESS_NONE}}},
      {"4670 REJECT\n", ACL_TYPE_BLACK,  // a space is part of the address
       {{"4670", kSrc, ACL_ACCESS_NONE}, {"4670 REJECT", kSrc, ACL_ACCESS_REJECT}, {"4670", kDst, ACL_ACCESS_OK}}},
      {"4670\tOK\n", ACL_TYPE_BLACK,  // contradicting actions are forced closed
       {{"4670", kSrc, ACL_ACCESS_REJECT}, {"1", kSrc, ACL_ACCESS_NONE}, {"4670", kDst, ACL_ACCESS_OK}}},
      {"4670\tREJECT\n", ACL_TYPE_WHITE,
       {{"4670", kSrc, ACL_ACCESS_REJECT}, {"1", kSrc, ACL_ACCESS_NONE}, {"4670", kDst, ACL_ACCESS_OK}}},
      {"467*\tREJECT\n4670\tLOG\n", ACL_TYPE_BLACK,  // the wildcard comes first
       {{"4670", kSrc, ACL_ACCESS_REJECT}, {"4679", kSrc, ACL_ACCESS_REJECT}, {"4680", kSrc, ACL_ACCESS_NONE}}},
      {"4670\tLOG\n467*\tREJECT\n", ACL_TYPE_BLACK,
       {{"4670", kSrc, ACL_ACCESS_LOG}, {"4679", kSrc, ACL_ACCESS_REJECT}, {"46", kSrc, ACL_ACCESS_NONE}}},
      {"# numbers\n\n1\tLOG\n2   \n3\tLOG # late\n4\n", ACL_TYPE_BLACK,  // comments, blank lines
       {{"1", kSrc, ACL_ACCESS_LOG}, {"2", kSrc, ACL_ACCESS_REJECT}, {"3", kSrc, ACL_ACCESS_LOG}}},
      {"1\tLOG\n2\n1\n", ACL_TYPE_BLACK,  // a later equal address in a run replaces the action
       {{"1", kSrc, ACL_ACCESS_REJECT}, {"2", kSrc, ACL_ACCESS_REJECT}, {"3", kSrc, ACL_ACCESS_NONE}}},
      {"1\tLOG\n?\n1\n", ACL_TYPE_BLACK,  // ... but not across a wildcard entry: the first wins
       {{"1", kSrc, ACL_ACCESS_LOG}, {"2", kSrc, ACL_ACCESS_REJECT}, {"12", kSrc, ACL_ACCESS_NONE}}},
      {"49[0-3]*\tLOG destaddr\n", ACL_TYPE_WHITE,  // only destinations listed: senders pass
       {{"4925", kDst, ACL_ACCESS_LOG}, {"4945", kDst, ACL_ACCESS_NONE}, {"4945", kSrc, ACL_ACCESS_OK}}},
  };
  for (const Case &c : cases) {
    acl_t *acl = LoadText(dir, c.text, c.kind);
    ASSERT_NE(acl, nullptr) << c.text;
    for (const Lookup &l : c.lookups)
      EXPECT_EQ(Get(acl, l.address, l.type), l.want)
          << c.text << " kind " << c.kind << ": " << l.address << " as " << l.type;
    acl_destroy(acl);
  }
}

// A list is used whole or not at all: what would open a gate fails the load, with an ERROR.
TEST(AclFile, BadFilesDoNotLoad) {
  KivDir dir;
  struct Case {
    const char *text;
    const char *logged;
  } cases[] = {
      {"4670\tREJECT\n\tREJECT\n5\n", "Parse failed on row 2"},
      {"4670\tREJECT desaddr\n", "Invalid usertype `desaddr' for address `4670'\n"},
      {"4670\tREJCT\n", "text after the entry `4670' is not understood"},
      {"4670\tREJECT destaddr now\n", "not understood"},
  };
  for (const Case &c : cases) {
    LogLines log;
    EXPECT_EQ(LoadText(dir, c.text, ACL_TYPE_BLACK), nullptr) << c.text;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.text << log.text();
    EXPECT_NE(log.text().find("has a bad line"), std::string::npos) << c.text;
  }
  for (const char *name : {"missing.txt", "."}) {  // missing, and a directory
    LogLines log;
    EXPECT_EQ(acl_load(slice_from_str(name), ACL_TYPE_WHITE), nullptr) << name;
    EXPECT_NE(log.text().find("cannot be read"), std::string::npos) << name;
  }
  EXPECT_EQ(acl_load(slice_from_str(""), ACL_TYPE_BLACK), nullptr);  // not configured
  dir.write("empty.txt", "# nothing listed yet\n");
  acl_t *empty = acl_load(slice_from_str("empty.txt"), ACL_TYPE_WHITE);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Get(empty, "4670", kSrc), ACL_ACCESS_NONE);
  acl_destroy(empty);
}

// The general lists as the configuration names them: a bad one fails the check.
class AclGeneral : public ConfTest {};

TEST_F(AclGeneral, ListsVerify) {
  dir_.write("black.txt", "4670\n");
  dir_.write("bad.txt", "\tREJECT\n");
  struct Case {
    const char *cfg;
    int want;
  } cases[] = {{"", 0},
               {"BLACKLIST=black.txt\n", 0},
               {"BLACKLIST=black.txt\nWHITELIST=bad.txt\n", -1}};
  for (const Case &c : cases) {
    ASSERT_NE(build(c.cfg), nullptr) << c.cfg;
    EXPECT_EQ(acl_verify_general(conf_), c.want) << c.cfg;
  }
}

class AclCheck : public testing::Test {
 protected:
  void SetUp() override {
    periodic_init();
    c_ = connector_create("in");
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    cc_ = connectorchild_create(c_, 1);
    vbuf_append(&cc_->remoteip_buf, "127.0.0.1");
    cc_->remoteip = const_cast<char *>(vbuf_tostring(&cc_->remoteip_buf));
  }
  void TearDown() override {
    acl_set_general_lists(nullptr, nullptr);
    connectorchild_destroy(cc_);
    connector_free(c_);  // frees the connector's lists
    periodic_clear();
  }
  static acl_t *List(acl_type_t kind, std::initializer_list<const char *> lines) {
    acl_t *acl = acl_create(kind);
    for (const char *line : lines) {
      std::string s(line);
      const size_t tab = s.find('\t');
      const std::string action = tab == std::string::npos ? "" : s.substr(tab + 1);
      acl_add(acl, slice_from_str(s.substr(0, tab).c_str()),
              action == "LOG" ? ACL_ACCESS_LOG
              : action == "OK" ? ACL_ACCESS_OK
              : action.empty() ? (kind == ACL_TYPE_BLACK ? ACL_ACCESS_REJECT : ACL_ACCESS_OK)
                               : ACL_ACCESS_REJECT,
              kSrc);
    }
    return acl;
  }
  KivDir dir_;  // the log directory
  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

// The four lists in their order: each row gives the lists and, for one sender, whether it passes
// and which periodic lines the check writes.
TEST_F(AclCheck, FourListsInOrder) {
  struct Case {
    std::initializer_list<const char *> cblack, gblack, cwhite, gwhite;  // empty: not configured
    const char *sender;
    int passes;
    const char *line;  // the periodic line expected, null for none
  } cases[] = {
      {{"4670"}, {}, {}, {}, "4670", 0, "Sender 4670 from IP 127.0.0.1 accessing connector in rejected by the Connector Blacklist"},
      {{}, {"4670"}, {}, {}, "4670", 0, "Sender 4670 from IP 127.0.0.1 accessing connector in rejected by the General Blacklist"},
      {{"4670\tLOG"}, {"4670"}, {}, {}, "4670", 0, "Sender 4670 from IP 127.0.0.1 accessing connector in logged by the Connector Blacklist"},
      {{"4670\tLOG"}, {}, {}, {}, "4670", 1, "Sender 4670 from IP 127.0.0.1 accessing connector in logged by the Connector Blacklist"},
      {{}, {}, {"4671"}, {}, "4670", 0, "rejected by the Connector Whitelist"},
      {{}, {}, {"4670"}, {"4671"}, "4670", 0, "rejected by the General Whitelist"},
      {{}, {}, {"4670\tLOG"}, {"4670\tLOG"}, "4670", 1, "logged by the General Whitelist"},  // the last noted
      {{}, {}, {"4670\tREJECT"}, {}, "4670", 0, "rejected by the Connector Whitelist"},
      {{"1"}, {"2"}, {"46*"}, {"4670"}, "4670", 1, nullptr},
      {{}, {"1"}, {}, {}, "4670", 1, nullptr},
  };
  int n = 0;
  for (const Case &k : cases) {
    auto list = [](acl_type_t kind, std::initializer_list<const char *> l) {
      return l.size() == 0 ? nullptr : List(kind, l);
    };
    acl_destroy(c_->aclblack);
    acl_destroy(c_->aclwhite);
    c_->aclblack = list(ACL_TYPE_BLACK, k.cblack);
    c_->aclwhite = list(ACL_TYPE_WHITE, k.cwhite);
    acl_t *gblack = list(ACL_TYPE_BLACK, k.gblack);
    acl_t *gwhite = list(ACL_TYPE_WHITE, k.gwhite);
    acl_set_general_lists(gblack, gwhite);
    acl_destroy(gblack);  // the published pair holds them
    acl_destroy(gwhite);
    LogLines log;
    EXPECT_EQ(security_docheck(cc_, slice_from_str(k.sender), kSrc), k.passes) << "row " << n;
    EXPECT_EQ(security_docheck(cc_, slice_from_str(""), kSrc), 1) << "row " << n;
    const std::string text = log.text();
    if (k.line != nullptr)
      EXPECT_NE(text.find(k.line), std::string::npos) << "row " << n << "\n" << text;
    else
      EXPECT_EQ(text.find("accessing connector"), std::string::npos) << "row " << n << "\n" << text;
    n++;
    periodic_clear();  // a row's line is not a repeat of an earlier row's
    periodic_init();
  }
}

// A receiver, and a session whose peer is not known.
TEST_F(AclCheck, ReceiverWithoutPeer) {
  c_->aclblack = acl_create(ACL_TYPE_BLACK);
  acl_add(c_->aclblack, slice_from_str("999"), ACL_ACCESS_REJECT, kDst);
  cc_->remoteip = nullptr;
  LogLines log;
  EXPECT_EQ(security_docheck(cc_, slice_from_str("999"), kDst), 0);
  EXPECT_EQ(security_docheck(cc_, slice_from_str("999"), kSrc), 1);
  EXPECT_NE(log.text().find("Receiver 999 accessing connector in rejected by the Connector Blacklist"),
            std::string::npos)
      << log.text();
}

// Checks on many threads while the general lists are replaced and the old ones let go: a check
// holds the pair it took, so no list is freed under it (the address sanitizer would see it).
TEST_F(AclCheck, SwapUnderChecks) {
  thread_loglevel = XLOG_ERROR;
  auto publish = [] {
    acl_t *black = List(ACL_TYPE_BLACK, {"1", "2", "4670", "3*"});
    acl_t *white = List(ACL_TYPE_WHITE, {"4671", "46*\tLOG"});
    acl_set_general_lists(black, white);
    acl_destroy(black);
    acl_destroy(white);
  };
  publish();
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      thread_loglevel = XLOG_ERROR;
      while (!stop.load()) {
        // Every list of every generation rejects 4670 and passes 4671.
        if (security_docheck(cc_, slice_from_str("4670"), kSrc) != 0) ADD_FAILURE();
        if (security_docheck(cc_, slice_from_str("4671"), kSrc) != 1) ADD_FAILURE();
        checks++;
      }
    });
  for (int generation = 0; generation < 2000; generation++) publish();
  while (checks.load() < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread &t : threads) t.join();
}
