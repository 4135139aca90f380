// Secrets and extra header lines of outgoing HTTP requests, end to end. Two messages are put on
// the queues by `kivd --importxml` (the way to give a message options that no client may set):
// one for `web`, whose PASSWORD the form parameters carry, with two HTTP_HEADERS options, a
// proper line and "X-A: 1\r\nX-B: 2"; one for `web2`, whose URL template holds a password in its
// query string and whose address holds user information, sent as Basic credentials (XAUTH).
// kivd logs everything at DEBUG2, both connectors write the PDU log to a file and to a private
// MariaDB (and their events to it); the application gets every password, and no file of the log
// directory and no row of the tables holds one (nor the Basic credentials). The line with a line
// end inside is dropped whole with a WARNING naming the message, so no request carries an X-B
// field, while the proper line goes out. Both sending roads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_app.h"
#include "tests/support/mariadb_fixture.h"

using namespace kivdtest;
using e2e::AppRequest;
using e2e::Logs;
using e2e::Param;

namespace {

// Long enough that no other text of a log holds them by chance.
const std::string kConnectorPassword = "Zq7ConnPw";
const std::string kUrlPassword = "Zq7UrlPw";
const std::string kUserinfoPassword = "Zq7InfoPw";
// The credentials of the Authorization field that `web2` sends: base64 of "u2:Zq7InfoPw".
const std::string kBasicToken = "dTI6WnE3SW5mb1B3";

// The tables of the SQL event log and PDU log, with the columns kivd writes.
const char *const kTables[] = {
    "DROP TABLE IF EXISTS connectorlog, pdulog",
    "CREATE TABLE connectorlog (logid INT AUTO_INCREMENT PRIMARY KEY,"
    " aclentrywhoid INT, aclentrywhereid INT, connector VARCHAR(255), deltime INT,"
    " destaddr VARCHAR(64), destaddrton INT, destaddrnpi INT, endmsecs INT, endsecs INT,"
    " id BIGINT, imsi VARCHAR(32), instance INT, messagelen INT, messageidin VARCHAR(64),"
    " msgtype INT, origid BIGINT, pduseq INT, pduseqmax INT, qpriority INT, reason TEXT,"
    " remoteip VARCHAR(64), retcode INT, scts DATETIME, senderts INT, smscid VARCHAR(64),"
    " smscop INT, sourceaddr VARCHAR(64), sourceaddrton INT, sourceaddrnpi INT, startmsecs INT,"
    " startsecs INT, username VARCHAR(64), vlr VARCHAR(32))",
    "CREATE TABLE pdulog (id INT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INT,"
    " rw CHAR(1), connector VARCHAR(255), instance INT, operation TEXT, trn INT, status INT,"
    " pdu TEXT)",
};

class HttpOutSecrets : public e2e::RelayPeers {
 protected:
  void SetUp() override {
    MARIADB_REQUIRE();
    RelayPeers::SetUp();
    app_port_ = free_port();
    while (app_port_ == port_ || app_port_ == smsc_port_) app_port_ = free_port();
  }
  int app_port_ = 0;
};

// A <qe> element of kiv.xml: a message with id, received on from (which routes it), with extra
// elements.
std::string QeElement(const std::string &id, const std::string &from, const std::string &more) {
  return "<qe>\n <id>" + id + "</id>\n <connector>" + from +
         "</connector>\n <sourceaddr>4930123</sourceaddr>\n <destaddr>4915100000</destaddr>\n"
         " <message encoding='hex'>" +
         e2e::Hex("hello") + "</message>\n" + more + "</qe>\n";
}

}  // namespace

