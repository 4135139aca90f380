// kivd with user accounts on two incoming SMPP connectors: `in` reads a USERS file, `indb` the
// kivuser table of a private MariaDB. Binds come from loopback sources (127.0.0.x, ::1) as raw
// SMPP PDUs: every password form, right and wrong, with the refusal 0x0E, its failed LOGIN event
// and periodic entry; no log file keeps a password, digest or crypt text; MAXSESSIONS=1 refusals
// lock the user until the lock ends (a restart with TIME_OFFSET); the bookkeeping columns; an
// expired row; an AUTHIP peer bound at connection; VALID_SOURCES on a stored message; sessions
// that span reloads keep their accounts, which are freed once, at their last unbind.
#include <crypt.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest/digest.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"
#include "tests/support/kivuser_tables.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;

namespace {

std::string Crypt(const char *password, const char *prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char *out = crypt_r(password, setting, &data);
  return out != nullptr ? out : "";
}

std::string Md5Hex(const std::string &text, bool upper) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()),
            static_cast<unsigned>(text.size()));
  unsigned char hash[MD5_DIGEST_LEN];
  MD5Final(hash, &ctx);
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (unsigned char c : hash) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A client from a loopback source that binds as transceiver and submits "hi" to 4711.
class Esme : public smpppeer::EsmeClient {
 public:
  using EsmeClient::EsmeClient;
  long Bind(const std::string &user, const std::string &password) {
    return EsmeClient::Bind(user, password, smpppeer::kBindTransceiver);
  }
  long Submit(const std::string &source) { return EsmeClient::Submit(source, "4711", "hi"); }
};

const char kPlain[] = "Plain-Pw-1";
const char kMd5Pw[] = "Md5-Pw-2";
const char kCryptPw[] = "Crypt-Pw-3";
const char kDbPw[] = "Db-Pw-4";

class SmppUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    sha_ = Crypt(kCryptPw, "$6$");
    yes_ = Crypt(kCryptPw, "$y$");
    ASSERT_FALSE(sha_.empty());
    ASSERT_FALSE(yes_.empty());
    ASSERT_TRUE(testdb_user_tables());
    const std::string rows =
        "INSERT INTO kivuser (username, password, md5password, crypt_password, maxsessions,"
        " expires_at) VALUES"
        " ('dbplain', '" + std::string(kDbPw) + "', NULL, NULL, NULL, NULL),"
        " ('dbmd5u', NULL, '" + Md5Hex(kMd5Pw, true) + "', NULL, NULL, NULL),"
        " ('dbmd5l', NULL, '" + Md5Hex(kMd5Pw, false) + "', NULL, NULL, NULL),"
        " ('dbsha', '" + std::string(kDbPw) + "', NULL, '" + sha_ + "', NULL, NULL),"
        " ('dbyes', NULL, NULL, '" + yes_ + "', NULL, NULL),"
        " ('dbnodollar', '" + std::string(kDbPw) + "', NULL, 'abc', NULL, NULL),"
        " ('dbexpired', '" + std::string(kDbPw) + "', NULL, NULL, NULL, '2000-01-01 00:00:00'),"
        " ('dbone', '" + std::string(kDbPw) + "', NULL, NULL, 1, NULL),"
        " ('o''quote', '" + std::string(kDbPw) + "', NULL, NULL, NULL, NULL)";
    ASSERT_TRUE(testdb_exec(rows));
    // Every nullable column NULL but the name.
    ASSERT_TRUE(testdb_exec("INSERT INTO kivuser (username, creditssend, creditssenddec, "
                            "failedlogins) VALUES ('dbnull', NULL, NULL, NULL)"));
    // Every user may connect from the loopback addresses, on any connector.
    ASSERT_TRUE(testdb_exec("INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector)"
                            " SELECT userid, INET_ATON('127.0.0.0'), 8, '', '*' FROM kivuser"));
    ASSERT_TRUE(testdb_exec("INSERT INTO kivuseraccess (userid, ipaddress, ipwidth, ipstr, connector)"
                            " SELECT userid, NULL, 128, '::1', '*' FROM kivuser"));
    port_ = free_port();
    dbport_ = free_port();
  }

  std::string Config(const std::string &globals) {
    return testdb_section("kiv") + "DBPROFILE=kiv\n" + globals +
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(free_port()) +
           "\n>\n"
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nLOGLEVEL=DEBUG2\nADDRESS=localhost:" +
           std::to_string(port_) +
           "\nROUTE=out\nUSERS=users.txt\n>\n"
           "CONNECTOR indb <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=6\nLOGLEVEL=DEBUG2\nADDRESS=localhost:" +
           std::to_string(dbport_) + "\nROUTE=out\nUSERDB=kiv\n>\n";
  }
  void WriteUsers(const Product &p) {
    std::ofstream(p.path("users.txt"))
        << "plain " << kPlain << "\n"
        << "md5u md5:" << Md5Hex(kMd5Pw, true) << "\n"
        << "md5l MD5:" << Md5Hex(kMd5Pw, false) << "\n"
        << "sha ignored CRYPT_PASSWORD=" << sha_ << "\n"
        << "yes ignored CRYPT_PASSWORD=" << yes_ << "\n"
        << "src " << kPlain << " VALID_SOURCES = 111|222\n"
        << "auto " << kPlain << " AUTHIP=127.0.0.9\n";
  }
  // All the log files' text.
  static std::string AllLogs(const Product &p) {
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(p.path("log")))
      if (e.is_regular_file()) all += read_file(e.path().string());
    return all;
  }

  std::string sha_, yes_;
  int port_ = 0, dbport_ = 0;
};

