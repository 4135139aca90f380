// The server.cfg parser: line grammar, sections, value checks, environment overrides, the mandatory
// check, the file-name rule for section names, masking of secrets, and publishing.
#include "config/dynconf3.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/dynconf3_int.h"
#include "tests/config/conf_fixture.h"

namespace {

class Dynconf3Test : public ConfTest {
 protected:
  std::string general_text(conf_name_t name) {
    vbuf_t out;
    vbuf_init0(&out);
    dynconf3_get_vbuf(conf_, name, &out);
    std::string text(vbuf_tostring(&out));
    vbuf_freeptr(&out);
    return text;
  }
  std::string section_text(conf_section_no_t type, const char *section, conf_name_t name,
                           int *found = nullptr) {
    vbuf_t out;
    vbuf_init0(&out);
    dynconf3_section_get_string_value_or_empty(dynconf3_find_section(conf_, type, section), name,
                                               &out, found);
    std::string text(vbuf_tostring(&out));
    vbuf_freeptr(&out);
    return text;
  }
  long connector_long(const char *section, conf_name_t name, long defval = -1) {
    return dynconf3_section_get_long_value(
        dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, section), name, defval);
  }
};

// ---- every keyword of the registry reads back through its getter ----

struct type_sample {
  conf_type_t type;
  const char *written;
  long as_long;         // expected long_value
  const char *as_text;  // expected text; "@" = the path below KIVDIR of the text after it
};

const type_sample samples[] = {
    {CONF_TYPE_ADDRESS, "http://127.0.0.1:8080/p", 0, "http://127.0.0.1:8080/p"},
    {CONF_TYPE_BOOLEAN, "false", 0, ""},
    {CONF_TYPE_CHARCODE, "UCS2", 4, ""},
    {CONF_TYPE_DATABASE_PROFILE, "prof", 0, "prof"},
    {CONF_TYPE_DIRECTORY_NAME, "log/", 0, "@log"},
    {CONF_TYPE_EXECUTABLE_FILE, "run.sh", 0, "@run.sh"},
    {CONF_TYPE_FILE_NAME, "file.txt", 0, "@file.txt"},
    {CONF_TYPE_FLOAT, "2.5", 0, "2.5"},
    {CONF_TYPE_INTEGER, "-7", -7, ""},
    {CONF_TYPE_LOGLEVEL, "DEBUG", 5, ""},
    {CONF_TYPE_NON_NEGATIVE_INTEGER, "7", 7, ""},
    {CONF_TYPE_NON_ZERO_INTEGER, "-3", -3, ""},
    {CONF_TYPE_PORT, "2775", 2775, ""},
    {CONF_TYPE_SSL_VERSION, "TLSv1.2", 0x303, ""},
    {CONF_TYPE_STATUS, "FAILED", 3, ""},
    {CONF_TYPE_OPTIONAL_STRING, "opt", 0, "opt"},
    {CONF_TYPE_STRING, "text value", 0, "text value"},
    {CONF_TYPE_CONNECTOR_NAME, "smpp-out", 0, "smpp-out"},
    {CONF_TYPE_TON, "5", 5, ""},
    {CONF_TYPE_NPI, "9", 9, ""},
};

const type_sample &sample_of(conf_type_t type) {
  for (const type_sample &s : samples)
    if (s.type == type) return s;
  return samples[0];
}

// The section type and name each id range belongs to.
struct id_range {
  int first, last;
  conf_section_no_t type;
  const char *section;
};
const id_range ranges[] = {
    {1, 307, CONF_SECTION_CONNECTOR, "c1"},  {308, 309, CONF_SECTION_CONNECTORGROUP, "g1"},
    {310, 322, CONF_SECTION_DB, "db1"},      {323, 327, CONF_SECTION_DOMAIN, "d1"},
    {328, 337, CONF_SECTION_PLUGIN, "p1"},   {338, 344, CONF_SECTION_SATPOOL, "s1"},
    {345, 346, CONF_SECTION_SERVICE, "sv1"}, {347, 351, CONF_SECTION_THROTTLE, "t1"},
    {352, 451, CONF_SECTION_GENERAL, ""},     {452, 454, CONF_SECTION_DB, "db1"},
    {455, 456, CONF_SECTION_CONNECTOR, "c1"},
};

conf_section_t *general_section = nullptr;
void take_general(slice_t, conf_section_t *section, void *) { general_section = section; }

