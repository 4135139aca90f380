// The logger: files per facility, exact line prefixes, level decisions, capture, file-name safety.
#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin/eei.h"
#include "tests/base/log_fixture.h"

namespace {

using LogFiles = LogFixture;

TEST_F(LogFiles, FacilitiesWriteTheirFilesWithExactPrefixes) {
  // The level tests read this variable, so the DEBUG line below is written only because it is
  // raised here.
  thread_loglevel = XLOG_DEBUG;
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "smsc1");

  xlog(XLOG_INFO, "general %d\n", 1);
  xlog(XLOG_DEBUG, "only debug\n");
  xlog_cb2(nullptr, nullptr, "smsc1", XLOG_FAC_CONNECTOR | XLOG_WARNING, "connector line\n");
  xlog_cb3(nullptr, nullptr, &name, nullptr, XLOG_FAC_PDU | XLOG_INFO, "pdu %s\n", "dump");
  // This call adds no stamp or level: its text lands unchanged after the connector line in the
  // same file.
  xlogconnector(XLOG_FAC_CONNECTOR, "smsc1", nullptr, "raw event text\n", 0);
  xlog_cb3(nullptr, nullptr, &name, nullptr, XLOG_FAC_DB | XLOG_ERROR, "db line\n");
  thread_loglevel = XLOG_INFO;
  // The files are read back from disk below, so buffered lines must be flushed first.
  logserver_flush();
  vbuf_freeptr(&name);

  // The stamp can be compared literally because the fixture's clock stands still; the thread tag
  // varies from run to run and is therefore computed.
  const std::string stamp = "2024-01-05 08:03:04.123456 ";
  const std::string tid = ThreadTag();
  EXPECT_EQ(Read("general"), stamp + tid + "INFO     general 1\n");
  // Debug logging switched on with the DEBUG line; the INFO line came before it.
  EXPECT_EQ(Read("debug"), stamp + tid + "DEBUG    only debug\n");
  EXPECT_EQ(Read("connector.smsc1"), stamp + "WARNING  connector line\nraw event text\n");
  EXPECT_EQ(Read("pdu.smsc1"), stamp + "INFO     pdu dump\n");
  EXPECT_EQ(Read("db.smsc1"), stamp + tid + "db line\n");
}

// Which prefix columns each facility writes, and where.
TEST_F(LogFiles, PrefixColumnsFollowTheFacility) {
  struct Case {
    int facility;
    const char *name;
    const char *file;
    bool thread_id;
    bool level_name;
  };
  // A null name gives a file without a suffix. The DLR and SAT rows share the general file, so
  // their order here is also the order of their lines there.
  const Case cases[] = {
      {XLOG_FAC_EEI, "eng", "eei.eng", true, false},
      {XLOG_FAC_PLUGIN, "pl", "plugin.pl", false, true},
      {XLOG_FAC_SERVICE, "sv", "service.sv", true, false},
      {XLOG_FAC_TANDREL, nullptr, "tandrel", true, true},
      {XLOG_FAC_GROUP, "g", "group.g", true, false},
      {XLOG_FAC_THROTTLE, "t", "throttle.t", true, false},
      {XLOG_FAC_HTTP, "h", "http.h", true, false},
      {XLOG_FAC_DLR, nullptr, "general", true, true},
      {XLOG_FAC_SAT, nullptr, "general", true, true},
  };
  const std::string stamp = "2024-01-05 08:03:04.123456 ";
  for (const Case &c : cases) {
    xlog_cb2(nullptr, nullptr, c.name, c.facility | XLOG_ERROR, "text %s\n", c.file);
    logserver_flush();
    // The column order is stamp, thread tag, level name, text, and the level name is padded to
    // nine characters.
    std::string want = stamp + (c.thread_id ? ThreadTag() : "") +
                       (c.level_name ? "ERROR    " : "") + "text " + c.file + "\n";
    std::string got = Read(c.file);
    EXPECT_GE(got.size(), want.size());
    // Only the tail is compared, since the general file already holds the DLR line when the SAT
    // row is checked. The minimum keeps the subtraction from wrapping below zero if the file is
    // shorter than expected, because the size check above does not stop the test.
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), want.size())), want) << c.file;
  }
}

