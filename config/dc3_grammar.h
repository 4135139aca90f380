// The two small grammars of the configuration parser, matched in linear time:
//
//   line:  "(?:^#.*)|(>(?:\s+#.*)?)|(?:([A-Z]+)\s+([^\s]+)\s+<(?:\s+#.*)?)|
//           (?:(?:([^=]+)(?:=(.*[^\s]+))?)?(?:\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)"
//   environment entry:  "(KIV_([^_]+)_(.+)__([^=]+)=(.*))|(KIV_([^=]+)=(.*))"
//
// Both are anchored at the start of the text but not at its end, and give the same result as
// PCRE2 would for these patterns: the number of the highest group that took part plus one (a
// non-positive value when nothing matched), with the same group spans. A backtracking engine takes
// quadratic time on long values for the line pattern; these do not.
#ifndef KIV_CONFIG_DC3_GRAMMAR_H
#define KIV_CONFIG_DC3_GRAMMAR_H

#include <stddef.h>

#include <string_view>

struct dc3_group {
  bool set = false;
  size_t pos = 0;
  size_t len = 0;
};

#define DC3_LINE_GROUPS 8  // groups 0 to 7
#define DC3_ENV_GROUPS 9   // groups 0 to 8
#define DC3_NOMATCH (-1)

int dc3_match_line(std::string_view line, dc3_group groups[DC3_LINE_GROUPS]);
int dc3_match_env(std::string_view entry, dc3_group groups[DC3_ENV_GROUPS]);

// The text of a group; empty when it did not take part.
inline std::string_view dc3_group_text(std::string_view text, const dc3_group &group) {
  return group.set ? text.substr(group.pos, group.len) : std::string_view();
}

#endif  // KIV_CONFIG_DC3_GRAMMAR_H
