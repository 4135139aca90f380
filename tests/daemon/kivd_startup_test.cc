// kivd's start-up on private product directories: the backend each store is placed on by its key,
// the start-up failures that backend keys and USE_KIVUSER_CREDIT cause, the verification mode, a
// failure reported through the start-up pipe to the waiting parent, and the example product
// directory run in the foreground.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/confname.h"
#include "tests/daemon/kivd_fixture.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

// The repository's example product directory.
std::string example_dir() {
  const char *src = getenv("KIV_TEST_SRCDIR");
  if (src != nullptr && *src) return std::string(src) + "/example";
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "example").string();
}

// A copy of the example product directory in p, its spool directory redirected into p through
// the environment as scripts/run-example does (the log directory already is).
void use_example(Product &p) {
  for (const auto &entry : fs::directory_iterator(example_dir()))
    fs::copy(entry.path(), p.path(entry.path().filename().string()),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  p.add_env("KIV_SPOOLDIR=" + p.path("spool"));
}

const std::string kService = "SERVICE queue <\nURL=http://127.0.0.1:9/queue\n>\n";
const std::string kProfile = "DB kiv <\nTYPE=MYSQL\nADDRESS=mysql://kiv:kiv@127.0.0.1:9/kiv\n>\n";

}  // namespace

// Each store follows its own key, else BACKEND, else its default; a key that names nothing a store
// can use ends the start with one line on stdout and exit status 1, the segment removed.
TEST(KivdStartup, StoreBackendsFromTheirKeys) {
  struct Case {
    const char *name;
    std::string cfg;
    std::string out;  // empty: the daemon starts; else exactly what a failed start prints
    std::vector<std::string> present, absent;  // spool paths while it runs
  };
  const Case cases[] = {
      // Nothing set: messages and connector states on LevelDB (SCTS on its default, Tokyo
      // Cabinet, which keeps it in memory: only the start shows it was accepted).
      {"defaults", "", "", {"leveldb/qe", "leveldb/connectorstate"}, {"qe.hdb", "connectorstate.hdb"}},
      {"BACKEND TC", "BACKEND=TC\n", "", {"qe.hdb", "connectorstate.hdb"}, {"leveldb/qe"}},
      {"FILE is Tokyo Cabinet", "BACKEND=FILE\n", "", {"qe.hdb"}, {"leveldb/qe"}},
      {"store key over BACKEND", "BACKEND=TC\nBACKEND_QE=LEVELDB\nBACKEND_SCTS=LEVELDB\n", "",
       {"leveldb/qe", "connectorstate.hdb"}, {"qe.hdb"}},
      {"message store on a service", "BACKEND_QE=queue\n" + kService, "", {}, {}},
      {"DB profile for delivery reports", "BACKEND_DLR=kiv\n" + kProfile,
       "kivd: DB type MYSQL as storage backend is not supported\n", {}, {}},
      {"service for SAT entries", "BACKEND_SAT=queue\n" + kService,
       "kivd: BACKEND " + std::to_string(CONF_BACKEND_SAT) + " does not support services\n", {}, {}},
      {"unknown name", "BACKEND_QE=nowhere\n", "kivd: Can't find storage profile `nowhere'\n", {}, {}},
      {"names compare exactly", "BACKEND=tc\n", "kivd: Can't find storage profile `tc'\n", {}, {}},
      {"credit without node id", "USE_KIVUSER_CREDIT=1\nNODEID=0\n",
       "kivd: USE_KIVUSER_CREDIT requires NODEID to be non-zero.\n", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Product p(c.cfg);
    pid_t pid;
    int status;
    bool up = start_fg(p, &pid, &status);
    if (!c.out.empty()) {
      EXPECT_FALSE(up);
      if (up) {
        kill(pid, SIGKILL);
        wait_for(pid, 10);
      }
      EXPECT_EQ(status, 1);
      EXPECT_EQ(read_file(p.path("stdout")), c.out);
      EXPECT_NE(p.log().find(c.out), std::string::npos) << p.log();
      EXPECT_EQ(p.attached(), -1);
      continue;
    }
    if (!up) {
      ADD_FAILURE() << "status " << status << "\n" << read_file(p.path("stdout")) << p.log();
      continue;
    }
    for (const auto &path : c.present) EXPECT_TRUE(fs::exists(p.path("spool/" + path))) << path;
    for (const auto &path : c.absent) EXPECT_FALSE(fs::exists(p.path("spool/" + path))) << path;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid, 30), 0);
    EXPECT_EQ(p.attached(), -1);
  }
}

