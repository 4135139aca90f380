// Validity periods, checksum, URL-form decoding, file helpers, directories and command-line helpers.
#include "base/text/util.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The expected octets fall into four ranges with steps of 5 minutes, 30 minutes, a day and a week.
// 43800 stays at 143 because 144 already means 45000 seconds. 167 means 86400 and 168 means two
// days, so everything from 86400 to 172799 gives 167. Lengths past 63 weeks are held at 255.
TEST(ValidityPeriod, CalcTable) {
  struct Case {
    int secs, vp;
  } cases[] = {
      {-5, 0},         {0, 0},           {100, 0},         {600, 1},
      {43199, 142},    {43200, 143},     {43800, 143},     {45000, 144},
      {88199, 167},    {88200, 167},     {89999, 167},     {90000, 167},
      {172799, 167},   {172800, 168},    {30 * 86400, 196}, {31 * 86400, 196},
      {35 * 86400, 197}, {63 * 604800, 255}, {64 * 604800, 255}, {INT_MAX, 255},
  };
  for (const Case &c : cases) EXPECT_EQ(gsm340_calcvp(c.secs), c.vp) << c.secs;
}

// The reverse direction yields the exact period of an octet. Values outside the octet, such as 256
// and -1, give 0 instead of a period.
TEST(ValidityPeriod, ParseTable) {
  struct Case {
    int vp, secs;
  } cases[] = {
      {0, 300},      {143, 43200},   {144, 45000},       {167, 86400},     {168, 172800},
      {196, 2592000}, {197, 3024000}, {255, 63 * 604800}, {256, 0},         {-1, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(gsm340_parsevp(c.vp), c.secs) << c.vp;
}

// The encoded period never exceeds the wanted one (rounding down), except below the shortest
// period of 5 minutes, and never leaves the octet.
TEST(ValidityPeriod, CalcNeverRoundsUp) {
  // The steps 37 and 3607 share no factor with 300 or 1800, so the samples drift across the range
  // boundaries. The bound of 70 weeks lies past the 63 that fit, which covers the clamp too.
  for (int secs = 300; secs < 70 * 604800; secs += secs < 200000 ? 37 : 3607) {
    int vp = gsm340_calcvp(secs);
    ASSERT_GE(vp, 0);
    ASSERT_LE(vp, 255);
    ASSERT_LE(gsm340_parsevp(vp), secs) << secs;
  }
}

TEST(Checksum, SumOfBytesFromOffsetInHex) {
  struct Case {
    const char *text;
    int offset;
    // The last text and want need care: a hex escape takes as many hex digits as follow, so FE
    // stands in a literal of its own. The bytes sum to 0x1FE, of which the low 8 bits are written.
    const char *want;
  } cases[] = {
      {"AB", 0, "AB83"},      // 0x41 + 0x42
      {"AB", 1, "AB42"},
      {"AB", 2, "AB00"},      // offset at the end
      {"AB", 7, "AB00"},      // beyond the end reads nothing
      {"\xff\xff", 0, "\xff\xff" "FE"},  // modulo 256
  };
  for (const Case &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, c.text);
    append_checksum(&v, c.offset);
    EXPECT_STREQ(vbuf_tostring(&v), c.want) << c.text << " " << c.offset;
    vbuf_freeptr(&v);
  }
}

TEST(UrlForm, DecodesInPlace) {
  EXPECT_EQ(x2c("41"), 0x41);
  EXPECT_EQ(x2c("fF"), 0xFF);
  // Not validated, but a byte that is no digit counts as 0 rather than an arbitrary value.
  EXPECT_EQ(x2c("zz"), 0x00);
  EXPECT_EQ(x2c("4g"), 0x40);
  struct Case {
    const char *text;
    // Reading ends at len or at an earlier terminator, whichever comes first; a%4 has three bytes
    // but is given 10.
    int len;
    const char *want;
  } cases[] = {
      {"%41+b", 5, "A b"},
      {"x%4", 3, "x"},       // the second digit would lie at len
      {"a%4", 10, "a"},      // ... or at the terminator
      {"plain", 5, "plain"},
      {"a%20b%2", 7, "a b"},
  };
  for (const Case &c : cases) {
    // Decoding overwrites its input, so the case text is first copied to a writable array.
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.text);
    int n = unescape_url(buf, c.len);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want) << c.text;
    // The result can be shorter than the input, as %41+b shrinks from 5 bytes to 3, so the
    // terminator has to move to the returned length.
    EXPECT_EQ(buf[n], '\0') << c.text;
  }
}

