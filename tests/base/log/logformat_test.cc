// The fast formatter of log lines must print exactly what vsnprintf prints, or decline.
#include "base/log/logformat.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <string>

namespace {

// Formats with both and compares; returns whether the fast path took the format.
bool Same(const char *format, ...) {
  char fast[256], slow[256];
  va_list ap, copy;
  va_start(ap, format);
  va_copy(copy, ap);
  int n = log_format_fast(fast, sizeof fast, format, copy);
  va_end(copy);
  vsnprintf(slow, sizeof slow, format, ap);
  va_end(ap);
  if (n < 0) return false;
  EXPECT_STREQ(fast, slow) << format;
  EXPECT_EQ((size_t)n, strlen(slow)) << format;
  return true;
}

TEST(LogFormat, MatchesVsnprintfForTheConversionsItTakes) {
  EXPECT_TRUE(Same("plain text\n"));
  EXPECT_TRUE(Same("%s: message %d for `%s'\n", "connector_enqueue", 123456, "smsc"));
  EXPECT_TRUE(Same("%d %d %i %u", 0, INT_MIN, INT_MAX, UINT_MAX));
  EXPECT_TRUE(Same("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX));
  EXPECT_TRUE(Same("%x %X %lx %llX %zu %zd", 0xBEEFu, 0xBEEFu, 0xABCDEFUL, 0x1234ABCDULL,
                   (size_t)77, (ssize_t)-5));
  EXPECT_TRUE(Same("100%% %c%c", 'o', 'k'));
  EXPECT_TRUE(Same("[%.*s] [%.*s]", 3, "abcdef", 0, "x"));
  EXPECT_TRUE(Same("[%s] [%.*s] [%.*s]", (const char *)nullptr, 8, (const char *)nullptr, 2,
                   (const char *)nullptr));
}

// Pieces of every short length go through the word-sized copies; each must land whole, and a
// piece that ends exactly at the buffer's end must fit while one byte more must not.
TEST(LogFormat, PiecesOfEveryLengthLandWholeUpToTheBufferEnd) {
  for (size_t len = 0; len <= 40; len++) {
    std::string piece;
    for (size_t i = 0; i < len; i++) piece += static_cast<char>('a' + i % 26);
    std::string literal = piece + "%d";
    EXPECT_TRUE(Same("<%s>", piece.c_str())) << len;
    EXPECT_TRUE(Same(literal.c_str(), 7)) << len;
    EXPECT_TRUE(Same("%.*s|", static_cast<int>(len / 2), piece.c_str())) << len;

    char buf[64];
    auto call = [&](size_t cap, const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int n = log_format_fast(buf, cap, fmt, ap);
      va_end(ap);
      return n;
    };
    EXPECT_EQ(call(len + 1, "%s", piece.c_str()), static_cast<int>(len)) << len;
    EXPECT_EQ(std::string(buf), piece);
    if (len > 0) {
      EXPECT_EQ(call(len, "%s", piece.c_str()), -1) << len;
    }
  }
}

TEST(LogFormat, DeclinesWhatItDoesNotTake) {
  const char *formats[] = {"%5d", "%-s", "%f", "%p", "%08x", "%.3s", "%hd", "%lf", "lone %"};
  for (const char *f : formats) {
    char buf[64];
    va_list none;
    auto call = [&](const char *fmt, ...) {
      va_start(none, fmt);
      int n = log_format_fast(buf, sizeof buf, fmt, none);
      va_end(none);
      return n;
    };
    EXPECT_EQ(call(f, 1, 2.0), -1) << f;
  }
}

TEST(LogFormat, DeclinesWhatDoesNotFit) {
  char buf[8];
  va_list none;
  auto call = [&](const char *fmt, ...) {
    va_start(none, fmt);
    int n = log_format_fast(buf, sizeof buf, fmt, none);
    va_end(none);
    return n;
  };
  EXPECT_EQ(call("%s", "1234567"), 7);
  EXPECT_EQ(call("%s", "12345678"), -1);
  EXPECT_EQ(call("%d", 12345678), -1);
}

}  // namespace
