// Tokyo Cabinet store files: creation, existing-only opens, damaged files moved aside, files kept in
// place for a lock held by another process, emptied files removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "message/store/tcdriver.h"
#include "tests/message/store_fixture.h"

namespace {

// Covers opening, closing and replacing Tokyo Cabinet files in a temporary spool directory. Most
// tests prepare a file in a certain condition, call an open function and compare the returned code
// and handle with what is left on disk. The dividing line is the cause of a failed open: a damaged
// file is renamed with the suffix .broken unless a flag forbids it, while a locked, unwritable or
// otherwise unopenable path keeps its name. The remaining tests cover removal of emptied files,
// forced recreation and the file names.
TEST(TcInit, ExistingOnlyOnAMissingFileIsNoErrorAndOpensNothing) {
  SpoolDir spool;
  // The handle starts as a non-null dummy, so the check below proves that the call itself sets it
  // to null.
  TCHDB *db = reinterpret_cast<TCHDB *>(0x1);
  EXPECT_EQ(tc_init2("st", &db, 0, TC_INIT_EXISTING), 0);
  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(spool.exists("st.hdb"));
  EXPECT_EQ(tc_init2("st", &db, 0, 0), 0);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(spool.exists("st.hdb"));
  tc_close(db);
}

TEST(TcInit, DamagedFileIsMovedAsideAndTheNextOpenStartsFresh) {
  SpoolDir spool;
  spool.write("st.hdb", std::string(300, 'x'));
  TCHDB *db = nullptr;
  EXPECT_EQ(tc_init2("st", &db, 0, 0), -1);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(spool.exists("st.hdb.broken"));
  EXPECT_FALSE(spool.exists("st.hdb"));
  EXPECT_TRUE(spool.warned("moving `" + spool.path("st.hdb") + "' to `"));
  // The damaged file no longer has this name, so the same call now creates an empty database.
  EXPECT_EQ(tc_init2("st", &db, 0, 0), 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tchdbrnum(db), 0u);
  tc_close(db);
}

TEST(TcInit, KeepBrokenFlagLeavesADamagedFileInPlace) {
  SpoolDir spool;
  spool.write("st.hdb", std::string(300, 'x'));
  TCHDB *db = nullptr;
  EXPECT_EQ(tc_init2("st", &db, 0, TC_INIT_KEEP_BROKEN), -1);
  EXPECT_TRUE(spool.exists("st.hdb"));
  EXPECT_FALSE(spool.exists("st.hdb.broken"));
}

TEST(TcInit, DamagedBtreeFileIsMovedAside) {
  SpoolDir spool;
  spool.write("bt.bdb", std::string(300, 'y'));
  TCBDB *db = nullptr;
  EXPECT_EQ(tc_init_b("bt", &db, 0, nullptr, 0), -1);
  EXPECT_TRUE(spool.exists("bt.bdb.broken"));
}

// A second daemon on the same spool directory must neither wait nor move the live file aside.
TEST(TcInit, FileLockedByAnotherProcessFailsAndStaysInPlace) {
  SpoolDir spool;
  TCHDB *db = nullptr;
  // The parent keeps this handle open across the fork, so its lock is held while the child tries
  // the same file.
  ASSERT_EQ(tc_init("st", &db, 0), 0);
  ASSERT_TRUE(tchdbput2(db, "k", "v"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    TCHDB *other = nullptr;
    // The child sends its result through the pipe, because a failed expectation in the child would
    // not reach the parent's test result.
    char rc = tc_init2("st", &other, 0, 0) == 0 ? 'y' : 'n';
    if (write(ready[1], &rc, 1) != 1) _exit(2);
    // _exit skips the exit handlers, so the child does not shut down state it inherited from the
    // parent.
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(got, 'n');
  EXPECT_FALSE(spool.exists("st.hdb.broken"));
  char *v = tchdbget2(db, "k");
  EXPECT_STREQ(v, "v");
  // tchdbget2 returns memory from malloc that the caller must free.
  free(v);
  tc_close(db);
  close(ready[0]);
  close(ready[1]);
}

TEST(TcInit, UnwritableFileFailsWithoutBeingMoved) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  SpoolDir spool;
  TCHDB *db = nullptr;
  ASSERT_EQ(tc_init("st", &db, 0), 0);
  tc_close(db);
  // Mode 0400 leaves the file readable but not writable; its contents are intact, so it must not
  // be treated as damaged.
  chmod(spool.path("st.hdb").c_str(), 0400);
  EXPECT_EQ(tc_init("st", &db, 0), -1);
  EXPECT_FALSE(spool.exists("st.hdb.broken"));
  EXPECT_TRUE(spool.exists("st.hdb"));
}

// An open that fails for a reason other than damage (here: the path is a directory) says why and
// leaves the path alone.
TEST(TcInit, OpenErrorThatIsNoDamageLeavesThePathAlone) {
  SpoolDir spool;
  std::filesystem::create_directory(spool.path("st.hdb"));
  TCHDB *db = nullptr;
  EXPECT_EQ(tc_init("st", &db, 0), -1);
  EXPECT_TRUE(std::filesystem::is_directory(spool.path("st.hdb")));
  EXPECT_FALSE(spool.exists("st.hdb.broken"));
  EXPECT_TRUE(spool.warned("stays in place"));
}

TEST(TcClose, EmptiedFileIsRemovedAndAFullOneKept) {
  SpoolDir spool;
  TCHDB *db = nullptr;
  ASSERT_EQ(tc_init("st", &db, 0), 0);
  mutex_t *lock = mutex_create();
  tchdbput2(db, "a", "1");
  // One record remains, so the handle and the lock must both stay usable; the delete below still
  // goes through this handle.
  tc_close_and_remove_empty(&db, &lock, "st");
  EXPECT_NE(db, nullptr);
  EXPECT_NE(lock, nullptr);
  tchdbout2(db, "a");
  tc_close_and_remove_empty(&db, &lock, "st");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(spool.exists("st.hdb"));
  tc_close(nullptr);
  tc_close_b(nullptr);
  tc_close_table(nullptr);
}

TEST(TcRecreate, OldFileIsKeptAsBrokenAndANewOneOpened) {
  SpoolDir spool;
  TCHDB *db = nullptr;
  ASSERT_EQ(tc_init("st", &db, 0), 0);
  tchdbput2(db, "a", "1");
  EXPECT_EQ(tc_recreate("st", &db), 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(tchdbrnum(db), 0u);
  EXPECT_TRUE(spool.exists("st.hdb.broken"));
  tc_close(db);
}

TEST(TcPath, NamesInTheSpoolDirectory) {
  SpoolDir spool;
  vbuf_t p;
  vbuf_init0(&p);
  tc_getdbpath("qe", &p);
  EXPECT_EQ(std::string(p.ptr), spool.path("qe.hdb"));
  // The same buffer is passed again: the new path replaces the old one and is not appended to it.
  tc_getdbpath_b("qeinfo", &p);
  EXPECT_EQ(std::string(p.ptr), spool.path("qeinfo.bdb"));
  vbuf_freeptr(&p);
}

}  // namespace
