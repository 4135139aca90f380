// How an outgoing HTTP connector keeps and ends its connections and judges the framing of the
// replies, the same on both sending roads (CSM 1, the connection state machine, and CSM 0, the
// blocking loop): messages handed in with /bin/send go out on `web` to http_app.py, which answers
// each request as the row scripts it and counts the connections it accepted. The rows that share
// the connector's keys run one after the other on one kivd, each with the script replaced; a
// row's checks look at what happened since it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_web_out.h"

using e2e::AppRequest;
using e2e::Param;
using e2e::WebOutRun;

namespace {

class HttpOutRoads : public e2e::WebOutPeers {};

enum class Outcome {
  kKept,       // every message delivered, all on one connection
  kNewEach,    // every message delivered, each on a connection of its own
  kFailedOnce  // the first attempt fails with 500 and its connection closes; the retry, on a
               // new connection, is delivered
};

struct Row {
  const char *what;
  const char *keys;   // the keys of `web` beside CSM
  const char *reply;  // the reply to the first request; every later one gets 200 "OK"
  int messages;       // handed in one after the other
  Outcome outcome;
  bool close_header;   // every request carries "Connection: close"
  bool blocking_only;  // a rule of the blocking road only
};

constexpr char kKept[] = "IDLETIMEOUT=10\n";
constexpr char kClose[] = "FORCECLOSE=1\nIDLETIMEOUT=10\n";
constexpr char kShort[] = "IDLETIMEOUT=2\n";
using O = Outcome;

const Row kRows[] = {
    {"kept alive", kKept, "200 body=OK", 3, O::kKept, false, false},
    {"FORCECLOSE", kClose, "200 body=OK", 3, O::kNewEach, true, false},
    {"chunked reply", kKept, "200 chunked=2 body=OK%20then", 2, O::kKept, false, false},
    {"length-less reply, then the close", kKept, "200 nolength body=OK", 2, O::kNewEach, false,
     false},
    {"100 Continue first", kKept, "200 continue=2 body=OK", 2, O::kKept, false, true},
    {"201 is success", kKept, "201 body=OK", 2, O::kKept, false, false},
    {"status line past 4094 bytes", kKept, "200 reasonsize=4100 body=OK", 1, O::kFailedOnce, false,
     false},
    {"header block past 64 KiB", kKept, "200 fieldsize=66000 body=OK", 1, O::kFailedOnce, false,
     false},
    {"more than 100 header fields", kKept, "200 fields=101 body=OK", 1, O::kFailedOnce, false,
     false},
    {"body past 1 MiB", kKept, "200 bodysize=1048577", 1, O::kFailedOnce, false, false},
    {"no reply within IDLETIMEOUT", kShort, "silent", 1, O::kFailedOnce, false, false},
    {"slow bytes: IDLETIMEOUT bounds the whole reply", kShort, "200 body=OK slow=150", 1,
     O::kFailedOnce, false, false},
    {"endless 100 Continue: IDLETIMEOUT bounds them all", kShort, "200 continue=1000 slow=5", 1,
     O::kFailedOnce, false, true},
};

// What the application and `web` had seen when a row began.
struct Mark {
  size_t requests = 0, sent = 0, failed = 0;
  int accepts = 0, closes = 0;
};

Mark Now(const WebOutRun &run) {
  return {run.app->Requests().size(), run.WebLines(" SEND OK").size(),
          run.WebLines(" SEND ERR").size(), run.app->Accepts(), run.app->Closes()};
}

// The lines of web's log holding what, from the n-th on.
std::vector<std::string> From(const std::vector<std::string> &lines, size_t n) {
  return {lines.begin() + static_cast<long>(std::min(n, lines.size())), lines.end()};
}

// One row on a running kivd: its script, its messages one at a time, then the requests the
// application read since the row began, on which connections, with which Connection field, and
// what `web` logged for the messages. Messages are numbered from first. Whether the row's first
// message was delivered at all.
bool RunRow(WebOutRun &run, const Row &row, int first) {
  run.app->Script({row.reply, "200 body=OK"});
  const Mark at = Now(run);
  bool delivered = false;
  [&] {
    const bool failed_once = row.outcome == Outcome::kFailedOnce;
    const size_t want_requests = static_cast<size_t>(row.messages) + (failed_once ? 1 : 0);
    for (int i = 0; i < row.messages; i++) {
      const std::string n = std::to_string(first + i);
      ASSERT_NE(run.Send("49151" + std::string(5 - n.size(), '0') + n, "m" + n), "");
      // The next is handed in once this one was delivered.
      ASSERT_TRUE(run.WaitForWebLines(" SEND OK", at.sent + static_cast<size_t>(i) + 1, 20))
          << run.Text();
      delivered = true;
    }
    ASSERT_TRUE(run.app->WaitForRequests(at.requests + want_requests)) << run.Text();
    const std::vector<AppRequest> all = run.app->Requests();
    const std::vector<AppRequest> reqs(all.begin() + static_cast<long>(at.requests), all.end());
    EXPECT_EQ(reqs.size(), want_requests) << run.Text();
    const int accepts = run.app->Accepts() - at.accepts;

    std::set<int> conns;
    for (const AppRequest &r : reqs) {
      conns.insert(r.conn);
      EXPECT_EQ(r.path, "/mo") << r.target;
      if (row.close_header) {
        EXPECT_EQ(r.Header("Connection"), "close") << r.target;
      } else {
        EXPECT_NE(r.Header("Connection"), "close") << r.target;
      }
    }
    const std::vector<std::string> errs = From(run.WebLines(" SEND ERR"), at.failed);
    switch (row.outcome) {
      case Outcome::kKept:
        // One connection, the one of the row before when that one was kept.
        EXPECT_EQ(conns.size(), 1u) << run.Text();
        EXPECT_LE(accepts, 1) << run.Text();
        break;
      case Outcome::kNewEach:
        // Each request on a connection of its own (the first one may be the one kept before);
        // every one of them but the last has ended, and with FORCECLOSE the last one too.
        EXPECT_EQ(conns.size(), reqs.size()) << run.Text();
        EXPECT_GE(accepts, row.messages - 1) << run.Text();
        EXPECT_TRUE(kivdtest::eventually(
            [&] {
              return run.app->Closes() - at.closes >= row.messages - (row.close_header ? 0 : 1);
            },
            10))
            << run.Text();
        break;
      case Outcome::kFailedOnce:
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_NE(reqs[0].conn, reqs[1].conn) << "the retry came on the failed connection";
        for (const char *name : {"ID", "MESSAGE"})
          EXPECT_EQ(Param(reqs[0].query + reqs[0].body, name),
                    Param(reqs[1].query + reqs[1].body, name))
              << "the retry is the same message";
        // The failed attempt's connection was closed by kivd (the application holds it).
        EXPECT_GE(run.app->Closes() - at.closes, 1) << run.Text();
        ASSERT_FALSE(errs.empty()) << run.Text();
        EXPECT_NE(errs[0].find("info=\"500"), std::string::npos) << errs[0];
        break;
    }
    // Success (201 too) is taken at once: no message was sent twice.
    if (!failed_once) {
      EXPECT_TRUE(errs.empty()) << run.Text();
    }
    EXPECT_EQ(From(run.WebLines(" SEND OK"), at.sent).size(), static_cast<size_t>(row.messages))
        << run.Text();
  }();
  return delivered;
}

}  // namespace

