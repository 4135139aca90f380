// Mail domains against a small DNS responder that the test runs on 127.0.0.1 (UDP and TCP on one
// port); the machine's own resolver is never asked. MX ordering, the implicit mail host, numeric
// domains, TTL expiry, temporary failures, large answers, aliases, and the DOMAIN-section limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "config/dynconf3.h"
#include "tests/support/vbuf_fixture.h"

namespace {

// Record type numbers as they stand in DNS messages, used both to build answers and to match the
// type of a question.
enum { kA = 1, kCname = 5, kMx = 15, kAaaa = 28 };

// Writes a name as DNS labels, each preceded by its length, with a zero byte at the end: "mx.test"
// becomes 2 m x 4 t e s t 0. An empty name gives the zero byte alone, which is the root name that
// the null MX test needs. Names are never compressed.
std::string encode_name(const std::string &name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - pos);
    out += name.substr(pos, dot - pos);
    pos = dot + 1;
  }
  return out + '\0';
}

// Two bytes in network order, high byte first: 300 becomes 1, 44. Bits above the sixteenth are
// lost.
std::string u16(int v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)};
}
std::string u32(uint32_t v) {
  return u16(v >> 16) + u16(v & 0xFFFF);
}

// A scripted authoritative server for a handful of names.
class Responder {
 public:
  // Binds both sockets and starts the serving thread. A failed attempt closes both sockets, so the
  // next one gets a fresh UDP port from the kernel.
  Responder() {
    // The UDP port comes from the kernel; the TCP side needs the same number, which another
    // program may hold, so a few numbers are tried.
    bool bound = false;
    for (int attempt = 0; attempt < 20 && !bound; attempt++) {
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sin;
      bind(udp_, reinterpret_cast<struct sockaddr *>(&sin), len);
      // Puts the port the kernel chose into sin, which the TCP bind below then uses again
      // unchanged.
      getsockname(udp_, reinterpret_cast<struct sockaddr *>(&sin), &len);
      port = ntohs(sin.sin_port);
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      bound = bind(tcp_, reinterpret_cast<struct sockaddr *>(&sin), len) == 0;
      if (!bound) {
        close(udp_);
        close(tcp_);
      }
    }
    EXPECT_TRUE(bound);
    // The sockets are bound and listening before the thread runs, so a client that asks at once is
    // queued instead of refused.
    listen(tcp_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the sockets are closed, because it polls them until it sees stop_.
  // An idle thread notices within one poll timeout of 20 ms.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }

  void mx(const std::string &name, int pref, const std::string &host, uint32_t ttl = 300) {
    // MX data is a 16-bit preference followed by the encoded host name.
    add(name, kMx, ttl, u16(pref) + encode_name(host));
  }
  void a(const std::string &name, const char *addr, uint32_t ttl = 300) {
    unsigned char b[4];
    inet_pton(AF_INET, addr, b);
    add(name, kA, ttl, std::string(reinterpret_cast<char *>(b), 4));
  }
  void aaaa(const std::string &name, const char *addr, uint32_t ttl = 300) {
    unsigned char b[16];
    inet_pton(AF_INET6, addr, b);
    add(name, kAaaa, ttl, std::string(reinterpret_cast<char *>(b), 16));
  }
  // follow: answer address queries for name like a recursive server (the alias and the target's
  // records); otherwise with the alias alone, as a server that does not serve the target's zone.
  void cname(const std::string &name, const std::string &target, bool follow = true) {
    // add() takes mu_ itself and the mutex is not recursive, so the lock below may be taken only
    // after it returns. The alias is also stored as a CNAME record, which answers() relies on.
    add(name, kCname, 300, encode_name(target));
    std::lock_guard<std::mutex> g(mu_);
    aliases_[name] = target;
    if (!follow) unfollowed_.insert(name);
  }
  // The name's records stay stored while it fails, so switching the failure off brings the old
  // answers back.
  void servfail(const std::string &name, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    if (on)
      failing_.insert(name);
    else
      failing_.erase(name);
  }
  // Counts each query that arrived, retransmissions included; lookups() is the count that leaves
  // those out.
  int queries(const std::string &name, int type) {
    std::lock_guard<std::mutex> g(mu_);
    return counts_[{name, type}];
  }
  int total() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto &c : counts_) n += c.second;
    return n;
  }
  // Counts accepted TCP connections: several queries sent over one connection add just one.
  int tcp_queries() { return tcp_count_; }
  // Lookups of name/type: queries with distinct ids (a retransmission keeps its id).
  int lookups(const std::string &name, int type) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(ids_[{name, type}].size());
  }
  // Keep the UDP answers about name until release(), or until max_ms have passed (so that a
  // client that waits for them is never stuck).
  void hold(const std::string &name, int max_ms = 2500) {
    // One name can be held at a time. Its queries are still counted and their answers built on
    // arrival; only the sending waits.
    std::lock_guard<std::mutex> g(mu_);
    held_name_ = name;
    hold_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    released_ = false;
  }
  // Only leaves a request: the serving thread sends the held answers on its next pass and then
  // sets released_, so released() can still be false right after this call.
  void release() { release_asked_ = true; }
  bool released() { return released_; }
  // True once n lookups of name/type have arrived (within 5 s).
  bool wait_for_lookups(const std::string &name, int type, int n) {
    for (int i = 0; i < 500; i++) {
      if (lookups(name, type) >= n) return true;
      usleep(10000);
    }
    return false;
  }
  int port = 0;

 private:
  struct Rr {
    std::string name;
    int type;
    uint32_t ttl;
    std::string rdata;
  };

  // A name with a record of some type also enters names_. That lets respond() tell a name lacking
  // the wanted type from one that does not exist.
  void add(const std::string &name, int type, uint32_t ttl, const std::string &rdata) {
    std::lock_guard<std::mutex> g(mu_);
    rrs_[{name, type}].push_back({name, type, ttl, rdata});
    names_.insert(name);
  }

  // REQUIRES: mu_ held. Answers for name/type, following aliases like a recursive server.
  void answers(const std::string &name, int type, std::vector<Rr> *out, int depth = 0) {
    // Records of the wanted type win over an alias. A question for the CNAME itself is also
    // answered here, from the record that cname() stored.
    auto it = rrs_.find({name, type});
    if (it != rrs_.end()) {
      out->insert(out->end(), it->second.begin(), it->second.end());
      return;
    }
    auto al = aliases_.find(name);
    // The depth limit ends a loop of aliases, which would otherwise recurse without end.
    if (al != aliases_.end() && type != kCname && depth < 8) {
      // front() needs a stored CNAME record; it exists because cname() adds the record before it
      // enters the alias.
      out->push_back(rrs_[{name, kCname}].front());
      if (!unfollowed_.count(name)) answers(al->second, type, out, depth + 1);
    }
  }

  // Builds the answer to one raw query, or an empty string when the question is cut short. It also
  // records the query for the counters and passes the name asked for back to the caller, who needs
  // it to decide on holding the answer. It takes mu_ itself, so callers must not hold it.
  std::string respond(const std::string &q, bool over_udp, std::string *asked = nullptr) {
    // The shortest question takes 17 bytes: 12 of header, 1 for the root name, and 2 each for type
    // and class.
    if (q.size() < 17) return "";
    size_t pos = 12;
    std::string name;
    // Turns the length-prefixed labels back into dotted text, up to the zero byte. The root name
    // gives an empty string.
    while (pos < q.size() && q[pos] != 0) {
      int n = static_cast<unsigned char>(q[pos]);
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, n);
      pos += n + 1;
    }
    // Records are stored under the lower-case names the tests use, so a query in mixed case still
    // matches. The question sent back keeps its original spelling.
    for (char &c : name) c = static_cast<char>(tolower(c));
    pos++;
    if (pos + 4 > q.size()) return "";
    int type = (static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]);
    std::string question = q.substr(12, pos + 4 - 12);
    std::vector<Rr> ans;
    int rcode = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      counts_[{name, type}]++;
      // The first two bytes of a query are its id. A retransmission adds to counts_ above but
      // leaves this set unchanged.
      ids_[{name, type}].insert(q.substr(0, 2));
      if (asked) *asked = name;
      // Response code 2 reports a server failure, and it comes first, so a failing name gives away
      // none of its records.
      if (failing_.count(name))
        rcode = 2;
      else {
        answers(name, type, &ans);
        // Code 3 says the name does not exist. A name that has records of another type gets code 0
        // with no answers instead, which is what sends a client without MX records on to the
        // address queries.
        if (ans.empty() && !names_.count(name)) rcode = 3;
      }
    }
    std::string body;
    for (const Rr &rr : ans)
      body += encode_name(rr.name) + u16(rr.type) + u16(1) + u32(rr.ttl) +
              u16(static_cast<int>(rr.rdata.size())) + rr.rdata;
    // Marks the message as an authoritative response with recursion available. The low bit of the
    // query's third byte, recursion desired, is copied to bit 8, and the response code fills the
    // lowest four bits.
    int flags = 0x8400 | (static_cast<unsigned char>(q[2]) & 1) << 8 | 0x80 | rcode;
    int ancount = static_cast<int>(ans.size());
    // 512 bytes is the classic limit of a DNS message over UDP. It is applied whatever size the
    // client may offer, so a large answer reliably forces the TCP path.
    if (over_udp && 12 + question.size() + body.size() > 512) {
      flags |= 0x0200;  // truncated: the client is to ask again over TCP
      body.clear();
      ancount = 0;
    }
    return q.substr(0, 2) + u16(flags) + u16(1) + u16(ancount) + u16(0) + u16(0) + question + body;
  }

  // One thread serves both sockets, so queries are handled one after another. The 20 ms poll
  // timeout also sets how soon a stop, a release or an expired hold is noticed.
  void serve() {
    while (!stop_) {
      send_held();
      struct pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[4096];
        struct sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n =
            recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (n > 0) {
          std::string name;
          std::string r = respond(std::string(buf, n), true, &name);
          // respond() has let go of mu_ by now, so it can be taken again. It covers both the check
          // and the queueing or sending, so a hold() from the test cannot slip in between.
          std::lock_guard<std::mutex> g(mu_);
          if (!held_name_.empty() && name == held_name_)
            held_.push_back({r, from, flen});
          else
            sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), flen);
        }
      }
      if (p[1].revents & POLLIN) serve_tcp(accept(tcp_, nullptr, nullptr));
    }
  }

  void send_held() {
    std::lock_guard<std::mutex> g(mu_);
    if (held_name_.empty()) return;
    // The deadline frees the answers even if the test never calls release(), so a waiting client
    // gets its reply.
    if (!release_asked_ && std::chrono::steady_clock::now() < hold_until_) return;
    for (const Held &h : held_)
      sendto(udp_, h.answer.data(), h.answer.size(), 0,
             reinterpret_cast<const struct sockaddr *>(&h.from), h.flen);
    held_.clear();
    held_name_.clear();
    release_asked_ = false;
    // Set after the answers have gone out. While a test still reads false, the held lookup cannot
    // have got its answer.
    released_ = true;
  }

  void serve_tcp(int fd) {
    if (fd < 0) return;
    tcp_count_++;
    // A client that keeps its connection open without asking would block the only serving thread;
    // after two silent seconds the read fails and the connection is closed.
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char lenb[2];
    while (recv(fd, lenb, 2, MSG_WAITALL) == 2) {
      // Over TCP each message follows its length in two bytes, high byte first; the reply gets the
      // same prefix below.
      size_t n = (lenb[0] << 8) | lenb[1];
      std::string q(n, '\0');
      if (recv(fd, q.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) break;
      std::string r = respond(q, false);
      r = u16(static_cast<int>(r.size())) + r;
      send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }

  // An answer kept back, with the client's address it must go to later.
  struct Held {
    std::string answer;
    struct sockaddr_storage from;
    socklen_t flen;
  };

  int udp_ = -1, tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_asked_{false};
  std::atomic<bool> released_{false};
  std::string held_name_;
  std::chrono::steady_clock::time_point hold_until_;
  std::vector<Held> held_;
  std::map<std::pair<std::string, int>, std::set<std::string>> ids_;
  std::atomic<int> tcp_count_{0};
  // Started in the constructor's body, when the members declared after it already exist.
  std::thread thread_;
  // Guards the containers and held_name_, which the test threads and the serving thread share;
  // flags and counters read without it are atomic.
  std::mutex mu_;
  std::map<std::pair<std::string, int>, std::vector<Rr>> rrs_;
  std::map<std::string, std::string> aliases_;
  std::set<std::string> names_;
  std::set<std::string> unfollowed_;
  std::set<std::string> failing_;
  std::map<std::pair<std::string, int>, int> counts_;
};

std::string text_of(const kiv_ipaddr_t &r) {
  char buf[64];
  ipaddr_name(&r, buf, sizeof buf, 1);
  return buf;
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name server must be set before the thread's resolver state is dropped, since the next
    // lookup builds a new state from this setting.
    dns_set_nameserver("127.0.0.1", dns_.port);
    dns_cleanup_thread();  // the next lookup opens a state pointed at the responder
    dns_init(nullptr);
    ipaddr_init(&result_);
  }
  void TearDown() override {
    ipaddr_free(&result_);
    dns_destroy();
    dns_cleanup_thread();
    dns_set_nameserver(nullptr, 0);
  }
  // Hands back the domain locked, so each caller has to unlock it with dns_domainunlock.
  domaininfo_t *domain(const std::string &name, const std::string &port = "") {
    Vbuf n(name), p(port);
    return dns_getlockeddomain(&n.v, &p.v);
  }
  // Every delivery address of a domain in walking order, as "host address".
  std::vector<std::string> walk(const std::string &name) {
    std::vector<std::string> out;
    domaininfo_t *d = domain(name);
    for (bool ok = domain_get_first(d, &result_); ok; ok = domain_get_next(d, &result_))
      out.push_back(std::string(vbuf_notnull(&result_.name)) + " " + text_of(result_));
    dns_domainunlock(d);
    return out;
  }
  // As a member, the responder is running before SetUp asks for its port and is stopped only after
  // TearDown has finished.
  Responder dns_;
  kiv_ipaddr_t result_;
};