// An external-engine client's lines follow the client's own level, not the thread's.
TEST_F(LogFiles, EngineClientLinesFollowTheClientsLevel) {
  eei_client_t client;
  client.loglevel = XLOG_DEBUG;
  vbuf_init0(&client.name);
  vbuf_append(&client.name, "perl1");
  // At ERROR the thread's own level would drop the DEBUG line, so its presence in the file shows
  // that the client's level decided. DEBUG2 lies one step above the client's DEBUG and is dropped.
  thread_loglevel = XLOG_ERROR;
  xlog_eei(&client, XLOG_DEBUG, "engine %s\n", "debug");
  xlog_eei(&client, XLOG_DEBUG2, "too detailed\n");
  xlog_eei(nullptr, XLOG_FATAL, "no client\n");
  logserver_flush();
  vbuf_freeptr(&client.name);
  // The exact comparison also shows that neither the DEBUG2 line nor the call without a client
  // added anything to this file.
  EXPECT_EQ(Read("eei.perl1"), "2024-01-05 08:03:04.123456 " + ThreadTag() + "engine debug\n");
}

TEST_F(LogFiles, ThreadIdIsTheThreadsBytesInHex) {
  std::string tag;
  pthread_t th;
  pthread_create(
      &th, nullptr,
      [](void *arg) -> void * {
        // The tag has to be taken inside the worker, as it describes the calling thread. The
        // string it is stored in belongs to the test and may be read only after the join.
        xlog(XLOG_ERROR, "from worker\n");
        *static_cast<std::string *>(arg) = ThreadTag();
        return nullptr;
      },
      &tag);
  pthread_join(th, nullptr);
  logserver_flush();
  ASSERT_EQ(tag.size(), 19u);  // "|" 16 digits "| "
  EXPECT_NE(tag, ThreadTag());
  EXPECT_NE(Read("general").find(tag + "ERROR    from worker\n"), std::string::npos);
}

TEST_F(LogFiles, StampWithoutYearHasMonthAndBlankPaddedDay) {
  log_settings_t s;
  log_settings_init(&s);
  s.logyear = 0;
  logserver_initvalues_from(&s);
  char buf[64];
  // The returned length is one more than that of the string: 22 characters give 23 here, and the
  // 26 characters of the form with the year give 27 below. The time pointer may be null.
  EXPECT_EQ(log_gettime(buf, nullptr), 23);
  EXPECT_STREQ(buf, "Jan  5 08:03:04.123456");
  s.logyear = 1;
  logserver_initvalues_from(&s);
  time_t now = 0;
  EXPECT_EQ(log_gettime(buf, &now), 27);
  EXPECT_STREQ(buf, "2024-01-05 08:03:04.123456");
  EXPECT_EQ(now, kClockStart);
}

TEST_F(LogFiles, LevelDecisions) {
  thread_loglevel = XLOG_INFO;
  xlog(XLOG_DEBUG, "hidden debug\n");
  xlog(7, "level seven\n");
  logserver_flush();
  // A dropped DEBUG line does not even create the debug file.
  EXPECT_FALSE(Exists("debug"));
  EXPECT_EQ(Read("general"), "");

  // A DLR line follows DLR_LOGLEVEL: written into the debug file, which it switches on.
  dlr_loglevel = XLOG_DEBUG;
  // The thread is still at INFO here, so only the DLR level can let this line through.
  xlog(XLOG_FAC_DLR | XLOG_DEBUG, "dlr debug\n");
  logserver_flush();
  EXPECT_EQ(debug_enabled, 1);
  EXPECT_NE(Read("debug").find("DEBUG    dlr debug\n"), std::string::npos);
  EXPECT_EQ(Read("general"), "");
  dlr_loglevel = XLOG_INFO;

  // Level 7 never passes, whatever the thread's level.
  thread_loglevel = 15;
  // A plain comparison of 7 with 15 would let the line pass, so level 7 needs a rule of its own.
  EXPECT_EQ(log_should_log(7), 0);
}

