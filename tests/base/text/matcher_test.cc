// The pattern matcher and its built-in line patterns.
#include "base/matcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/log.h"

// Runs the matcher over its built-in patterns and over patterns given as text, checking the result
// number, the text of the groups and whether each result buffer counts as set. A table of lines
// covers the built-in patterns with a new matcher per line. Other tests keep one matcher for
// several lines, because its result buffers live on between matches and must not carry old text
// over. The log fixture changes shared settings, among them this variable, and puts them back
// after each test.
extern int hide_passwords;

namespace {

// Ties matcher_init to matcher_destroy for the length of a scope. The destructor also runs when rc
// is -1, so a failed init has to leave m in a state that can be destroyed.
struct Matcher {
  regexp_matcher_t m;
  int rc;
  explicit Matcher(int pattern) { rc = matcher_init(&m, pattern); }
  explicit Matcher(const char *text) { rc = matcher_init_regexp(&m, text); }
  ~Matcher() { matcher_destroy(&m); }
};

// The result is the highest group that took part plus one, not the number of groups with text.
// "host" fills groups 0, 1 and 3 and gives 4. A group that matched empty text still counts: "0049
// smpp1" gives 10 although group 9 is empty. An empty line can match with result 1, and -1 means
// no match.
struct LineCase {
  int pattern;
  std::string line;
  int result;                       // matcher_match's result
  std::map<int, std::string> groups;  // every group not listed must be empty and unset
};

// A match need not reach the end of the line: "host:PORT" matches just "host". In the ROUTE_LIST
// lines, one form uses groups 1 to 4 and the other 5 to 9, so callers have to look at which set is
// filled.
const LineCase kLineCases[] = {
    // access list entries: the entry runs up to the tab
    {REGEXP_MATCHER_ACLENTRY, "10.0.0.1\tREJECT", 4, {{0, "10.0.0.1\tREJECT"}, {1, "10.0.0.1"},
                                                      {2, "\tREJECT"}, {3, "REJECT"}}},
    {REGEXP_MATCHER_ACLENTRY, "user name\tLOG /tmp/acl", 6,
     {{0, "user name\tLOG /tmp/acl"}, {1, "user name"}, {2, "\tLOG /tmp/acl"}, {3, "LOG"},
      {4, " /tmp/acl"}, {5, "/tmp/acl"}}},
    {REGEXP_MATCHER_ACLENTRY, "somehost", 2, {{0, "somehost"}, {1, "somehost"}}},
    {REGEXP_MATCHER_ACLENTRY, "", 1, {}},
    {REGEXP_MATCHER_ACLENTRY, "\tOK", -1, {}},
    // host and port
    {REGEXP_MATCHER_HOST_PORT, "[::1]:8080", 6,
     {{0, "[::1]:8080"}, {1, "[::1]"}, {2, "::1"}, {4, ":8080"}, {5, "8080"}}},
    {REGEXP_MATCHER_HOST_PORT, "example:smtp", 6,
     {{0, "example:smtp"}, {1, "example"}, {3, "example"}, {4, ":smtp"}, {5, "smtp"}}},
    {REGEXP_MATCHER_HOST_PORT, "host", 4, {{0, "host"}, {1, "host"}, {3, "host"}}},
    {REGEXP_MATCHER_HOST_PORT, "host:PORT", 4, {{0, "host"}, {1, "host"}, {3, "host"}}},
    {REGEXP_MATCHER_HOST_PORT, ":80", -1, {}},
    // number maps
    {REGEXP_MATCHER_MAPPING_ENTRY, "0049 49  ", 3, {{0, "0049 49  "}, {1, "0049"}, {2, "49"}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, ">", 1, {{0, ">"}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, "  ", 1, {{0, "  "}}},
    {REGEXP_MATCHER_MAPPING_ENTRY, "single", -1, {}},
    // routing
    {REGEXP_MATCHER_ROUTE_PREFIX, "% smpp1", 3, {{0, "% smpp1"}, {1, "%"}, {2, "smpp1"}}},
    {REGEXP_MATCHER_ROUTE_PREFIX, "smpp1", 3, {{0, "smpp1"}, {2, "smpp1"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "!smpp1 rest of it", 5,
     {{0, "!smpp1 rest of it"}, {1, "!smpp1 rest of it"}, {2, "!"}, {3, "smpp1"},
      {4, "rest of it"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "@0049 smpp1 x=1", 10,
     {{0, "@0049 smpp1 x=1"}, {5, "@0049 smpp1 x=1"}, {6, "@"}, {7, "0049"}, {8, "smpp1"},
      {9, "x=1"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "0049 smpp1", 10,
     {{0, "0049 smpp1"}, {5, "0049 smpp1"}, {7, "0049"}, {8, "smpp1"}}},
    {REGEXP_MATCHER_ROUTE_LIST, "lonely", -1, {}},
    // user lists, words and rests
    {REGEXP_MATCHER_USERLIST, "alice secret 5 x", 4,
     {{0, "alice secret 5 x"}, {1, "alice"}, {2, "secret"}, {3, "5 x"}}},
    {REGEXP_MATCHER_USERLIST, "alice", -1, {}},
    {REGEXP_MATCHER_WORD_WORD, "a b c", 3, {{0, "a b"}, {1, "a"}, {2, "b"}}},
    {REGEXP_MATCHER_WORD_REST, "a b c", 3, {{0, "a b c"}, {1, "a"}, {2, "b c"}}},
    {REGEXP_MATCHER_WORD_REST, "a", -1, {}},
    // key=value forms
    {REGEXP_MATCHER_KEY_EQ_VALUE, " a = b ", 3, {{0, " a = b "}, {1, "a"}, {2, "b"}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "", 1, {}},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "a=", -1, {}},
    {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "type = text ; q=1", 5,
     {{0, "type = text ; q=1"}, {1, "type"}, {2, "text"}, {3, "; q=1"}, {4, "q=1"}}},
    {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "type=text", 3,
     {{0, "type=text"}, {1, "type"}, {2, "text"}}},
    {REGEXP_MATCHER_LIST_HEAD, "a, b c", 2, {{0, "a, "}, {1, "a"}}},
    {REGEXP_MATCHER_LIST_HEAD, ", a", -1, {}},
    {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain; charset=utf-8", 4,
     {{0, "text/plain; charset=utf-8"}, {1, "text/plain"}, {2, "; charset=utf-8"},
      {3, "charset=utf-8"}}},
    {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain", 2, {{0, "text/plain"}, {1, "text/plain"}}},
};

TEST(Matcher, BuiltInPatternsSplitTheirLines) {
  for (const auto &c : kLineCases) {
    Matcher m(c.pattern);
    ASSERT_EQ(m.rc, 0) << c.pattern;
    EXPECT_EQ(matcher_match(&m.m, c.line.c_str()), c.result) << c.pattern << " `" << c.line << "'";
    // Goes through all the result buffers and not just those below the returned number, so stray
    // text in a high group is noticed.
    for (int i = 0; i < MATCHER_RESULTS; i++) {
      auto it = c.groups.find(i);
      std::string want = it == c.groups.end() ? "" : it->second;
      EXPECT_EQ(matcher_result(&m.m, i), want) << c.pattern << " `" << c.line << "' group " << i;
      // A group that matched empty text leaves its buffer unset, the same as a group that took no
      // part.
      EXPECT_EQ(vbuf_value_set(matcher_result_vbuf(&m.m, i)) != 0, !want.empty())
          << c.pattern << " `" << c.line << "' group " << i;
    }
  }
}

// The host comes without brackets: for "[::1]:8080" group 1 is "[::1]", but the accessor gives
// "::1", the text of group 2. A plain name is in group 3, and the port is in group 5 in both
// forms.
TEST(Matcher, HostAndPortAccessors) {
  Matcher m(REGEXP_MATCHER_HOST_PORT);
  ASSERT_GT(matcher_match(&m.m, "[::1]:8080"), 0);
  EXPECT_STREQ(matcher_result_host(&m.m), "::1");
  EXPECT_STREQ(matcher_result_port(&m.m), "8080");
  EXPECT_EQ(matcher_result_int(&m.m, 5, -1), 8080);
  ASSERT_GT(matcher_match(&m.m, "example:smtp"), 0);
  EXPECT_STREQ(matcher_result_host(&m.m), "example");
  EXPECT_STREQ(matcher_result_port(&m.m), "smtp");
  // The last argument is the fallback, returned when the group has no number to read.
  EXPECT_EQ(matcher_result_int(&m.m, 5, -1), -1);  // no digits
  ASSERT_GT(matcher_match(&m.m, "host"), 0);
  EXPECT_STREQ(matcher_result_host(&m.m), "host");
  // A missing port is a null pointer here, while matcher_result gives an empty string for an unset
  // group.
  EXPECT_EQ(matcher_result_port(&m.m), nullptr);
  EXPECT_EQ(matcher_result_host(nullptr), nullptr);
  EXPECT_EQ(matcher_result_port(nullptr), nullptr);
}

TEST(Matcher, FailedMatchClearsThePreviousResults) {
  Matcher m(REGEXP_MATCHER_WORD_WORD);
  ASSERT_EQ(matcher_match(&m.m, "a b"), 3);
  EXPECT_EQ(matcher_match(&m.m, "lonely"), -1);
  for (int i = 0; i < MATCHER_RESULTS; i++) {
    EXPECT_STREQ(matcher_result(&m.m, i), "");
    EXPECT_FALSE(vbuf_value_set(matcher_result_vbuf(&m.m, i)));
  }
  // Fills the buffers again, so that the null subject below has something to clear.
  ASSERT_EQ(matcher_match(&m.m, "a b"), 3);
  EXPECT_EQ(matcher_match(&m.m, nullptr), -1);
  EXPECT_STREQ(matcher_result(&m.m, 1), "");
}

TEST(Matcher, BuffersWrittenByTheCallerAreResetToo) {
  Matcher m(REGEXP_MATCHER_WORD_WORD);
  ASSERT_EQ(matcher_match(&m.m, "a b"), 3);
  // The pattern has only groups 0 to 2. Clearing just the groups of the previous match would leave
  // this text in buffer 9.
  vbuf_append(matcher_result_vbuf(&m.m, 9), "left over");
  ASSERT_EQ(matcher_match(&m.m, "c d"), 3);
  EXPECT_STREQ(matcher_result(&m.m, 9), "");
  EXPECT_FALSE(vbuf_value_set(matcher_result_vbuf(&m.m, 9)));
}

// One matcher over many lines: groups of every length from 0 to 40 (short copies, the inline
// store and grown stores), each line after a longer or shorter one, must come out exactly.
TEST(Matcher, ReusedBuffersHoldExactlyTheNewGroups) {
  Matcher m("([^,]*),([^,]*)");
  ASSERT_EQ(m.rc, 0);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i <= 40; i++) {
      // The first round lengthens the left group while the right one shrinks, and the second round
      // runs the other way. The line itself stays at 41 chars.
      int a = round ? 40 - i : i;
      std::string left(a, 'x'), right(40 - a, 'y');
      // The letters depend on the position, so a copy that starts at the wrong offset differs from
      // the expected text.
      for (int k = 0; k < a; k++) left[k] = static_cast<char>('a' + k % 26);
      std::string line = left + "," + right;
      // The result stays 3 even when one side is empty, because that group still takes part in the
      // match.
      ASSERT_EQ(matcher_match(&m.m, line.c_str()), 3) << line;
      const std::string want[] = {line, left, right};
      for (int g = 0; g < 3; g++) {
        vbuf_t *v = matcher_result_vbuf(&m.m, g);
        EXPECT_EQ(matcher_result(&m.m, g), want[g]) << line << " group " << g;
        // The stored length is checked separately, since the string comparison stops at the first
        // terminator.
        EXPECT_EQ(vbuf_length(v), want[g].size()) << line << " group " << g;
        EXPECT_EQ(vbuf_value_set(v) != 0, !want[g].empty()) << line << " group " << g;
      }
    }
  }
}

// A length limit that a caller put on a result buffer cuts the groups copied into it.
TEST(Matcher, LimitOnAResultBufferIsHonoured) {
  Matcher m(REGEXP_MATCHER_WORD_WORD);
  ASSERT_EQ(matcher_match(&m.m, "a b"), 3);
  // The limit is set on the buffer between two matches and has to survive the reset that the next
  // match does. The result number stays 3 although group 2 is cut from "longvalue" to "lon".
  vbuf_setmaxlen(matcher_result_vbuf(&m.m, 2), 3);
  ASSERT_EQ(matcher_match(&m.m, "key longvalue"), 3);
  EXPECT_STREQ(matcher_result(&m.m, 1), "key");
  EXPECT_STREQ(matcher_result(&m.m, 2), "lon");
}

TEST(Matcher, EdgesOfSubjectsAndIndexes) {
  Matcher m(REGEXP_MATCHER_KEY_EQ_VALUE);
  EXPECT_EQ(matcher_match_slice(&m.m, slice_t{0, nullptr}), -1);
  // An empty slice is refused, yet the same empty text passed to matcher_match matches with result
  // 1.
  EXPECT_EQ(matcher_match_slice(&m.m, slice_t{0, ""}), -1);
  EXPECT_EQ(matcher_match(&m.m, ""), 1);
  const char line[] = "k=v and more";
  EXPECT_EQ(matcher_match_slice(&m.m, slice_t{3, line}), 3);  // only the slice's bytes
  EXPECT_STREQ(matcher_result(&m.m, 2), "v");
  EXPECT_EQ(matcher_match2(&m.m, line, 2), -1);  // "k=" alone has no value
  EXPECT_EQ(matcher_result(&m.m, 16), nullptr);
  EXPECT_EQ(matcher_result(&m.m, -1), nullptr);
  // Index 15 is the last valid one and gives an empty string, whereas 16 and -1 give a null
  // pointer.
  EXPECT_STREQ(matcher_result(&m.m, 15), "");
  EXPECT_EQ(matcher_result_vbuf(&m.m, 16), nullptr);
  EXPECT_EQ(matcher_result_int(&m.m, 16, 7), 7);
  EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
  EXPECT_EQ(matcher_result_int(nullptr, 0, 7), 7);
  EXPECT_EQ(matcher_match(nullptr, "x"), -1);
}

// Only the start is fixed. "abb" fails although it contains the pattern, while "bba" matches and
// leaves the last letter out of group 0.
TEST(Matcher, MatchIsAnchoredAtTheStart) {
  Matcher m("b+");
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(matcher_match(&m.m, "abb"), -1);
  EXPECT_EQ(matcher_match(&m.m, "bba"), 1);
  EXPECT_STREQ(matcher_result(&m.m, 0), "bb");
}

// The pattern has 18 groups. Group 0 takes one of the 16 buffers, so groups 1 to 15 are kept, the
// last being "o", and the result is capped at 16.
TEST(Matcher, MoreGroupsThanResultBuffersKeepTheFirstSixteen) {
  Matcher m("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)");
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(matcher_match(&m.m, "abcdefghijklmnopqr"), 16);
  EXPECT_STREQ(matcher_result(&m.m, 15), "o");
}

TEST(Matcher, InitFailuresLeaveADestroyableMatcher) {
  Matcher bad("(unclosed");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.m.regexp, nullptr);
  EXPECT_EQ(matcher_match(&bad.m, "x"), -1);
  Matcher unknown(REGEXP_MATCHER_PATTERN_COUNT);
  EXPECT_EQ(unknown.rc, -1);
  Matcher negative(-1);
  EXPECT_EQ(negative.rc, -1);
  EXPECT_EQ(matcher_init(nullptr, 0), -1);
  regexp_matcher_t m;
  // m is uninitialised before this call, so even a null pattern text must set its fields, or
  // matcher_destroy would work on garbage.
  EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
  matcher_destroy(&m);
  matcher_destroy(nullptr);

  // The release helpers take the address of the pointer and accept null at both levels.
  pcre2_match_data *md = nullptr;
  matcher_free_match_data_ptr(&md);
  matcher_free_match_data_ptr(nullptr);
  pcre2_code *code = nullptr;
  matcher_pcre2_code_free_ptr(&code);
  matcher_pcre2_code_free_ptr(nullptr);
}

// Subjects are logged at DEBUG2 while password hiding is off, but never those of user lists and
// access lists, whose lines carry passwords.
class MatcherLog : public ::testing::Test {
 protected:
  // KIVLOGDIR is set before logserver_alloc and removed after logserver_free, so it is in place
  // for as long as the log server exists. The level is raised to DEBUG2, and logstdout sends the
  // lines where the test can capture them.
  void SetUp() override {
    char tmpl[] = "/tmp/matcher_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    saved_hide_ = hide_passwords;
    saved_level_ = thread_loglevel;
    thread_loglevel = XLOG_DEBUG2;
    logstdout = 1;
  }
  void TearDown() override {
    logstdout = 0;
    thread_loglevel = saved_level_;
    hide_passwords = saved_hide_;
    logserver_free();
    unsetenv("KIVLOGDIR");
    std::filesystem::remove_all(dir_);
  }
  // The matcher is built before the capture starts, so anything logged while the pattern is set up
  // stays out of the returned text.
  std::string logged_match(int pattern, const char *line) {
    Matcher m(pattern);
    testing::internal::CaptureStdout();
    matcher_match(&m.m, line);
    return testing::internal::GetCapturedStdout();
  }
  std::string dir_;
  // These starting values matter when an ASSERT ends SetUp early: TearDown still runs and writes
  // them back.
  int saved_hide_ = 1;
  int saved_level_ = 4;
};

TEST_F(MatcherLog, SubjectsOfPasswordListsAreNeverLogged) {
  hide_passwords = 0;
  // This positive check comes first because the searches below would also succeed if nothing were
  // logged at all.
  EXPECT_NE(logged_match(REGEXP_MATCHER_WORD_WORD, "plain words").find("`plain words'"),
            std::string::npos);
  EXPECT_EQ(logged_match(REGEXP_MATCHER_USERLIST, "alice s3cret").find("s3cret"),
            std::string::npos);
  EXPECT_EQ(logged_match(REGEXP_MATCHER_ACLENTRY, "bob:s3cret\tOK").find("s3cret"),
            std::string::npos);
  hide_passwords = 1;
  EXPECT_EQ(logged_match(REGEXP_MATCHER_WORD_WORD, "plain words").find("plain words"),
            std::string::npos);
}

}  // namespace