TEST_F(DnsTest, MxRecordsInPreferenceOrderWithAFixedRandomTieBreak) {
  dns_.mx("shop.test", 20, "backup.shop.test");
  dns_.mx("shop.test", 10, "mx1.shop.test");
  dns_.mx("shop.test", 10, "mx2.shop.test");
  dns_.a("backup.shop.test", "127.0.0.3");
  dns_.a("mx1.shop.test", "127.0.0.1");
  dns_.a("mx2.shop.test", "127.0.0.2");
  std::vector<std::string> first = walk("shop.test");
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ("backup.shop.test 127.0.0.3", first[2]);
  // The two hosts of preference 10 may come in either order, so they are compared as a set; the
  // backup with 20 must be last.
  EXPECT_EQ(std::set<std::string>({"mx1.shop.test 127.0.0.1", "mx2.shop.test 127.0.0.2"}),
            std::set<std::string>(first.begin(), first.begin() + 2));
  // The walk removed every record; a fresh one asks again and draws new tie-breaks, while one
  // domain keeps its order for as long as its records live.
  std::set<std::string> leaders;
  // Stops as soon as both hosts have led once. With an even draw, 24 rounds would all show the
  // same leader about once in eight million runs.
  for (int i = 0; i < 24 && leaders.size() < 2; i++) {
    domaininfo_t *d = domain("shop.test");
    ASSERT_TRUE(domain_get_first(d, &result_));
    std::string lead = vbuf_notnull(&result_.name);
    EXPECT_EQ(10, result_.prio);
    kiv_ipaddr_t again;
    ipaddr_init(&again);
    // Starting again on the same domain must give the same leader, since its records are still
    // alive.
    ASSERT_TRUE(domain_get_first(d, &again));
    EXPECT_EQ(lead, vbuf_notnull(&again.name));
    ipaddr_free(&again);
    leaders.insert(lead);
    // Walking to the end uses up the records, so the next round has to ask again and draws a new
    // order.
    while (domain_get_next(d, &result_)) {
    }
    dns_domainunlock(d);
  }
  EXPECT_EQ(2u, leaders.size()) << "equal preferences always came in the same order";
}