// A line that fails the level test evaluates none of its arguments (some are look-ups behind
// locks); a line that passes evaluates each once, its flags too.
TEST_F(LogFiles, ArgumentsAreEvaluatedOnlyForLinesWritten) {
  // Each row pairs a line's flags with both levels. Only two of the six rows are written: the
  // DEBUG line of a thread at DEBUG, and the DLR line while the DLR level is DEBUG.
  const struct {
    const char *what;
    int flags, thread_level, dlr_level;
    bool written;
  } cases[] = {
      {"debug line, thread at info", XLOG_DEBUG, XLOG_INFO, XLOG_INFO, false},
      {"debug2 line, thread at debug", XLOG_DEBUG2, XLOG_DEBUG, XLOG_INFO, false},
      {"debug line, thread at debug", XLOG_DEBUG, XLOG_DEBUG, XLOG_INFO, true},
      {"DLR line by the DLR level", XLOG_FAC_DLR | XLOG_DEBUG, XLOG_INFO, XLOG_DEBUG, true},
      {"DLR line above the DLR level", XLOG_FAC_DLR | XLOG_DEBUG, XLOG_INFO, XLOG_INFO, false},
      {"level seven", 7, XLOG_DEBUG2, XLOG_INFO, false},
  };
  int written = 0;
  for (const auto &c : cases) {
    thread_loglevel = c.thread_level;
    dlr_loglevel = c.dlr_level;
    int flags_read = 0, evaluated = 0;
    // The comma expression counts how often the flags are read, which must be once even for a
    // dropped line. The increment among the arguments runs only if the line is formatted, and then
    // prints 1.
    xlog((flags_read++, c.flags), "argument %s %d\n", c.what, ++evaluated);
    EXPECT_EQ(flags_read, 1) << c.what;
    EXPECT_EQ(evaluated, c.written ? 1 : 0) << c.what;
    written += c.written;
  }
  thread_loglevel = XLOG_INFO;
  dlr_loglevel = XLOG_INFO;
  logserver_flush();
  std::string debug = Read("debug");
  int lines = 0;
  // Both written lines have level DEBUG and so land in the debug file, where counting the word
  // that starts their text gives the number of lines.
  for (size_t at = debug.find("argument "); at != std::string::npos;
       at = debug.find("argument ", at + 1))
    lines++;
  EXPECT_EQ(lines, written);
  EXPECT_NE(debug.find("argument DLR line by the DLR level 1\n"), std::string::npos);
}

TEST_F(LogFiles, SetLevelsFromSettings) {
  log_settings_t s;
  log_settings_init(&s);
  s.loglevel = XLOG_WARNING;
  s.dlr_loglevel = XLOG_DEBUG;
  // The general level sets three variables at once, while the DLR level is separate. A DLR level
  // of DEBUG is enough to switch the debug file on, even with the rest at WARNING.
  log_setlevels_from(&s, 0, 0);
  EXPECT_EQ(xloglevel, XLOG_WARNING);
  EXPECT_EQ(cc_loglevel, XLOG_WARNING);
  EXPECT_EQ(sat_loglevel, XLOG_WARNING);
  EXPECT_EQ(dlr_loglevel, XLOG_DEBUG);
  EXPECT_EQ(debug_enabled, 1);

  s.debug = 1;
  log_setlevels_from(&s, 1, 1);  // command-line levels stay at start-up
  EXPECT_EQ(xloglevel, XLOG_WARNING);
  // Only the last argument differs from the call before: with 0 the debug setting takes effect and
  // raises the levels to DEBUG2, overriding the WARNING in the settings.
  log_setlevels_from(&s, 1, 0);
  EXPECT_EQ(xloglevel, XLOG_DEBUG2);
  EXPECT_EQ(cc_loglevel, XLOG_DEBUG2);

  // Default settings must also undo earlier ones: the levels fall back to INFO and the debug file
  // is switched off again.
  log_settings_init(&s);
  log_setlevels_from(&s, 0, 0);
  EXPECT_EQ(xloglevel, XLOG_INFO);
  EXPECT_EQ(debug_enabled, 0);
}

