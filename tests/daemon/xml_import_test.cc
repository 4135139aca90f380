// The export and import modes on real stores: connectors created from a server.cfg, the LevelDB
// (or Tokyo Cabinet) message store in a temporary spool directory and kiv.xml in a temporary
// current directory. The delivery-report, SAT and keyword-session stores are scripted here
// (their entry points are weak until those stores exist).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "daemon/persistfiles.h"
#include "daemon/xmlspool.h"
#include "message/backend.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/routelisttype.h"
#include "services/orphans.h"
#include "services/store_xml.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

int g_pools_written = 0;
std::vector<std::string> g_dlrs;  // "id status expires sourceaddrin/ton/npi keyword"
struct SavedSession {
  std::string source, dest, user;
  int lifetime;
  time_t expires;
  int lb;
  int outs;
  std::vector<std::pair<int, std::string>> options;
};
std::vector<SavedSession> g_sessions;

}  // namespace

void satpools_persistall(void) { g_pools_written++; }

int dlr_save(dlr_t *d) {
  g_dlrs.push_back(std::string(vbuf_notnull(&d->id)) + " " + std::to_string(d->status) + " " +
                   std::to_string((long long)d->expires) + " " +
                   vbuf_notnull(&d->sourceaddrin.address) + "/" +
                   std::to_string(d->sourceaddrin.ton) + "/" +
                   std::to_string(d->sourceaddrin.npi) + " " + vbuf_notnull(&d->keyword));
  dlr_free(d);
  return 0;
}

int kwsession_save(kwsession_t *s) {
  SavedSession saved{vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr),
                     vbuf_notnull(&s->target->username), s->lifetime, s->expires, s->target->lb,
                     pbuf_size(&s->target->outs), {}};
  for (int i = 0; i < pbuf_size(&s->target->options); i++) {
    auto *opt = static_cast<ozm_option_t *>(pbuf_getat(&s->target->options, i));
    saved.options.emplace_back(opt->key, std::string(vbuf_notnull(&opt->vbuf),
                                                     vbuf_length(&opt->vbuf)));
  }
  g_sessions.push_back(saved);
  return 0;
}

namespace {

constexpr const char *kConnectors =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "ROUTE=out\n>\n";

// Connectors created, no message store open yet, the current directory a fresh one.
class XmlModes : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    g_pools_written = 0;
    g_dlrs.clear();
    g_sessions.clear();
    persistfiles = 0;
    work_ = spool_.path("work");
    std::filesystem::create_directory(work_);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  void TearDown() override {
    orphans_flush(0);
    connectors_free();  // the connectors go before the store
    qe_db_shutdown();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    ConnectorConfTest::TearDown();
  }
  void Configure(const std::string &general = "") {
    ASSERT_EQ(Create(general + kConnectors), 0);
    connector_install_hooks();
  }
  void WriteConfig(const std::string &text) override {
    ConnectorConfTest::WriteConfig(text);
    spool_.write("server.cfg", text);
  }
  void OpenStore(int backend = BACKEND_LEVELDB) {
    qe_db_setbackend(backend);
    ASSERT_EQ(qe_db_init(), 0);
  }
  // The store closed and its files gone: the next import starts on empty stores.
  void DropStore() {
    qe_db_shutdown();
    for (const auto &e : std::filesystem::directory_iterator(spool_.path()))
      if (e.path().filename() != "work" && e.path().filename() != "log" &&
          e.path().filename() != "server.cfg")
        std::filesystem::remove_all(e.path());
  }
  // The export without its hold-time lines: the message store keeps no hold time, so each message
  // it loads is held until its load time, which the export writes.
  static std::string WithoutHoldTimes(const std::string &text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(" <holduntil>", 0) != 0) out += line + "\n";
    return out;
  }
  static std::string Read(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string &body) {
    std::ofstream out("kiv.xml", std::ios::binary);
    out << body;
  }
  // Export into a new kiv.xml, return its bytes and remove it.
  std::string ExportAndTake() {
    EXPECT_EQ(export_spool(), 0);
    std::string text = Read("kiv.xml");
    unlink("kiv.xml");
    return text;
  }
  // The ids queued on the connector called name.
  static std::vector<std::string> Queued(const char *name) {
    std::vector<std::string> ids;
    QueueForEach(QueueConnector(name), [&](QE *qe) { ids.push_back(qe_id_s(qe)); });
    return ids;
  }
  static QE *QueuedEntry(const char *name, const std::string &id) {
    QE *found = nullptr;
    QueueForEach(QueueConnector(name), [&](QE *qe) {
      if (id == qe_id_s(qe)) found = qe;
    });
    return found;
  }
  // A message received on "in" as the store keeps it: an option without keyword (twice), binary
  // text and a text with characters that need entities.
  std::string Store(const char *dest, int msgtype) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, dest);
    qe_option_add(qe, OZM_KEY_CONNECTOR, "in");
    const char text[] = "h\xe9llo\x01<&>\x00z";
    qe_option_add2(qe, OZM_KEY_MESSAGE, text, (int)sizeof text - 1);
    qe_option_add(qe, OZM_KEY_SUBJECT, "Caf\xe9 & \"more\"");
    qe_option_add(qe, 112, "no keyword");
    qe_option_add(qe, 112, "twice");
    EXPECT_EQ(qe_db_getid(qe), 0);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(qe_db_save(QueueConnector("out"), qe, nullptr), 0);
    qe_free0(qe);  // the stored copy stays
    return id;
  }

  SpoolDir spool_;
  std::string work_, cwd_;
};

