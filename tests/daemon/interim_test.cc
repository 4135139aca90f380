// Process-wide daemon state used by the libraries: password hiding, version texts, the choice of
// store backends and the spool-tree file count.
#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "daemon/spooltree.h"
#include "message/backend.h"
#include "tests/config/conf_fixture.h"

namespace {

int chosen = -1;
void set_backend(int backend) { chosen = backend; }

using DaemonConfTest = ConfTest;

}  // namespace

TEST(Daemon, PasswordsAreHiddenUnlessConfiguredOff) { EXPECT_EQ(hide_passwords, 1); }

// Environment overrides come only from the environment the daemon's entry hands over.
TEST(Daemon, NoEnvironmentUntilTheEntrySetsIt) { EXPECT_EQ(kiv_envp, nullptr); }

TEST_F(DaemonConfTest, HidePasswordsFollowsTheConfiguration) {
  ASSERT_NE(build("HIDE_PASSWORDS=0\n"), nullptr);
  daemon_set_hide_passwords(conf_);
  EXPECT_EQ(hide_passwords, 0);
  ASSERT_NE(build("LOGLEVEL=4\n"), nullptr);
  daemon_set_hide_passwords(conf_);
  EXPECT_EQ(hide_passwords, 1);
}

TEST_F(DaemonConfTest, BackendKeyThenGeneralKeyThenDefault) {
  struct Case {
    const char *cfg;
    int result;
    int backend;
  } cases[] = {
      {"LOGLEVEL=4\n", 0, BACKEND_LEVELDB},               // the store's default
      {"BACKEND=TC\n", 0, BACKEND_TC},                   // the general key
      {"BACKEND=TC\nBACKEND_QE=LEVELDB\n", 0, BACKEND_LEVELDB},  // the store's key wins
      {"BACKEND_QE=FILE\n", 0, BACKEND_TC},
      {"BACKEND_QE=nosuch\n", -1, -1},                   // neither a backend nor a service
      {"BACKEND_QE=db1\nDB db1 <\nTYPE=mysql\n>\n", -1, -1},  // SQL profiles hold no store
  };
  for (const Case &c : cases) {
    ASSERT_NE(build(c.cfg), nullptr) << c.cfg;
    chosen = -1;
    EXPECT_EQ(kiv_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, nullptr, set_backend),
              c.result)
        << c.cfg;
    EXPECT_EQ(chosen, c.backend) << c.cfg;
  }
}

TEST(Daemon, VersionTexts) {
  char buf[256];
  slice_t v = version_get(buf, "8.1.1");
  std::string text(v.ptr, v.len);
  EXPECT_EQ(text, "8.1.1.93d7a9/2026-07-10");
  slice_t os = version_getos();
  EXPECT_EQ(std::string(os.ptr, os.len), "Linux 64-bit, x86");
}

TEST(SpoolTree, AddChildCountsFiles) {
  dirinfo_t dir = {};
  mutex_init(&dir.lock);
  dirinfo_addchild(&dir);
  dirinfo_addchild(&dir);
  dirinfo_addchild(nullptr);
  EXPECT_EQ(dir.count, 2);
  mutex_destroy(&dir.lock);
}
