// The request formats and reply readings of the outgoing HTTP dialects as http_app.py sees and
// answers them, byte for byte: the Mobileway body and its reply, the Swapcom query and its
// Status= reply, the Syniverse HLR answer taken into the message and turned into a delivery
// report for the ESME that asked (every HLR status of the table), and keyword batches of several
// messages in one Arcor request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_web_out.h"

using e2e::AppRequest;
using e2e::Field;
using e2e::Logs;
using e2e::Param;
using e2e::WebOutRun;

namespace {

class HttpOutDialects : public e2e::WebOutPeers {
 protected:
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(app_port_) + path;
  }
};

// A query string or form body cut at "&".
std::vector<std::string> Pairs(const std::string &query) {
  std::vector<std::string> pairs;
  size_t at = 0;
  for (size_t end; (end = query.find('&', at)) != std::string::npos; at = end + 1)
    pairs.push_back(query.substr(at, end - at));
  pairs.push_back(query.substr(at));
  return pairs;
}

}  // namespace

// Mobileway: a POST whose body is the message's text document (no Content-Type); the reply's
// number after the body tag is the status, 0 counting as 200 (any case of the tag).
TEST_F(HttpOutDialects, MobilewayBodyAndReply) {
  WebOutRun run(e2e::WebOutConfig(port_, Url("/mw"), "USERNAME=mwuser\nPASSWORD=mwpass\n",
                                  "HTTP-MOBILEWAY"),
                port_, app_port_,
                {"200 body=Version%3D2.0%0A%3CBODY%3E%0A0%0A",
                 "200 body=Version%3D2.0%0A%3Cbody%3E%0A12%0A"});
  ASSERT_TRUE(run.Up());
  const std::string id = run.Send("4915100001", "Hello%20world");
  ASSERT_TRUE(run.WaitForWebLines(" SEND OK", 1)) << run.Text();
  run.Send("4915100002", "again");
  ASSERT_TRUE(run.WaitForWebLines(" SEND ERR", 1)) << run.Text();

  const std::vector<AppRequest> reqs = run.app->Requests();
  ASSERT_EQ(reqs.size(), 2u) << run.Text();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mw");
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[0].body, "Version=2.0\nSubject=" + id +
                              "\n\n[MSISDN]\nList=4915100001\n\n[MESSAGE]\nText=Hello world\n\n");
  // Status 12 read from the second reply: the message failed with it, and was not sent again.
  EXPECT_NE(run.WebLines(" SEND ERR")[0].find("info=\"12"), std::string::npos) << run.Text();
  EXPECT_EQ(run.WebLines(" SEND OK").size(), 1u);
  EXPECT_TRUE(run.gateway->Stop());
}

// Swapcom: a GET whose query names the connector's account, the addresses, the flags and the
// text, in that order; "Status=0" is success, "Status=12" a failure with 12.
TEST_F(HttpOutDialects, SwapcomQueryAndStatus) {
  WebOutRun run(e2e::WebOutConfig(port_, Url("/sw"), "USERNAME=swuser\nPASSWORD=swpass\n",
                                  "HTTP-SWAPCOM"),
                port_, app_port_, {"200 body=Status%3D0%0A", "200 body=Status%3D12%0A"});
  ASSERT_TRUE(run.Up());
  run.Send("4915100001", "Hello%20world", "&SOURCEADDR=4930123");
  ASSERT_TRUE(run.WaitForWebLines(" SEND OK", 1)) << run.Text();
  run.Send("4915100002", "again", "&SOURCEADDR=4930123");
  ASSERT_TRUE(run.WaitForWebLines(" SEND ERR", 1)) << run.Text();

  const std::vector<AppRequest> reqs = run.app->Requests();
  ASSERT_EQ(reqs.size(), 2u) << run.Text();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/sw");
  const std::vector<std::string> pairs = Pairs(reqs[0].query);
  ASSERT_EQ(pairs.size(), 6u) << reqs[0].query;
  EXPECT_EQ(pairs[0], "UserName=swuser");
  // The password in a parameter of its own, right after the user name.
  EXPECT_TRUE(e2e::EndsWith(pairs[1], "=swpass") && pairs[1].find('=') + 7 == pairs[1].size())
      << pairs[1];
  EXPECT_EQ(pairs[2], "DA=4915100001");
  EXPECT_EQ(pairs[3], "SOA=4930123");
  EXPECT_EQ(pairs[4], "Flags=0");
  EXPECT_EQ(pairs[5], "Content=Hello+world");
  EXPECT_NE(run.WebLines(" SEND ERR")[0].find("info=\"12"), std::string::npos) << run.Text();
  EXPECT_EQ(run.WebLines(" SEND OK").size(), 1u);
  EXPECT_TRUE(run.gateway->Stop());
}