TEST_F(Dynconf3Test, EveryRegisteredKeywordReadsBackThroughItsGetter) {
  dir_.write("file.txt", "x\n");
  dir_.write("run.sh", "#!/bin/sh\n");
  chmod(dir_.path("run.sh").c_str(), 0755);
  std::string cfg;
  for (const id_range &range : ranges) {
    if (range.type != CONF_SECTION_GENERAL)
      cfg += std::string(dc3_section_words[range.type]) + " " + range.section + " <\n";
    for (int id = range.first; id <= range.last; id++) {
      const conf_entry_t *entry = dynconf3_get_entry(static_cast<conf_name_t>(id));
      ASSERT_NE(entry, nullptr) << id;
      cfg += std::string(vbuf_tostring(&entry->name)) + "=" + sample_of(entry->type).written + "\n";
    }
    if (range.type != CONF_SECTION_GENERAL) cfg += ">\n";
  }
  ASSERT_NE(build(cfg), nullptr);
  dynconf3_foreach_section(conf_, CONF_SECTION_GENERAL, take_general, nullptr);
  ASSERT_NE(general_section, nullptr);

  for (const id_range &range : ranges) {
    const conf_section_t *section =
        range.type == CONF_SECTION_GENERAL ? general_section
                                           : dynconf3_find_section(conf_, range.type, range.section);
    ASSERT_NE(section, nullptr) << range.section;
    EXPECT_EQ(section->section_no, range.type);
    for (int id = range.first; id <= range.last; id++) {
      conf_name_t name = static_cast<conf_name_t>(id);
      const conf_entry_t *entry = dynconf3_get_entry(name);
      const type_sample &sample = sample_of(entry->type);
      const char *keyword = vbuf_tostring(&entry->name);
      int found = -1;
      long got = dynconf3_section_get_long_value_or_empty(section, name, -99, &found);
      if (entry->importance == CONF_UNUSED) {
        EXPECT_EQ(found, 0) << keyword << " is unused and must not be stored";
        continue;
      }
      EXPECT_EQ(found, 1) << keyword;
      EXPECT_EQ(got, sample.as_long) << keyword;
      std::string want = sample.as_text;
      if (!want.empty() && want[0] == '@') want = dir_.path(want.substr(1));
      vbuf_t text;
      vbuf_init0(&text);
      dynconf3_section_get_vbuf(section, name, &text);
      EXPECT_EQ(std::string(vbuf_tostring(&text)), want) << keyword;
      vbuf_freeptr(&text);
      if (entry->type == CONF_TYPE_FLOAT) {
        EXPECT_DOUBLE_EQ(dynconf3_section_get_float_value(section, name, 0), 2.5) << keyword;
      }
      if (entry->type == CONF_TYPE_ADDRESS) {
        EXPECT_NE(dynconf3_section_get_url_value(section, name), nullptr) << keyword;
      }
      if (range.type == CONF_SECTION_GENERAL) {
        EXPECT_EQ(dynconf3_get_long_value(conf_, name, -99), sample.as_long) << keyword;
        EXPECT_EQ(general_text(name), want) << keyword;
      }
    }
  }
}

TEST_F(Dynconf3Test, RegistryHasEveryKeywordOnceWithItsImportance) {
  int per_type[CONF_SECTION_COUNT] = {};
  int mandatory = 0, unused = 0;
  for (int id = 1; id < CONF_NAME_COUNT; id++) {
    const conf_entry_t *entry = dynconf3_get_entry(static_cast<conf_name_t>(id));
    ASSERT_NE(entry, nullptr) << id;
    mandatory += entry->importance == CONF_MANDATORY;
    unused += entry->importance == CONF_UNUSED;
  }
  for (int type = 0; type < CONF_SECTION_COUNT; type++)
    per_type[type] = static_cast<int>(dc3_section_ids(static_cast<conf_section_no_t>(type)).size());
  const int expected[CONF_SECTION_COUNT] = {100, 310, 2, 16, 5, 10, 7, 2, 5};
  for (int type = 0; type < CONF_SECTION_COUNT; type++) EXPECT_EQ(per_type[type], expected[type]);
  EXPECT_EQ(mandatory, 7);
  EXPECT_EQ(unused, 14);
  EXPECT_EQ(CONF_NAME_COUNT - 1, 457);
  // Shared ids keep the text listed second; both texts reach the id.
  EXPECT_STREQ(dynconf3_get_keyname(CONF_PDULOG), "PDULOG");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DCS_FOR_IA5), "DCS_FOR_GSM7");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DEFAULT_PROTOCOLID), "REPLACEPID");
  EXPECT_EQ(dc3_get_name(CONF_SECTION_CONNECTOR, "DCS_FOR_IA5"), CONF_CONNECTOR_DCS_FOR_IA5);
  EXPECT_EQ(dc3_get_name(CONF_SECTION_GENERAL, "LOGPDUDB"), CONF_PDULOGDB);
  EXPECT_STREQ(dynconf3_get_keyname(CONF_GENERAL_CONNECTOR_LOGLEVEL), "CONNECTOR_LOGLEVEL");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_EBE_SOCKET_DIRECTORY), "EBE_SOCKET_DIR");
  EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
  // A keyword is known only in its own context.
  EXPECT_EQ(dc3_get_name(CONF_SECTION_GENERAL, "LIMIT"), CONF_NO_NAME);
  EXPECT_EQ(dc3_get_name(CONF_SECTION_THROTTLE, "LIMIT"), CONF_THROTTLE_LIMIT);
  EXPECT_NE(dc3_get_name(CONF_SECTION_GENERAL, "LOGLEVEL"),
            dc3_get_name(CONF_SECTION_CONNECTOR, "LOGLEVEL"));
}