// Words are matched in exact case. A word that does not match, such as lower-case debug or the
// empty string, gives 3, the same as WARNING, while a null pointer gives -1.
TEST(LogLevelWords, WordsToLevels) {
  const struct {
    const char *word;
    int level;
  } cases[] = {{"DEBUG2", 6}, {"DEBUG", 5},   {"INFO", 4},  {"WARNING", 3}, {"ERROR", 2},
               {"CRITICAL", 1}, {"FATAL", 3}, {"debug", 3}, {"", 3},        {nullptr, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(getloglevelfromstr(c.word), c.level) << (c.word ? c.word : "(null)");
}

TEST_F(LogFiles, CaptureKeepsWarningsWithoutPrefix) {
  log_capture();
  xlog(XLOG_WARNING, "reload: %s\n", "bad key");
  xlog(XLOG_INFO, "not captured\n");
  // Capture covers other facilities too, not just general lines; what counts is the level, so the
  // INFO line before it is left out.
  xlog(XLOG_FAC_CONNECTOR | XLOG_ERROR, "connector error\n");
  pbuf_t *got = log_get_captured();
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(pbuf_size(got), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 0)), "reload: bad key\n");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(got, 1)), "connector error\n");
  // The caller owns the returned list and frees it. Fetching it also ends the capture, so a second
  // fetch returns null.
  pbuf_free(got);
  EXPECT_EQ(log_get_captured(), nullptr);
}

TEST_F(LogFiles, NamesThatLeaveTheLogDirectoryAreRefused) {
  const char *names[] = {"../escape", ".hidden", "a/b", "/abs"};
  for (const char *name : names) {
    // The refusal is reported on standard error, not in a log file. Fetching the captured text
    // ends the capture, so it starts anew for each name.
    testing::internal::CaptureStderr();
    xlog_cb2(nullptr, nullptr, name, XLOG_FAC_CONNECTOR | XLOG_ERROR, "x\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Refusing log file name"), std::string::npos) << name;
  }
  logserver_flush();
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 0);
  // The count above covers only the log directory itself, so a file created one level up needs its
  // own check.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../escape"));
  const struct {
    const char *name;
    // Dots inside a name and an empty name are accepted; a leading dot, a slash or a null name is
    // refused.
    int ok;
  } checks[] = {{"smsc1", 0}, {"a.b", 0}, {"", 0}, {".x", -1}, {"x/y", -1}, {nullptr, -1}};
  for (const auto &c : checks) EXPECT_EQ(log_check_filename(c.name, -1), c.ok);
}

TEST_F(LogFiles, LongLinesAreWrittenWhole) {
  std::string text(5000, 'x');
  xlog(XLOG_ERROR, "%s\n", text.c_str());
  logserver_flush();
  std::string got = Read("general");
  // The parts are 27 bytes of stamp with its blank, 19 of thread tag, 9 of level name and 5001 of
  // text with its newline, 5056 in all.
  EXPECT_EQ(got.size(), strlen("2024-01-05 08:03:04.123456 ") + 19 + 9 + 5001);
  EXPECT_EQ(got.substr(got.size() - 5001), text + "\n");
}

TEST_F(LogFiles, RelativeOrMissingLogDirLiesUnderTheBaseDirectory) {
  setenv("KIVDIR", dir_.c_str(), 1);
  const struct {
    const char *logdir;  // null: unset
    const char *file;
  } cases[] = {{"rel", "rel/general"}, {nullptr, "log/general"}};
  for (const auto &c : cases) {
    // The fixture has already started the logger with its own directory. It must be stopped before
    // the variables change and started again afterwards for the new directory to be used.
    logserver_free();
    if (c.logdir) {
      setenv("KIVLOGDIR", c.logdir, 1);
    } else {
      unsetenv("KIVLOGDIR");
    }
    logserver_alloc();
    xlog(XLOG_ERROR, "where\n");
    logserver_flush();
    EXPECT_NE(Read(c.file).find("where\n"), std::string::npos) << c.file;
  }
  unsetenv("KIVDIR");
}

// This is a plain test without the fixture, so no logger has been started for it. The first two
// calls pass simply by returning.
TEST(LogLifetime, CallsOutsideTheLoggersLifeDoNothing) {
  xlog(XLOG_FATAL, "before alloc\n");
  logserver_flush();
  EXPECT_EQ(log_get_captured(), nullptr);
}

}  // namespace