TEST_F(DnsTest, DomainWithoutMxIsItsOwnMailHostOverAaaaThenA) {
  dns_.aaaa("plain.test", "::1");
  dns_.a("plain.test", "127.0.0.1");
  std::vector<std::string> got = walk("plain.test");
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("plain.test ::1", got[0]);
  EXPECT_EQ("plain.test 127.0.0.1", got[1]);
  // The missing MX is remembered for the whole walk: two addresses, but one MX query.
  EXPECT_EQ(1, dns_.queries("plain.test", kMx));
  // A name that does not exist at all has no address either.
  EXPECT_TRUE(walk("nowhere.test").empty());
}

TEST_F(DnsTest, NullMxMeansNoMailAndNoFallback) {
  // A single MX with an empty host says the domain takes no mail. The address below exists, so a
  // fallback to it would show up in the walk.
  dns_.mx("nomail.test", 0, "");
  dns_.a("nomail.test", "127.0.0.1");
  EXPECT_TRUE(walk("nomail.test").empty());
  EXPECT_EQ(0, dns_.queries("nomail.test", kA));
}

TEST_F(DnsTest, NumericDomainNeedsNoQuery) {
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1 127.0.0.1"}), walk("127.0.0.1"));
  EXPECT_EQ(std::vector<std::string>({"::1 ::1"}), walk("::1"));
  // The brackets stay in the reported name and are left out of the address.
  EXPECT_EQ(std::vector<std::string>({"[127.0.0.2] 127.0.0.2"}), walk("[127.0.0.2]"));
  EXPECT_EQ(0, dns_.total());
}

