// The spool tree index on real directories: where new files go (leaf order, the roll-over at 256
// files and at 256 leaves, a freed place used again), the paths and directories built, and the
// children found on disk under a number or a name.
#include "daemon/spooltree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/vbuftype.h"
#include "tests/message/store_fixture.h"

namespace {

class SpoolTree : public ::testing::Test {
 protected:
  void SetUp() override {
    vbuf_init0(&file_);
    dirinfo_init();
  }
  void TearDown() override {
    dirinfo_clear();
    vbuf_freeptr(&file_);
  }
  // The path of the next keyword-session file below the spool directory ("" when none).
  std::string next(const char *id, int makedir = 1) {
    if (!dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0, id,
                              &file_, makedir))
      return "";
    return std::string(vbuf_tostring(&file_)).substr(spool_.path().size() + 1);
  }
  SpoolDir spool_;
  vbuf_t file_;
};

TEST_F(SpoolTree, LeavesFillInIndexOrderAndAFreedPlaceIsChosenAgain) {
  EXPECT_EQ(next("A-B"), "kwsession/000/000/000/kwsession-A-B.dat");
  dirinfo_t *first = dirinfo_findslot(DIRINFO_BASE_KWSESSION);
  // Asking again for a name not created yet counts it once more; the same name would not.
  EXPECT_EQ(first->count, 1);
  spool_.write("kwsession/000/000/000/kwsession-A-B.dat", "x");
  next("A-B");
  EXPECT_EQ(first->count, 1);

  first->count = 256;  // full
  EXPECT_EQ(next("C-D"), "kwsession/000/000/001/kwsession-C-D.dat");
  EXPECT_EQ(dirinfo_get_parent(first)->index, 0);

  // Removing a file from the full leaf makes it the first choice again.
  EXPECT_EQ(dirinfo_unlink(first, spool_.path("kwsession/000/000/000/kwsession-A-B.dat").c_str()),
            0);
  EXPECT_FALSE(spool_.exists("kwsession/000/000/000/kwsession-A-B.dat"));
  EXPECT_EQ(first->count, 255);
  EXPECT_EQ(next("E-F"), "kwsession/000/000/000/kwsession-E-F.dat");
}

TEST_F(SpoolTree, TheMiddleLevelRollsOverAfter256FullLeaves) {
  next("X");
  dirinfo_t *b = dirinfo_get_parent(dirinfo_findslot(DIRINFO_BASE_KWSESSION));
  for (int i = 0; i < 256; i++) dirinfo_getchild(b, std::to_string(i).c_str())->count = 256;
  EXPECT_EQ(next(nullptr), "kwsession/000/001/000/kwsession-00000000.dat");
}

TEST_F(SpoolTree, PathsNumbersAndDirectories) {
  vbuf_t f;
  vbuf_init0(&f);
  ASSERT_NE(dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_TRANSACTION, "trans", 42,
                                 nullptr, &f, 1),
            nullptr);
  EXPECT_EQ(std::string(vbuf_tostring(&f)), spool_.path("trans/000/000/000/trans-00000042.dat"));
  vbuf_freeptr(&f);
  struct stat st;
  for (const char *dir : {"trans", "trans/000", "trans/000/000", "trans/000/000/000"}) {
    ASSERT_EQ(stat(spool_.path(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Without makedir a missing directory gives no path and creates nothing; nor does a bad base.
  EXPECT_EQ(next("A", 0), "");
  EXPECT_FALSE(spool_.exists("kwsession"));
  EXPECT_EQ(dirinfo_getfilename2(spool_.path().c_str(), 9, "x", 1, nullptr, &file_, 1), nullptr);
  EXPECT_EQ(dirinfo_find(9), nullptr);
  // A file where a directory belongs is not a directory.
  spool_.write("dlr", "not a directory");
  EXPECT_EQ(
      dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_DLR, "dlr", 1, nullptr, &file_, 1),
      nullptr);
}

TEST_F(SpoolTree, ChildrenFoundOnDiskKeepTheirNames) {
  dirinfo_t *root = dirinfo_find(DIRINFO_BASE_KWSESSION);
  // An earlier run's kwsession/7/000/003 is index 7 under the name "7".
  dirinfo_t *seven = dirinfo_getchild(root, "7");
  EXPECT_EQ(seven->index, 7);
  EXPECT_STREQ(seven->name, "7");
  EXPECT_EQ(dirinfo_getchild(root, "7"), seven);
  dirinfo_t *leaf = dirinfo_getchild(dirinfo_getchild(seven, "000"), "003");
  EXPECT_EQ(leaf->index, 3);
  // A named directory is found again but never chosen for new files.
  dirinfo_t *old = dirinfo_getchild(root, "old");
  EXPECT_EQ(dirinfo_getchild(root, "old"), old);
  EXPECT_EQ(dirinfo_get_parent(old), root);
  for (const char *name : {"256", "0x1", "-1"})
    EXPECT_NE(dirinfo_getchild(root, name)->name, nullptr) << name;

  // A found number is used under its own name when the search reaches its index.
  dirinfo_t *b = dirinfo_getchild(dirinfo_getchild(root, "000"), "000");
  dirinfo_getchild(b, "000")->count = 256;
  dirinfo_getchild(b, "1");
  EXPECT_EQ(next("N"), "kwsession/000/000/1/kwsession-N.dat");
}

TEST_F(SpoolTree, CountsNeverGoBelowZeroAndFailedRemovalsCountNothing) {
  dirinfo_t *leaf = dirinfo_findslot(DIRINFO_BASE_QE);
  dirinfo_addchild(leaf);
  EXPECT_EQ(dirinfo_unlink(leaf, spool_.path("nosuch").c_str()), -1);
  EXPECT_EQ(dirinfo_unlink(leaf, nullptr), -1);
  EXPECT_EQ(leaf->count, 1);
  EXPECT_EQ(dirinfo_unlink2(leaf, nullptr, 1), 0);
  EXPECT_EQ(dirinfo_unlink2(leaf, nullptr, 1), 0);
  EXPECT_EQ(leaf->count, 0);
  // A directory that still holds a file is not removed.
  spool_.write("log/f", "x");
  EXPECT_EQ(dirinfo_unlink(leaf, spool_.path("log").c_str()), -1);
  EXPECT_TRUE(spool_.exists("log/f"));
}

// Threads asking for places at once each get one counted; the nodes they make on the way are made
// once (a second one in the same slot would free the first under another thread's feet).
TEST_F(SpoolTree, ConcurrentRequestsAreAllCounted) {
  std::vector<std::thread> threads;
  const std::string base = spool_.path();
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &base] {
      vbuf_t f;
      vbuf_init0(&f);
      for (int i = 0; i < 300; i++)
        dirinfo_getfilename2(base.c_str(), DIRINFO_BASE_SAT, "sat", t * 1000 + i, nullptr, &f, 1);
      vbuf_freeptr(&f);
    });
  for (std::thread &th : threads) th.join();
  dirinfo_t *b = dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_SAT), "0"), "0");
  int total = 0;
  for (int c = 0; c < pbuf_size(&b->children); c++) {
    const dirinfo_t *leaf = static_cast<const dirinfo_t *>(pbuf_getat(&b->children, c));
    if (leaf != nullptr) total += leaf->count;
  }
  EXPECT_EQ(total, 1200);
  EXPECT_GE(dirinfo_getchild(b, "4")->count, 1);  // past 1024 files the fifth leaf is in use
}

}  // namespace