// ---- the line grammar ----

struct line_case {
  const char *name;
  const char *cfg;  // inside "CONNECTOR a <" ... ">" when it starts with "C:"
  bool builds;
  conf_name_t key;       // general keyword, or connector keyword with "C:"
  const char *expected;  // its text (null: not checked)
};

const line_case line_cases[] = {
    {"BlanksAroundEqualsMakeAnUnknownKeyword", "SERVERNAME = x\n", false, CONF_NO_NAME, nullptr},
    {"CommentAfterBlankIsCutAtTheLastOne", "SERVERNAME=a b # c # d\n", true, CONF_SERVERNAME,
     "a b # c"},
    {"HashWithoutBlankBelongsToTheValue", "SERVERNAME=a#b\n", true, CONF_SERVERNAME, "a#b"},
    {"HashAfterBlankStartsAComment", "SERVERNAME=a #b\n", true, CONF_SERVERNAME, "a"},
    {"ValueMayHoldEqualsAndBlanks", "SERVERNAME=a=b c\n", true, CONF_SERVERNAME, "a=b c"},
    {"CommentLineIsIgnored", "# SERVERNAME=x\nSERVERNAME=y\n", true, CONF_SERVERNAME, "y"},
    {"CommentIndentedOnceIsIgnored", " # c\n", true, CONF_NO_NAME, nullptr},
    {"CommentIndentedTwiceIsAnUnknownKeyword", "  # c\n", false, CONF_NO_NAME, nullptr},
    {"KeywordTwoBlanksCommentIsUnknown", "DEBUG  # c\n", false, CONF_NO_NAME, nullptr},
    {"KeywordBlankCommentHasNoValue", "DEBUG # c\n", true, CONF_DEBUG, nullptr},
    {"ValueBlanksCommentStoresTheValue", "SERVERNAME=x  # c\n", true, CONF_SERVERNAME, "x"},
    {"BooleanAloneIsTrue", "DEBUG\n", true, CONF_DEBUG, nullptr},
    {"BooleanEmptyIsTrue", "DEBUG=\n", true, CONF_DEBUG, nullptr},
    {"BooleanYesFails", "DEBUG=yes\n", false, CONF_NO_NAME, nullptr},
    {"EmptyStringFails", "SERVERNAME=\n", false, CONF_NO_NAME, nullptr},
    {"EmptyOptionalStringIsStored", "C:FORCE_MESSAGE=\n", true, CONF_CONNECTOR_FORCE_MESSAGE, ""},
    {"SectionHeaderNeedsBlankBeforeAngle", "CONNECTOR a<\n", false, CONF_NO_NAME, nullptr},
    {"SectionTypeIsCaseSensitive", "connector a <\n", false, CONF_NO_NAME, nullptr},
    {"UnknownSectionTypeFails", "FOO a <\n>\n", false, CONF_NO_NAME, nullptr},
    {"EndWithAnythingAfterClosesTheSection", "CONNECTOR a <\n> end of a\nSERVERNAME=g\n", true,
     CONF_SERVERNAME, "g"},
    {"SectionKeywordOutsideIsUnknown", "INSTANCES=2\n", false, CONF_NO_NAME, nullptr},
    {"GeneralKeywordInsideIsUnknown", "C:SERVERNAME=x\n", false, CONF_NO_NAME, nullptr},
    {"UnusedKeywordIsAcceptedAndDropped", "DNSTHREADS=4\n", true, CONF_NO_NAME, nullptr},
    {"IntegerTakesTheLeadingNumber", "TIME_OFFSET=12abc\n", true, CONF_NO_NAME, nullptr},
    {"TwentyDigitsOverflow", "TIME_OFFSET=12345678901234567890\n", false, CONF_NO_NAME, nullptr},
    {"NonZeroTextFails", "SHMKEY=abc\n", false, CONF_NO_NAME, nullptr},
    {"NonNegativeBelowZeroFails", "DLRVP=-1\n", false, CONF_NO_NAME, nullptr},
    {"TonAbove255Fails", "C:FORCE_DESTADDRTON=256\n", false, CONF_NO_NAME, nullptr},
    {"MissingFileFails", "BLACKLIST=nosuchfile\n", false, CONF_NO_NAME, nullptr},
    {"FloatWithoutDigitsFails", "DLR_DELAY=x\n", false, CONF_NO_NAME, nullptr},
    {"UnknownSslVersionFails", "SSL_MIN_PROTO=SSLv9\n", false, CONF_NO_NAME, nullptr},
    {"UnknownCharcodeIsStoredAsZero", "DEFAULT_CHARCODE_TEXT=klingon\n", true, CONF_NO_NAME,
     nullptr},
    {"UnknownPortNameFails", "DOMAIN d <\nPORT=nosuchservice\n>\n", false, CONF_NO_NAME, nullptr},
    {"NumberedSuffixAddsToTheKeyword", "C:ROUTE_1=x\nROUTE_0x2=y\n", true, CONF_CONNECTOR_ROUTE,
     "x"},
    {"NonNumericSuffixIsUnknown", "C:ROUTE_X=x\n", false, CONF_NO_NAME, nullptr},
    {"ConnectorNameWithSlashIsRefused", "CONNECTOR a/b <\n>\n", false, CONF_NO_NAME, nullptr},
    {"ConnectorNameWithLeadingDotIsRefused", "CONNECTOR ..x <\n>\n", false, CONF_NO_NAME, nullptr},
    {"DbNameWithSlashIsRefused", "DB x/y <\nTYPE=mysql\n>\n", false, CONF_NO_NAME, nullptr},
    {"ServiceNameWithLeadingDotIsRefused", "SERVICE .s <\nURL=http://h/\n>\n", false, CONF_NO_NAME,
     nullptr},
    {"GroupNameWithLeadingDotIsRefused", "CONNECTORGROUP .g <\nCONNECTOR=a\n>\n", false,
     CONF_NO_NAME, nullptr},
    {"DomainNameMayStartWithADot", "DOMAIN .example.com <\nSESSIONS=2\n>\n", true, CONF_NO_NAME,
     nullptr},
    {"NameWithDotInsideIsFine", "CONNECTOR smpp.out <\n>\n", true, CONF_NO_NAME, nullptr},
    {"ServiceWithoutUrlFailsTheMandatoryCheck", "SERVICE s <\nINSTANCES=2\n>\n", false,
     CONF_NO_NAME, nullptr},
    {"ThrottleWithoutLimitFailsTheMandatoryCheck", "THROTTLE t <\nKEYS=a\nTIMESPAN=1m\n>\n",
     false, CONF_NO_NAME, nullptr},
};