TEST_F(DnsTest, RecordsLiveForTheirTimeToLive) {
  dns_.mx("ttl.test", 10, "mx.ttl.test", 1);
  dns_.a("mx.ttl.test", "127.0.0.1");
  domaininfo_t *d = domain("ttl.test");
  ASSERT_TRUE(domain_get_first(d, &result_));
  // The second call comes within the one-second lifetime and must be served from the stored
  // records.
  ASSERT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ(1, dns_.queries("ttl.test", kMx));
  dns_domainunlock(d);
  // The lifetime is measured in real time, so the test has to outlast the one second.
  sleep(2);
  d = domain("ttl.test");
  ASSERT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ(2, dns_.queries("ttl.test", kMx));
  dns_domainunlock(d);
}

TEST_F(DnsTest, TemporaryFailureIsRetriedAndNeverFallsBackToTheDomain) {
  dns_.mx("flaky.test", 10, "mx.flaky.test");
  dns_.a("mx.flaky.test", "127.0.0.1");
  dns_.a("flaky.test", "127.0.0.9");
  dns_.servfail("flaky.test", true);
  domaininfo_t *d = domain("flaky.test");
  // The domain has an address of its own, but a failed MX query does not prove that there is no
  // MX, so that address must not be tried.
  EXPECT_FALSE(domain_get_first(d, &result_));
  EXPECT_EQ(0, dns_.queries("flaky.test", kA));  // the domain's own address is not used
  dns_.servfail("flaky.test", false);
  // The failure is not remembered: the same locked domain asks again at once and now finds its
  // mail host.
  ASSERT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ("mx.flaky.test", std::string(vbuf_notnull(&result_.name)));
  dns_domainunlock(d);
}

