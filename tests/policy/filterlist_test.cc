// Condition lists: the grammar (blanks, trailing values, bad keys, operators and patterns), the
// comparisons by option type (integers, texts, absent options, SMPP tags, custom options) and the
// warnings for unknown key words and patterns over integers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/filterlist.h"
#include "tests/support/logfiles.h"

namespace {

// The messages the cases test, built from a few fields.
struct Msg {
  const char *destaddr = nullptr;
  int msgtype = 0;  // 0: none
  int priority = -1;
  const char *sourceaddr = nullptr;
  std::vector<std::pair<std::string, std::string>> custom;  // in order
  std::vector<std::string> smpp;                             // SMPPOPTION texts, in order
};

QE *Build(const Msg &m) {
  QE *qe = qe_create();
  if (m.destaddr) qe_option_add(qe, OZM_KEY_DESTADDR, m.destaddr);
  if (m.sourceaddr) qe_option_add(qe, OZM_KEY_SOURCEADDR, m.sourceaddr);
  if (m.msgtype) qe_option_addint(qe, OZM_KEY_MSGTYPE, m.msgtype);
  if (m.priority >= 0) qe_option_addint(qe, OZM_KEY_PRIORITY, m.priority);
  for (const auto &c : m.custom)
    qe_option_add_custom(qe, static_cast<int>(c.first.size()), c.first.data(), c.second.data(),
                         static_cast<int>(c.second.size()));
  for (const std::string &s : m.smpp)
    qe_option_add2(qe, OZM_KEY_SMPPOPTION, s.data(), static_cast<int>(s.size()));
  return qe;
}

slice_t S(const std::string &s) { return slice_t{static_cast<uint32_t>(s.size()), s.data()}; }

class Conditions : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override { log_capture(); }
  void TearDown() override { pbuf_free(log_get_captured()); }
  // The WARNING and ERROR lines since the last call.
  std::string Logged() {
    pbuf_t *lines = log_get_captured();
    std::string all;
    for (int i = 0; i < pbuf_size(lines); i++)
      all += static_cast<const char *>(pbuf_getat(lines, i));
    pbuf_free(lines);
    log_capture();
    return all;
  }
  // -1 when the list does not parse, else its result for the message.
  int Match(const std::string &list, const Msg &m) {
    pbuf_t *c = conditions_parse(S(list));
    if (c == nullptr) return -1;
    QE *qe = Build(m);
    const int rc = conditions_match(c, qe);
    qe_free0(qe);
    conditions_free(c);
    return rc;
  }

  LogFiles logs_;
};

Msg To(const char *destaddr, int msgtype = 0) {
  Msg m;
  m.destaddr = destaddr;
  m.msgtype = msgtype;
  return m;
}

const Msg kTo4670 = To("4670", 1);
const Msg kTo3570 = To("3570", 1);

}  // namespace

