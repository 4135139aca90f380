// Process-wide daemon state used by the libraries: password hiding, version texts and the
// spool-tree file count.
#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "daemon/spooltree.h"
#include "tests/config/conf_fixture.h"

namespace {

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
