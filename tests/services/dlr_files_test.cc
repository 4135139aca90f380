// The older on-disk forms of delivery-report records: the dlrs.dat list and the per-record spool
// files, read as tables of texts, then through the start-up and import into a real LevelDB store.
#include "services/dlr_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "message/backend.h"
#include "message/ozm.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "tests/message/store_fixture.h"

namespace {

std::string text(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

// What the list reader handed over: "id|created|expires|dest|kw|kwin|conn|route|user|flags".
std::vector<std::string> g_saved;

int collect(dlr_t *d) {
  g_saved.push_back(text(d->id) + "|" + std::to_string(d->created) + "|" +
                    std::to_string(d->expires) + "|" + text(d->destaddr) + "|" + text(d->keyword) +
                    "|" + text(d->keywordin) + "|" + text(d->connectorname) + "|" + text(d->route) +
                    "|" + text(d->xusername) + "|" + std::to_string(d->flags));
  dlr_free(d);
  return 0;
}

const char kOne[] = "!m1\n!100\n!200\n!4917\n!0042\n!in-1\n!smsc\n!back\n!alice\n!3\n";

TEST(DlrsDat, RecordsOfTheListFile) {
  struct Case {
    const char *name;
    std::string file;
    int rc;
    std::vector<std::string> saved;
  } cases[] = {
      {"one record, end line",
       std::string(kOne) + "-\n",
       0,
       {"m1|100|200|4917|0042|in-1|smsc|back|alice|3"}},
      {"one record at the end of the file",
       kOne,
       0,
       {"m1|100|200|4917|0042|in-1|smsc|back|alice|3"}},
      {"further ! lines skipped, two records",
       std::string(kOne) + "!extra\n!more\n-\n!m2\n!1\n!2\n!\n!\n!\n!\n!\n!\n!0\n",
       0,
       {"m1|100|200|4917|0042|in-1|smsc|back|alice|3", "m2|1|2|||||||0"}},
      {"CRLF line ends",
       "!m3\r\n!5\r\n!6\r\n!d\r\n!k\r\n!ki\r\n!c\r\n!r\r\n!u\r\n!1\r\n",
       0,
       {"m3|5|6|d|k|ki|c|r|u|1"}},
      {"a record ended early keeps empty fields",
       "!m4\n!7\n!8\nend\n!m5\n!1\n!2\n!\n!\n!\n!\n!\n!\n!0\n",
       0,
       {"m4|7|8|||||||0", "m5|1|2|||||||0"}},
      {"cut off before its flags: dropped", "!m6\n!7\n!8\n!dest\n", 0, {}},
      {"old format: nothing read", "m7\n!1\n", -1, {}},
      {"old format after a record: what came before stays",
       std::string(kOne) + "-\nold\n",
       -1,
       {"m1|100|200|4917|0042|in-1|smsc|back|alice|3"}},
      {"an empty file", "", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_saved.clear();
    EXPECT_EQ(dlrs_read(c.file.data(), c.file.size(), "dlrs.dat", collect), c.rc);
    EXPECT_EQ(g_saved, c.saved);
  }
}

TEST(DlrFile, FieldsOfAPerRecordFile) {
  const std::string file =
      "status: 4\nflags: 160\ncreated: 1700000000\nexpires: 1700086400\ndone: 1700000100\n"
      "state: 2\nsourceaddr: 4915112345678\ndestaddr: 4917098765432\ndestaddrin: 017098765432\n"
      "keyword: 4711\nkeywordin: orig-1\nconnector: smpp-in\nroute: back\nusername: alice\n"
      "dlraddress: 4900\ndlrpid: 64\nsubmitted: none\nunknown: 5\nkeyword:nospace\n";
  dlr_t *d = dlr_parse_file(file.data(), file.size(), "/spool/dlr/000/000/000/dlr-00001234.dat");
  EXPECT_EQ(text(d->id), "00001234");
  EXPECT_EQ(text(d->filename), "/spool/dlr/000/000/000/dlr-00001234.dat");
  EXPECT_EQ(d->status, 4);
  EXPECT_EQ(d->flags, 160);
  EXPECT_EQ(d->created, 1700000000);
  EXPECT_EQ(d->expires, 1700086400);
  EXPECT_EQ(d->donets, 1700000100);
  EXPECT_EQ(d->submitted, 0);  // a line without digits is ignored
  EXPECT_EQ(text(d->sourceaddr), "4915112345678");
  EXPECT_EQ(text(d->destaddr), "4917098765432");
  EXPECT_EQ(text(d->destaddrin.address), "017098765432");
  EXPECT_EQ(text(d->keyword), "4711");
  EXPECT_EQ(text(d->keywordin), "orig-1");
  EXPECT_EQ(text(d->connectorname), "smpp-in");
  EXPECT_EQ(text(d->route), "back");
  EXPECT_EQ(text(d->xusername), "alice");
  EXPECT_EQ(text(d->dlraddress), "4900");
  EXPECT_EQ(text(d->dlrpid), "64");
  dlr_free(d);

  struct Name {
    const char *path, *id;
  } names[] = {{"dlr-00001234.dat", "00001234"}, {"/a/b/5678.x.y", "5678"}, {"dlr-", ""}};
  for (const Name &n : names) {
    dlr_t *r = dlr_parse_file("", 0, n.path);
    EXPECT_EQ(text(r->id), n.id) << n.path;
    dlr_free(r);
  }
}

// The start-up reads of both forms into a real store.
class DlrOldFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override { dlr_db_setbackend(BACKEND_LEVELDB); }
  void TearDown() override {
    dlr_shutdown();
    dlr_db_setbackend(0);
  }
  bool Has(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    dlr_release(d);
    return d != nullptr;
  }
  SpoolDir spool_;
};

// dlrs.dat is read into the store and deleted; a file of another form is kept as dlrs.dat.bad;
// a record without id ("!" alone) is refused before it is indexed.
TEST_F(DlrOldFiles, ListFileAtStart) {
  struct Case {
    const char *name;
    std::string file;
    int count;
    bool bad;
  } cases[] = {
      {"accepted", std::string(kOne) + "-\n", 1, false},
      {"old format", "m1\n!100\n", 0, true},
      {"empty id", "!\n!100\n!200\n!4917\n!42\n!\n!\n!\n!\n!0\n-\n" + std::string(kOne), 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spool_.write("dlrs.dat", c.file);
    spool_.warnings();
    ASSERT_EQ(dlr_init(), 0);
    EXPECT_EQ(dlr_count(), c.count);
    EXPECT_FALSE(spool_.exists("dlrs.dat"));
    EXPECT_EQ(spool_.exists("dlrs.dat.bad"), c.bad);
    if (c.bad) {
      EXPECT_TRUE(spool_.warned("ignoring")) << "the refusal is not logged";
    }
    if (c.count > 0) {
      EXPECT_TRUE(Has("m1"));
    }
    dlr_shutdown();
    std::filesystem::remove(spool_.path("dlrs.dat.bad"));
    std::filesystem::remove_all(spool_.path("leveldb"));
  }
}

// Noted per-record files are stored and deleted by the import; one whose id the store holds
// already is deleted as stale; one that went missing is skipped. The records survive a restart.
TEST_F(DlrOldFiles, PerRecordFilesConvertedByTheImport) {
  const std::string expires = "expires: " + std::to_string(time(nullptr) + 3600) + "\n";
  spool_.write("dlr-00001234.dat", "keyword: 4711\ndestaddr: 4917\n" + expires);
  spool_.write("dlr-m1.dat", "keyword: 1\n" + expires);
  spool_.write("dlrs.dat", std::string(kOne).replace(std::string(kOne).find("!200"), 4,
                                                     "!" + std::to_string(time(nullptr) + 60)));
  ASSERT_EQ(dlr_init(), 0);  // m1 from dlrs.dat
  dlr_load(spool_.path("dlr-00001234.dat").c_str(), nullptr);
  dlr_load(spool_.path("dlr-m1.dat").c_str(), nullptr);
  dlr_load(spool_.path("dlr-gone.dat").c_str(), nullptr);
  ASSERT_EQ(dlr_import(1), 0);
  EXPECT_EQ(dlr_count(), 2);
  EXPECT_FALSE(spool_.exists("dlr-00001234.dat"));
  EXPECT_FALSE(spool_.exists("dlr-m1.dat"));
  dlr_t *d = dlr_extractbykeyword(slice_from_str("4711"), nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(text(d->id), "00001234");
  EXPECT_EQ(vbuf_length(&d->filename), 0u);  // its file is gone
  dlr_release(d);
  dlr_shutdown();
  ASSERT_EQ(dlr_init(), 0);
  ASSERT_EQ(dlr_import(1), 0);
  EXPECT_EQ(dlr_count(), 2);
  EXPECT_TRUE(Has("00001234"));
  EXPECT_TRUE(Has("m1"));
}

}  // namespace

namespace {

std::vector<std::string> g_unlinked;

int note_unlink(dirinfo_t *node, const char *path) {
  g_unlinked.push_back(path);
  EXPECT_NE(node, nullptr);
  return unlink(path);
}

// Without conversion (nothing stored) the file stays while its record lives in memory; the
// record's removal deletes it through the spool tree.
TEST_F(DlrOldFiles, UnstoredRecordKeepsItsFileUntilRemoved) {
  const std::string path = spool_.path("dlr-k1.dat");
  spool_.write("dlr-k1.dat", "keyword: 9\nexpires: " + std::to_string(time(nullptr) + 3600) + "\n");
  dlr_set_spool_unlink(note_unlink);
  g_unlinked.clear();
  ASSERT_EQ(dlr_init(), 0);
  int node = 0;  // any spool-tree node: the hook only counts the file out of it
  dlr_load(path.c_str(), reinterpret_cast<dirinfo_t *>(&node));
  EXPECT_EQ(dlr_import_files(0), 0);
  EXPECT_TRUE(spool_.exists("dlr-k1.dat"));
  dlr_t *d = dlr_extractbyid("k1", 2);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dlr_keepifneeded(d, OZM_STATUS_DELIVERED), 0);
  EXPECT_FALSE(spool_.exists("dlr-k1.dat"));
  EXPECT_EQ(g_unlinked, std::vector<std::string>{path});
  dlr_set_spool_unlink(nullptr);
}

}  // namespace
