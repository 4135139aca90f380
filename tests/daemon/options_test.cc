// The daemon's command line: the option table, the order rules, the options that end the process,
// and the process title.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/daemon.h"
#include "daemon/options.h"
#include "daemon/proctitle.h"

namespace {

void reset_globals() {
  kivdrunmode = KIVD_MODE_NORMAL;
  keeptty = loglevelfromcmd = yes_entered = 0;
  logstdout = 0;
  xloglevel = cc_loglevel = dlr_loglevel = 4;
  seqno_start = -1;
}

// get_options on "kivd" followed by args; the index it stopped at.
int parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kivd");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return get_options(static_cast<int>(args.size()), argv.data());
}

struct Case {
  std::vector<std::string> args;
  int stop;  // index get_options returns
  int mode, keeptty, logstdout, fromcmd, level, yes;
  long long seqno;
};

}  // namespace

TEST(Options, TableAndOrderRules) {
  const Case cases[] = {
      {{}, 1, 0, 0, 0, 0, 4, 0, -1},
      {{"--refresh", "--stop"}, 3, 1, 0, 0, 0, 4, 0, -1},  // the last mode wins
      {{"--stop", "-reload"}, 3, 3, 0, 0, 0, 4, 0, -1},
      {{"-v"}, 2, 7, 0, 0, 0, 4, 0, -1},
      {{"--debug", "--nostdout"}, 3, 0, 0, 0, 1, 6, 0, -1},
      {{"--nostdout", "-debug2"}, 3, 0, 0, 1, 1, 6, 0, -1},
      {{"-fg", "--upgradesql"}, 3, 5, 1, 0, 0, 4, 0, -1},
      {{"--upgradedb"}, 2, 4, 1, 0, 0, 4, 0, -1},
      {{"-verify"}, 2, 6, 0, 1, 0, 4, 0, -1},
      {{"--importxml", "--exportxml"}, 3, 10, 0, 1, 0, 4, 0, -1},
      {{"--initdbconfig", "--testing"}, 3, 12, 0, 0, 0, 4, 0, -1},
      {{"--yes"}, 2, 0, 0, 0, 0, 4, 1, -1},
      {{"--seqno", "100"}, 3, 0, 0, 0, 0, 4, 0, 100},
      {{"-seqno", "-5"}, 3, 0, 0, 0, 0, 4, 0, -5},
      {{"--fg", "foo", "--stop"}, 2, 0, 1, 0, 0, 4, 0, -1},  // a word ends the options
      {{"--Stop"}, -1, 0, 0, 0, 0, 4, 0, -1},                 // exact, case-sensitive: exits
  };
  for (const Case &c : cases) {
    std::string name;
    for (const auto &a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    reset_globals();
    if (c.stop < 0) {
      EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), "");
      continue;
    }
    testing::internal::CaptureStdout();
    int stop = parse(c.args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(kivdrunmode, c.mode);
    EXPECT_EQ(keeptty, c.keeptty);
    EXPECT_EQ(logstdout, c.logstdout);
    EXPECT_EQ(loglevelfromcmd, c.fromcmd);
    EXPECT_EQ(xloglevel, c.level);
    EXPECT_EQ(cc_loglevel, c.level);
    EXPECT_EQ(dlr_loglevel, c.level);
    EXPECT_EQ(yes_entered, c.yes);
    EXPECT_EQ(seqno_start, c.seqno);
    if (c.seqno != -1) {
      EXPECT_EQ(out, "Seqno will restart at " + std::to_string(c.seqno) + "\n");
    }
  }
  reset_globals();
}

// Options that end the process where they stand, before later arguments are looked at.
TEST(Options, EndingOptions) {
  struct Exit {
    std::vector<std::string> args;
    int status;
    const char *output;  // a pattern on stderr (death tests see stderr only)
  };
  const Exit cases[] = {
      {{"--help", "--bogus"}, 0, ""},
      {{"--bogus", "--help"}, 1, ""},
      {{"-yes"}, 1, ""},
      {{"--seqno"}, 1, "Missing value for --seqno"},
      {{"--seqno", "abc"}, 1, "Invalid value for --seqno"},
      {{"--seqno", "12x"}, 1, "Invalid value for --seqno"},
      {{"--seqno", ""}, 1, "Invalid value for --seqno"},
      {{"--seqno", " 5"}, 1, "Invalid value for --seqno"},
      {{"--seqno", "2147483648"}, 1, "Invalid value for --seqno"},
  };
  for (const Exit &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    reset_globals();
    EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(c.status), c.output);
  }
  reset_globals();
  EXPECT_EQ(parse({"--seqno", "-2147483648"}), 3);
  EXPECT_EQ(seqno_start, -2147483648LL);
  reset_globals();
}

TEST(Options, HelpText) {
  testing::internal::CaptureStdout();
  print_program_help();
  std::string out = testing::internal::GetCapturedStdout();
  // The banner: the text between two lines of dashes exactly as long as it.
  size_t first = out.find('\n');
  size_t second = out.find('\n', first + 1);
  size_t third = out.find('\n', second + 1);
  ASSERT_NE(third, std::string::npos);
  std::string dashes = out.substr(0, first);
  std::string text = out.substr(first + 1, second - first - 1);
  EXPECT_EQ(dashes, std::string(text.size(), '-'));
  EXPECT_EQ(out.substr(second + 1, third - second - 1), dashes);
  EXPECT_EQ(text.rfind("QUORVANE 8.1.1.", 0), 0u) << text;
  EXPECT_NE(text.find(" (Linux 64-bit, x86)"), std::string::npos);
  EXPECT_EQ(out.substr(third + 1),
            "Syntax:\nkivd [options]\n\nOptions:\n"
            "--help         Display this help information\n"
            "--refresh      Refresh running server\n"
            "--reload       Refresh running server, keeping all connectors open\n"
            "--stop         Stop running server\n"
            "--version      Display version information\n"
            "--debug        Set debug level to DEBUG\n"
            "--fg           Run in foreground\n"
            "--upgradedb    Upgrade the database schema\n"
            "--upgradesql   Print the SQL commands to upgrade the database schema\n"
            "--nostdout     Don't send log output to stdout\n"
            "--threadcount  Count the number of threads that can be created\n"
            "--exportxml    Export the databases to the file 'kiv.xml'\n"
            "--importxml    Import the messages from the file 'kiv.xml'.\n"
            "--initdbconfig Copy settings from server.cfg to the database.\n");
}

// The title area runs over the argument strings and the environment strings packed behind them.
TEST(ProcTitle, CutToTheAreaAndNoRemainder) {
  // "kivd\0--fg\0A=1\0B=22\0": the area ends at the zero byte behind "B=22" (offset 18).
  char area[] = "kivd\0--fg\0A=1\0B=22";
  char *argv[] = {area, area + 5, nullptr};
  char *envp[] = {area + 10, area + 14, nullptr};
  init_set_proc_title(argv, envp);

  set_proc_title("%s - %s", "kivd", "fork helper");  // 18 characters; room for 15
  EXPECT_STREQ(area, "kivd - fork hel");
  for (size_t i = strlen(area); i < sizeof area; i++) EXPECT_EQ(area[i], '\0') << i;
  EXPECT_EQ(argv[1], nullptr);

  set_proc_title("x");
  EXPECT_STREQ(area, "x");
  for (size_t i = 1; i < sizeof area; i++) EXPECT_EQ(area[i], '\0') << i;
}