TEST_F(DnsTest, LargeAnswersAreReadWhole) {
  const int kHosts = 16;
  for (int i = 0; i < kHosts; i++) {
    // Each MX record takes at least 73 bytes with such a host name, so sixteen need more than 1168
    // and cannot fit in the 512 allowed over UDP.
    std::string host = "mail-exchanger-with-a-rather-long-name-" + std::to_string(i) + ".big.test";
    dns_.mx("big.test", 10 + i, host);
    dns_.a(host, "127.0.0.1");
  }
  std::vector<std::string> got = walk("big.test");
  EXPECT_EQ(static_cast<size_t>(kHosts), got.size());
  EXPECT_GE(dns_.tcp_queries(), 1);
}

TEST_F(DnsTest, AliasesAreFollowed) {
  dns_.mx("alias.test", 10, "mail.alias.test");
  dns_.cname("mail.alias.test", "real.alias.test");
  dns_.a("real.alias.test", "127.0.0.5");
  // The result keeps the host name from the MX record, not the name the alias leads to.
  EXPECT_EQ(std::vector<std::string>({"mail.alias.test 127.0.0.5"}), walk("alias.test"));
}

// The server names the alias but gives none of its target's addresses: the target is asked for
// by a query of its own, along a chain of aliases; a loop of aliases ends without an address.
TEST_F(DnsTest, AliasesWithoutAddressesAreFollowedByQueriesOfTheirOwn) {
  dns_.mx("chain.test", 10, "mail.chain.test");
  dns_.cname("mail.chain.test", "hop.other.test", false);
  dns_.cname("hop.other.test", "real.other.test", false);
  dns_.aaaa("real.other.test", "::1");
  EXPECT_EQ(std::vector<std::string>({"mail.chain.test ::1"}), walk("chain.test"));
  EXPECT_GE(dns_.queries("mail.chain.test", kCname), 1);
  EXPECT_GE(dns_.queries("real.other.test", kAaaa), 1);

  // The looping host has the better preference, so the walk meets it first and must get past it to
  // reach the working one.
  dns_.mx("loop.test", 10, "a.loop.test");
  dns_.mx("loop.test", 20, "mx.loop.test");
  dns_.cname("a.loop.test", "b.loop.test", false);
  dns_.cname("b.loop.test", "a.loop.test", false);
  dns_.a("mx.loop.test", "127.0.0.7");
  EXPECT_EQ(std::vector<std::string>({"mx.loop.test 127.0.0.7"}), walk("loop.test"));
  EXPECT_LT(dns_.queries("a.loop.test", kA), 10);
}

