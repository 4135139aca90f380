// The line-file reader: rows, comment cutting, stripping, rejection reports and missing files.
#include "config/configreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/confmask.h"
#include "tests/config/conf_fixture.h"

namespace {

struct seen_lines {
  std::vector<std::string> lines;
  std::vector<int> rows;
  int reject_row = 0;
};

int collect(void *ctx, vbuf_t *line, int row) {
  seen_lines *seen = static_cast<seen_lines *>(ctx);
  seen->lines.emplace_back(line->ptr, line->len);
  seen->rows.push_back(row);
  return row == seen->reject_row ? 7 : 0;
}

int collect_plain(void *ctx, vbuf_t *line) {
  static_cast<seen_lines *>(ctx)->lines.emplace_back(line->ptr, line->len);
  return 0;
}

class ConfigReaderTest : public testing::Test {
 protected:
  int read(const std::string &text, int flags, seen_lines *seen) {
    dir_.write("f.txt", text);
    config_reader_t reader;
    config_reader_init_with_row(&reader, collect, flags);
    return config_reader_read(&reader, slice_from_str("f.txt"), seen);
  }
  KivDir dir_;
};

TEST_F(ConfigReaderTest, LinesAreCutStrippedAndCountedByPhysicalRow) {
  seen_lines seen;
  EXPECT_EQ(read("\nABC 123 # comment\n# only a comment\n   \n  lead\t \r\nlast", 0, &seen), 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"ABC 123", "  lead", "last"}));
  EXPECT_EQ(seen.rows, (std::vector<int>{2, 5, 6}));
}

TEST_F(ConfigReaderTest, KeepHashFlagHandsTheWholeLine) {
  seen_lines seen;
  EXPECT_EQ(read("KEY=a#b\n# c\n", CONFIG_READER_KEEP_HASH, &seen), 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"KEY=a#b", "# c"}));
}

TEST_F(ConfigReaderTest, RejectedLineStopsTheReadWithItsRow) {
  seen_lines seen;
  seen.reject_row = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(read("\nfirst\nthird\nfourth\n", 0, &seen), 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "config_reader_read: Parse failed on row 3 in file " + dir_.path("f.txt") +
                     ": `third'\n");
  EXPECT_EQ(seen.lines.size(), 2u);  // nothing after the rejected line
}

TEST_F(ConfigReaderTest, RejectedLinesHideTheirSecrets) {
  struct mask_case {
    const char *line;
    int flags;
    const char *shown;
  } cases[] = {
      {"PASSWORD = secret", 0, "PASSWORD =***"},
      {"ADDRESS=mysql://kiv:secret@127.0.0.1/db", 0, "ADDRESS=mysql://***@127.0.0.1/db"},
      {"alice secret 5", CONFIG_READER_SECRET_LINES, "***"},
  };
  for (const mask_case &c : cases) {
    seen_lines seen;
    seen.reject_row = 1;
    testing::internal::CaptureStderr();
    read(std::string(c.line) + "\n", c.flags, &seen);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("`") + c.shown + "'"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
}

TEST_F(ConfigReaderTest, VeryLongLineArrivesWhole) {
  seen_lines seen;
  std::string longline(20000, 'x');
  EXPECT_EQ(read(longline + "\n", 0, &seen), 0);
  ASSERT_EQ(seen.lines.size(), 1u);
  EXPECT_EQ(seen.lines[0], longline);
}

TEST_F(ConfigReaderTest, MissingFilesAndEmptyNames) {
  config_reader_t reader;
  seen_lines seen;
  config_reader_init_with_row(&reader, collect, 0);
  EXPECT_EQ(config_reader_read(&reader, slice_from_str("nosuch"), &seen), -1);
  config_reader_init_with_row(&reader, collect, CONFIG_READER_MISSING_OK);
  EXPECT_EQ(config_reader_read(&reader, slice_from_str("nosuch"), &seen), 0);
  EXPECT_EQ(config_reader_read(&reader, slice_from_str(""), &seen), 0);
  EXPECT_EQ(config_reader_read(nullptr, slice_from_str("nosuch"), &seen), 0);
  // A directory opens but cannot be read: a failure, not an empty file.
  std::filesystem::create_directory(dir_.path("adir"));
  EXPECT_EQ(config_reader_read(&reader, slice_from_str("adir"), &seen), -1);
  // Absolute names are taken as they are; the plain callback form reads with flags 0.
  dir_.write("abs.txt", "a # b\n");
  EXPECT_EQ(config_read(slice_from_str(dir_.path("abs.txt").c_str()), &seen, collect_plain), 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"a"}));
}

TEST(ConfMask, MasksPasswordValuesAndUrlUserinfo) {
  struct mask_case {
    const char *text;
    const char *masked;
  } cases[] = {
      {"plain text", "plain text"},
      {"XAUTHPASSWORD=abc", "XAUTHPASSWORD=***"},
      {"KIV_DB_x__PASSWORD=abc", "KIV_DB_x__PASSWORD=***"},
      {"http://u:p@h:80/x?a=b@c", "http://***@h:80/x?a=b@c"},
      {"a http://h/ b smpp://x@y", "a http://h/ b smpp://***@y"},
      {"NOTE=user@example.com", "NOTE=user@example.com"},
      // A value written without "=" after a password keyword.
      {"PASSWORD secret", "PASSWORD***"},
      {"  ssl_password: secret", "  ssl_password***"},
      {"PASSWORD secret=x", "PASSWORD***"},
      {"PASSWORD_1=abc", "PASSWORD_1=***"},
      {"PASSWORD", "PASSWORD"},
      {"NOTE=the PASSWORD is x", "NOTE=the PASSWORD is x"},
  };
  for (const mask_case &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_STREQ(conf_mask_secrets(slice_from_str(c.text), &out), c.masked);
    vbuf_freeptr(&out);
  }
}

}  // namespace
