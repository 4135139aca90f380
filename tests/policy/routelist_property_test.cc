// Random routing files (every kind of line and option) and random messages: the indexed scan hits
// the same line, with the same plug-in outcome, as a plain scan of the per-line test over every
// line, also while keyword sessions come and go.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "policy/routelist_int.h"
#include "services/kwsession.h"
#include "tests/policy/routelist_fixture.h"

using namespace routelist_test;

namespace {

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  int Int(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T, size_t N>
  const T &Pick(const T (&items)[N]) { return items[Int(N)]; }
  std::string Digits(int min, int max) {
    std::string s;
    int n = min + Int(max - min + 1);
    for (int i = 0; i < n; i++) s += static_cast<char>('4' + Int(4));
    return s;
  }

  std::string Prefix() {
    switch (Int(11)) {
      case 9: return "/(?i)ab";
      case 10: return "/\\d" + Digits(1, 1);
      case 0: return "=" + Digits(1, 4);
      case 1: return Digits(1, 2) + "*";
      case 2: return Digits(1, 2) + "?*";
      case 3: return "/" + Digits(1, 2) + "[0-9]+$";
      case 4: return "/[4-5]" + Digits(0, 1);
      case 5: return "/" + Digits(1, 1) + "|" + Digits(1, 1);
      case 6: return "*" + Digits(1, 1);
      case 7: return "Ab";
      default: return Digits(1, 4);
    }
  }

  std::string Line(const std::string &prefixfile) {
    static const char *const kIn[] = {"in1", "in2", "in.*", "i[n]2"};
    static const char *const kConditions[] = {"DESTADDR^4", "FOO=1", "SOURCEADDR=45,DESTADDR$5",
                                              "KEYWORD=b"};
    static const char *const kTargets[] = {"a", "b", "a,b", "c,a", "g", "nosuch", "a,g"};
    static const char *const kOptions[] = {
        "LB",           "KEYWORD=*:HE",      "KEYWORD=4*:X",         "WEAKKEYWORD=*:*",
        "KEYWORD=*:*",  "WEAKKEYWORD=*:A",   "DESTNETWORK=n1",       "USERNAME=u",
        "KEYWORDSESSION=60", "URL=http://127.0.0.1/", "PLUGINARG=p", "SET:PRIORITY=1"};
    int kind = Int(20);
    std::string head;
    if (kind == 0) {
      head = Int(30) == 0 ? "!failing" : "!byplug";
    } else {
      std::string selector;
      if (kind <= 2) selector = "<" + Prefix();
      else if (kind == 3) selector = std::string("?") + Pick(kConditions);
      else if (kind == 4) selector = Pick(kIn);
      else if (kind == 5) selector = "@" + prefixfile;
      else selector = (Int(2) ? ">" : "%") + Prefix();
      head = selector + " " + Pick(kTargets);
    }
    int options = Int(3);
    for (int i = 0; i < options; i++) head += std::string(" ") + Pick(kOptions);
    return head + "\n";
  }

  Msg Message() {
    static const char *const kIn[] = {"", "in1", "in2", "x"};
    static const char *const kKeywords[] = {"", "hello", "HE", "x", "a", "b", "nosuch"};
    static const char *const kNetworks[] = {"", "n1", "n2"};
    std::string dest = Int(10) == 0 ? "" : Int(10) == 0 ? (Int(2) ? "abc" : "ABC") : Digits(1, 6);
    std::string source = Int(5) == 0 ? "" : Digits(1, 3);
    return Msg(dest, source, Pick(kIn), Pick(kKeywords), Pick(kNetworks));
  }

 private:
  std::mt19937 rng_;
};

// What one scan found.
struct Found {
  const routelistentry_t *hits[6];
  int ozm_error;
  std::string plugin_route;
  bool session;
  bool operator==(const Found &o) const {
    for (int i = 0; i < 6; i++)
      if (hits[i] != o.hits[i]) return false;
    return ozm_error == o.ozm_error && plugin_route == o.plugin_route && session == o.session;
  }
};

Found Scan(const routelist_snapshot *snap, QE *qe, int linear) {
  rle_matcharg_t m;
  rle_matcharg_init(&m, nullptr, qe);
  routelist_scan(snap, &m, linear);
  Found f = {{m.kwrle, m.starrle, m.kwrle_weak, m.connrle, m.prefixrle, m.pluginrle},
             m.ozm_error, vbuf_notnull(&m.plugin_route), m.kwsession != nullptr};
  rle_matcharg_done(&m);
  return f;
}

int RowOf(const Found &f) {
  for (const routelistentry_t *e : f.hits)
    if (e != nullptr) return e->row;
  return 0;
}

}  // namespace

TEST_F(RoutingFiles, IndexedScanDecidesAsAPlainScan) {
  std::string prefixfile = Write("prefixes", "45\n<46\n%=4747\n>5?*\n");
  int hits = 0;
  for (unsigned seed = 1; seed <= 60; seed++) {
    Gen gen(seed);
    std::string file;
    int lines = 1 + gen.Int(60);
    for (int i = 0; i < lines; i++) file += gen.Line(prefixfile);
    routelist_pin_t snap = Parse(file);
    for (int i = 0; i < 300; i++) {
      Msg msg = gen.Message();
      QE *qe = make_qe(msg);
      Found indexed = Scan(snap.get(), qe, 0);
      Found linear = Scan(snap.get(), qe, 1);
      ASSERT_TRUE(indexed == linear)
          << "seed " << seed << " dest " << msg.dest << " source " << msg.source << " in "
          << msg.in << " keyword " << msg.keyword << ": row " << RowOf(indexed) << " against "
          << RowOf(linear) << "\n" << file;
      if (RowOf(linear) != 0) hits++;
      // The decision itself opens and renews keyword sessions for the next messages.
      routelist_decide(nullptr, snap.get(), qe, nullptr, 0);
      qe_free0(qe);
    }
    kwsessions_shutdown();
  }
  EXPECT_GT(hits, 1000);  // the files are not so sparse that nothing hits
}