TEST_F(SmppUsers, BindsOfEveryPasswordFormAndNoSecretInTheLogs) {
  Product p(Config("LOGLEVEL=6\n"));
  WriteUsers(p);
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  ASSERT_TRUE(eventually([&] { return listening(dbport_); }));
  struct Case {
    bool db;
    const char *source, *user, *password;
    long status;
  } cases[] = {
      {false, "127.0.0.2", "plain", kPlain, 0},     {false, "::1", "plain", kPlain, 0},
      {false, "127.0.0.2", "plain", kMd5Pw, 0x0E},  {false, "127.0.0.2", "md5u", kMd5Pw, 0},
      {false, "127.0.0.2", "md5l", kMd5Pw, 0},      {false, "127.0.0.2", "md5l", kPlain, 0x0E},
      {false, "127.0.0.3", "sha", kCryptPw, 0},     {false, "127.0.0.3", "sha", "ignored", 0x0E},
      {false, "127.0.0.3", "yes", kCryptPw, 0},     {false, "127.0.0.3", "nobody", kPlain, 0x0E},
      {true, "127.0.0.4", "dbplain", kDbPw, 0},     {true, "::1", "dbplain", kDbPw, 0},
      {true, "127.0.0.4", "dbplain", kPlain, 0x0E}, {true, "127.0.0.4", "dbmd5u", kMd5Pw, 0},
      {true, "127.0.0.4", "dbmd5l", kMd5Pw, 0},     {true, "127.0.0.4", "dbsha", kCryptPw, 0},
      {true, "127.0.0.4", "dbsha", kDbPw, 0x0E},    {true, "127.0.0.4", "dbyes", kCryptPw, 0},
      {true, "127.0.0.4", "dbnodollar", kDbPw, 0x0E}, {true, "127.0.0.4", "dbexpired", kDbPw, 0x0E},
      {true, "127.0.0.4", "nobody", kDbPw, 0x0E},   {true, "127.0.0.4", "o'quote", kDbPw, 0},
      {true, "127.0.0.4", "dbnull", kDbPw, 0x0E},   {true, "127.0.0.4", "dbnull", "", 0x0E},
  };
  for (const Case &k : cases) {
    Esme esme(k.source, k.db ? dbport_ : port_);
    ASSERT_TRUE(esme.ok()) << k.source;
    EXPECT_EQ(esme.Bind(k.user, k.password), k.status) << k.user << " from " << k.source;
    if (k.status == 0) {
      EXPECT_EQ(esme.Enquire(), 0) << k.user;
    }
  }
  // Bookkeeping of the database logins.
  EXPECT_NE(testdb_value("SELECT lastlogin FROM kivuser WHERE username='dbplain'"), "");
  EXPECT_EQ(testdb_value("SELECT lastipstr FROM kivuser WHERE username='dbplain'"), "::1");
  EXPECT_EQ(testdb_value("SELECT failedlogins FROM kivuser WHERE username='dbplain'"), "0");
  ASSERT_TRUE(gateway.Stop());

  const std::string logs = AllLogs(p);
  const std::string in = read_file(p.path("log/connector.in"));
  const std::string indb = read_file(p.path("log/connector.indb"));
  EXPECT_NE(logs.find("crypt_password has incorrect format for user `dbnodollar'"),
            std::string::npos);
  EXPECT_NE(logs.find("Invalid login/password on connector in from IP 127.0.0.2 by username plain"),
            std::string::npos);
  EXPECT_NE(logs.find("Access denied on connector indb from IP 127.0.0.4 by username nobody"),
            std::string::npos);
  EXPECT_GE(count_of(in, "LOGIN ERR"), 1) << in;
  EXPECT_GE(count_of(indb, "LOGIN ERR"), 1) << indb;
  for (const std::string &secret :
       {std::string(kPlain), std::string(kMd5Pw), std::string(kCryptPw), std::string(kDbPw),
        Md5Hex(kMd5Pw, true), Md5Hex(kMd5Pw, false), sha_, yes_})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(SmppUsers, SessionLimitLocksADatabaseUserUntilTheLockEnds) {
  Product p(Config(""));
  WriteUsers(p);
  {
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
    ASSERT_TRUE(eventually([&] { return listening(dbport_); }));
    {
      Esme first("127.0.0.5", dbport_);
      ASSERT_EQ(first.Bind("dbone", kDbPw), 0);
      for (int i = 1; i <= 3; i++) {
        Esme again("127.0.0.6", dbport_);
        EXPECT_EQ(again.Bind("dbone", kDbPw), 0x0E) << i;
      }
      EXPECT_EQ(testdb_value("SELECT failedlogins FROM kivuser WHERE username='dbone'"), "3");
      EXPECT_NE(testdb_value("SELECT lockeduntil FROM kivuser WHERE username='dbone'"), "");
      EXPECT_NE(testdb_value("SELECT lastfailedlogin FROM kivuser WHERE username='dbone'"), "");
    }
    // The first session is gone, and the right password is still refused while locked.
    ASSERT_TRUE(eventually([&] {
      Esme later("127.0.0.5", dbport_);
      return later.Bind("dbone", kDbPw) == 0x0E &&
             count_of(read_file(p.path("log/connector.indb")), "LOGIN ERR") >= 4;
    }));
    ASSERT_TRUE(gateway.Stop());
  }
  // Two minutes later on the daemon's clock the lock has ended.
  std::ofstream(p.path("server.cfg"), std::ios::app) << "TIME_OFFSET=2\n";
  e2e::Gateway gateway(p, port_, 2);
  ASSERT_TRUE(gateway.up()) << p.log();
  ASSERT_TRUE(eventually([&] { return listening(dbport_); }));
  Esme now("127.0.0.5", dbport_);
  EXPECT_EQ(now.Bind("dbone", kDbPw), 0);
  EXPECT_EQ(testdb_value("SELECT failedlogins FROM kivuser WHERE username='dbone'"), "0");
  ASSERT_TRUE(gateway.Stop());
}

// A file user and a database user stay bound across two reloads (the second frees what the
// first replaced); a new bind of the database user is counted on the same account, and each
// unbind, then the stop, leaves the daemon sanitizer clean with exit status 0.
TEST_F(SmppUsers, SessionsAcrossReloadsKeepTheirAccounts) {
  Product p(Config(""));
  WriteUsers(p);
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  ASSERT_TRUE(eventually([&] { return listening(dbport_); }));
  {
    Esme file("127.0.0.2", port_), db("127.0.0.4", dbport_);
    ASSERT_EQ(file.Bind("plain", kPlain), 0);
    ASSERT_EQ(db.Bind("dbplain", kDbPw), 0);
    for (int i = 0; i < 2; i++) {
      KivdRun reload = kivd(p, {"--reload"});
      EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
    }
    EXPECT_EQ(file.Enquire(), 0);
    EXPECT_EQ(db.Enquire(), 0);
    {
      Esme second("127.0.0.5", dbport_);
      EXPECT_EQ(second.Bind("dbplain", kDbPw), 0);
      second.Unbind();
    }
    file.Unbind();
    db.Unbind();
  }
  const std::string indb = read_file(p.path("log/connector.indb"));
  EXPECT_GE(count_of(indb, "LOGIN OK"), 2) << indb;
  ASSERT_TRUE(gateway.Stop()) << read_file(p.path("stderr"));
}

TEST_F(SmppUsers, AuthipPeerIsBoundAtConnectionAndValidSourcesReplaceTheSender) {
  Product p(Config(""));
  WriteUsers(p);
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  {
    // Bound by its address at connection, the session is already bound when it binds.
    Esme bound("127.0.0.9", port_);
    EXPECT_EQ(bound.Bind("auto", "wrong"), 0x05);
    Esme other("127.0.0.8", port_);
    EXPECT_EQ(other.Bind("auto", "wrong"), 0x0E);
    Esme src("127.0.0.2", port_);
    ASSERT_EQ(src.Bind("src", kPlain), 0);
    EXPECT_EQ(src.Submit("333"), 0);
    EXPECT_EQ(src.Submit("222"), 0);
  }
  const std::string in = read_file(p.path("log/connector.in"));
  EXPECT_GE(count_of(in, "LOGIN OK"), 2) << in;
  ASSERT_TRUE(gateway.Stop());
  const std::string xml = e2e::ExportXml(p);
  int from111 = 0, from222 = 0, from333 = 0;
  for (const auto &[id, qe] : e2e::StoredMessages(xml)) {
    from111 += qe.find("<sourceaddr>111<") != std::string::npos;
    from222 += qe.find("<sourceaddr>222<") != std::string::npos;
    from333 += qe.find("<sourceaddr>333<") != std::string::npos;
  }
  EXPECT_EQ(from111, 1) << xml;
  EXPECT_EQ(from222, 1) << xml;
  EXPECT_EQ(from333, 0) << xml;
}

}  // namespace