// Syniverse HLR: the URL template names the number; the answer's id, MSC, MCC and MNC go into the
// message, and its HLR status becomes the delivery report the ESME gets, by the table (an unknown
// status is no final state: the ESME, which asked for final reports, gets none, and the record
// saw status 11). A reply that does not match the answer's pattern fails the message.
TEST_F(HttpOutDialects, SyniverseAnswerAndTheHlrStatusTable) {
  struct Row {
    const char *hlr;   // the HLR status of the answer
    const char *stat;  // the receipt's stat ("" for none)
    const char *err;   // the error text it carries ("" for none)
  } const rows[] = {
      {"0", "DELIVRD", ""}, {"2", "UNDELIV", "2"}, {"3", "UNDELIV", "9"}, {"31", "UNDELIV", "9"},
      {"241", "UNDELIV", "9"}, {"5", "REJECTD", ""}, {"8", "UNDELIV", "8"}, {"9", "UNDELIV", "1"},
      {"7", "", ""},
  };
  const int smpp_port = kivdtest::free_port();
  std::vector<std::string> replies = {"200 body=0%7Cok%7CABC123%7C1%7C2%7C%7C240%7C08%7C12345"};
  for (size_t i = 1; i < std::size(rows); i++)
    replies.push_back(std::string("200 body=") + rows[i].hlr + "%7Cok%7CHLR" + std::to_string(i));
  replies.push_back("200 body=not%20an%20answer");
  WebOutRun run(e2e::WebOutConfig(port_, Url("/hlr/{DESTADDR}"),
                                  "LOG_NAMES=1\nDLR_LOGLEVEL=DEBUG2\n",
                                  "HTTP-SYNIVERSEHLR", e2e::SmppToWeb(smpp_port)),
                port_, app_port_, replies);
  ASSERT_TRUE(run.Up());
  ASSERT_TRUE(kivdtest::eventually([&] { return kivdtest::listening(smpp_port); }));

  // One session: a lookup per row, each answered with its report, then the one that fails.
  std::vector<std::string> steps = {"bind:transceiver:34"};
  for (size_t i = 0; i < std::size(rows); i++) {
    steps.push_back("submit:4930123:49151000" + std::to_string(10 + i) + ":lookup:1");
    steps.push_back(*rows[i].stat != '\0' ? "show" : "quiet:1500");
  }
  steps.push_back("submit:4930123:4915100099:lookup:1");
  steps.push_back("quiet:2000");
  steps.push_back("unbind");
  const std::vector<std::string> out = e2e::Esme(run.p, smpp_port, steps);
  ASSERT_EQ(out.size(), steps.size()) << ::testing::PrintToString(out) << run.Text();

  const std::vector<AppRequest> reqs = run.app->Requests();
  ASSERT_EQ(reqs.size(), std::size(rows) + 1) << run.Text();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/hlr/4915100010");
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(std::string("HLR status ") + rows[i].hlr);
    const std::string &submitted = out[1 + 2 * i], &receipt = out[2 + 2 * i];
    EXPECT_EQ(Field(submitted, "status"), "0") << submitted;
    if (*rows[i].stat == '\0') {
      EXPECT_EQ(receipt, "quiet delivered=0");
      EXPECT_NE(Logs(run.p).find(" status 11 flags "), std::string::npos) << run.Text();
      continue;
    }
    EXPECT_EQ(e2e::Event(receipt), "receipt") << receipt;
    EXPECT_EQ(Field(receipt, "message_id"), Field(submitted, "message_id")) << receipt;
    EXPECT_EQ(Field(receipt, "stat"), rows[i].stat) << receipt;
    const std::string text = e2e::Decoded(receipt.substr(receipt.find(" text=") + 6));
    if (*rows[i].err != '\0') {
      EXPECT_NE(text.find(std::string("err:") + std::string(3 - strlen(rows[i].err), '0') +
                          rows[i].err),
                std::string::npos)
          << text;
    }
  }
  // The first answer's fields on the message as it was delivered.
  const std::vector<std::string> ok = run.WebLines(" SEND OK");
  ASSERT_FALSE(ok.empty()) << run.Text();
  for (const char *field : {" SCTS:ABC123", " MSC:240", " MCC:08", " MNC:12345"})
    EXPECT_NE(ok[0].find(field), std::string::npos) << field << " in " << ok[0];
  // The reply that is no answer: the message failed.
  EXPECT_TRUE(run.WaitForWebLines(" SEND ERR", 1)) << run.Text();
  EXPECT_TRUE(run.gateway->Stop());
}

