// Glob-style wildcard matching.
#include "base/text/wildcard.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of pattern, string and expected result through xstr_wildcardmatch, where 1 means
// that the pattern covers the whole string. The tables go from stars and question marks to bracket
// sets and then to brackets that nothing closes. A failing row prints its pattern and string,
// since the rows of a table share one expectation.
struct WildcardCase {
  const char *pattern;
  const char *str;
  int match;
};

// Matching *abc against xxabcabc means giving up the first abc and trying the later one. The long
// run of a's without a b makes a matcher that retries every star combination very slow.
TEST(Wildcard, MatchesTheWholeString) {
  const WildcardCase cases[] = {
      {"a*b*c", "axxbyyc", 1},
      {"a*c", "abcd", 0},
      {"a*c", "ac", 1},
      {"*", "", 1},
      {"*", "anything", 1},
      {"**", "x", 1},
      {"", "", 1},
      {"", "a", 0},
      {"?", "", 0},
      {"?", "a", 1},
      {"?", "ab", 0},
      {"*?", "", 0},
      {"*?", "a", 1},
      {"*??", "a", 0},
      {"a*?c", "abc", 1},
      {"a*?c", "ac", 0},
      {"abc*", "abc", 1},
      {"*abc", "xxabcabc", 1},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
      {"ABC", "abc", 0},  // case-sensitive
      {"0049*", "00491701234567", 1},
      {"0049*", "0041", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
}

// A ] directly after [ or [! is a member of the set, so []a] holds ] and a.
TEST(Wildcard, SetsMatchOneCharacter) {
  const WildcardCase cases[] = {
      {"[!a-c]x", "dx", 1},
      {"[!a-c]x", "bx", 0},
      {"[a-c]x", "bx", 1},
      {"[]a]", "]", 1},
      {"[]a]", "a", 1},
      {"[]a]", "b", 0},
      {"[!]a]", "b", 1},
      {"[!]a]", "]", 0},
      {"[-a]", "-", 1},
      {"[a-]", "-", 1},
      {"[c-a]", "-", 1},   // not a range: c, "-" and a
      {"[c-a]", "b", 0},
      {"[c-a]", "a", 1},
      {"[0-9][0-9]", "42", 1},
      {"[0-9][0-9]", "4x", 0},
      {"*[xy]", "abcy", 1},
      {"[ab]", "", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
}

// A "[" that nothing closes must not send the matcher past the end of the pattern; it matches
// itself.
TEST(Wildcard, UnclosedSetIsAnOrdinaryCharacter) {
  const WildcardCase cases[] = {
      {"[", "[", 1},
      {"[abc", "[abc", 1},
      {"[abc", "a", 0},
      {"a[", "a[", 1},
      {"*[", "xx[", 1},
      {"[!", "[!", 1},
      {"[]", "[]", 1},
      {"[]", "]", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.str), c.match) << c.pattern << " / " << c.str;
}

TEST(Wildcard, NullIsNoMatch) {
  // Null on either side gives 0, even for a lone star, which does match an empty string.
  EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
  EXPECT_EQ(xstr_wildcardmatch("*", nullptr), 0);
}

}  // namespace