// The verification mode: the connectors created in test mode, no store opened, the start-up checks
// applied; 0, 1 naming what is wrong, or 3 when server.cfg does not parse.
TEST(KivdStartup, Verify) {
  struct Case {
    const char *name;
    std::string cfg;  // empty: the example product directory
    int status;
    std::string out, err;  // stdout and stderr contain these
  };
  const Case cases[] = {
      {"example", "", 0, "", ""},
      {"does not parse", "NO_SUCH_KEYWORD=1\n", 3, "", "Parse failed on row 2"},
      {"bad connector",
       "CONNECTOR fine <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n>\n"
       "CONNECTOR broken-one <\nPROTOCOL=SMPP4\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n>\n",
       1, "Invalid protocol SMPP4, connectorname broken-one", ""},
      {"flood rule without a count",
       "CONNECTOR flooded <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:9\n"
       "FLOOD=10\n>\n",
       1, "FLOOD `10' needs the messages allowed per interval", ""},
      {"credit without node id", "USE_KIVUSER_CREDIT=1\n", 1,
       "kivd: USE_KIVUSER_CREDIT requires NODEID to be non-zero.\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Product p(c.cfg);
    if (c.cfg.empty()) use_example(p);
    KivdRun run = kivd(p, {"--verify"}, 60);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (!c.out.empty()) {
      EXPECT_EQ(count_of(run.out, c.out), 1) << run.out;  // reported once
    }
    EXPECT_EQ(p.attached(), -1);
    EXPECT_FALSE(fs::exists(p.path("spool/leveldb")));
    EXPECT_FALSE(fs::exists(p.path("spool/qe.hdb")));
  }
}

// A start-up failure in the background child reaches the waiting parent: exit status 1 and the
// report on its stdout, cut to 256 bytes, with nothing else.
TEST(KivdStartup, BackgroundFailureReachesTheParent) {
  const std::string name(300, 'q');
  Product p("BACKEND_QE=" + name + "\n");
  KivdRun run = kivd(p, {}, 60);
  EXPECT_EQ(run.status, 1);
  const std::string report = "kivd: Can't find storage profile `" + name + "'\n";
  EXPECT_EQ(run.out, report.substr(0, 256));
  EXPECT_NE(p.log().find(report), std::string::npos);
  EXPECT_TRUE(eventually([&] { return p.attached() == -1; }, 30));
}

// The example product directory in the foreground, as `make run` starts it, stopped by --stop.
TEST(KivdStartup, ExampleInTheForeground) {
  Product p;
  use_example(p);
  pid_t pid;
  int status;
  ASSERT_TRUE(start_fg(p, &pid, &status))
      << "status " << status << "\n" << read_file(p.path("stdout")) << p.log();
  EXPECT_NE(p.log().find("kivd will start (version 8.1.1.93d7a9/2026-07-10, Linux 64-bit, x86)\n"),
            std::string::npos)
      << p.log();
  EXPECT_TRUE(fs::exists(p.path("spool/leveldb/qe")));  // BACKEND=LEVELDB
  EXPECT_EQ(p.attached(), 1);

  KivdRun stop = kivd(p, {"--stop"}, 90);
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(wait_for(pid, 30), 0);
  EXPECT_EQ(p.attached(), -1);
  EXPECT_NE(p.log().find("kivd will shut down\n"), std::string::npos);
}