class LineGrammar : public Dynconf3Test, public testing::WithParamInterface<line_case> {};

TEST_P(LineGrammar, Case) {
  const line_case &c = GetParam();
  std::string cfg = c.cfg;
  bool in_connector = cfg.rfind("C:", 0) == 0;
  if (in_connector) cfg = "CONNECTOR a <\n" + cfg.substr(2) + ">\n";
  testing::internal::CaptureStderr();
  dynconf3_t *conf = build(cfg);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(conf != nullptr, c.builds) << cfg;
  if (conf == nullptr || c.key == CONF_NO_NAME || c.expected == nullptr) return;
  if (in_connector)
    EXPECT_EQ(section_text(CONF_SECTION_CONNECTOR, "a", c.key), c.expected);
  else
    EXPECT_EQ(general_text(c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Dynconf3, LineGrammar, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<line_case> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Dynconf3Test, ConvertedValuesOfTheTypeTable) {
  ASSERT_NE(build("DEBUG\nTIME_OFFSET=12abc\nCMREXPIRE=abc\nDEFAULT_CHARCODE_TEXT=klingon\n"
                  "DLR_EXPIRES_STATUS=nosuch\nLOGLEVEL=verbose\n"
                  "DOMAIN d <\nPORT=smtp\n>\nDB x <\nTYPE=mysql\nPORT=3306abc\n>\n"),
            nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DEBUG, 0), 1);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_TIME_OFFSET, -1), 12);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_CMREXPIRE, -1), 0);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DEFAULT_CHARCODE_TEXT, -1), 0);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DLR_EXPIRES_STATUS, -1), 11);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_LOGLEVEL, -1), 3);
  EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(conf_, CONF_SECTION_DOMAIN, "d"),
                                            CONF_DOMAIN_PORT, -1),
            25);
  EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(conf_, CONF_SECTION_DB, "x"),
                                            CONF_DB_PORT, -1),
            3306);
}