TEST_F(Conditions, ListsHoldOrFailByOptionTypeAndOperator) {
  Msg prio10 = kTo4670;
  prio10.priority = 10;
  Msg from123;
  from123.sourceaddr = "123";
  Msg blank46 = To("46 ");
  Msg gold, silver, gold_second;
  gold.custom = {{"tariff", "gold"}};
  silver.custom = {{"tariff", "silver"}};
  gold_second.custom = {{"plan", "x"}, {"tariff", "gold"}};
  Msg tag1401, tag1402;
  tag1401.smpp = {"5122:zzz", "0x1401:abc"};
  tag1402.smpp = {"5122:abc"};
  const struct {
    const char *list;
    Msg msg;
    int want;             // 1 holds, 0 fails, -1 does not parse
    const char *logged;   // a WARNING or ERROR text expected, or null for none
  } cases[] = {
      {"DESTADDR^46,MSGTYPE=1", kTo4670, 1, nullptr},
      {"DESTADDR^46,MSGTYPE=1", kTo3570, 0, nullptr},
      {"DESTADDR$70", kTo4670, 1, nullptr},
      {"DESTADDR$4670x", kTo4670, 0, nullptr},
      {"SOURCEADDR = 123", from123, 1, nullptr},
      {" SOURCEADDR=123", from123, -1, "parse error at pos 0"},
      {"DESTADDR=46 ", To("46"), 0, nullptr},
      {"DESTADDR=46 ", blank46, 1, nullptr},
      // Integers compare as numbers although "10" sorts before "2"; texts byte-wise.
      {"PRIORITY>2", prio10, 1, nullptr},
      {"PRIORITY<2", prio10, 0, nullptr},
      {"PRIORITY^1", prio10, 1, nullptr},
      {"DESTADDR<5", kTo4670, 1, nullptr},
      {"DESTADDR>5", kTo4670, 0, nullptr},
      {"DESTADDR~^46", kTo4670, 1, nullptr},
      {"DESTADDR~67", kTo4670, 1, nullptr},
      {"DESTADDR~^67", kTo4670, 0, nullptr},
      {"MSGTYPE~1", kTo4670, 0, "unsupported value type for regexp matching of key 25"},
      // REASON is not carried: "=" and "^" hold against the empty value, ">" fails.
      {"REASON=late", kTo4670, 1, nullptr},
      {"REASON^x", kTo4670, 1, nullptr},
      {"REASON>a", kTo4670, 0, nullptr},
      {"REASON~^$", kTo4670, 1, nullptr},
      {"FOO=1", kTo3570, 1, "unknown key word `FOO' tests option 0"},
      {"*tariff=gold", gold, 1, nullptr},
      {"*tariff=gold", silver, 0, nullptr},
      {"*tariff=gold", gold_second, 0, nullptr},
      {"*tariff=gold", kTo4670, 0, nullptr},
      {"0x1401=abc", tag1401, 1, nullptr},
      {"0x1401=abc", tag1402, 0, nullptr},
      {"5121^a", tag1401, 1, nullptr},
      // Separators: a trailing comma, blanks after a comma, a key and operator without value.
      {"DESTADDR^46,", kTo4670, 1, nullptr},
      {"DESTADDR^46, MSGTYPE=1", kTo4670, 1, nullptr},
      {"DESTADDR^46,MSGTYPE=", kTo4670, 1, nullptr},
      {"DESTADDR^46,MSGTYPE", kTo4670, 1, nullptr},
      {"", kTo4670, 1, nullptr},
      {"DESTADDR^46,,MSGTYPE=1", kTo4670, -1, "parse error at pos 12"},
      {"DESTADDR!46", kTo4670, -1, "unknown operator at pos 8"},
      {"DESTADDR~(46", kTo4670, -1, "regexp `(46' error at"},
      {"*=1", kTo4670, -1, "parse error at pos 0"},
      {"99999999999=1", kTo4670, -1, "parse error at pos 0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Match(c.list, c.msg), c.want) << "`" << c.list << "'";
    const std::string logged = Logged();
    if (c.logged != nullptr)
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.list << ": " << logged;
    else
      EXPECT_EQ(logged, "") << c.list;
  }
}

// The line of a file names the file and row in its warnings and errors.
TEST_F(Conditions, MessagesOfAFileLineNameFileAndRow) {
  pbuf_t *c = conditions_parse_at(S("DESTADDR^46,FOO=1"), "routing.txt", 7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pbuf_size(c), 2);
  conditions_free(c);
  EXPECT_NE(Logged().find("unknown key word `FOO' tests option 0, which no message carries, "
                          "file=routing.txt, row 7"),
            std::string::npos);
  EXPECT_EQ(conditions_parse_at(S("DESTADDR?1"), "routing.txt", 8), nullptr);
  EXPECT_NE(Logged().find("unknown operator at pos 8: DESTADDR?1, file=routing.txt, row 8"),
            std::string::npos);
}

TEST_F(Conditions, NoListOrNoConditionsHold) {
  QE *qe = Build(kTo4670);
  EXPECT_EQ(conditions_match(nullptr, qe), 1);
  pbuf_t *c = conditions_parse(S("DESTADDR^46"));
  EXPECT_EQ(conditions_match(c, nullptr), 0);
  conditions_free(c);
  conditions_free(nullptr);
  qe_free0(qe);
}
