// The walks over a real spool directory: what the start-up load hands on (a message file into a
// real LevelDB message store, found directory names in the tree index) and leaves alone (files in
// the spool directory itself, the leveldb directory, body files, symbolic links), and what the
// daily clean-up removes and keeps.
#include "daemon/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/persistfiles.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/queuefile.h"
#include "tests/message/store_fixture.h"

namespace {

struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

connector_t *cc(const char *name) {
  return reinterpret_cast<connector_t *>(const_cast<char *>(name));
}

const char kMessage[] = "1 101\n2 4912345\n8 4917654321\n16 48656C6C6F\n";

class SpoolWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    xloglevel = XLOG_DEBUG;
    thread_loglevel = XLOG_DEBUG;
    flushlogs = 1;
    dirinfo_init();
    persist_last = 0;
    persistfiles = 1;
  }
  void TearDown() override {
    dirinfo_clear();
    xloglevel = XLOG_INFO;
    thread_loglevel = XLOG_INFO;
    flushlogs = 0;
  }
  void write(const std::string &name, const std::string &bytes, int age_days = 0) {
    std::filesystem::create_directories(std::filesystem::path(spool_.path(name)).parent_path());
    spool_.write(name, bytes);
    if (age_days) age(name, age_days * 86400);
  }
  void age(const std::string &name, long secs) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= secs;
    tv[1] = tv[0];
    ASSERT_EQ(lutimes(spool_.path(name).c_str(), tv), 0) << name;
  }
  std::string logs() {
    std::string out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(spool_.path("log")))
      if (e.is_regular_file())
        out += spool_.read(std::filesystem::relative(e.path(), spool_.path()));
    return out;
  }
  SpoolDir spool_;
};

TEST_F(SpoolWalk, LoadPutsMessageFilesIntoTheStoreAndLeavesTheRestAlone) {
  write("qe-1.dat", kMessage);                        // in the spool directory itself
  write("qe/000/000/000/qe-00000002.dat", kMessage);  // the message, once
  write("qe/000/000/000/body-00000002.dat", "x");
  write("leveldb/qe-3.dat", kMessage);  // beside the store, never walked
  write("kwsession/7/000/003/kwsession-41-42.dat", "sourceaddr: A\n");
  write("kwsession/old/kwsession-43-44.dat", "sourceaddr: C\n");

  store_use_name_hooks();
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  queues_hooks_t hooks = {};
  hooks.insert = [](QE *qe, void *) {
    int rc = qe_db_save(cc("smsc1"), qe, nullptr);
    qe_free2(qe, 0);
    return rc;
  };
  hooks.dirinfo_addchild = dirinfo_addchild;  // as the daemon installs it
  queues_set_hooks(&hooks);
  EXPECT_EQ(persist_load(), 1);
  queues_set_hooks(nullptr);

  EXPECT_FALSE(spool_.exists("qe/000/000/000/qe-00000002.dat"));
  for (const char *kept : {"qe-1.dat", "qe/000/000/000/body-00000002.dat", "leveldb/qe-3.dat"})
    EXPECT_TRUE(spool_.exists(kept)) << kept;

  qe_db_shutdown();
  ASSERT_EQ(qe_db_init(), 0);
  std::vector<std::string> ids;
  qe_leveldb_loadall_with(
      [](QE *qe, const char *, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe->id_s);
        qe_free2(qe, 0);
        return 0;
      },
      &ids);
  qe_db_shutdown();
  qe_db_set_hooks(nullptr);
  EXPECT_EQ(ids, std::vector<std::string>{"101"});

  // What stays is counted where it lies: the body file, not the loaded message.
  dirinfo_t *qe = dirinfo_find(DIRINFO_BASE_QE);
  EXPECT_EQ(dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(qe, "000"), "000"), "000")->count,
            1);
  // The keyword-session files are counted where they were found, "7" as index 7, and "old" is
  // never chosen for a new file.
  dirinfo_t *root = dirinfo_find(DIRINFO_BASE_KWSESSION);
  dirinfo_t *seven = dirinfo_getchild(root, "7");
  EXPECT_EQ(seven->index, 7);
  EXPECT_EQ(dirinfo_getchild(dirinfo_getchild(seven, "000"), "003")->count, 1);
  EXPECT_EQ(dirinfo_getchild(root, "old")->count, 1);
  vbuf_t f;
  vbuf_init0(&f);
  dirinfo_getfilename2(spool_.path().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0, "45-46", &f,
                       1);
  EXPECT_EQ(std::string(vbuf_tostring(&f)),
            spool_.path("kwsession/000/000/000/kwsession-45-46.dat"));
  vbuf_freeptr(&f);
}

// The walk's own order and filters, seen through recording callbacks.
TEST_F(SpoolWalk, WalkGoesIntoKwsessionFirstAndNeverThroughLinks) {
  write("zz/a.dat", "");
  write("kwsession/k.dat", "");
  write("leveldb/l.dat", "");
  write("root.dat", "");
  std::filesystem::create_directories(spool_.path("outside"));
  write("outside/o.dat", "");
  ASSERT_EQ(symlink(spool_.path("outside").c_str(), spool_.path("zz/linkdir").c_str()), 0);
  ASSERT_EQ(symlink(spool_.path("outside/o.dat").c_str(), spool_.path("zz/link.dat").c_str()), 0);

  static std::vector<std::string> seen;
  seen.clear();
  persistinfo_t info;
  persist_info_init(&info);
  EXPECT_STREQ(info.name, spool_.path().c_str());
  info.prefunc = [](persistinfo_t *in, const char *path) -> void * {
    seen.push_back("enter " + std::string(path + strlen(in->name)));
    return nullptr;
  };
  info.filefunc = [](const char *, const char *name, persistinfo_t *) {
    seen.push_back(std::string("file ") + name);
  };
  ASSERT_EQ(persist_recurse(info.name, &info), 0);
  // kwsession first; the others in directory order, so only their set is fixed.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "enter ");
  EXPECT_EQ(seen[1], "enter /kwsession");
  EXPECT_EQ(seen[2], "file k.dat");
  for (const char *absent :
       {"file root.dat", "enter /leveldb", "file l.dat", "file link.dat", "enter /zz/linkdir"})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), absent), 0) << absent;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "file a.dat"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "file o.dat"), 1);  // through outside/ itself
  EXPECT_NE(logs().find("skipping symbolic link " + spool_.path("zz/linkdir")), std::string::npos);
  EXPECT_EQ(persist_recurse(spool_.path("nosuch").c_str(), &info), -1);
}

