// Delivery addresses of a mail domain through the system resolver.
//
// Each thread has its own resolver state (opened on first use, closed by dns_cleanup_thread).
// Answers are read whole: the buffer holds the largest DNS message, and the resolver retries a
// truncated UDP answer over TCP. Only a definite "no such record" (NXDOMAIN or an empty answer)
// makes the domain its own mail host; a temporary failure leaves the record list empty so that
// the next call asks again.
//
// Locking: the callers hold the domain's lock. The queries of a lookup (MX, then AAAA, A and the
// aliases of every mail host, each up to the resolver's time-out) run with it released, into
// records of their own; the lock is taken again only to publish them. One lookup per domain is in
// flight at a time (lookup_busy): meanwhile other threads walk the records already there, even
// expired ones, or, when there are none, wait on lookup_done for the result.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/dns_int.h"
#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/net/xssl.h"

namespace {

constexpr int kAnswerSize = 65536;
constexpr int kImplicitTtl = 3600;
constexpr int kMaxAliasHops = 5;

enum class Lookup { kFound, kNone, kTemporary };

struct Resolver {
  struct __res_state state;
  bool open = false;
};

thread_local Resolver resolver;

std::mutex nameserver_lock;
bool nameserver_set = false;
struct sockaddr_in nameserver;

// The name server of dns_set_nameserver goes in through the resolver's public fields only; the
// resolver notices the change and drops what it derived from its configuration.
struct __res_state *thread_state() {
  if (!resolver.open) {
    memset(&resolver.state, 0, sizeof resolver.state);
    if (res_ninit(&resolver.state) != 0) return nullptr;
    resolver.open = true;
    std::lock_guard<std::mutex> guard(nameserver_lock);
    if (nameserver_set) {
      resolver.state.nscount = 1;
      resolver.state.nsaddr_list[0] = nameserver;
      resolver.state.retrans = 1;
      resolver.state.retry = 2;
      resolver.state.options &= ~RES_ROTATE;
    }
  }
  return &resolver.state;
}

bool numeric_address(const std::string &text, struct sockaddr_storage *out) {
  std::string t = text;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  memset(out, 0, sizeof *out);
  auto *sin = reinterpret_cast<struct sockaddr_in *>(out);
  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(out);
  if (inet_pton(AF_INET, t.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// One query; the answer's records go to each(rr, msg).
template <class Each>
Lookup query(const std::string &name, int type, Each each) {
  struct __res_state *state = thread_state();
  if (!state) return Lookup::kTemporary;
  std::vector<unsigned char> answer(kAnswerSize);
  int n = res_nquery(state, name.c_str(), ns_c_in, type, answer.data(), kAnswerSize);
  if (n < 0) {
    int herr = state->res_h_errno;
    xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", "dns_query", kAnswerSize,
         herr);
    return herr == HOST_NOT_FOUND || herr == NO_DATA ? Lookup::kNone : Lookup::kTemporary;
  }
  n = std::min(n, kAnswerSize);
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) < 0) {
    xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", "dns_query", -1);
    return Lookup::kTemporary;
  }
  int count = ns_msg_count(msg, ns_s_an);
  bool any = false;
  for (int i = 0; i < count; i++) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) {
      xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", "dns_query", i, -1);
      return Lookup::kTemporary;
    }
    if (ns_rr_class(rr) == ns_c_in) any |= each(rr, msg);
  }
  return any ? Lookup::kFound : Lookup::kNone;
}

std::string expand(const ns_msg &msg, const unsigned char *p) {
  char name[NS_MAXDNAME];
  if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), p, name, sizeof name) < 0) return "";
  return name;
}

uint32_t random_tiebreak() {
  uint32_t r = 0;
  ssl_random_bytes(&r, sizeof r);
  return r;
}

// MX records of the domain into out. A "null MX" (the root as mail host) counts as an answer but
// adds no record: the domain takes no mail, and is not its own mail host either.
// list is the domain's record list, named in the log line only.
Lookup lookup_mx(const std::string &domain, const void *list, std::vector<MxRecord *> *out) {
  time_t now = time(nullptr);
  return query(domain, ns_t_mx, [&](const ns_rr &rr, const ns_msg &msg) {
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) return false;
    std::string host = expand(msg, ns_rr_rdata(rr) + 2);
    if (host.empty() || host == ".") return true;
    MxRecord *mx = new MxRecord;
    mx->prio = ns_get16(ns_rr_rdata(rr));
    mx->rnd = random_tiebreak();
    mx->valid_until = now + ns_rr_ttl(rr);
    mx->name = host;
    xlog(XLOG_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", "dns_lookup_mx",
         mx->name.c_str(), static_cast<void *>(mx), list);
    out->push_back(mx);
    return true;
  });
}

