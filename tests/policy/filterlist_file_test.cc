// Conditional-result files: the first line that holds gives its result, a bad line gives no
// result from the whole file, a refresh reads a changed file again, a failed load is retried at
// the next refresh or a minute later and not in between, and many threads match while another
// refreshes and rewrites the file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/filterlist.h"
#include "tests/config/conf_fixture.h"

namespace {

class ResultFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override {
    logserver_alloc();
    log_capture();
  }
  void TearDown() override {
    pbuf_free(log_get_captured());
    logserver_free();
    set_time_offset(0);
  }
  std::string Logged() {
    pbuf_t *lines = log_get_captured();
    std::string all;
    for (int i = 0; i < pbuf_size(lines); i++)
      all += static_cast<const char *>(pbuf_getat(lines, i));
    pbuf_free(lines);
    log_capture();
    return all;
  }
  // The file's result for a message to destaddr, or "-" for none.
  static std::string Result(filterlist_t *list, const char *destaddr) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, destaddr);
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "untouched");
    const int rc = filterlist_match(list, qe, &out);
    std::string r = rc == 1 ? vbuf_notnull(&out) : "-";
    if (rc != 1) {
      EXPECT_STREQ(vbuf_notnull(&out), "untouched");
    }
    vbuf_freeptr(&out);
    qe_free0(qe);
    return r;
  }
  filterlist_t *List(const char *name) { return filterlist_findbyname(slice_from_str(name)); }

  KivDir dir_;
};

}  // namespace

TEST_F(ResultFiles, FirstLineThatHoldsGivesItsResult) {
  const struct {
    const char *file;
    const char *text;
    const char *to4670, *to3570, *to99;
    const char *logged;  // in the WARNING and ERROR lines of the load, or null for none
  } cases[] = {
      {"one.txt", "0.5\tDESTADDR^46\n", "0.5", "-", "-", nullptr},
      {"order.txt", "# prices\n0.5\tDESTADDR^4\n\n0.7\tDESTADDR^46\n1\tDESTADDR^3\n", "0.5", "1",
       "-", nullptr},
      {"fallback.txt", "0.2\tDESTADDR^46\n2\tDESTADDR^\n", "0.2", "2", "2", nullptr},
      {"empty-result.txt", "\tDESTADDR^46\n", "", "-", "-", nullptr},
      {"no-tab.txt", "0.5\tDESTADDR^46\n0.7 DESTADDR^35\n", "-", "-", "-",
       "missing Tab on line 2 in no-tab.txt"},
      {"bad-list.txt", "0.5\tDESTADDR^46\n0.7\tDESTADDR!35\n", "-", "-", "-",
       "unknown operator at pos 8: DESTADDR!35, file=bad-list.txt, row 2"},
      {"typo.txt", "0.5\tDESTADR^46\n", "0.5", "0.5", "0.5",
       "unknown key word `DESTADR' tests option 0, which no message carries, file=typo.txt, "
       "row 1"},
      {"missing.txt", nullptr, "-", "-", "-", "cannot read conditional results from missing.txt"},
  };
  for (const auto &c : cases) {
    if (c.text != nullptr) dir_.write(c.file, c.text);
    filterlist_t *list = List(c.file);
    EXPECT_EQ(Result(list, "4670"), c.to4670) << c.file;
    const std::string logged = Logged();
    if (c.logged != nullptr)
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.file << ": " << logged;
    else
      EXPECT_EQ(logged, "") << c.file;
    EXPECT_EQ(Result(list, "3570"), c.to3570) << c.file;
    EXPECT_EQ(Result(list, "99"), c.to99) << c.file;
  }
}

TEST_F(ResultFiles, OneObjectPerNameAndNoneForAnEmptyName) {
  filterlist_t *a = List("shared.txt");
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(List("shared.txt"), a);
  EXPECT_NE(List("other.txt"), a);
  EXPECT_EQ(List(""), nullptr);
  EXPECT_EQ(filterlist_findbyname(slice_t{0, nullptr}), nullptr);
  EXPECT_EQ(filterlist_match(nullptr, nullptr, nullptr), 0);
}

TEST_F(ResultFiles, RefreshReadsAChangedFileAgain) {
  dir_.write("changed.txt", "0.5\tDESTADDR^46\n");
  filterlist_t *list = List("changed.txt");
  EXPECT_EQ(Result(list, "4670"), "0.5");
  dir_.write("changed.txt", "0.9\tDESTADDR^46\n");
  EXPECT_EQ(Result(list, "4670"), "0.5") << "read again before a refresh";
  filterlists_refresh();
  EXPECT_EQ(Result(list, "4670"), "0.9");
}

// A failed load is not repeated for every message: the file is read again at a refresh, or at a
// use a minute after the failure.
TEST_F(ResultFiles, FailedLoadIsRetriedAtRefreshOrAfterAMinuteOnly) {
  filterlist_t *list = List("later.txt");
  EXPECT_EQ(Result(list, "4670"), "-");
  EXPECT_NE(Logged().find("cannot read conditional results from later.txt"), std::string::npos);
  dir_.write("later.txt", "0.5\tDESTADDR^46\n");
  for (int i = 0; i < 3; i++) EXPECT_EQ(Result(list, "4670"), "-");
  set_time_offset(30);
  EXPECT_EQ(Result(list, "4670"), "-");
  EXPECT_EQ(Logged(), "") << "the file was read again within the minute";
  set_time_offset(61);
  EXPECT_EQ(Result(list, "4670"), "0.5");

  // A bad line fails the load the same way; the refresh reads the mended file at once.
  dir_.write("mended.txt", "0.5\tDESTADDR^46\nno tab\n");
  filterlist_t *mended = List("mended.txt");
  EXPECT_EQ(Result(mended, "4670"), "-");
  EXPECT_NE(Logged().find("missing Tab on line 2"), std::string::npos);
  dir_.write("mended.txt", "0.5\tDESTADDR^46\n");
  EXPECT_EQ(Result(mended, "4670"), "-");
  filterlists_refresh();
  EXPECT_EQ(Result(mended, "4670"), "0.5");
}

// Readers match while a writer rewrites the file between two good versions and refreshes: every
// match gives the result of one version (run under the sanitizers, no race or leak).
TEST_F(ResultFiles, ReadersMatchWhileRefreshesReloadTheFile) {
  dir_.write("busy.txt", "0.5\tDESTADDR^46\n");
  filterlist_t *list = List("busy.txt");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, matched{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; t++)
    readers.emplace_back([&] {
      QE *qe = qe_create();
      qe_option_add(qe, OZM_KEY_DESTADDR, "4670");
      vbuf_t out;
      vbuf_init0(&out);
      while (!stop.load()) {
        if (filterlist_match(list, qe, &out) != 1 ||
            (vbuf_strcmp(&out, "0.5") != 0 && vbuf_strcmp(&out, "0.7") != 0))
          bad++;
        matched++;
      }
      vbuf_freeptr(&out);
      qe_free0(qe);
    });
  for (int i = 0; i < 200; i++) {
    dir_.write("busy.tmp", i % 2 ? "0.5\tDESTADDR^46\n" : "# two\n0.7\tDESTADDR^4\n");
    std::filesystem::rename(dir_.path("busy.tmp"), dir_.path("busy.txt"));
    filterlists_refresh();
  }
  while (matched.load() < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}