TEST_F(HttpOutSecrets, NoLogHoldsAPasswordAndNoHeaderLineIsInjected) {
  auto one = [&](int csm) {
    for (const char *sql : kTables) ASSERT_TRUE(testdb_exec(sql));
    const std::string debug = "LOGLEVEL=DEBUG2\nLOGPDU=1\nLOGPDUDB=1\nCONNECTORLOGDB=1\n";
    const std::string web2 =
        "CONNECTOR web2 <\nPROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nINSTANCES=1\n"
        "ADDRESS=http://u2:" +
        kUserinfoPassword + "@127.0.0.1:" + std::to_string(app_port_) +
        "/t?User=u2&Password=" + kUrlPassword +
        "&to={DESTADDR}\nXAUTH=BASIC\nDEFAULT_SMSCOP=1\nCSM=" + std::to_string(csm) +
        "\nRETRYTIME=1\n" + debug + ">\n";
    e2e::WebRun run(
        e2e::WebOutConfig(
            port_, smsc_port_, app_port_,
            {"HTTP", "/mo", csm, "USERNAME=webuser\nPASSWORD=" + kConnectorPassword + "\n" + debug},
            testdb_section() + "DBPROFILE=kiv\nLOGLEVEL=DEBUG2\n" + web2, "ROUTE=web2\n"),
        port_, smsc_port_, app_port_, {"200 body=OK"}, {}, false);
    // The messages go in before the gateway starts: `in` routes to `web`, `out` to `web2`.
    const std::string work = run.p.path("work");
    std::filesystem::create_directories(work);
    std::ofstream(work + "/kiv.xml")
        << "<kiv>\n"
        << QeElement("1000000101", "in",
                     " <http_headers encoding='hex'>" + e2e::Hex("X-A: 1\r\nX-B: 2") +
                         "</http_headers>\n <http_headers>X-C: 3</http_headers>\n")
        << QeElement("1000000102", "out", "") << "</kiv>\n";
    const KivdRun import = kivd_in(run.p, work, {"--importxml"}, 60);
    ASSERT_EQ(import.status, 0) << import.out << import.err << Logs(run.p);
    run.Start();
    ASSERT_TRUE(run.Up());

    ASSERT_TRUE(run.app.WaitForRequests(2)) << run.app.Text() << Logs(run.p);
    const std::vector<AppRequest> got = run.app.Requests();
    ASSERT_EQ(got.size(), 2u) << run.app.Text();
    const AppRequest &form = got[0].path == "/mo" ? got[0] : got[1];
    const AppRequest &tmpl = got[0].path == "/mo" ? got[1] : got[0];
    // The passwords did go out, and so did the proper header line; the other line did not.
    EXPECT_EQ(Param(form.Form(), "PASSWORD"), kConnectorPassword) << form.Form();
    EXPECT_EQ(tmpl.target, "/t?User=u2&Password=" + kUrlPassword + "&to=4915100000");
    EXPECT_EQ(tmpl.Header("Authorization"), "Basic " + kBasicToken) << run.app.Text();
    EXPECT_FALSE(form.Has("Authorization")) << run.app.Text();
    EXPECT_EQ(form.Header("X-C"), "3") << run.app.Text();
    for (const AppRequest &r : got) {
      EXPECT_FALSE(r.Has("X-B")) << run.app.Text();
      EXPECT_FALSE(r.Has("X-A")) << run.app.Text();
    }
    ASSERT_TRUE(eventually(
        [&] {
          return count_of(run.WebLog(), " SEND OK") >= 1 &&
                 count_of(read_file(run.p.path("log/connector.web2")), " SEND OK") >= 1;
        },
        10))
        << Logs(run.p);
    EXPECT_TRUE(run.gateway->Stop());

    const std::string logs = Logs(run.p);
    size_t at = logs.find("HTTP_HEADERS");
    bool warned = false;
    for (; at != std::string::npos; at = logs.find("HTTP_HEADERS", at + 1)) {
      const size_t start = logs.rfind('\n', at) + 1;
      const std::string line = logs.substr(start, logs.find('\n', at) - start);
      warned = warned || (line.find("WARNING") != std::string::npos &&
                          line.find("1000000101") != std::string::npos);
    }
    EXPECT_TRUE(warned) << logs;

    // The PDU log has the requests, their passwords masked.
    EXPECT_NE(read_file(run.p.path("log/pdu.web")).find("PASSWORD=*"), std::string::npos)
        << read_file(run.p.path("log/pdu.web"));
    EXPECT_NE(read_file(run.p.path("log/pdu.web2")).find("/t?"), std::string::npos)
        << read_file(run.p.path("log/pdu.web2"));
    size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(run.p.path("log"))) {
      if (!entry.is_regular_file()) continue;
      files++;
      const std::string text = read_file(entry.path().string());
      for (const std::string &secret :
           {kConnectorPassword, kUrlPassword, kUserinfoPassword, kBasicToken}) {
        const size_t found = text.find(secret);
        EXPECT_EQ(found, std::string::npos)
            << entry.path() << ": "
            << text.substr(text.rfind('\n', found == std::string::npos ? 0 : found) + 1, 300);
      }
    }
    EXPECT_GE(files, 4u);
    EXPECT_NE(testdb_value("SELECT COUNT(*) FROM pdulog WHERE connector='web'"), "0");
    EXPECT_NE(testdb_value("SELECT COUNT(*) FROM pdulog WHERE connector='web2'"), "0");
    for (const char *table : {"pdulog", "connectorlog"}) {
      SCOPED_TRACE(table);
      const std::string where =
          " WHERE CONCAT_WS('|', " +
          std::string(std::string(table) == "pdulog" ? "operation, pdu"
                                                     : "reason, destaddr, sourceaddr, username") +
          ") REGEXP 'Zq7|" + kBasicToken + "'";
      EXPECT_EQ(testdb_value("SELECT COUNT(*) FROM " + std::string(table) + where), "0")
          << testdb_value("SELECT GROUP_CONCAT(CONCAT_WS('|', operation, pdu)) FROM pdulog");
    }
  };
  for (int csm : {1, 0}) {
    SCOPED_TRACE("CSM " + std::to_string(csm));
    one(csm);
  }
}