// Every row on both roads (the blocking road's own rule on it alone); one kivd for the rows of
// the same keys.
TEST_F(HttpOutRoads, ConnectionsFramingAndBoundsOnBothRoads) {
  for (const int csm : {1, 0}) {
    std::vector<std::string> keys;  // each set once, in the order of the rows
    for (const Row &row : kRows)
      if (std::find(keys.begin(), keys.end(), row.keys) == keys.end()) keys.push_back(row.keys);
    bool road_runs = true;
    for (size_t k = 0; k < keys.size() && road_runs; k++) {
      WebOutRun run(e2e::WebOutConfig(port_, "http://127.0.0.1:" + std::to_string(app_port_) +
                                                 "/mo",
                                      "CSM=" + std::to_string(csm) + "\n" + keys[k]),
                    port_, app_port_, {});
      ASSERT_TRUE(run.Up());
      int first = 1;
      for (const Row &row : kRows) {
        if (row.keys != keys[k] || (row.blocking_only && csm == 1)) continue;
        SCOPED_TRACE(std::string(row.what) + (csm != 0 ? " (CSM 1)" : " (CSM 0)"));
        if (!RunRow(run, row, first) && first == 1 && k == 0) {
          ADD_FAILURE() << "nothing was delivered on this road: its other rows are skipped";
          road_runs = false;
          break;
        }
        first += row.messages;
      }
      EXPECT_TRUE(run.gateway->Stop());
    }
  }
}
