// Byte strings and slices: lifetime, growth, the set/unset rule, limits, access, comparison,
// copy-out and reading.
#include "base/vbuftype.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/vbuf_fixture.h"

namespace {

// Pointer and length are combined so that zero bytes inside the value take part in comparisons,
// which a plain C string would cut off.
std::string value(const vbuf_t *v) { return std::string(vbuf_tostring(v), vbuf_length(v)); }

TEST(VbufLifetime, FreshVbufIsUnsetEmptyAndReadable) {
  Vbuf v;
  EXPECT_EQ(vbuf_length(&v), 0u);
  EXPECT_FALSE(vbuf_value_set(&v));
  ASSERT_NE(vbuf_tostring(&v), nullptr);
  EXPECT_STREQ(vbuf_tostring(&v), "");
  // A slice has no set flag; the unset state travels as a null pointer, while vbuf_tostring hides
  // it behind an empty string.
  slice_t s = slice_from_vbuf(&v);
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(s.ptr, nullptr);
}

TEST(VbufLifetime, ZeroFilledRecordReadsAsUnsetAndEmpty) {
  vbuf_t z;
  memset(&z, 0, sizeof z);
  EXPECT_STREQ(vbuf_tostring(&z), "");
  EXPECT_STREQ(vbuf_notnull(&z), "");
  EXPECT_EQ(vbuf_length(&z), 0u);
  EXPECT_EQ(slice_from_vbuf(&z).ptr, nullptr);
  // A null vbuf separates the two readers: vbuf_tostring passes the null on, vbuf_notnull turns it
  // into an empty string.
  EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
  EXPECT_STREQ(vbuf_notnull(nullptr), "");
}

// The table fits a chunk of half the requested size, at least 32, and a store of one chunk more
// than the whole chunks in the request. For 100 the chunk is 50 and the store 100 / 50 * 50 + 50 =
// 150. For 40 with chunk 10 the chunk rises to 32 and the store is 32 + 32 = 64. Requests up to 16
// in the table stay in the inline array.
TEST(VbufLifetime, Init3SizesTheFirstStoreByTheGrowthRule) {
  const struct {
    int size, chunk;
    uint32_t want_size, want_chunk;
  } cases[] = {
      {0, 0, 16, 32}, {16, 0, 16, 32}, {4096, 0, 6144, 2048}, {100, 0, 150, 50},
      {40, 10, 64, 32},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init3(&v, c.size, c.chunk);
    EXPECT_EQ(v.size, c.want_size) << c.size;
    EXPECT_EQ(v.chunksize, c.want_chunk) << c.size;
    EXPECT_EQ(v.ptr[0], 0);
    EXPECT_EQ(v.ptr == v.abuf, c.want_size == 16);
    vbuf_freeptr(&v);
  }
}

TEST(VbufGrowth, InlineStoreHolds14BytesThe15thMovesTo32) {
  Vbuf v;
  vbuf_append(&v, "abcdefghijklmn");
  EXPECT_EQ((&v)->ptr, (&v)->abuf);
  EXPECT_EQ((&v)->size, 16u);
  // The need is length plus terminator, and it must stay below the size. 14 bytes need 15, which
  // is below 16; the 15th byte needs 16 and forces the move.
  vbuf_appendbyte(&v, 'o');
  EXPECT_NE((&v)->ptr, (&v)->abuf);
  EXPECT_EQ((&v)->size, 32u);
  EXPECT_EQ(value(&v), "abcdefghijklmno");
  // then 64, 96, 128 in steps of the chunk size
  const uint32_t steps[] = {64, 96, 128};
  // Appending stops at the first size that reaches the wanted one, so a growth step that skipped a
  // chunk would fail the comparison.
  for (uint32_t want : steps) {
    while ((&v)->size < want) vbuf_appendbyte(&v, 'x');
    EXPECT_EQ((&v)->size, want);
  }
}

// The size still grows chunk by chunk, but the heap block behind a default vbuf is allocated
// ahead, so a value built piece by piece to a few hundred bytes moves only a handful of times
// (one move per 32-byte chunk would be 13 moves for 416 bytes).
TEST(VbufGrowth, PieceByPieceGrowthMovesTheStoreOnlyAFewTimes) {
  Vbuf v;
  std::string want;
  int moves = 0;
  const char *store = (&v)->ptr;
  uint32_t last_size = (&v)->size;
  while (want.size() < 400) {
    const char *piece = want.size() % 3 ? "+491711234567 " : "id=";
    vbuf_append(&v, piece);
    want += piece;
    // A changed pointer is the sign of a move; the size alone can't tell, since it may rise inside
    // a block that stays where it is.
    if ((&v)->ptr != store) moves++;
    store = (&v)->ptr;
    if ((&v)->ptr != (&v)->abuf) {
      ASSERT_EQ((&v)->size % 32, 0u);
    }
    ASSERT_GT((&v)->size, (&v)->len + 1);
    // The need is len + 1. With len 30 the bound is 31 / 32 * 32 + 32 = 32, with len 31 it is 64.
    // The size is therefore the bound the growth rule works with and says nothing about how much
    // the heap block really holds.
    ASSERT_LE((&v)->size, ((&v)->len + 1) / 32 * 32 + 32) << "size follows the chunk rule";
    ASSERT_GE((&v)->size, last_size);
    last_size = (&v)->size;
  }
  EXPECT_EQ(value(&v), want);
  EXPECT_LE(moves, 6);
}

TEST(VbufGrowth, CallerArrayIsLeftAtFirstGrowthAndNeverFreed) {
  char arr[8];
  // The filler makes the later check of arr[0] meaningful: the zero there must have been written
  // by vbuf_initbuf.
  memset(arr, '#', sizeof arr);
  vbuf_t v;
  vbuf_initbuf(&v, arr, sizeof arr);
  EXPECT_TRUE(v.flags & VBUF_NOTOWNED);
  EXPECT_EQ(arr[0], 0);
  vbuf_append(&v, "abcdefg");  // need 8 is not below size 8
  EXPECT_NE(v.ptr, arr);
  // The flag tells vbuf_freeptr whether the store belongs to the vbuf. It has to be cleared when
  // the value moves to the heap, or the new block would leak.
  EXPECT_FALSE(v.flags & VBUF_NOTOWNED);
  EXPECT_EQ(arr[0], 0);  // the array keeps only what was written before
  EXPECT_EQ(value(&v), "abcdefg");
  vbuf_freeptr(&v);  // frees the heap block (the sanitizer checks that the array is not freed)

  // The heap block was released just above, so the record can be initialized again without losing
  // it. Six bytes need 7, which is below 8.
  vbuf_initbuf(&v, arr, sizeof arr);
  vbuf_append(&v, "abcdef");  // fits: stays in the array
  EXPECT_EQ(v.ptr, arr);
  EXPECT_STREQ(arr, "abcdef");
  vbuf_freeptr(&v);
}

TEST(VbufGrowth, EnsureKeepsASpareByteAndEnsuredptrResets) {
  Vbuf v;
  vbuf_append(&v, "abc");
  // The argument counts bytes to be added to the present value: 3 + 12 + 1 for the terminator is
  // 16.
  vbuf_ensure(&v, 12);  // need 16 == size: grows
  EXPECT_EQ((&v)->size, 32u);
  // This call discards the value and its set state, and it may move the store, so pointers taken
  // earlier are stale and the returned one must be used.
  char *p = vbuf_ensuredptr(&v, 100);
  EXPECT_EQ(vbuf_length(&v), 0u);
  EXPECT_FALSE(vbuf_value_set(&v));
  EXPECT_GT((&v)->size, 101u);
  EXPECT_EQ(p, (&v)->ptr);
  // Unlike vbuf_ensure, the argument here is a total length and not an addition.
  vbuf_ensurelen(&v, 10);  // total below the size: nothing
  EXPECT_EQ(p, (&v)->ptr);
}

// Appending an empty or null C string leaves an unset vbuf unset. The forms that take a length, a
// slice or another vbuf mark it set even when they add nothing, and a null pointer makes a given
// length of 5 count as 0.
TEST(VbufSetRule, WhichAppendsMarkTheValueSet) {
  const struct {
    const char *name;
    // Lambdas without captures convert to plain function pointers, so calls with different
    // signatures fit one table.
    void (*op)(vbuf_t *);
    bool set;
  } cases[] = {
      {"append empty string", [](vbuf_t *v) { vbuf_append(v, ""); }, false},
      {"append null string", [](vbuf_t *v) { vbuf_append(v, nullptr); }, false},
      {"append2 length 0", [](vbuf_t *v) { vbuf_append2(v, "x", 0); }, true},
      {"append2 null pointer", [](vbuf_t *v) { vbuf_append2(v, nullptr, 5); }, true},
      {"empty slice", [](vbuf_t *v) { vbuf_append_slice(v, slice_t{0, nullptr}); }, true},
      {"appendbuf null", [](vbuf_t *v) { vbuf_appendbuf(v, nullptr); }, true},
      {"set_slice empty", [](vbuf_t *v) { vbuf_set_slice(v, slice_t{0, nullptr}); }, true},
  };
  for (const auto &c : cases) {
    Vbuf v;
    c.op(&v);
    EXPECT_EQ(vbuf_value_set(&v) != 0, c.set) << c.name;
    EXPECT_EQ(vbuf_length(&v), 0u) << c.name;
  }
}

// The returned number is the total length after the append. With 3 bytes held and a limit of 5,
// "defg" has room for "de" and the call returns 5. The cut is not reported, so a caller who cares
// must compare lengths.
TEST(VbufLimit, MaxlenCutsSilentlyAndStops) {
  Vbuf v;
  vbuf_setmaxlen(&v, 5);
  EXPECT_EQ(vbuf_append(&v, "abc"), 3);
  EXPECT_EQ(vbuf_append(&v, "defg"), 5);
  EXPECT_EQ(value(&v), "abcde");
  EXPECT_EQ(vbuf_append(&v, "h"), 5);
  EXPECT_EQ(vbuf_appendbyte(&v, 'h'), 5);
  EXPECT_EQ(vbuf_appendint(&v, 42), 5);
  EXPECT_EQ(value(&v), "abcde");
}

TEST(VbufAppend, ByteStringsKeepZeroBytesAndTheTerminator) {
  Vbuf v;
  vbuf_append2(&v, "a\0b", 3);
  // A length of -1 means the source is measured as a C string, giving 20 bytes after the first 3.
  vbuf_append2(&v, "0123456789abcdefghij", -1);
  EXPECT_EQ(vbuf_length(&v), 23u);
  EXPECT_EQ(value(&v), std::string("a\0b0123456789abcdefghij", 23));
  EXPECT_EQ((&v)->ptr[(&v)->len], 0);
  vbuf_appendbuf(&v, &v);  // a vbuf appended to itself
  EXPECT_EQ(vbuf_length(&v), 46u);
  // The length of the source must be fixed before copying starts, otherwise the appended half
  // would feed on itself.
  EXPECT_EQ(value(&v).substr(23), std::string("a\0b0123456789abcdefghij", 23));
}

// A vbuf's own bytes as the source of an append: the store moves during the append (a heap
// block grows), so the source must be read from where it is then, not where it was.
TEST(VbufAppend, OwnBytesAsSourceSurviveTheStoreMoving) {
  const std::string text = "0123456789abcdefghij";  // 20 bytes: a 32-byte heap store
  Vbuf a;
  vbuf_append(&a, text.c_str());
  // 20 bytes need 21 and sit in a 32-byte store; doubling them needs 41, so the store grows to 64
  // while its old address is still the source argument.
  vbuf_append2(&a, (&a)->ptr, static_cast<int>((&a)->len));
  EXPECT_EQ(value(&a), text + text);
  Vbuf b;
  vbuf_append(&b, text.c_str());
  // The slice points 15 bytes into the store of b. The 25 resulting bytes need 26 and still fit in
  // 32; the next append needs 51 and triggers the growth.
  vbuf_append_slice(&b, slice_t{5, (&b)->ptr + 15});
  vbuf_append2(&b, (&b)->ptr, static_cast<int>((&b)->len));
  EXPECT_EQ(value(&b), text + "fghij" + text + "fghij");
}

// With a null pointer the call allocates the vbuf and stores it through the argument, so the
// caller owns it and ends with vbuf_destroy. Later calls replace the value, and a length of 0
// leaves it set but empty.
TEST(VbufAppend, SetvbufCreatesOrReplaces) {
  vbuf_t *v = nullptr;
  vbuf_setvbuf(&v, "hello", -1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(value(v), "hello");
  vbuf_setvbuf(&v, "hi there", 2);
  EXPECT_EQ(value(v), "hi");
  vbuf_setvbuf(&v, "", 0);
  EXPECT_TRUE(vbuf_value_set(v));
  EXPECT_EQ(vbuf_length(v), 0u);
  vbuf_destroy(v);
}

TEST(VbufAppend, StringNumberStringForms) {
  Vbuf v;
  vbuf_append_s_i_s(&v, "n=", -12, ";");
  vbuf_append_s_i_s_i_s(&v, "[", 1, ",", 2, "]");
  EXPECT_EQ(value(&v), "n=-12;[1,2]");
}

TEST(VbufAccess, NonemptyStringIsDecidedByLength) {
  Vbuf v;
  EXPECT_EQ(vbuf_nonempty_string(&v), nullptr);
  // This makes the value set but still empty, which must also yield null: the set flag plays no
  // part in the decision.
  vbuf_append2(&v, "", 0);
  EXPECT_EQ(vbuf_nonempty_string(&v), nullptr);
  vbuf_append(&v, "x");
  EXPECT_STREQ(vbuf_nonempty_string(&v), "x");
}

// The result is good for equality tests and not for sorting: both "abcd" and "ab" against "abc"
// give -1, since a length mismatch is negative in either direction. Bytes decide when the lengths
// agree. A slice with a null pointer does not match an existing vbuf even if both are empty, but
// it does match a null vbuf.
TEST(VbufCompare, CmpIsExactEqualityWithASlice) {
  const struct {
    const char *held;  // null: unset vbuf
    slice_t slice;
    int sign;
  } cases[] = {
      {"abc", {3, "abc"}, 0},  {"abcd", {3, "abc"}, -1}, {"ab", {3, "abc"}, -1},
      {"abd", {3, "abc"}, 1},  {"", {0, nullptr}, -1},   {"abc", {0, ""}, -1},
      {nullptr, {0, nullptr}, -1},
  };
  for (const auto &c : cases) {
    Vbuf v;
    if (c.held) vbuf_append2(&v, c.held, -1);
    int rc = vbuf_cmp(&v, c.slice);
    // The size of a nonzero result is left open, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << (c.held ? c.held : "(unset)");
  }
  EXPECT_EQ(vbuf_cmp(nullptr, slice_t{0, nullptr}), 0);
  EXPECT_EQ(vbuf_cmp(nullptr, slice_t{1, "a"}), 1);
}

// These functions do give an order: a missing value sorts after a present one, and two missing
// values are equal. The length limit of 1 makes "a" and "ab" equal.
TEST(VbufCompare, NullAndEmptyOrderLast) {
  Vbuf unset1, unset2, a, b;
  vbuf_append(&a, "a");
  vbuf_append(&b, "b");
  EXPECT_EQ(vbuf_compare(&unset1, &a), 1);
  EXPECT_EQ(vbuf_compare(&a, &unset1), -1);
  EXPECT_EQ(vbuf_compare(&unset1, &unset2), 0);
  EXPECT_LT(vbuf_compare(&a, &b), 0);
  EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(vbuf_strcmp(nullptr, "x"), 1);
  EXPECT_EQ(vbuf_strcmp(&a, nullptr), -1);
  EXPECT_EQ(vbuf_strcmp(&a, "a"), 0);
  EXPECT_EQ(vbuf_strncmp(&a, "ab", 1), 0);
}

// The number readers keep the C library's reading (white space, sign, base prefixes, clamping,
// trailing text, bases it refuses), with the default where it reads no digit.
TEST(VbufConvert, NumberReadersReadAsTheCLibraryDoes) {
  const struct {
    std::string text;
    int base;
  } cases[] = {
      {"", 10},          {"   ", 10},        {"-", 10},       {"+7", 10},
      {" \t\n\v\f\r9", 10}, {"12abc", 10},     {"0x1f", 0},     {"0x", 0},
      {"0x", 16},        {"0xg", 16},       {"-0x10", 16},   {"017", 0},
      {"08", 0},         {"zz", 36},        {"5", 1},        {"5", 37},
      {"99999999999999999999", 10},         {"-99999999999999999999", 10},
      {std::string("1\0" "2", 3), 10},
  };
  const long kDefault = -777;
  for (const auto &c : cases) {
    Vbuf v(c.text);
    // strtol may refuse a base such as 1 or 37 without storing an end pointer. Starting from null
    // keeps such a case from looking like text without digits, so the expected result is then the
    // 0 it returned.
    char *end = nullptr;
    long want = strtol(vbuf_notnull(&v), &end, c.base);
    // An end pointer equal to the start means no digit was read, as for "-". For "0x" the leading
    // 0 counts as a digit, so the result is 0 and not the default.
    if (end == vbuf_notnull(&v)) want = kDefault;
    EXPECT_EQ(vbuf_strtol(&v, kDefault, c.base), want) << '"' << c.text << "\" base " << c.base;
    // vbuf_atoi64 has no base argument, so it can be compared for base 10 alone. The two clamped
    // values agree where long has 64 bits.
    if (c.base == 10) {
      EXPECT_EQ(vbuf_atoi64(&v, kDefault), want) << '"' << c.text << '"';
    }
  }
}

TEST(VbufConvert, NumbersCaseCutAndDelete) {
  Vbuf v;
  EXPECT_EQ(vbuf_atoi(&v, 7), 7);
  vbuf_append(&v, "  -42xyz");
  EXPECT_EQ(vbuf_atoi(&v, 7), -42);
  EXPECT_EQ(vbuf_atoi64(nullptr, 9), 9);
  vbuf_set_slice(&v, slice_from_str("ff"));
  EXPECT_EQ(vbuf_strtol(&v, 0, 16), 255);
  vbuf_set_slice(&v, slice_from_str("12345678901"));
  EXPECT_EQ(vbuf_atoi64(&v, 0), 12345678901LL);
  vbuf_set_slice(&v, slice_from_str("MiXeD"));
  EXPECT_STREQ(vbuf_tolower(&v), "mixed");
  EXPECT_STREQ(vbuf_toupper(&v), "MIXED");
  vbuf_set_slice(&v, slice_from_str("key=value"));
  // A byte that does not occur leaves the value alone and returns its full length of 9; the
  // position of the first match is both the new length and the result.
  EXPECT_EQ(vbuf_cuton(&v, '#'), 9);
  EXPECT_EQ(vbuf_cuton(&v, '='), 3);
  EXPECT_EQ(value(&v), "key");
  vbuf_set_slice(&v, slice_from_str("+49 (171) 123-45"));
  // Five of the 16 bytes are deleted and the remaining length is returned. With a null set the
  // result is 0, although the value still has 11 bytes above, so that number is not a length.
  EXPECT_EQ(vbuf_tr_d(&v, " ()-"), 11);
  EXPECT_EQ(value(&v), "+4917112345");
  EXPECT_EQ(vbuf_tr_d(&v, nullptr), 0);
}

TEST(VbufCopyOut, StealHandsOverTheHeapBlock) {
  Vbuf v;
  vbuf_append(&v, "a value longer than the inline store");
  char *block = (&v)->ptr;
  char *s = vbuf_steal(&v);
  // The value is too long for the inline array, so the block itself changes hands without a copy
  // and the caller must free it. The vbuf is left set and empty, and can be filled again.
  EXPECT_EQ(s, block);
  EXPECT_STREQ(s, "a value longer than the inline store");
  EXPECT_EQ(vbuf_length(&v), 0u);
  EXPECT_TRUE(vbuf_value_set(&v));
  EXPECT_STREQ(vbuf_tostring(&v), "");
  free(s);
  vbuf_append(&v, "again, and long enough to move to the heap");  // usable afterwards
  EXPECT_EQ(value(&v), "again, and long enough to move to the heap");
}

TEST(VbufCopyOut, StealOfInlineValueCopies) {
  Vbuf v;
  vbuf_append(&v, "short");
  // The inline array is part of the vbuf record and cannot be handed over, so the caller gets an
  // allocated copy and frees it just as in the heap case.
  char *s = vbuf_steal(&v);
  EXPECT_NE(s, (&v)->ptr);
  EXPECT_STREQ(s, "short");
  EXPECT_EQ(vbuf_length(&v), 0u);
  free(s);
}

TEST(VbufCopyOut, DupIsAlwaysSet) {
  Vbuf unset;
  vbuf_t *d = vbuf_dup(&unset);
  // The unset state is not carried over: a copy of an unset or null vbuf is set and empty, so the
  // two can't be told apart from a copied empty value.
  EXPECT_TRUE(vbuf_value_set(d));
  EXPECT_EQ(vbuf_length(d), 0u);
  vbuf_destroy(d);
  d = vbuf_dup(nullptr);
  EXPECT_TRUE(vbuf_value_set(d));
  vbuf_destroy(d);
  vbuf_t *src = vbuf_createbuf2("x\0y", 3);
  d = vbuf_dup(src);
  EXPECT_EQ(value(d), std::string("x\0y", 3));
  char *s = vbuf_strdup(d);
  // Four bytes are compared to include the terminator after the 3 copied by length; a copy that
  // stopped at the zero byte would miss the y.
  EXPECT_EQ(memcmp(s, "x\0y", 4), 0);
  free(s);
  vbuf_destroy(src);
  vbuf_destroy(d);
  EXPECT_EQ(vbuf_strdup(nullptr), nullptr);
}

TEST(VbufCreate, CreatebufInitSliceAndHex) {
  vbuf_t *v = vbuf_createbuf(nullptr);
  EXPECT_TRUE(vbuf_value_set(v));
  EXPECT_EQ(vbuf_length(v), 0u);
  vbuf_destroy(v);
  vbuf_t w;
  vbuf_init_slice(&w, slice_t{0, nullptr});
  EXPECT_TRUE(vbuf_value_set(&w));
  vbuf_freeptr(&w);
  // vbuf_freeptr ended the earlier use, so the record is initialized anew before the next one.
  vbuf_init0(&w);
  EXPECT_EQ(vbuf_init_from_hex(&w, "0a41ff", 6), 3);
  EXPECT_EQ(value(&w), std::string("\x0a\x41\xff", 3));
  // An odd number of digits is rejected as a whole: the result is 0 and the three bytes from the
  // previous call are gone.
  EXPECT_EQ(vbuf_init_from_hex(&w, "abc", 3), 0);
  EXPECT_EQ(vbuf_length(&w), 0u);
  vbuf_freeptr(&w);
}

class VbufRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vbuftestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir refuses a directory that still has entries, so the recorded files are unlinked first.
    for (const auto &f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes the bytes by count in binary mode, so zero bytes and line ends reach the file
  // unchanged, and records the path for TearDown.
  std::string write(const char *name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    FILE *fp = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(VbufRead, GetsKeepsCarriageReturnAndDropsLineFeed) {
  std::string path = write("lines", "ab\r\ncd");
  FILE *fp = fopen(path.c_str(), "rb");
  Vbuf v;
  EXPECT_EQ(vbuf_gets(&v, fp), 3);
  EXPECT_EQ(value(&v), "ab\r");
  // The last line has no line feed and is still delivered; the end is reported by the call after
  // it. Each read replaces the previous line.
  EXPECT_EQ(vbuf_gets(&v, fp), 2);
  EXPECT_EQ(value(&v), "cd");
  EXPECT_EQ(vbuf_gets(&v, fp), -1);
  fclose(fp);
  EXPECT_EQ(vbuf_gets(&v, nullptr), -1);
}

TEST_F(VbufRead, GetsReadsLongLinesEmptyLinesAndKeepsNewlineOnRequest) {
  std::string longline(3000, 'x');
  std::string path = write("long", longline + "\n\nz\n");
  FILE *fp = fopen(path.c_str(), "rb");
  Vbuf v;
  EXPECT_EQ(vbuf_gets(&v, fp), 3000);
  EXPECT_EQ(value(&v), longline);
  // An empty line returns 0 with the value set, while the end of the file returns -1. A read loop
  // must therefore test for a negative result, or it would stop at the first blank line.
  EXPECT_EQ(vbuf_gets(&v, fp), 0);
  EXPECT_TRUE(vbuf_value_set(&v));
  EXPECT_EQ(vbuf_gets2(&v, fp, 1), 2);
  EXPECT_EQ(value(&v), "z\n");
  fclose(fp);
}

TEST_F(VbufRead, ReadfileWholeEmptyAndMissing) {
  std::string big(5000, 'q');
  big[100] = '\0';
  Vbuf v;
  EXPECT_EQ(vbuf_readfile(&v, write("big", big).c_str()), 5000);
  EXPECT_EQ(value(&v), big);
  // Reading an empty file also clears the 5000 bytes held before and leaves the vbuf unset, so the
  // set flag separates it from a file with content. A missing file gives -1.
  EXPECT_EQ(vbuf_readfile(&v, write("empty", "").c_str()), 0);
  EXPECT_FALSE(vbuf_value_set(&v));
  EXPECT_EQ(vbuf_readfile(&v, (dir_ + "/missing").c_str()), -1);
  EXPECT_EQ(vbuf_readfile(&v, nullptr), 0);
  EXPECT_EQ(vbuf_readfile(nullptr, "x"), -1);
  EXPECT_EQ(vbuf_readfd(&v, -1), -1);
}

TEST(Slice, EqualityAndCStringMatch) {
  // Empty slices are equal whatever their pointers are, but slice_cmp_ptr below does tell a null
  // slice from an empty string.
  EXPECT_TRUE(slice_equal(slice_t{0, nullptr}, slice_t{0, "x"}));
  EXPECT_TRUE(slice_equal(slice_t{2, "ab"}, slice_t{2, "abc"}));
  EXPECT_FALSE(slice_equal(slice_t{2, "ab"}, slice_t{2, "ac"}));
  EXPECT_FALSE(slice_cmp_ptr(slice_t{0, nullptr}, ""));
  EXPECT_TRUE(slice_cmp_ptr(slice_t{0, nullptr}, nullptr));
  EXPECT_FALSE(slice_cmp_ptr(slice_t{1, "a"}, nullptr));
  EXPECT_TRUE(slice_cmp_ptr(slice_t{3, "abcdef"}, "abc"));
  EXPECT_FALSE(slice_cmp_ptr(slice_t{3, "abc"}, "abcd"));
  EXPECT_FALSE(slice_cmp_ptr(slice_t{3, "abc"}, "ab"));
  // The slice is two bytes long, the second being zero, so the one-character string does not match
  // even though both look alike as C strings.
  EXPECT_FALSE(slice_cmp_ptr(slice_t{2, "a\0"}, "a"));
}

TEST(Slice, CutHeadAndChop) {
  slice_t s = {5, "hello"};
  slice_t t = cut_head(s, 2);
  EXPECT_EQ(t.len, 3u);
  EXPECT_EQ(t.ptr, s.ptr + 2);
  // Cutting more than is there gives length 0; a plain 5 - 9 on the unsigned length would wrap to
  // a huge value.
  EXPECT_EQ(cut_head(s, 9).len, 0u);
  slice_t n = cut_head(slice_t{0, nullptr}, 1);
  EXPECT_EQ(n.ptr, nullptr);
  // Trailing repeats of the byte are removed together, not just one, and a slice made up of them
  // becomes empty.
  EXPECT_EQ(slice_chop(slice_t{5, "ab\n\n\n"}, '\n').len, 2u);
  EXPECT_EQ(slice_chop(slice_t{3, "\n\n\n"}, '\n').len, 0u);
  slice_t f;
  slice_set(&f, "xy", 2);
  EXPECT_EQ(f.len, 2u);
  slice_set(nullptr, "xy", 2);
}

}  // namespace
