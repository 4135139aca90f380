// Glob-style wildcard matching: "*" any run of characters, "?" one character, "[...]" a set.
//
// The match is case-sensitive, covers the whole string and has no escape character. In a set,
// "!" first negates it, "]" first stands for itself and "x-y" is a range when x is below y
// (otherwise, and first or last, "-" stands for itself). A "[" that no "]" closes is an ordinary
// character. Stateless and reentrant.
#ifndef KIV_BASE_WILDCARD_H
#define KIV_BASE_WILDCARD_H

// 1 when str matches pattern, else 0 (also when either is null).
int xstr_wildcardmatch(const char *pattern, const char *str);

#endif  // KIV_BASE_WILDCARD_H