TEST_F(DnsTest, WalkRemovesFailedAddressesAndEndsAfterTheLast) {
  dns_.mx("two.test", 10, "mx.two.test");
  dns_.aaaa("mx.two.test", "::1");
  dns_.a("mx.two.test", "127.0.0.1");
  domaininfo_t *d = domain("two.test");
  ASSERT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ("::1", text_of(result_));
  // Removing the failed address makes the next start from the beginning return the one after it.
  domain_remove_result(d, &result_);
  ASSERT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ("127.0.0.1", text_of(result_));
  EXPECT_FALSE(domain_get_next(d, &result_));
  // Asking again after the end must stay false and not start over.
  EXPECT_FALSE(domain_get_next(d, &result_));
  dns_domainunlock(d);
}

// While one thread's lookup of a domain waits for the name server, other threads lock the domain,
// ask its throttle and walk the records it had, expired as they are.
TEST_F(DnsTest, SlowLookupDoesNotBlockReadersOfTheDomain) {
  dns_.mx("slow.test", 10, "mx.slow.test", 0);  // expired as soon as it is published
  dns_.a("mx.slow.test", "127.0.0.1");
  domaininfo_t *d = domain("slow.test");
  // Publishes records with a lifetime of 0, which gives the later reader something expired to
  // walk.
  ASSERT_TRUE(domain_get_first(d, &result_));
  dns_domainunlock(d);

  dns_.hold("slow.test");
  std::thread looker([this] {
    kiv_ipaddr_t r;
    ipaddr_init(&r);
    domaininfo_t *x = domain("slow.test");
    EXPECT_TRUE(domain_get_first(x, &r));
    dns_domainunlock(x);
    ipaddr_free(&r);
    // Each thread that looks up names has resolver state of its own and must drop it before it
    // ends.
    dns_cleanup_thread();
  });
  // The lookup above was the first, so a count of two means that the other thread's query has
  // arrived and is being held.
  EXPECT_TRUE(dns_.wait_for_lookups("slow.test", kMx, 2));  // the looker's, held

  d = domain("slow.test");
  // Had the lock been kept during the lookup, the call above would have returned only once the 2.5
  // second hold ran out, with released() already true.
  EXPECT_FALSE(dns_.released()) << "the domain stayed locked during the lookup";
  EXPECT_TRUE(domain_get_first(d, &result_));
  EXPECT_EQ("mx.slow.test 127.0.0.1", std::string(vbuf_notnull(&result_.name)) + " " +
                                          text_of(result_));
  dns_domainunlock(d);
  EXPECT_EQ(1, dns_throttleok(d, 1));
  EXPECT_FALSE(dns_.released());
  dns_.release();
  looker.join();
  EXPECT_EQ(2, dns_.lookups("slow.test", kMx));  // the reader did not ask again
}