// AAAA or A addresses of host, noting a CNAME met on the way.
Lookup lookup_type(MxRecord *mx, const std::string &host, int type) {
  return query(host, type, [&](const ns_rr &rr, const ns_msg &msg) {
    if (ns_rr_type(rr) == ns_t_cname) {
      mx->cname = expand(msg, ns_rr_rdata(rr));
      xlog(XLOG_DEBUG2, "%s: found CNAME `%s'\n", "mx_record_lookup_type", mx->cname.c_str());
      return false;
    }
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    char text[INET6_ADDRSTRLEN] = "";
    if (type == ns_t_aaaa && ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
      auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      memcpy(&sin6->sin6_addr, ns_rr_rdata(rr), 16);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      xlog(XLOG_DEBUG2, "%s: found AAAA record %s\n", "mx_record_lookup_type", text);
    } else if (type == ns_t_a && ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      memcpy(&sin->sin_addr, ns_rr_rdata(rr), 4);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      xlog(XLOG_DEBUG2, "%s: found A record %s\n", "mx_record_lookup_type", text);
    } else {
      return false;
    }
    mx->addrs.push_back(ss);
    return true;
  });
}

void resolve_addresses(MxRecord *mx) {
  struct sockaddr_storage ss;
  if (numeric_address(mx->name, &ss)) {
    mx->addrs.push_back(ss);
    return;
  }
  std::string host = mx->name;
  for (int hop = 0; hop <= kMaxAliasHops && mx->addrs.empty(); hop++) {
    lookup_type(mx, host, ns_t_aaaa);
    lookup_type(mx, host, ns_t_a);
    if (!mx->addrs.empty()) break;
    // Neither kind: follow an alias that the server did not resolve itself.
    std::string target;
    query(host, ns_t_cname, [&](const ns_rr &rr, const ns_msg &msg) {
      if (ns_rr_type(rr) != ns_t_cname) return false;
      target = expand(msg, ns_rr_rdata(rr));
      return true;
    });
    if (target.empty() || strcasecmp(target.c_str(), host.c_str()) == 0) break;
    mx->cname = target;
    host = target;
  }
}

MxRecord *record_at(domaininfo_t *d, int i) {
  return static_cast<MxRecord *>(pbuf_getat(&d->records, i));
}

// Remove slot i (released with the list's free function), keeping the order of the others.
void drop_record(domaininfo_t *d, int i) {
  pbuf_remove(&d->records, record_at(d, i));
}

void fill_result(const MxRecord *mx, kiv_ipaddr_t *result) {
  const struct sockaddr_storage &ss = mx->addrs.front();
  socklen_t len =
      ss.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  ipaddr_set(result, reinterpret_cast<const struct sockaddr *>(&ss), len);
  vbuf_init(&result->name);
  vbuf_append(&result->name, mx->name.c_str());
  result->prio = static_cast<uint16_t>(mx->prio);
}

// The first record that has an address; those without are dropped on the way.
bool first_address(domaininfo_t *d, kiv_ipaddr_t *result) {
  while (pbuf_size(&d->records) > 0) {
    MxRecord *mx = record_at(d, 0);
    if (!mx->addrs.empty()) {
      fill_result(mx, result);
      return true;
    }
    drop_record(d, 0);
  }
  return false;
}

bool same_address(const struct sockaddr_storage &a, const kiv_ipaddr_t *b) {
  const auto *bs = &b->addr;
  if (a.ss_family != bs->ss_family) return false;
  if (a.ss_family == AF_INET)
    return memcmp(&reinterpret_cast<const struct sockaddr_in *>(&a)->sin_addr,
                  &reinterpret_cast<const struct sockaddr_in *>(bs)->sin_addr, 4) == 0;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr,
                  &reinterpret_cast<const struct sockaddr_in6 *>(bs)->sin6_addr, 16) == 0;
  return false;
}

// Remove the result's address from its record; drop the record when nothing is left in it.
void remove_result(domaininfo_t *d, const kiv_ipaddr_t *result) {
  for (int i = 0; i < pbuf_size(&d->records); i++) {
    MxRecord *mx = record_at(d, i);
    if (mx->name != vbuf_notnull(&result->name)) continue;
    auto it =
        std::find_if(mx->addrs.begin(), mx->addrs.end(),
                     [&](const struct sockaddr_storage &a) { return same_address(a, result); });
    if (it == mx->addrs.end()) continue;
    mx->addrs.erase(it);
    if (mx->addrs.empty()) drop_record(d, i);
    return;
  }
}