TEST_F(Dynconf3Test, SectionsCollectBothBlocksAndKeepValueOrder) {
  ASSERT_NE(build("CONNECTOR a <\nINSTANCES=1\nLOGPDU=0\n>\nCONNECTOR b <\n>\n"
                  "CONNECTOR a <\nINSTANCES=3\nPDULOG=1\n>\n"),
            nullptr);
  EXPECT_EQ(dynconf3_section_count(conf_, CONF_SECTION_CONNECTOR), 2);
  EXPECT_EQ(connector_long("a", CONF_CONNECTOR_INSTANCES), 1);
  // LOGPDU and PDULOG are one keyword; the first value given answers.
  EXPECT_EQ(connector_long("a", CONF_CONNECTOR_PDULOG), 0);
  const conf_section_t *a = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "a");
  EXPECT_EQ(pbuf_size(dc3_value_list(a, CONF_CONNECTOR_INSTANCES)), 2);
  EXPECT_EQ(pbuf_size(dc3_value_list(a, CONF_CONNECTOR_PDULOG)), 2);
  EXPECT_EQ(dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "c"), nullptr);
  EXPECT_EQ(dynconf3_find_section(conf_, CONF_SECTION_DB, "a"), nullptr);
}

TEST_F(Dynconf3Test, RejectedLineNamesRowAndFile) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(build("\n# comment\nSERVERNAME = x\nDEBUG\n"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "config_reader_read: Parse failed on row 3 in file " + dir_.path("server.cfg") +
                     ": `SERVERNAME = x'\n");
}

TEST_F(Dynconf3Test, FailureMessagesOfTheChecks) {
  struct message_case {
    const char *cfg;
    const char *message;
  } cases[] = {
      {"SERVERNAME = x\n", "dc3_add_value: unknown keyword `SERVERNAME '\n"},
      {"SERVERNAME=\n", "conf_entry_set: option `SERVERNAME' cannot be empty\n"},
      {"DEBUG=yes\n", "conf_entry_set: option `DEBUG' has invalid boolean value `yes'\n"},
      {"SHMKEY=0\n", "conf_entry_set: option `SHMKEY' has invalid integer value `0'\n"},
      {"CONNECTOR a <\nFORCE_DESTADDRTON=300\n>\n",
       "conf_entry_set: option `FORCE_DESTADDRTON' has invalid integer value `300' (parsed as "
       "300)\n"},
      {"DLR_DELAY=x\n", "conf_entry_set: option `DLR_DELAY' has invalid decimal value `x'\n"},
      {"SERVICE s <\nINSTANCES=2\n>\n",
       "dynconf3_verify_mandatory_options: section `s' is missing the mandatory option `URL'\n"},
      {"DNSTHREADS=4\n",
       "dc3_add_value: keyword `DNSTHREADS' is no longer used and can safely be removed from the "
       "configuration\n"},
      {"CONNECTOR ../x <\n>\n",
       "dc3_start_section: CONNECTOR section name `../x' cannot be used as a file name\n"},
  };
  for (const message_case &c : cases) {
    LogLines log;
    testing::internal::CaptureStderr();
    build(c.cfg);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.count(c.message), 1) << c.cfg << log.text();
  }
}

TEST_F(Dynconf3Test, MandatoryKeywordInheritedDoesNotCount) {
  EXPECT_EQ(build("CONNECTORGROUP g <\nTYPE=failover\n>\n"), nullptr);
  EXPECT_NE(build("CONNECTORGROUP g <\nCONNECTOR=a\n>\n"), nullptr);
}