TEST(FileHelpers, SkipSpaceAndCommentsThenReadNumber) {
  struct Case {
    const char *text;
    int result;
    int value;
  } cases[] = {
      {"  # a comment # 1234\n", '\n', 1234},
      {"\t\n42 rest", ' ', 42},
      {"99999999999x", 'x', INT_MAX},  // too large: clamped, never overflowing
      {"", EOF, -1},
      {"   # unterminated comment", EOF, -1},
      {"12", EOF, -1},  // the end right after the digits stores nothing
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    // fmemopen may refuse a size of zero, so the empty case reads /dev/null, which is at its end
    // from the first read.
    if (text.empty()) fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    // The starting -1 reveals whether fget_int stored a number or left its argument alone.
    int value = -1;
    EXPECT_EQ(fget_int(fp, &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    fclose(fp);
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivutilXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has replaced the X characters inside the array itself, so the path is taken after
    // the call.
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(TempDir, UnlinkRemovesFilesAndDirectories) {
  std::string file = dir_ + "/f", sub = dir_ + "/d";
  FILE *fp = fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(zrt_unlink(file.c_str()), 0);
  EXPECT_EQ(zrt_unlink(sub.c_str()), 0);
  EXPECT_NE(access(sub.c_str(), F_OK), 0);
  EXPECT_EQ(zrt_unlink(file.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempDir, SpoolDirDefaultsUnderBaseAndIsPrivate) {
  // kivdir is a global that borrows the buffers of dir_ and missing here, so it must be restored
  // before those strings are destroyed.
  char *saved = kivdir;
  kivdir = const_cast<char *>(dir_.c_str());
  char *spool = spooldir_init(nullptr);
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(std::string(spool), dir_ + "/spool");
  struct stat st;
  ASSERT_EQ(stat(spool, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  free(spool);
  // A base directory that does not exist cannot hold the spool directory.
  std::string missing = dir_ + "/no/such";
  kivdir = const_cast<char *>(missing.c_str());
  EXPECT_EQ(spooldir_init(nullptr), nullptr);
  kivdir = saved;
}

TEST(Directories, KivdirFromEnvironmentOrDefault) {
  const char *old = getenv("KIVDIR");
  // The value is copied because the setenv and unsetenv calls below may invalidate the pointer
  // from getenv. Afterwards old serves just as a null test: if the variable was unset, the
  // unsetenv has already restored that state.
  std::string saved = old != nullptr ? old : "";
  setenv("KIVDIR", "/srv/kiv", 1);
  char *d = kivdir_init();
  EXPECT_STREQ(d, "/srv/kiv");
  free(d);
  unsetenv("KIVDIR");
  d = kivdir_init();
  EXPECT_STREQ(d, "/etc/kiv");
  free(d);
  if (old != nullptr) setenv("KIVDIR", saved.c_str(), 1);
}

TEST(CommandLine, InvalidOptionAndMissingArgument) {
  testing::internal::CaptureStdout();
  fail_invalidoption("kivd", "-x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Invalid option -x\nRun \"kivd --help\" for more information on options.\n");
  checkarg("-f", 1, 3);  // an argument follows: nothing happens
  // Index 2 is the last of 3 arguments, so the option has no value and checkarg exits; the check
  // runs in a child process to keep the test program alive.
  EXPECT_EXIT(checkarg("-f", 2, 3), testing::ExitedWithCode(1), "");
}
