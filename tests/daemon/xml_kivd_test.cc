// The XML modes through the built kivd: `--exportxml` and `--importxml` on a private product
// directory (LevelDB message store in its spool directory, kiv.xml in kivd's current directory),
// with their exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_wait.h"

namespace fs = std::filesystem;

namespace {

std::string Kivd() {
  const char *bin = getenv("KIV_TEST_BINDIR");
  return std::string(bin != nullptr ? bin : ".") + "/daemon/kivd";
}

std::string ReadFile(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:0\n"
    "ROUTE=out\n>\n";

class XmlKivd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Kivd())) << Kivd() << " is not built";
    char tmpl[] = "/tmp/kivxml.XXXXXX";
    const char *made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    fs::create_directory(dir_ + "/log");
    fs::create_directory(dir_ + "/work");
    std::ofstream(dir_ + "/server.cfg") << "SPOOLDIR=" << dir_ << "/spool\n" << kConfig;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Xml() const { return dir_ + "/work/kiv.xml"; }
  // kivd with one option in the work directory; its exit status (-1 when it did not end in 60 s).
  int Run(const std::string &option) const {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir((dir_ + "/work").c_str()) != 0) _exit(126);
      freopen((dir_ + "/stdout").c_str(), "w", stdout);
      freopen((dir_ + "/stderr").c_str(), "w", stderr);
      std::string kivd = Kivd();
      std::vector<std::string> env = {"KIVDIR=" + dir_, "KIVLOGDIR=" + dir_ + "/log",
                                      "PATH=/usr/bin:/bin"};
      std::vector<char *> envp;
      for (auto &e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char *argv[] = {kivd.data(), const_cast<char *>(option.c_str()), nullptr};
      execve(kivd.c_str(), argv, envp.data());
      _exit(127);
    }
    return child_wait(pid, 60);
  }

  std::string dir_;
};

TEST_F(XmlKivd, ExportOfEmptyStoresThenRefusalToOverwrite) {
  ASSERT_EQ(Run("--exportxml"), 0) << ReadFile(dir_ + "/stdout");
  EXPECT_EQ(ReadFile(Xml()), "<kiv>\n</kiv>\n");
  EXPECT_EQ(fs::status(Xml()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Run("--exportxml"), 1);
  EXPECT_EQ(ReadFile(Xml()), "<kiv>\n</kiv>\n");
  EXPECT_EQ(Count(ReadFile(dir_ + "/stdout"), "export_spool: file `kiv.xml' already exists"), 1);
}

// An imported message is in the message store once; the next export lists it once.
TEST_F(XmlKivd, ImportedMessageIsExportedOnce) {
  EXPECT_EQ(Run("--importxml"), 1);  // no kiv.xml
  std::ofstream(Xml()) << "<kiv>\n<qe>\n <id>1000000042</id>\n <connector>in</connector>\n"
                          " <destaddr>4915100000</destaddr>\n"
                          " <message encoding='hex'>48656C6C6F</message>\n</qe>\n</kiv>\n";
  ASSERT_EQ(Run("--importxml"), 0) << ReadFile(dir_ + "/stdout");
  fs::remove(Xml());
  ASSERT_EQ(Run("--exportxml"), 0) << ReadFile(dir_ + "/stdout");
  const std::string out = ReadFile(Xml());
  EXPECT_EQ(Count(out, "<qe>"), 1) << out;
  EXPECT_EQ(Count(out, " <id>1000000042</id>\n"), 1) << out;
  EXPECT_EQ(Count(out, " <message encoding='hex'>48656C6C6F</message>\n"), 1) << out;

  // A file that does not parse fails the mode and adds nothing.
  fs::remove(Xml());
  std::ofstream(Xml()) << "<kiv>\n<qe>\n";
  EXPECT_EQ(Run("--importxml"), 1);
  fs::remove(Xml());
  ASSERT_EQ(Run("--exportxml"), 0);
  EXPECT_EQ(Count(ReadFile(Xml()), "<qe>"), 1);
}

}  // namespace
