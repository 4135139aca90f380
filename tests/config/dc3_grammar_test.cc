// The linear-time grammars give exactly what PCRE2 gives for the configuration's two patterns:
// exhaustively over short texts of the characters that matter, and over random longer ones.
#include "config/dc3_grammar.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>

namespace {

const char line_pattern[] =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
    "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";
const char env_pattern[] = "(KIV_([^_]+)_(.+)__([^=]+)=(.*))|(KIV_([^=]+)=(.*))";

// "[text]", built by appending: "[" + std::string + "]" draws a false -Wrestrict from g++ 12 at -O2.
std::string bracketed(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 2);
  return out.append("[").append(text).append("]");
}

class Reference {
 public:
  explicit Reference(const char *pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error,
                          &offset, nullptr);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Reference() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  int match(const std::string &s) {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                         PCRE2_ANCHORED, data_, nullptr);
    return rc < 0 ? DC3_NOMATCH : rc;
  }
  // "unset" or the group's text.
  std::string group(const std::string &s, int rc, int n) {
    if (n >= rc) return "unset";
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data_);
    if (ov[2 * n] == PCRE2_UNSET) return "unset";
    return bracketed(s.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]));
  }

 private:
  pcre2_code *code_ = nullptr;
  pcre2_match_data *data_ = nullptr;
};

std::string shown(const std::string &s, const dc3_group &g) {
  return g.set ? bracketed(s.substr(g.pos, g.len)) : "unset";
}

template <typename Match>
void compare(Reference &ref, const std::string &s, Match match, int ngroups, int *failures) {
  dc3_group groups[DC3_ENV_GROUPS];
  int want = ref.match(s);
  int got = match(s, groups);
  bool same = want == got;
  for (int n = 1; same && want > 0 && n < ngroups; n++)
    same = ref.group(s, want, n) == (n < got ? shown(s, groups[n]) : "unset");
  if (!same && ++*failures <= 5) {
    std::string detail;
    for (int n = 1; n < ngroups; n++)
      detail.append(" ").append(std::to_string(n)).append(":").append(ref.group(s, want, n))
          .append("/").append(shown(s, groups[n]));
    ADD_FAILURE() << "'" << s << "' pcre " << want << " ours " << got << detail;
  }
}

int line_match(const std::string &s, dc3_group *g) { return dc3_match_line(s, g); }
int env_match(const std::string &s, dc3_group *g) { return dc3_match_env(s, g); }

// Every text of up to max_len characters of the alphabet, each handed to check.
template <typename Check>
void every_text(const std::string &alphabet, int max_len, const std::string &prefix, Check check) {
  std::string s;
  std::vector<int> digits;
  for (int len = 0; len <= max_len; len++) {
    digits.assign(len, 0);
    for (;;) {
      s = prefix;
      for (int d : digits) s += alphabet[d];
      check(s);
      int i = 0;
      while (i < len && ++digits[i] == static_cast<int>(alphabet.size())) digits[i++] = 0;
      if (i == len) break;
    }
  }
}

TEST(Dc3Grammar, LineMatchesThePatternOnEveryShortText) {
  Reference ref(line_pattern);
  int failures = 0;
  every_text("Ab=# \t<>", 6, "",
             [&](const std::string &s) { compare(ref, s, line_match, DC3_LINE_GROUPS, &failures); });
  EXPECT_EQ(failures, 0);
}

TEST(Dc3Grammar, LineMatchesThePatternOnRandomLongerTexts) {
  Reference ref(line_pattern);
  std::mt19937 rng(7);
  const std::string alphabet = "AKb=# \t<>x\v";
  int failures = 0;
  for (int i = 0; i < 100000; i++) {
    std::string s(rng() % 24, ' ');
    for (char &c : s) c = alphabet[rng() % alphabet.size()];
    compare(ref, s, line_match, DC3_LINE_GROUPS, &failures);
  }
  EXPECT_EQ(failures, 0);
}

TEST(Dc3Grammar, EnvironmentMatchesThePatternOnEveryShortText) {
  Reference ref(env_pattern);
  int failures = 0;
  auto check = [&](const std::string &s) {
    compare(ref, s, env_match, DC3_ENV_GROUPS, &failures);
  };
  every_text("Ca_=", 8, "KIV_", check);
  every_text("KIV_=a", 5, "", check);
  every_text("C_=\n", 7, "KIV_", check);  // "." stops at a line feed
  EXPECT_EQ(failures, 0);
}

TEST(Dc3Grammar, LongValueIsMatchedInLinearTime) {
  // A backtracking engine needs seconds for this line; the grammar needs one pass.
  std::string line = "SERVERNAME=a # " + std::string(2000000, 'x');
  dc3_group groups[DC3_LINE_GROUPS];
  ASSERT_EQ(dc3_match_line(line, groups), 6);
  EXPECT_EQ(dc3_group_text(line, groups[5]), "a");
  line = "SERVERNAME=" + std::string(2000000, 'x');
  ASSERT_EQ(dc3_match_line(line, groups), 8);
  EXPECT_EQ(groups[7].len, 2000000u);
}

}  // namespace