TEST_F(XmlModes, EmptyStoresExportTheRootOnly) {
  Configure();
  OpenStore();
  EXPECT_EQ(ExportAndTake(), "<kiv>\n</kiv>\n");
}

// The export never writes through an existing name, and says so with its result.
TEST_F(XmlModes, ExportRefusesExistingNamesAndUnwritableDirectories) {
  Configure();
  OpenStore();
  ASSERT_EQ(export_spool(), 0);
  struct stat st;
  ASSERT_EQ(stat("kiv.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(export_spool(), -1);  // exists
  EXPECT_TRUE(spool_.warned("export_spool: file `kiv.xml' already exists"));
  unlink("kiv.xml");

  ASSERT_EQ(symlink("elsewhere.xml", "kiv.xml"), 0);  // dangling
  EXPECT_EQ(export_spool(), -1);
  EXPECT_FALSE(std::filesystem::exists("elsewhere.xml"));
  unlink("kiv.xml");

  // A file that cannot be written in full is not left behind to be imported.
  {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 3;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const int rc = export_spool();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(std::filesystem::exists("kiv.xml"));
    EXPECT_TRUE(spool_.warned("export_spool: file `kiv.xml' could not be written"));
  }

  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(chmod(work_.c_str(), 0500), 0);
    EXPECT_EQ(export_spool(), -1);
    EXPECT_TRUE(spool_.warned("export_spool: file `kiv.xml' cannot be created"));
    chmod(work_.c_str(), 0700);
  }
}

TEST_F(XmlModes, ExportImportExportIsByteIdentical) {
  Configure();
  OpenStore();
  const std::string a = Store("4915100000", 1);
  const std::string b = Store("4915100001", 3);
  const std::string first = ExportAndTake();
  EXPECT_NE(first.find(" <num_112>no keyword</num_112>\n <num_112>twice</num_112>\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(" <message encoding='hex'>68E96C6C6F013C263E007A</message>\n"),
            std::string::npos)
      << first;

  DropStore();
  Write(first);
  EXPECT_EQ(persist_importxml(nullptr), 0);
  EXPECT_EQ(persistfiles, 1);
  EXPECT_EQ(Queued("out"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(g_pools_written, 1);
  unlink("kiv.xml");
  EXPECT_EQ(WithoutHoldTimes(ExportAndTake()), WithoutHoldTimes(first));
}

// MSGTYPE and QPRIORITY take the last value given; other options repeat; unknown names are
// skipped.
TEST_F(XmlModes, RepeatedElementsReplaceOrAdd) {
  Configure();
  Write("<kiv>\n<qe>\n <id>1000000001</id>\n <connector>in</connector>\n"
        " <msgtype>1</msgtype>\n <msgtype>3</msgtype>\n <qpriority>2</qpriority>\n"
        " <qpriority>5</qpriority>\n <destaddr>49151</destaddr>\n <num_112>a</num_112>\n"
        " <num_112>b</num_112>\n <nosuchkeyword>x</nosuchkeyword>\n"
        " <message encoding='hex'>00FF</message>\n <holduntil>4102444800</holduntil>\n"
        " <tries>2</tries>\n</qe>\n</kiv>\n");
  ASSERT_EQ(persist_importxml(nullptr), 0);
  QE *qe = QueuedEntry("out", "1000000001");
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, 0), 3);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_QPRIORITY, 0), 5);
  EXPECT_EQ(qe->holduntil.tv_sec, 4102444800);  // after 2038
  EXPECT_EQ(qe->tries, 2);
  std::vector<std::string> seen;
  qe_foreach_keyed_option(
      qe, 112,
      [](ozm_option_t *o, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(vbuf_notnull(&o->vbuf));
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  int len = 0, flags = 0;
  const char *text = qe_get_message(qe, &len, &flags);
  EXPECT_EQ(std::string(text, len), std::string("\x00\xff", 2));

  // Exported again, once each, and that export reads back to the same bytes.
  unlink("kiv.xml");
  const std::string once = ExportAndTake();
  EXPECT_EQ(CountOf(once, "<msgtype>"), 1) << once;
  EXPECT_NE(once.find(" <msgtype>3</msgtype>\n"), std::string::npos) << once;
  EXPECT_EQ(CountOf(once, "<num_112>"), 2);
  DropStore();
  Write(once);
  ASSERT_EQ(persist_importxml(nullptr), 0);
  unlink("kiv.xml");
  EXPECT_EQ(WithoutHoldTimes(ExportAndTake()), WithoutHoldTimes(once));
}

// An element that cannot be read stops the import: what came before stays, nothing after it is
// read, and the SAT pools are not written. Any other root element reads nothing and succeeds.
TEST_F(XmlModes, FailingElementStopsTheImport) {
  const std::string qe1 = "<qe>\n <id>1000000001</id>\n <connector>in</connector>\n</qe>\n";
  const std::string qe2 = "<qe>\n <id>1000000002</id>\n <connector>in</connector>\n</qe>\n";
  struct Case {
    std::string stopper;
    int rc;
    std::vector<std::string> queued;
    int pools;
  } cases[] = {
      {"<sat>\n <pool>nosuch</pool>\n <destaddr>4917</destaddr>\n</sat>\n", -1,
       {"1000000001"}, 0},
      {"<keywordsession>\n <sourceaddr>1</sourceaddr>\n <set>\n  <key>25</key>\n </set>\n"
       "</keywordsession>\n",
       -1, {"1000000001"}, 0},
      {"<keywordsession>\n <set>\n  <value encoding='hex'>41</value>\n </set>\n"
       "</keywordsession>\n",
       -1, {"1000000001"}, 0},
      {"<other/>\n", 0, {"1000000001", "1000000002"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stopper);
    Configure();
    g_pools_written = 0;
    Write("<kiv>\n" + qe1 + c.stopper + qe2 + "</kiv>\n");
    EXPECT_EQ(persist_importxml(nullptr), c.rc);
    EXPECT_EQ(Queued("out"), c.queued);
    EXPECT_EQ(g_pools_written, c.pools);
    EXPECT_TRUE(g_sessions.empty());
    orphans_flush(0);
    connectors_free();
    DropStore();
  }
  Configure();
  g_pools_written = 0;
  Write("<export>\n" + qe1 + "</export>\n");
  EXPECT_EQ(persist_importxml(nullptr), 0);
  EXPECT_TRUE(Queued("out").empty());
  EXPECT_EQ(g_pools_written, 1);
}

// A missing or unreadable file imports nothing and fails the mode.
TEST_F(XmlModes, MissingOrBrokenFileFails) {
  Configure();
  EXPECT_EQ(persist_importxml(nullptr), -1);
  EXPECT_FALSE(qe_db_isopen() && std::filesystem::exists(spool_.path("leveldb")));
  for (const char *body : {"", "<kiv>\n<qe>\n", "not xml at all"}) {
    Write(body);
    EXPECT_EQ(persist_importxml(nullptr), -1) << body;
    EXPECT_EQ(g_pools_written, 0);
    qe_db_shutdown();
  }
}

// The import writes into the store the normal run reads: BACKEND_QE (else BACKEND, else LevelDB).
TEST_F(XmlModes, ImportFollowsTheMessageStoreBackend) {
  struct Case {
    const char *general;
    int backend;
  } cases[] = {
      {"", BACKEND_LEVELDB},
      {"BACKEND=TC\n", BACKEND_TC},
      {"BACKEND=TC\nBACKEND_QE=LEVELDB\n", BACKEND_LEVELDB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.general);
    Configure(c.general);
    // Start the store on the other backend, so that only the import's choice can put it right.
    qe_db_setbackend(c.backend == BACKEND_TC ? BACKEND_LEVELDB : BACKEND_TC);
    Write("<kiv>\n<qe>\n <id>1000000007</id>\n <connector>in</connector>\n</qe>\n</kiv>\n");
    ASSERT_EQ(persist_importxml(conf_keep_), 0);
    // Only the chosen store was made.
    EXPECT_EQ(spool_.exists("qe.hdb"), c.backend == BACKEND_TC);
    EXPECT_EQ(spool_.exists("leveldb/qe"), c.backend == BACKEND_LEVELDB);
    orphans_flush(0);
    connectors_free();
    qe_db_shutdown();
    // The record is found on the expected backend alone.
    qe_db_setbackend(c.backend);
    ASSERT_EQ(qe_db_init(), 0);
    unlink("kiv.xml");
    const std::string out = ExportAndTake();
    EXPECT_NE(out.find("<id>1000000007</id>"), std::string::npos) << out;
    DropStore();
  }
}

TEST_F(XmlModes, DeliveryReportsAndSessionsReachTheirStores) {
  Configure();
  Write("<kiv>\n<dlr>\n <id>1000000009</id>\n <status>3</status>\n"
        " <expires>4102444800</expires>\n <sourceaddrin>4930</sourceaddrin>\n"
        " <sourceaddrton>1</sourceaddrton>\n <sourceaddrnpi>1</sourceaddrnpi>\n"
        " <keyword>smsc-7</keyword>\n <unknown>1</unknown>\n</dlr>\n"
        "<keywordsession>\n <id>ignored</id>\n <lifetime>60</lifetime>\n"
        " <sourceaddr>4930</sourceaddr>\n <destaddr>5555</destaddr>\n <username>bob</username>\n"
        " <lb>1</lb>\n <out>out</out>\n <out>gone</out>\n"
        " <set>\n <key>25</key>\n <value encoding='hex'>33</value>\n </set>\n"
        " <set>\n <key>144</key>\n <value encoding='hex'>61263C</value>\n </set>\n"
        "</keywordsession>\n"
        "<keywordsession>\n <expires>4102444800</expires>\n <lifetime>60</lifetime>\n"
        "</keywordsession>\n</kiv>\n");
  ASSERT_EQ(persist_importxml(nullptr), 0);
  EXPECT_EQ(g_dlrs, std::vector<std::string>{"1000000009 3 4102444800 4930/1/1 smsc-7"});
  ASSERT_EQ(g_sessions.size(), 2u);
  const SavedSession &s = g_sessions[0];
  EXPECT_EQ(s.source, "4930");
  EXPECT_EQ(s.dest, "5555");
  EXPECT_EQ(s.user, "bob");
  EXPECT_EQ(s.lb, 1);
  EXPECT_EQ(s.outs, 1);  // the unknown connector is named with the file
  EXPECT_TRUE(spool_.warned("route target connector `gone' not found in file `kiv.xml'"));
  EXPECT_EQ(s.lifetime, 60);
  const time_t now = time(nullptr);
  EXPECT_LE(s.expires, now + 61);  // a lifetime without an expiry: now + lifetime
  EXPECT_GE(s.expires, now + 55);
  EXPECT_EQ(s.options, (std::vector<std::pair<int, std::string>>{{25, "3"}, {144, "a&<"}}));
  // An expiry given before the lifetime stays.
  EXPECT_EQ(g_sessions[1].expires, 4102444800);
  EXPECT_EQ(g_sessions[1].lifetime, 60);
}

}  // namespace
