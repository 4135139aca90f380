// The web application of the outgoing HTTP tests from the test program's side: http_app.py started
// on a loopback port with a script of replies (see its header for the words of a reply), the script
// replaced while it runs, and its log read back as records of the connections it accepted and the
// requests it read, bytes as they came. Beside it the gateway those tests run: `in` (incoming SMPP,
// users from users.txt) and `out` (outgoing SMPP toward smsc.js) both route to `web`, an outgoing
// HTTP connector toward the application (WebOutConfig, WebRun). Every wait is bounded.
#ifndef KIV_TESTS_E2E_E2E_APP_H
#define KIV_TESTS_E2E_E2E_APP_H

#include <signal.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/daemon/kivd_fixture.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

namespace e2e {

// One request as the application read it.
struct AppRequest {
  int conn = 0;  // the connection it came on, counted from 1 in accept order
  int n = 0;     // its number over all connections
  std::string method, target, path, query, version, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent: case and order kept
  bool chunked = false;
  int status = 0;  // the status of the reply it got (0: none)

  // The value of the first header field of that name (case-blind); "" when there is none.
  std::string Header(const std::string &name) const {
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
  }
  // The form parameters: the body of a POST, else the query.
  const std::string &Form() const { return method == "POST" ? body : query; }
  bool Has(const std::string &name) const {
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// The fields of one log line of http_app.py: strings (\uXXXX below 256 gives that byte), numbers
// and booleans as their text, the header list as pairs. Just enough JSON for that log.
class AppLine {
 public:
  explicit AppLine(const std::string &line) : s_(line) {
    if (Eat('{'))
      while (at_ < s_.size() && !Eat('}')) {
        std::string key = String();
        Eat(':');
        if (Peek() == '[') {
          Pairs();
        } else if (Peek() == '"') {
          fields_.emplace_back(key, String());
        } else {
          size_t end = s_.find_first_of(",}", at_);
          fields_.emplace_back(key, s_.substr(at_, end - at_));
          at_ = end;
        }
        Eat(',');
      }
  }
  std::string Get(const std::string &key) const {
    for (const auto &f : fields_)
      if (f.first == key) return f.second;
    return "";
  }
  const std::vector<std::pair<std::string, std::string>> &pairs() const { return pairs_; }

 private:
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    at_++;
    return true;
  }
  std::string String() {
    std::string out;
    if (!Eat('"')) return out;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c != '\\' || at_ >= s_.size()) {
        out += c;
        continue;
      }
      c = s_[at_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u':
          out += static_cast<char>(std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16));
          at_ += 4;
          break;
        default:
          out += c;
      }
    }
    Eat('"');
    return out;
  }
  void Pairs() {
    Eat('[');
    while (at_ < s_.size() && !Eat(']')) {
      Eat('[');
      std::string name = String();
      Eat(',');
      std::string value = String();
      Eat(']');
      pairs_.emplace_back(name, value);
      Eat(',');
    }
  }

  std::string s_;
  size_t at_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_, pairs_;
};

// http_app.py on 127.0.0.1:port, its log and script in the product directory (app<port>.log,
// app<port>.script), the script's replies given one a line; ended with the object.
class WebApp {
 public:
  WebApp(const kivdtest::Product &p, int port, const std::vector<std::string> &replies = {},
         int life_secs = 120)
      : port_(port),
        log_(p.path("app" + std::to_string(port) + ".log")),
        script_(p.path("app" + std::to_string(port) + ".script")) {
    Script(replies);
    std::filesystem::remove(log_);
    pid_ = SpawnIn(p.path(""),
                   {"python3", E2eDir() + "/http_app.py", std::to_string(port), log_, script_,
                    "life:" + std::to_string(life_secs)},
                   p.path("app" + std::to_string(port) + ".out"));
    up_ = pid_ > 0 && kivdtest::eventually([&] { return kivdtest::listening(port_); }, 20);
  }
  ~WebApp() { Stop(); }
  WebApp(const WebApp &) = delete;
  WebApp &operator=(const WebApp &) = delete;

  bool up() const { return up_; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kivdtest::wait_for(pid_, 10);
    pid_ = -1;
  }
  // Replaces the script (whole, by a rename); its replies start again from the first.
  void Script(const std::vector<std::string> &replies) {
    const std::string tmp = script_ + ".new";
    {
      std::ofstream out(tmp);
      for (const auto &r : replies) out << r << "\n";
    }
    std::filesystem::rename(tmp, script_);
  }
  std::string Text() const { return kivdtest::read_file(log_); }
  std::vector<AppRequest> Requests() const {
    std::vector<AppRequest> all;
    for (const std::string &line : Lines(Text())) {
      AppLine l(line);
      if (l.Get("event") != "request") continue;
      AppRequest r;
      r.conn = std::atoi(l.Get("conn").c_str());
      r.n = std::atoi(l.Get("n").c_str());
      r.method = l.Get("method");
      r.target = l.Get("target");
      r.path = l.Get("path");
      r.query = l.Get("query");
      r.version = l.Get("version");
      r.body = l.Get("body");
      r.headers = l.pairs();
      r.chunked = l.Get("chunked") == "true";
      r.status = std::atoi(l.Get("status").c_str());
      all.push_back(r);
    }
    return all;
  }
  // The connections accepted, and those that ended, so far; the first is the probe by which the
  // constructor saw the application listen.
  int Accepts() const { return Count("accept"); }
  int Closes() const { return Count("close"); }
  bool WaitForRequests(size_t n, int secs = 20) const {
    return kivdtest::eventually([&] { return Requests().size() >= n; }, secs);
  }

