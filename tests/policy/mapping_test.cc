// Mapping files: the IN and OUT blocks and their entries (hexadecimal bytes, quoted strings, an
// empty replacement), every form of a bad file giving no mapping, a relative name read from the
// product directory, and the tables applied to texts: the first entry in file order wins at each
// place, the scan goes on after the bytes replaced, and a direction without a table gives -1.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "policy/mapping.h"
#include "tests/base/log_fixture.h"
#include "tests/config/conf_fixture.h"

namespace {

class MappingFiles : public testing::Test {
 protected:
  std::string Logged() { return log_.Text(); }
  mapping_t *Load(const std::string &text) {
    dir_.write("map.txt", text);
    return mapping_load(dir_.path("map.txt").c_str());
  }
  // The mapped text, or "-" for -1 (then nothing may have been appended).
  static std::string Apply(const mapping_t *m, int direction, const std::string &text) {
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append2(&in, text.data(), static_cast<int>(text.size()));
    vbuf_append(&out, ">");  // the mapped text is appended
    int rc = mapping_apply(m, direction, &in, &out);
    std::string r = rc < 0 ? "-" : std::string(out.ptr + 1, vbuf_length(&out) - 1);
    if (rc < 0) {
      EXPECT_EQ(vbuf_length(&out), 1u);
    } else {
      EXPECT_EQ(rc, static_cast<int>(vbuf_length(&out)));
    }
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
    return r;
  }

  KivDir dir_;
  CapturedLog log_;
};

TEST_F(MappingFiles, EntriesApplied) {
  struct {
    const char *name;
    const char *file;
    int direction;
    const char *text;
    const char *want;
  } cases[] = {
      {"hex bytes to a quoted string", "IN <\n41,42 \"b\"\n>\n", MAPPING_IN, "XABAB", "Xbb"},
      {"empty replacement removes", "IN <\n41,42 \"\"\n>\n", MAPPING_IN, "XABAB", "X"},
      {"no entry matches", "IN <\n41,42 \"b\"\n>\n", MAPPING_IN, "xyz", "xyz"},
      {"entry at the very end only whole", "IN <\n41,42 \"b\"\n>\n", MAPPING_IN, "XA", "XA"},
      {"first entry in file order wins", "OUT <\n41 \"1\"\n41,42 \"2\"\n>\n", MAPPING_OUT, "ABA",
       "1B1"},
      {"longer entry first", "OUT <\n41,42 \"2\"\n41 \"1\"\n>\n", MAPPING_OUT, "ABA", "21"},
      {"scan goes on after a replacement", "IN <\n61 \"aa\"\n>\n", MAPPING_IN, "aba", "aabaa"},
      {"quoted value to find", "IN <\n\"ue\" fc\n>\n", MAPPING_IN, "Mue", "M\xfc"},
      {"text after a closing quote ignored", "IN <\n\"a\"zz 62\n>\n", MAPPING_IN, "a", "b"},
      {"hex to hex, mixed case digits", "IN <\n0a,0D 20\n>\n", MAPPING_IN, "x\n\ry", "x y"},
      {"comments and blank lines", "# map\n\nIN <  # open\n41 42\n\n>\n", MAPPING_IN, "A", "B"},
      {"a second block replaces the first", "IN <\n41 42\n>\nIN <\n43 44\n>\n", MAPPING_IN,
       "AC", "AD"},
      {"the other table is absent", "IN <\n41 42\n>\n", MAPPING_OUT, "A", "-"},
      {"an empty table is none", "OUT <\n>\nIN <\n41 42\n>\n", MAPPING_OUT, "A", "-"},
      {"neither direction", "IN <\n41 42\n>\nOUT <\n41 42\n>\n", 3, "A", "-"},
      {"both tables", "IN <\n41 42\n>\nOUT <\n41 43\n>\n", MAPPING_OUT, "A", "C"},
  };
  for (const auto &k : cases) {
    mapping_t *m = Load(k.file);
    ASSERT_NE(m, nullptr) << k.name << "\n" << Logged();
    EXPECT_EQ(Apply(m, k.direction, k.text), k.want) << k.name;
    mapping_free(m);
  }
  EXPECT_EQ(Apply(nullptr, MAPPING_IN, "A"), "-");
}

TEST_F(MappingFiles, BadFilesGiveNoMapping) {
  struct {
    const char *name;
    const char *file;
    const char *logged;  // a part of the log
  } cases[] = {
      {"last block not closed", "IN <\n41 42\n>\nOUT <\n41 42\n",
       "seems to be missing a final '>'"},
      {"close outside a block", ">\n", "syntax error on line 1 in mapping file"},
      {"entry outside a block", "41 42\n", "syntax error on line 1"},
      {"unknown block", "UP <\n41 42\n>\n", "syntax error on line 1"},
      {"block without its bracket", "IN\n41 42\n>\n", "syntax error on line 1"},
      {"three values", "IN <\n41 42 43\n>\n", "syntax error on line 2"},
      {"one value", "IN <\n41\n>\n", "syntax error on line 2"},
      {"single hex digit", "IN <\n4 42\n>\n", "Invalid hex value: `4' in a mapping file."},
      {"three hex digits", "IN <\n414 42\n>\n", "syntax error on line 2"},
      {"other character", "IN <\n4g 42\n>\n", "syntax error on line 2"},
      {"trailing comma", "IN <\n41, 42\n>\n", "syntax error on line 2"},
      {"quote not closed", "IN <\n41 \"ab\n>\n", "syntax error on line 2"},
      {"empty value to find", "IN <\n\"\" 42\n>\n", "syntax error on line 2"},
      {"block opened inside a block", "IN <\nOUT <\n>\n", "syntax error on line 2"},
      {"text after the close", "IN <\n41 42\n> x\n", "syntax error on line 3"},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(Load(k.file), nullptr) << k.name;
    EXPECT_NE(Logged().find(k.logged), std::string::npos) << k.name;
  }
  EXPECT_EQ(mapping_load(dir_.path("missing.txt").c_str()), nullptr);
  EXPECT_EQ(mapping_load(""), nullptr);
  EXPECT_EQ(mapping_load(nullptr), nullptr);
}

// A relative name is read from the product directory; a file with no block is an empty mapping.
TEST_F(MappingFiles, RelativeNameAndEmptyFile) {
  dir_.write("rel.txt", "IN <\n41 42\n>\n");
  mapping_t *m = mapping_load("rel.txt");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Apply(m, MAPPING_IN, "A"), "B");
  mapping_free(m);
  dir_.write("empty.txt", "# nothing yet\n");
  m = mapping_load("empty.txt");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Apply(m, MAPPING_IN, "A"), "-");
  EXPECT_EQ(Apply(m, MAPPING_OUT, "A"), "-");
  mapping_free(m);
}

}  // namespace