// Drop the records whose time to live is over.
void drop_expired(domaininfo_t *d, time_t now) {
  for (int i = pbuf_size(&d->records) - 1; i >= 0; i--)
    if (record_at(d, i)->valid_until <= now) drop_record(d, i);
}

// The records of a domain in walking order, every mail host's addresses asked for: the whole
// lookup, made without the domain's lock. kTemporary leaves out empty; a null MX gives kFound with
// no record (the domain takes no mail).
Lookup fetch_records(const std::string &name, const void *list, std::vector<MxRecord *> *out) {
  time_t now = time(nullptr);
  std::vector<MxRecord *> found;
  struct sockaddr_storage ss;
  if (numeric_address(name, &ss)) {
    MxRecord *mx = new MxRecord;
    mx->name = name;
    mx->valid_until = -1;
    mx->addrs.push_back(ss);
    out->push_back(mx);
    return Lookup::kFound;
  }
  Lookup rc = lookup_mx(name, list, &found);
  if (rc == Lookup::kTemporary) {
    for (MxRecord *mx : found) delete mx;
    xlog(XLOG_DEBUG2, "%s: temporary failure looking up %s, trying again later\n",
         "domain_get_first", name.c_str());
    return rc;
  }
  if (rc == Lookup::kFound && found.empty()) {
    xlog(XLOG_DEBUG2, "%s: %s takes no mail (null MX)\n", "domain_get_first", name.c_str());
    return rc;
  }
  if (found.empty()) {
    MxRecord *mx = new MxRecord;  // the domain is its own mail host
    mx->name = name;
    mx->valid_until = now + kImplicitTtl;
    found.push_back(mx);
  }
  std::stable_sort(found.begin(), found.end(), [](const MxRecord *a, const MxRecord *b) {
    return a->prio != b->prio ? a->prio < b->prio : a->rnd < b->rnd;
  });
  for (MxRecord *mx : found) resolve_addresses(mx);
  *out = std::move(found);
  return Lookup::kFound;
}

}  // namespace

void mx_record_free(void *item) {
  delete static_cast<MxRecord *>(item);
}

bool domain_get_first(domaininfo_t *d, kiv_ipaddr_t *result) {
  if (!d || !result) return false;
  unsigned waited_for = 0;
  bool waited = false;
  for (;;) {
    time_t now = time(nullptr);
    bool fresh = false;
    for (int i = 0; i < pbuf_size(&d->records) && !fresh; i++)
      fresh = record_at(d, i)->valid_until > now;
    if (fresh) {
      drop_expired(d, now);
      break;
    }
    if (d->lookup_busy) {
      if (pbuf_size(&d->records) > 0) break;  // walk the old records while they are renewed
      waited_for = d->lookups_done;
      waited = true;
      pthread_cond_wait(&d->lookup_done, &d->lock->mutex);
      continue;
    }
    // The lookup this thread waited for has published its result, fresh or not (a numeric
    // domain's record has no time to live), or nothing after a failure: no second lookup now.
    if (waited && d->lookups_done != waited_for) break;
    std::string name = vbuf_notnull(&d->domainname);
    d->lookup_busy = 1;
    mutex_unlock(d->lock);
    std::vector<MxRecord *> found;
    Lookup rc = fetch_records(name, &d->records, &found);
    mutex_lock(d->lock);
    d->lookup_busy = 0;
    d->lookups_done++;
    pthread_cond_broadcast(&d->lookup_done);
    pbuf_clear(&d->records);
    for (MxRecord *mx : found) pbuf_append(&d->records, mx);
    if (rc == Lookup::kTemporary) return false;
    break;
  }
  return first_address(d, result);
}

bool domain_get_next(domaininfo_t *d, kiv_ipaddr_t *result) {
  if (!d || !result) return false;
  remove_result(d, result);
  return first_address(d, result);
}

void domain_remove_result(domaininfo_t *d, kiv_ipaddr_t *result) {
  if (d && result) remove_result(d, result);
}

void dns_cleanup_thread(void) {
  if (!resolver.open) return;
  res_nclose(&resolver.state);
  resolver.open = false;
}

void dns_set_nameserver(const char *addr, int port) {
  std::lock_guard<std::mutex> guard(nameserver_lock);
  nameserver_set = false;
  if (!addr) return;
  memset(&nameserver, 0, sizeof nameserver);
  nameserver.sin_family = AF_INET;
  nameserver.sin_port = htons(static_cast<uint16_t>(port));
  nameserver_set = inet_pton(AF_INET, addr, &nameserver.sin_addr) == 1;
}