// A key reads whole, decimal or 0x hexadecimal, within 32 bits; the leading-number rule of the
// other integers would read "0x98548131" as 0.
TEST_F(Dynconf3Test, KeysReadWholeInDecimalOrHexadecimal) {
  struct {
    const char *text;
    int rc;
    int64_t value;
  } const cases[] = {
      {"0x98548131", 0, 0x98548131LL}, {"0X4C0000A1", 0, 0x4c0000a1}, {" 1263094273 ", 0, 1263094273},
      {"-5", 0, -5},                   {"4294967295", 0, 4294967295LL}, {"0xffffffff", 0, 0xffffffffLL},
      {"0", 0, 0},                     {"0x", -1, 0},                 {"0x1ffffffff", -1, 0},
      {"0x12g", -1, 0},                {"12abc", -1, 0},              {"abc", -1, 0},
      {"", -1, 0},                     {"4294967296", -1, 0},         {"-2147483649", -1, 0},
      {"0x-1", -1, 0},
  };
  for (const auto &k : cases) {
    int64_t value = 0;
    EXPECT_EQ(dynconf_parse_key(k.text, strlen(k.text), &value), k.rc) << k.text;
    if (k.rc == 0) {
      EXPECT_EQ(value, k.value) << k.text;
    }
  }
  ASSERT_NE(build("SHMKEY=0x98548131\nDLRSSIZE=-1\n"), nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_SHMKEY, 0), 0x98548131LL);
  // -1 is the delivery-report store's "no limit".
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DLRSSIZE, 1000000), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(build("SHMKEY=12abc\n"), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(Dynconf3Test, MissingServerCfgFails) {
  use_process_environment();
  EXPECT_EQ(dynconf3_new(), nullptr);
}

TEST_F(Dynconf3Test, ParsefileAddsToTheObjectAndKeepsTheOpenSection) {
  ASSERT_NE(build("CONNECTOR a <\nINSTANCES=1\n>\n"), nullptr);
  dir_.write("more.cfg", "CONNECTOR b <\nINHERIT=a\n");
  dir_.write("tail.cfg", "ROUTE=x\n>\nSERVERNAME=n\n");
  EXPECT_EQ(dynconf3_parsefile(conf_, slice_from_str("more.cfg"), 0), 0);
  EXPECT_EQ(dynconf3_parsefile(conf_, slice_from_str(dir_.path("tail.cfg").c_str()), 0), 0);
  EXPECT_EQ(section_text(CONF_SECTION_CONNECTOR, "b", CONF_CONNECTOR_ROUTE), "x");
  EXPECT_EQ(connector_long("b", CONF_CONNECTOR_INSTANCES), 1);  // inherited after the re-read
  EXPECT_EQ(general_text(CONF_SERVERNAME), "n");
  EXPECT_EQ(dynconf3_parsefile(conf_, slice_from_str("none.cfg"), 0), -1);
  EXPECT_EQ(dynconf3_parsefile(conf_, slice_from_str("none.cfg"), 1), 0);
  dir_.write("bad.cfg", "NOSUCH=1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(dynconf3_parsefile(conf_, slice_from_str("bad.cfg"), 0), -1);
  testing::internal::GetCapturedStderr();
}

// ---- environment overrides ----

TEST_F(Dynconf3Test, EnvironmentSectionEntryWinsOverTheFile) {
  EnvVar instances("KIV_CONNECTOR_smpp_DASH_out__INSTANCES", "2");
  EnvVar level("KIV_LOGLEVEL", "DEBUG");
  LogLines log;
  ASSERT_NE(build("LOGLEVEL=ERROR\nCONNECTOR smpp-out <\nINSTANCES=5\n>\n"), nullptr);
  EXPECT_EQ(connector_long("smpp-out", CONF_CONNECTOR_INSTANCES), 2);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_LOGLEVEL, -1), 5);
  const conf_section_t *s = dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "smpp-out");
  EXPECT_EQ(pbuf_size(dc3_value_list(s, CONF_CONNECTOR_INSTANCES)), 1);  // the file value dropped
  EXPECT_EQ(log.count("dc3_add_value: Option `INSTANCES' already set from the environment\n"), 1);
  EXPECT_EQ(log.count("dc3_add_value: Option `LOGLEVEL' already set from the environment\n"), 1);
}

TEST_F(Dynconf3Test, EnvironmentValuesAppendAndItsSectionsComeFirst) {
  // Entries of one section in environment order; "__" ends the name at the last keyword.
  EnvVar a1("KIV_CONNECTOR_a__ADDRESS", "http://127.0.0.1:1/");
  EnvVar b("KIV_CONNECTOR_x__y__ROUTE", "r");
  ASSERT_NE(build("CONNECTOR first <\n>\nCONNECTOR a <\nADDRESS=http://127.0.0.1:2/\n>\n"),
            nullptr);
  EXPECT_EQ(section_text(CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_ADDRESS),
            "http://127.0.0.1:1/");
  EXPECT_EQ(section_text(CONF_SECTION_CONNECTOR, "x__y", CONF_CONNECTOR_ROUTE), "r");
  std::vector<std::string> order;
  dynconf3_foreach_section(
      conf_, CONF_SECTION_CONNECTOR,
      [](slice_t name, conf_section_t *, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(name.ptr, name.len);
      },
      &order);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "first");  // named only by the file, so after the environment's
}