// Threads that find no records while a lookup is in flight wait for its result instead of asking
// themselves.
TEST_F(DnsTest, ConcurrentFirstLookupsOfOneDomainAskOnce) {
  dns_.mx("busy.test", 10, "mx.busy.test");
  dns_.a("mx.busy.test", "127.0.0.1");
  dns_.hold("busy.test");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; i++)
    threads.emplace_back([this, &found] {
      kiv_ipaddr_t r;
      ipaddr_init(&r);
      domaininfo_t *x = domain("busy.test");
      if (domain_get_first(x, &r) && std::string(vbuf_notnull(&r.name)) == "mx.busy.test")
        found++;
      dns_domainunlock(x);
      ipaddr_free(&r);
      dns_cleanup_thread();
    });
  // One arrival is enough to know that a lookup is in flight; the pause below gives the remaining
  // threads time to join it.
  EXPECT_TRUE(dns_.wait_for_lookups("busy.test", kMx, 1));
  usleep(200000);  // let the others reach the domain while the answer is held
  dns_.release();
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(4, found.load());
  // Four threads found the host, but one query id was seen: three of them used the result of the
  // first.
  EXPECT_EQ(1, dns_.lookups("busy.test", kMx));
}

// These tests use no name server: they set limits and call the throttle functions without looking
// up a record.
class DomainLimits : public ::testing::Test {
 protected:
  void SetUp() override { dns_init(nullptr); }
  void TearDown() override { dns_destroy(); }
  domaininfo_t *domain(const std::string &name) {
    Vbuf n(name);
    domaininfo_t *d = dns_getlockeddomain(&n.v, nullptr);
    // The entry is returned unlocked, so tests can call the throttle functions on it. It must not
    // be used once the entry has expired or dns_destroy has run.
    dns_domainunlock(d);
    return d;
  }
};

TEST_F(DomainLimits, MailsPerSessionHoldUntilEverySessionEnded) {
  dns_domain_settings_t s = {2, 10, 0, 300, 25};
  dns_configure_domain("limited.test", &s);
  domaininfo_t *d = domain("limited.test");
  EXPECT_TRUE(d->flags & DOMAIN_CONFIGURED);
  EXPECT_EQ(2, d->maxsessions);
  // Set directly instead of opening two sessions; each dns_domainrelease below takes one off.
  d->sessions = 2;
  time_t now = get_timing_secs(nullptr);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(1, dns_throttleok(d, 1));
    dns_mailsent(d, now);
  }
  EXPECT_EQ(0, dns_throttleok(d, 1));
  dns_domainrelease(d);
  EXPECT_EQ(0, dns_throttleok(d, 1));  // one session is still open
  dns_domainrelease(d);
  // The last release, from 1 to 0, clears the count of ten mails, so sending is allowed again.
  EXPECT_EQ(1, dns_throttleok(d, 1));
  dns_domainrelease(d);  // no session left: nothing changes
  EXPECT_EQ(0, d->sessions);
}