// Keyword batches of three: three messages of one KEYWORD go in one POST at once, its Content the
// Arcor document of the three in order (markup escaped, Latin-1 text as UTF-8), and the "OK"
// reply delivers all three; two of another keyword go a little more than 3 s after the first of
// them, and the reply "no" fails both with 400 (not retried).
TEST_F(HttpOutDialects, KeywordBatchesInOneArcorRequest) {
  WebOutRun run(e2e::WebOutConfig(port_, Url("/arcor"),
                                  "CSM=0\nMESSAGES_PER_REQUEST=3\nUSERNAME=arcuser\n"
                                  "PASSWORD=arcpass\nARCOR_MOD=sms\n"),
                port_, app_port_, {"200 body=OK", "200 body=no"});
  ASSERT_TRUE(run.Up());
  run.Send("4915100001", "first", "&SOURCEADDR=4930123&KEYWORD=news");
  run.Send("4915100002", "a%3Cb%20%26%20c", "&SOURCEADDR=4930123&KEYWORD=news");
  run.Send("4915100003", "Gr%FC%DFe", "&KEYWORD=news");
  ASSERT_TRUE(run.app->WaitForRequests(1, 10)) << run.Text();
  ASSERT_TRUE(run.WaitForWebLines(" SEND OK", 3)) << run.Text();

  run.Send("4915100004", "late%201", "&KEYWORD=sport");
  const auto handed_in = std::chrono::steady_clock::now();
  run.Send("4915100005", "late%202", "&KEYWORD=sport");
  ASSERT_TRUE(run.app->WaitForRequests(2, 15)) << run.Text();
  const auto waited = std::chrono::steady_clock::now() - handed_in;
  ASSERT_TRUE(run.WaitForWebLines(" SEND ERR", 2)) << run.Text();

  const std::vector<AppRequest> reqs = run.app->Requests();
  ASSERT_EQ(reqs.size(), 2u) << run.Text();
  const AppRequest &batch = reqs[0];
  EXPECT_EQ(batch.method, "POST");
  EXPECT_EQ(batch.path, "/arcor");
  EXPECT_EQ(batch.query, "Mod=sms&UserID=arcuser&Password=arcpass");
  const std::vector<std::string> body = Pairs(batch.body);
  ASSERT_EQ(body.size(), 3u) << batch.body;
  EXPECT_TRUE(std::regex_match(body[0], std::regex("RequestID=-[0-9]+-[0-9]+-[0-9]+-[0-9]+")))
      << body[0];
  EXPECT_EQ(body[1].rfind("Content=", 0), 0u) << body[1];
  EXPECT_EQ(body[2], "Keyword=news");
  const std::string xml = Param(batch.body, "Content");
  // One message's element as a pattern (the API's messages carry an empty ORIGIN, which shows as
  // no SOURCE_PRV).
  auto element = [](const std::string &receiver, const std::string &originator,
                    const std::string &text) {
    return "<SMS2HTTP_MSG><TIMESTAMP>[0-3][0-9]\\.[01][0-9]\\.20[0-9][0-9] "
           "[0-2][0-9]\\.[0-5][0-9]\\.[0-6][0-9]</TIMESTAMP><RECEIVER>" +
           receiver + "</RECEIVER>" +
           (originator.empty() ? "" : "<ORIGINATOR>" + originator + "</ORIGINATOR>") +
           "<SMS TYPE=\"ALPHANUM\">" + text + "</SMS></SMS2HTTP_MSG>";
  };
  const std::string want = "<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?>\\s*<MESSAGES>" +
                           element("4915100001", "4930123", "first") +
                           element("4915100002", "4930123", "a&lt;b &amp; c") +
                           element("4915100003", "", "Gr\xC3\xBC\xC3\x9F" "e") +
                           "</MESSAGES>\\s*";
  EXPECT_TRUE(std::regex_match(xml, std::regex(want))) << xml;

  // The two of the other keyword: one request after the batch aged past 3 s, both failed once.
  const double secs = std::chrono::duration<double>(waited).count();
  EXPECT_GE(secs, 2.9) << "sent before the batch aged";
  EXPECT_LE(secs, 8.0);
  const std::string late = Param(reqs[1].body, "Content");
  EXPECT_NE(late.find("late 1"), std::string::npos) << late;
  EXPECT_NE(late.find("late 2"), std::string::npos) << late;
  EXPECT_EQ(Param(reqs[1].body, "Keyword"), "sport");
  const std::vector<std::string> errs = run.WebLines(" SEND ERR");
  ASSERT_EQ(errs.size(), 2u) << run.Text();
  for (const std::string &e : errs) EXPECT_NE(e.find("info=\"400"), std::string::npos) << e;
  EXPECT_EQ(run.WebLines(" SEND OK").size(), 3u);
  EXPECT_TRUE(run.gateway->Stop());
}