TEST_F(Dynconf3Test, RepeatedEnvironmentEntriesAppendInEnvironmentOrder) {
  // The daemon's own environment array may name a keyword twice; the file's value is dropped.
  const char *entries[] = {"KIV_CONNECTOR_a__ADDRESS=http://127.0.0.1:1/", "PATH=/bin",
                           "KIV_CONNECTOR_a__ADDRESS=http://127.0.0.1:3/", nullptr};
  dir_.write("server.cfg", "CONNECTOR a <\nADDRESS=http://127.0.0.1:2/\n>\n");
  kiv_envp = const_cast<char **>(entries);
  conf_ = dynconf3_new();
  kiv_envp = environ;
  ASSERT_NE(conf_, nullptr);
  pbuf_t list;
  pbuf_init(&list, 4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_section_append_pbuf(dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, "a"),
                               CONF_CONNECTOR_ADDRESS, CONF_TYPE_STRING, &list);
  ASSERT_EQ(pbuf_size(&list), 2);
  EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&list, 0))), "http://127.0.0.1:1/");
  EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&list, 1))), "http://127.0.0.1:3/");
  pbuf_destroy(&list);
}

TEST_F(Dynconf3Test, BadEnvironmentEntriesAreDroppedAndTheBuildGoesOn) {
  EnvVar unknown_type("KIV_FOO_x__BAR", "1");
  EnvVar unknown_key("KIV_NOSUCHKEY", "1");
  EnvVar bad_value("KIV_DEBUG", "perhaps");
  EnvVar bad_name("KIV_CONNECTOR_.hidden__INSTANCES", "1");
  LogLines log;
  ASSERT_NE(build("SERVERNAME=s\n"), nullptr);
  EXPECT_EQ(dynconf3_section_count(conf_, CONF_SECTION_CONNECTOR), 0);
  EXPECT_EQ(log.count("unknown keyword `NOSUCHKEY'"), 1);
  EXPECT_EQ(log.count("FOO"), 0);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_DEBUG, -1), -1);
}

TEST_F(Dynconf3Test, EnvironmentIsCapturedOnceAtTheFirstBuild) {
  {
    EnvVar level("KIV_LOGLEVEL", "DEBUG");
    ASSERT_NE(build("SERVERNAME=s\n"), nullptr);
  }
  EnvVar later("KIV_SERVERNAME", "late");
  ASSERT_NE(build("SERVERNAME=s\n"), nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf_, CONF_LOGLEVEL, -1), 5);  // still applied
  EXPECT_EQ(general_text(CONF_SERVERNAME), "s");                     // never seen
}

// ---- secrets stay out of the log ----

TEST_F(Dynconf3Test, PasswordsAndUrlUserinfoAreMaskedInMessages) {
  EnvVar env_password("KIV_CONNECTOR_a__PASSWORD", "envsecret");
  LogLines log;
  testing::internal::CaptureStderr();
  EXPECT_EQ(build("CONNECTOR a <\nPASSWORD=filesecret\nXAUTHPASSWORD=xsecret\n"
                  "MASQUERADE=mkey5:2\n"
                  "ADDRESS=http://user:urlsecret@127.0.0.1:80/\n>\n"
                  "DB d <\nTYPE=mysql\nPASSWORD=dbsecret\n>\n"
                  "SSL_PASSWORD=sslsecret\nPASSWORD = linesecret\n"),
            nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  std::string all = log.text() + err;
  for (const char *secret :
       {"envsecret", "filesecret", "xsecret", "mkey5", "urlsecret", "dbsecret", "sslsecret", "linesecret"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  EXPECT_NE(err.find("`PASSWORD =***'"), std::string::npos) << err;
  EXPECT_NE(all.find("http://***@127.0.0.1:80/"), std::string::npos);
}

TEST_F(Dynconf3Test, MistypedPasswordAndAddressLinesLeakNothing) {
  const char *const lines[] = {"PASSWORD lineword", "XAUTHPASSWORD: lineword",
                               "ADDRESS:http://u:lineword@127.0.0.1/"};
  for (const char *line : lines) {
    LogLines log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(build(std::string("CONNECTOR a <\n") + line + "\n>\n"), nullptr) << line;
    std::string all = log.text() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(all.find("lineword"), std::string::npos) << all;
    EXPECT_NE(all.find("unknown keyword"), std::string::npos) << all;
  }
}

// ---- publishing ----

TEST_F(Dynconf3Test, GettersWithoutObjectReadTheCurrentOne) {
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);
  EXPECT_EQ(dynconf3_activated_at(), 0);
  ASSERT_NE(build("NODEID=7\nDLR_DELAY=1.5\nSERVERNAME=s\n"), nullptr);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);  // not current yet
  dynconf3_use(conf_);
  conf_ = nullptr;  // owned by the module now
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 7);
  EXPECT_DOUBLE_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 0), 1.5);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_IDWINDOW, 3), 3);
  EXPECT_GT(dynconf3_activated_at(), 0);
  vbuf_t text;
  vbuf_init0(&text);
  EXPECT_EQ(dynconf3_get_current_vbuf(CONF_SERVERNAME, &text), 1);
  EXPECT_STREQ(vbuf_tostring(&text), "s");
  dynconf3_get_vbuf(nullptr, CONF_SERVERNAME, &text);  // none for the object: stays empty
  EXPECT_EQ(vbuf_length(&text), 0u);
  vbuf_freeptr(&text);

  int types = 0;
  dynconf3_foreach_section_type([](slice_t, conf_section_t *, void *arg) { ++*static_cast<int *>(
                                    static_cast<dynconf3_foreach_section_type_t *>(arg)->arg); },
                                &types);
  EXPECT_EQ(types, 1);  // only the general pseudo-section

  ASSERT_NE(build("NODEID=8\n"), nullptr);
  dynconf3_use(conf_);
  conf_ = nullptr;
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 8);
  dynconf3_use(nullptr);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);
}