TEST_F(DomainLimits, MailsPerMinuteAndRetryTime) {
  dns_domain_settings_t s = {1, 0, 5, 300, 25};
  dns_configure_domain("minute.test", &s);
  domaininfo_t *d = domain("minute.test");
  time_t now = get_timing_secs(nullptr);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(1, dns_throttleok(d, 1));
    dns_mailsent(d, now);
  }
  EXPECT_EQ(0, dns_throttleok(d, 1));  // the sixth within the minute
  domaininfo_t *other = domain("other.test");
  // The limit belongs to one domain: the full minute of the first does not hold up another.
  EXPECT_EQ(1, dns_throttleok(other, 1));
  dns_pause(other);
  EXPECT_EQ(0, dns_throttleok(other, 1));
  // A pause lasts 300 seconds here; 299 allows for the clock moving on by one between the pause
  // and this reading.
  EXPECT_GE(other->holduntil - get_timing_secs(nullptr), 299);
}

TEST_F(DomainLimits, DomainsOfOnePortAndIdleExpiry) {
  Vbuf n("idle.test"), p587("587");
  domaininfo_t *d25 = dns_getlockeddomain(&n.v, nullptr);
  EXPECT_STREQ("25", vbuf_tostring(&d25->port));
  dns_domainunlock(d25);
  domaininfo_t *d587 = dns_getlockeddomain(&n.v, &p587.v);
  // Name and port together identify an entry, so the same name on port 587 gets one of its own.
  EXPECT_NE(d25, d587);
  dns_usedomain(d587);
  dns_domainunlock(d587);
  EXPECT_EQ(d25, domain("idle.test"));
  // The future time is passed in as an argument, so nothing has to wait for the expiry.
  time_t later = get_timing_secs(nullptr) + DNS_IDLE_EXPIRY + 10;
  EXPECT_EQ(1, dns_expire_idle(later));  // the one on port 587 still has an entry
  dns_releasedomain(d587);
  // With its use given back, the entry on port 587 expires too; the next call finds nothing left.
  EXPECT_EQ(1, dns_expire_idle(later));
  EXPECT_EQ(0, dns_expire_idle(later));
  EXPECT_EQ(nullptr, dns_getlockeddomain(nullptr, nullptr));
  EXPECT_EQ(0, dns_throttleok(nullptr, 1));
}

TEST(DomainSections, LimitsComeFromTheConfiguration) {
  char tmpl[] = "/tmp/kiv_dns_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/server.cfg") << "DOMAIN * <\nSESSIONS=3\nRETRYTIME=60\n>\n"
                                        "DOMAIN big.test <\nMAILSPERMINUTE=7\nPORT=2525\n>\n";
  // The directory has to be set before the configuration is loaded from it.
  setenv("KIVDIR", dir.c_str(), 1);
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(nullptr, conf);
  dns_init(conf);
  dns_init(nullptr);  // later calls change nothing
  Vbuf big("big.test"), other("any.test");
  domaininfo_t *d = dns_getlockeddomain(&big.v, nullptr);
  EXPECT_TRUE(d->flags & DOMAIN_CONFIGURED);
  EXPECT_STREQ("2525", vbuf_tostring(&d->port));
  EXPECT_EQ(7, d->mailsperminute);
  EXPECT_EQ(3, d->maxsessions);  // from "*"
  EXPECT_EQ(60, d->retrytime);
  dns_domainunlock(d);
  d = dns_getlockeddomain(&other.v, nullptr);
  // Taking its limits from "*" does not mark a domain as configured; that needs a section under
  // its own name.
  EXPECT_FALSE(d->flags & DOMAIN_CONFIGURED);
  EXPECT_EQ(3, d->maxsessions);
  EXPECT_STREQ("25", vbuf_tostring(&d->port));
  dns_domainunlock(d);
  dns_destroy();
  dynconf3_discard(conf);
  dynconf3_destroy();
  unsetenv("KIVDIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