 private:
  int Count(const std::string &event) const {
    int n = 0;
    for (const std::string &line : Lines(Text()))
      if (AppLine(line).Get("event") == event) n++;
    return n;
  }

  int port_;
  std::string log_, script_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// The value of name in a query string or form body a=b&c=d, %XX and '+' decoded; "?" when absent.
inline std::string Param(const std::string &query, const std::string &name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1), text;
      for (size_t i = 0; i < value.size(); i++) {
        if (value[i] == '+') {
          text += ' ';
        } else if (value[i] == '%' && i + 2 < value.size()) {
          text += static_cast<char>(std::strtoul(value.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          text += value[i];
        }
      }
      return text;
    }
    at = end + 1;
  }
  return "?";
}

// The outgoing HTTP connector `web` of a test: its PROTOCOL value, the path (or URL template) of
// its ADDRESS on the application's port, CSM 0 or 1, and further keys.
struct WebOut {
  std::string protocol = "HTTP";
  std::string path = "/mo";
  int csm = 1;
  std::string keys;
};

// server.cfg: the general keys; `out` toward smsc_port (always connected, RETRYTIME 1) with
// out_keys; `in` on port (USERS=users.txt) with in_keys; `web` toward 127.0.0.1:app_port (RETRYTIME
// 1, option names in its connector log). Both route to `web` unless their keys say otherwise.
inline std::string WebOutConfig(int port, int smsc_port, int app_port, const WebOut &web,
                                const std::string &globals = "",
                                const std::string &out_keys = "ROUTE=web\n",
                                const std::string &in_keys = "ROUTE=web\n") {
  return globals +
         "CONNECTOR out "
         "<\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(smsc_port) +
         "\nSTATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME="
         "gwuser\nPASSWORD=gwpass\n" +
         out_keys +
         ">\nCONNECTOR in "
         "<\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
         std::to_string(port) + "\nUSERS=users.txt\n" + in_keys +
         ">\nCONNECTOR web <\nPROTOCOL=" + web.protocol +
         "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:" + std::to_string(app_port) +
         web.path + "\nCSM=" + std::to_string(web.csm) + "\nRETRYTIME=1\nLOG_NAMES=1\n" + web.keys +
         ">\n";
}

// A gateway of WebOutConfig text and its peers, started in order: the application on app_port with
// replies, smsc.js on smsc_port with smsc_options, users.txt ("esme secret"), then kivd once both
// listen (unless start is false: then by Start, after what the test does before). Members go in the
// reverse order: the gateway first.
class WebRun {
 public:
  WebRun(const std::string &config, int port, int smsc_port, int app_port,
         const std::vector<std::string> &replies, const std::vector<std::string> &smsc_options = {},
         bool start = true)
      : p(config), app(p, app_port, replies), port_(port) {
    std::ofstream(p.path("users.txt")) << "esme secret\n";
    smsc.emplace(p, smsc_port, smsc_options);
    if (start) Start();
  }
  void Start() {
    if (app.up() && smsc->up()) gateway.emplace(p, port_);
  }

  // Success once the application and the SMSC listen, the gateway accepts on its port and `out` has
  // bound; otherwise what failed, with the logs.
  ::testing::AssertionResult Up() const {
    if (!app.up()) return ::testing::AssertionFailure() << "the web application did not start";
    if (!smsc->up()) return ::testing::AssertionFailure() << smsc->Text();
    if (!gateway || !gateway->up())
      return ::testing::AssertionFailure() << Logs(p) << kivdtest::read_file(p.path("stderr"));
    if (!smsc->WaitFor("bind", 1)) return ::testing::AssertionFailure() << smsc->Text() << Logs(p);
    return ::testing::AssertionSuccess();
  }
  // The event lines of `web` (its connector log).
  std::string WebLog() const { return kivdtest::read_file(p.path("log/connector.web")); }

  kivdtest::Product p;
  WebApp app;
  std::optional<Smsc> smsc;
  std::optional<Gateway> gateway;

 private:
  int port_;
};

// The pairs of a query string or form body in order, names and values as sent (not decoded).
inline std::vector<std::pair<std::string, std::string>> Pairs(const std::string &query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  while (at < query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }
  return pairs;
}

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_APP_H