// The integer getter without an object answers from a cache after the first look-up; every
// object made current is seen by the next read, a keyword it lacks gives each caller its own
// default, and values of any size and sign come back as they were set. Each step reads twice: the
// second read is the cached one.
TEST_F(Dynconf3Test, CachedSettingsFollowEveryCurrentObject) {
  const long kUnset = -999;  // "no value": the default a step expects back
  struct {
    const char *text;  // server.cfg; null: no current object
    long persistfiles, noexpire, maxqueue, expire_interval;
  } steps[] = {
      {"PERSISTFILES=0\nNOEXPIRE=1\nMAXTOTALQUEUESIZE=5000000000\nEXPIRE_INTERVAL=-5\n", 0, 1,
       5000000000L, -5},
      {"NOEXPIRE=0\n", kUnset, 0, kUnset, kUnset},
      {"PERSISTFILES=1\nMAXTOTALQUEUESIZE=70000\nEXPIRE_INTERVAL=2147483647\n", 1, kUnset, 70000,
       2147483647L},
      {nullptr, kUnset, kUnset, kUnset, kUnset},
      {"PERSISTFILES=0\n", 0, kUnset, kUnset, kUnset},
  };
  int n = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(n++);
    if (step.text == nullptr) {
      dynconf3_use(nullptr);
    } else {
      ASSERT_NE(build(step.text), nullptr);
      dynconf3_use(conf_);
      conf_ = nullptr;
    }
    for (int read = 0; read < 2; read++) {
      for (long defval : {kUnset, 12L}) {
        auto want = [&](long v) { return v == kUnset ? defval : v; };
        EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, defval),
                  want(step.persistfiles));
        EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, defval), want(step.noexpire));
        EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_MAXTOTALQUEUESIZE, defval),
                  want(step.maxqueue));
        EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, defval),
                  want(step.expire_interval));
      }
    }
  }
  // A new module (as after a restart of the configuration) answers from its own objects.
  dynconf3_destroy();
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 7), 7);
  dynconf3_init();
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 7), 7);
  ASSERT_NE(build("PERSISTFILES=1\n"), nullptr);
  dynconf3_use(conf_);
  conf_ = nullptr;
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 7), 1);
}

TEST_F(Dynconf3Test, ReloadsNeverFreeAnObjectUnderAReader) {
  ASSERT_NE(build("NODEID=1\nSERVERNAME=node-1\n"), nullptr);
  dynconf3_use(conf_);
  conf_ = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        long id = dynconf3_get_long_value(nullptr, CONF_NODEID, -1);
        if (id < 1 || id > 40) bad++;
        vbuf_t name;
        vbuf_init0(&name);
        dynconf3_get_current_vbuf(CONF_SERVERNAME, &name);
        if (vbuf_length(&name) != 6) bad++;
        vbuf_freeptr(&name);
      }
    });
  }
  for (int i = 2; i <= 40; i++) {
    dir_.write("server.cfg", "NODEID=" + std::to_string(i) + "\nSERVERNAME=node-" +
                                 std::to_string(i % 10) + "\n");
    dynconf3_t *next = dynconf3_new();
    ASSERT_NE(next, nullptr);
    dynconf3_use(next);
  }
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 40);
}

}  // namespace
