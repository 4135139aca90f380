// Number maps: the four line formats, replacement, refused lines and the pointer-map walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/store/tcdriver.h"
#include "tests/config/conf_fixture.h"

namespace {

// Maps pushed onto maps_ belong to the fixture and are freed in TearDown; a test that frees a map
// itself must keep it off that list, or it is freed twice.
class NumberMapTest : public testing::Test {
 protected:
  // Hands back the map even when the read fails, with map_read's code in *result, so a test can
  // still look up the lines accepted before the bad one.
  map_t *load(maptype_t type, const std::string &text, int *result) {
    dir_.write("map.txt", text);
    map_t *map = map_create(type);
    *result = map_read(map, slice_from_str("map.txt"));
    maps_.push_back(map);
    return map;
  }
  void TearDown() override {
    for (map_t *map : maps_) map_free(map);
  }
  // The std::string copies the characters before the buffer is freed, so the result outlives it.
  std::string text(const map_t *map, int key) {
    vbuf_t out;
    vbuf_init0(&out);
    map_get_string(map, key, &out);
    std::string s(vbuf_tostring(&out));
    vbuf_freeptr(&out);
    return s;
  }
  KivDir dir_;
  std::vector<map_t *> maps_;
};

TEST_F(NumberMapTest, LineFormatsOfTheFourTypes) {
  int rc = -1;
  // The comment and the blank line are skipped, a tab separates as well as a space, and the extra
  // 27 does not make the line fail.
  map_t *ints = load(MAP_INT, "301 4 27\n# comment\n\n302\t5\n301 6\n", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(map_get(ints, 301, -1), 6);  // the last line of a key wins
  EXPECT_EQ(map_get(ints, 302, -1), 5);
  EXPECT_EQ(map_get(ints, 303, -1), -1);

  map_t *pairs = load(MAP_INT_INT, "301 4 27\n302 5\n", &rc);
  EXPECT_EQ(rc, 0);
  int first = 0, second = 0;
  EXPECT_EQ(map_get_values(pairs, 301, &first, &second), 1);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 27);
  EXPECT_EQ(map_get_values(pairs, 302, &first, &second), 1);
  // A missing second number reads as 0, which replaces the 27 left by the lookup of 301.
  EXPECT_EQ(second, 0);
  // 77 is a marker: a miss returns 0 and must leave the caller's variable alone.
  first = 77;
  EXPECT_EQ(map_get_values(pairs, 9, &first, nullptr), 0);
  EXPECT_EQ(first, 77);

  map_t *texts = load(MAP_STRING, "7 No such user  \n8 a # b\n", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text(texts, 7), "No such user");
  EXPECT_EQ(text(texts, 8), "a");

  map_t *mixed = load(MAP_INT_STRING, "1 2 two words\n3 4\n", &rc);
  EXPECT_EQ(rc, 0);
  vbuf_t out;
  vbuf_init0(&out);
  // Old content shows that a hit replaces the buffer: key 1 leaves only "two words", and key 3,
  // which has no text, empties it. A miss leaves it as it was.
  vbuf_append(&out, "old");
  EXPECT_EQ(map_get_int_string(mixed, 1, -1, &out), 2);
  EXPECT_STREQ(vbuf_tostring(&out), "two words");
  EXPECT_EQ(map_get_int_string(mixed, 3, -1, &out), 4);
  EXPECT_EQ(vbuf_length(&out), 0u);
  vbuf_append(&out, "kept");
  EXPECT_EQ(map_get_int_string(mixed, 5, -1, &out), -1);
  EXPECT_STREQ(vbuf_tostring(&out), "kept");
  vbuf_freeptr(&out);
}

TEST_F(NumberMapTest, BadLinesAreRefusedWithTheirRow) {
  struct bad_case {
    maptype_t type;
    const char *text;
    // Counted from 1 with blank lines included, so "abc" after an empty line is on row 3.
    int row;
  } cases[] = {
      {MAP_INT, "1 2\n abc 4\n", 2},
      {MAP_INT, "1 2\n\nabc 4\n", 3},
      {MAP_INT, "1\n", 1},
      {MAP_INT, "1 2\n4294967297 1\n", 2},   // would wrap to 1
      {MAP_INT, "5 2147483648\n", 1},        // one past the 32-bit range
      {MAP_INT_INT, "1 2 99999999999\n", 1},
      {MAP_INT_STRING, "1 x\n", 1},
  };
  for (const bad_case &c : cases) {
    int rc = 0;
    // Capture has to start before load, because the message is written during the read.
    testing::internal::CaptureStderr();
    map_t *map = load(c.type, c.text, &rc);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1) << c.text;
    EXPECT_NE(err.find("on row " + std::to_string(c.row) + " in file"), std::string::npos)
        << c.text << err;
    // Each case with a later bad row starts with "1 2". This also catches wrapping: 4294967297 cut
    // to 32 bits is key 1, whose value would become 1.
    if (c.row > 1) {
      EXPECT_EQ(map_get(map, 1, -1), 2) << "earlier lines stay: " << c.text;
    }
  }
}

TEST_F(NumberMapTest, LargestNumbersFitAndMissingFilesFail) {
  int rc = -1;
  map_t *map = load(MAP_INT, "2147483647 2147483647\n", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(map_get(map, 2147483647, 0), 2147483647);
  // Created without load, so the test frees it itself.
  map_t *none = map_create(MAP_INT);
  EXPECT_EQ(map_read(none, slice_from_str("nosuch.txt")), -1);
  map_free(none);
  EXPECT_EQ(map_read(nullptr, slice_from_str("map.txt")), -1);
  EXPECT_EQ(map_get(nullptr, 1, 5), 5);
  EXPECT_EQ(map_get_string(nullptr, 1, nullptr), 0);
  map_free(nullptr);
}

TEST_F(NumberMapTest, CodeFilledMapsAndThePointerWalk) {
  map_t *map = map_create(MAP_INT_INT);
  maps_.push_back(map);
  map_add2(map, -5, 1, 2);
  int first = 0;
  EXPECT_EQ(map_get_values(map, -5, &first, nullptr), 1);
  EXPECT_EQ(first, 1);
  // On a map of pairs, the single-value lookup gives the first number.
  EXPECT_EQ(map_get(map, -5, 0), 1);

  TCMAP *pointers = tcmapnew();
  int items[3] = {10, 20, 30};
  for (int i = 2; i >= 0; i--) {
    // The map stores a copy of the pointer, not of the int, so items must outlive the walks. Keys
    // go in as 2, 1, 0 to tell insertion order from key order.
    void *p = &items[i];
    tcmapput(pointers, &i, sizeof i, &p, sizeof p);
  }
  std::vector<int> seen;
  tcmap_foreach(
      pointers, [](void *item, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(item));
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<int>{30, 20, 10}));  // insertion order
  int sum = 0;
  // This walk passes its argument as const; casting that away is valid because sum itself is not
  // const.
  tcmap_foreach_ro(
      pointers, [](void *item, const void *arg) {
        *static_cast<int *>(const_cast<void *>(arg)) += *static_cast<int *>(item);
      },
      &sum);
  EXPECT_EQ(sum, 60);
  tcmapdel(pointers);
}

}  // namespace