// The store, depth and tree node each file is seen in, as the load and the clean-up keep them.
TEST_F(SpoolWalk, EachFileIsSeenInItsStoreAndNode) {
  write("kwsession/000/000/000/k.dat", "");
  write("sat/gone/000/s.dat", "");  // a pool that no longer exists is still walked
  write("qe/q.dat", "");
  write("trans/000/t.dat", "");
  write("misc/dlr-1.dat", "");
  static std::vector<std::string> seen;
  seen.clear();
  persistinfo_t info;
  persist_info_init(&info);
  info.prefunc = [](persistinfo_t *in, const char *path) -> void * {
    persist_enterdir(in, path);
    return nullptr;
  };
  info.postfunc = [](const char *path, persistinfo_t *in, void *) { persist_leavedir(in, path); };
  info.filefunc = [](const char *, const char *name, persistinfo_t *in) {
    seen.push_back(std::string(name) + " " + std::to_string(in->filetype) + " " +
                   std::to_string(in->level) + (in->dirinfo != nullptr ? " node" : ""));
  };
  ASSERT_EQ(persist_recurse(info.name, &info), 0);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"dlr-1.dat -1 0", "k.dat 3 4 node", "q.dat 0 1 node",
                                            "s.dat 2 2", "t.dat -1 0"}));
  EXPECT_EQ(info.filetype, PI_NONE);
  EXPECT_EQ(info.dirinfo, nullptr);
  dirinfo_t *leaf = dirinfo_findslot(DIRINFO_BASE_KWSESSION);
  EXPECT_STREQ(leaf->name, "000");  // the node the walk made for kwsession/000/000/000
}

TEST_F(SpoolWalk, CleanupRemovesForgottenFilesOncePerDay) {
  write("qe/000/000/000/qe-00000001.dat", kMessage, 11);  // eleven days old: removed
  write("qe/000/000/000/qe-00000002.dat", kMessage, 9);   // nine: kept
  write("qe/qe-3.dat", kMessage, 11);                     // in the store directory itself
  write("qe-4.dat", kMessage, 11);                        // in the spool directory
  write("dlr_in/000/d-1.dat", "", 20);                    // incoming reports are kept 31 days
  write("dlr_in/000/d-2.dat", "", 32);
  write("kwsession/000/000/000/kwsession-1-2.dat", "", 40);  // not a cleaned store
  std::filesystem::create_directories(spool_.path("trans/000/000/000"));
  age("trans/000/000/000", 7200);
  std::filesystem::create_directories(spool_.path("trans/000/000/001"));  // new: kept
  std::filesystem::create_directories(spool_.path("sat"));  // an empty store directory stays
  age("sat", 7200);
  write("victim/old.dat", "", 40);
  ASSERT_EQ(symlink(spool_.path("victim").c_str(), spool_.path("qe/000/000/000/lnk").c_str()), 0);
  write("elsewhere/000/dlr-9.dat", "", 40);  // a store directory that is a link is not cleaned
  ASSERT_EQ(symlink(spool_.path("elsewhere").c_str(), spool_.path("dlr").c_str()), 0);

  persistfiles = 0;
  persist_cleanup();
  EXPECT_TRUE(spool_.exists("qe/000/000/000/qe-00000001.dat"));
  EXPECT_EQ(persist_last, 0);

  persistfiles = 1;
  persist_cleanup();
  EXPECT_NE(persist_last, 0);
  for (const char *gone :
       {"qe/000/000/000/qe-00000001.dat", "dlr_in/000/d-2.dat", "trans/000/000/000"})
    EXPECT_FALSE(spool_.exists(gone)) << gone;
  for (const char *kept : {"qe/000/000/000/qe-00000002.dat", "qe/qe-3.dat", "qe-4.dat",
                           "dlr_in/000/d-1.dat", "kwsession/000/000/000/kwsession-1-2.dat",
                           "trans/000/000/001", "victim/old.dat", "qe/000/000/000/lnk",
                           "elsewhere/000/dlr-9.dat", "sat"})
    EXPECT_TRUE(spool_.exists(kept)) << kept;
  EXPECT_NE(logs().find("persist_cleanup: removing forgotten spool file " +
                        spool_.path("qe/000/000/000/qe-00000001.dat")),
            std::string::npos);

  // Within a day nothing is looked at again.
  write("qe/000/000/001/qe-00000005.dat", kMessage, 11);
  persist_cleanup();
  EXPECT_TRUE(spool_.exists("qe/000/000/001/qe-00000005.dat"));
  persist_last -= 86400;
  persist_cleanup();
  EXPECT_FALSE(spool_.exists("qe/000/000/001/qe-00000005.dat"));
}

}  // namespace
