// The mail-domain table and the per-domain delivery limits.
//
// The table maps a domain name to its records (one per port). It is built by dns_init from the
// DOMAIN sections: "*" gives the defaults, every other section a configured domain. Domains met in
// messages are created on demand with the defaults and dropped again after DNS_IDLE_EXPIRY
// seconds without use, once no queued entry refers to them and no session is open.
//
// Locking: table_lock guards the table and the defaults; each domain's own lock guards its
// fields. Order: table lock, then a domain lock (the expiry only tries domain locks).
#include <string.h>

#include <string>
#include <unordered_map>

#include "base/thread/deadline.h"
#include "base/net/dns_int.h"
#include "base/net/dnstype.h"
#include "base/log/errorfilter.h"
#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "config/confname.h"
#include "config/dynconf3.h"

namespace {

// Seconds between two idle sweeps made by dns_getlockeddomain. A direct call of dns_expire_idle
// neither waits for this interval nor restarts it.
constexpr int kSweepInterval = 60;

mutex_t table_lock = MUTEX_INITIALIZER;
// A multimap, because one name has a separate entry for each port. The table owns the domains:
// entries leave it only through expire_locked and dns_destroy, which free them.
std::unordered_multimap<std::string, domaininfo_t *> *table = nullptr;
bool initialised = false;
time_t last_sweep = 0;
// In field order: one session, no limit per session, no limit per minute, 300 seconds of hold,
// port 25. dns_init and dns_destroy repeat these values, so change all three together.
dns_domain_settings_t defaults = {1, 0, 0, 300, 25};

void ensure_table() {
  if (!table) table = new std::unordered_multimap<std::string, domaininfo_t *>;
}

// Replaces the limits but leaves the running state (sessions, entries, holduntil) alone. The
// minute window starts empty again, so mails already marked in it no longer count. For a domain
// that is already in the table, the caller holds its lock.
void apply_limits(domaininfo_t *d, const dns_domain_settings_t &s) {
  d->maxsessions = s.sessions;
  d->mailspersession = s.mailspersession;
  d->mailsperminute = s.mailsperminute;
  d->retrytime = s.retrytime;
  error_filter_free(d->minute_filter);
  d->minute_filter = s.mailsperminute > 0 ? error_filter_create(60, s.mailsperminute) : nullptr;
}

domaininfo_t *domain_new(const std::string &name, const std::string &port,
                         const dns_domain_settings_t &s) {
  // Zeroed memory gives the starting state: no flags, no sessions or entries, no hold, no lookup
  // in flight, and a null minute_filter for apply_limits to replace.
  domaininfo_t *d = static_cast<domaininfo_t *>(log_calloc(1, sizeof(domaininfo_t), "domain_new"));
  vbuf_init0(&d->domainname);
  vbuf_append2(&d->domainname, name.data(), static_cast<int>(name.size()));
  vbuf_init0(&d->port);
  vbuf_append2(&d->port, port.data(), static_cast<int>(port.size()));
  d->lock = mutex_create();
  pthread_cond_init(&d->lookup_done, nullptr);
  pbuf_init(&d->records, 0, 0, mx_record_free);
  apply_limits(d, s);
  return d;
}

// The caller takes the domain out of the table first, or discards the whole table. Nobody may hold
// or wait for its lock, since the lock is destroyed here as well.
void domain_free(domaininfo_t *d) {
  if (!d) return;
  vbuf_freeptr(&d->domainname);
  vbuf_freeptr(&d->port);
  pbuf_destroy(&d->records);
  error_filter_free(d->minute_filter);
  pthread_cond_destroy(&d->lookup_done);
  mutex_free(d->lock);
  free(d);
}

// REQUIRES: table_lock held.
void configure_locked(const std::string &name, const dns_domain_settings_t &s) {
  ensure_table();
  // New defaults reach only domains created later; existing ones keep the limits they were given.
  if (name.empty() || name == "*") {
    defaults = s;
    return;
  }
  std::string port = std::to_string(s.port);
  auto range = table->equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    domaininfo_t *d = it->second;
    // Name and port together identify a domain. With an entry for port 25 present, settings for
    // the same name and port 587 skip it and create a second entry.
    if (vbuf_strcmp(&d->port, port.c_str()) != 0) continue;
    mutex_lock(d->lock);
    // Updated in place, so pointers handed out by dns_getlockeddomain stay valid.
    apply_limits(d, s);
    d->flags |= DOMAIN_CONFIGURED;
    mutex_unlock(d->lock);
    return;
  }
  domaininfo_t *d = domain_new(name, port, s);
  d->flags |= DOMAIN_CONFIGURED;
  table->emplace(name, d);
}

dns_domain_settings_t section_settings(const conf_section_t *section,
                                       const dns_domain_settings_t &base) {
  dns_domain_settings_t s;
  s.sessions = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, base.sessions));
  s.mailspersession = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION, base.mailspersession));
  s.mailsperminute = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE, base.mailsperminute));
  s.retrytime = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME, base.retrytime));
  s.port = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT, base.port));
  return s;
}

// Runs inside dns_init with table_lock held, so it calls configure_locked; dns_configure_domain
// would try to take the non-recursive lock again. The "*" section is skipped because dns_init has
// already read it.
void add_section(slice_t name, conf_section_t *section, void *) {
  std::string n(name.ptr ? name.ptr : "", name.len);
  if (n == "*") return;
  configure_locked(n, section_settings(section, defaults));
}

// REQUIRES: table_lock held.
int expire_locked(time_t now) {
  if (!table) return 0;
  int removed = 0;
  for (auto it = table->begin(); it != table->end();) {
    domaininfo_t *d = it->second;
    // The lock attempt comes last, so the lock is held exactly when idle is true. It does not
    // block: a domain locked by someone is in use, and waiting for it would hold up the whole
    // table. The age test is strict: with lookup at 1000, the domain stays at 4600 and can go at
    // 4601.
    bool idle = !(d->flags & DOMAIN_CONFIGURED) && d->lookup + DNS_IDLE_EXPIRY < now &&
                pthread_mutex_trylock(&d->lock->mutex) == 0;
    if (!idle) {
      ++it;
      continue;
    }
    // A lookup in flight holds the domain without its lock: it is not idle.
    bool unused = d->entries <= 0 && d->sessions <= 0 && !d->lookup_busy;
    // Released before domain_free, which destroys it. table_lock, still held, keeps
    // dns_getlockeddomain from handing the domain out in between.
    mutex_unlock(d->lock);
    if (!unused) {
      ++it;
      continue;
    }
    xlog(XLOG_DEBUG2, "%s: dropping idle domain %s\n", "dns_expire_idle",
         vbuf_notnull(&d->domainname));
    it = table->erase(it);
    domain_free(d);
    removed++;
  }
  return removed;
}

}  // namespace

void dns_init(dynconf3_t *conf) {
  MutexGuard guard(&table_lock);
  if (initialised) return;
  initialised = true;
  ensure_table();
  if (conf) {
    const conf_section_t *star = dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "*");
    // Keys missing from "*" fall back to the built-in values, not to defaults set earlier through
    // dns_configure_domain. Those survive only when there is no "*" section.
    if (star) defaults = section_settings(star, dns_domain_settings_t{1, 0, 0, 300, 25});
  }
  xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
       "dns_init", defaults.sessions, defaults.mailspersession, defaults.mailsperminute,
       defaults.retrytime, defaults.port);
  // Comes after the defaults are final, because each section takes its missing values from them.
  if (conf) dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, add_section, nullptr);
}

void dns_configure_domain(const char *name, const dns_domain_settings_t *settings) {
  if (!settings) return;
  MutexGuard guard(&table_lock);
  configure_locked(name ? name : "", *settings);
}

// Frees every domain without taking its lock, so no thread may still use a domaininfo_t. Resetting
// the state lets dns_init run again.
void dns_destroy(void) {
  MutexGuard guard(&table_lock);
  xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", "dns_destroy",
       table ? static_cast<int>(table->size()) : 0);
  if (table) {
    for (auto &entry : *table) domain_free(entry.second);
    delete table;
    table = nullptr;
  }
  initialised = false;
  last_sweep = 0;
  defaults = dns_domain_settings_t{1, 0, 0, 300, 25};
  xlog(XLOG_DEBUG, "%s: done\n", "dns_destroy");
}

int dns_expire_idle(time_t now) {
  MutexGuard guard(&table_lock);
  return expire_locked(now);
}

domaininfo_t *dns_getlockeddomain(const vbuf_t *name, const vbuf_t *port) {
  if (!name) return nullptr;
  const char *portstr = vbuf_length(port) ? vbuf_tostring(port) : nullptr;
  xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", "dns_getlockeddomain",
       vbuf_notnull(name), portstr ? portstr : "");
  std::string key(vbuf_notnull(name), vbuf_length(name));
  time_t now = get_timing_secs(nullptr);
  domaininfo_t *found = nullptr;
  mutex_lock(&table_lock);
  ensure_table();
  // Sweeping before the search means a long-idle domain is dropped and created afresh, and the
  // sweep cannot free the one found below.
  if (now - last_sweep >= kSweepInterval) {
    last_sweep = now;
    expire_locked(now);
  }
  auto range = table->equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    domaininfo_t *d = it->second;
    if (portstr && vbuf_strcmp(&d->port, portstr) != 0) continue;
    // Without a port, the entry looked up longest ago wins, which rotates over the ports. If port
    // 25 was last used at 100 and port 587 at 40, 587 is chosen and marked with now, so the next
    // call takes 25.
    if (!found || d->lookup < found->lookup) found = d;
  }
  if (found) {
    xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", "dns_matchbyname", key.c_str(),
         vbuf_notnull(&found->port));
  } else {
    found = domain_new(key, portstr ? portstr : std::to_string(defaults.port), defaults);
    table->emplace(key, found);
  }
  // Marked as used under the table lock, so the idle expiry leaves it alone from here on.
  found->lookup = now;
  mutex_unlock(&table_lock);
  // Taken only after table_lock is released, so waiting for a busy domain does not stop lookups of
  // others. The caller gets the domain locked and must unlock it.
  mutex_lock(found->lock);
  xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", "dns_getlockeddomain",
       key.c_str());
  return found;
}

void dns_domainlock(domaininfo_t *d) {
  if (d) mutex_lock(d->lock);
}

void dns_domainunlock(domaininfo_t *d) {
  if (d) mutex_unlock(d->lock);
}

// Returns 1 when another mail may start now. Pass a nonzero lock only when not already holding the
// domain's lock, which is not recursive. maxsessions is not checked here.
int dns_throttleok(domaininfo_t *d, int lock) {
  if (!d) return 0;
  if (lock) mutex_lock(d->lock);
  time_t now = get_timing_secs(nullptr);
  const char *name = vbuf_notnull(&d->domainname);
  int ok;
  // After a dns_pause at second 1000 with retrytime 300, mail is refused up to 1299 and allowed
  // again from 1300.
  if (now < d->holduntil) {
    xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", "dns_throttleok", name,
         static_cast<int>(d->holduntil - now));
    ok = 0;
  } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
    xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", "dns_throttleok",
         name, d->mailspersession, d->mailspersession == 1 ? "" : "s");
    // Stays refused until dns_domainrelease closes the last open session and clears the count.
    ok = 0;
  } else if (d->mailsperminute <= 0) {
    ok = 1;
  } else if (!error_filter_above_limit(d->minute_filter, now)) {
    xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n",
         "dns_throttleok", name);
    ok = 1;
  } else {
    xlog(XLOG_INFO, "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
         "dns_throttleok", name, d->mailsperminute);
    ok = 0;
  }
  if (lock) mutex_unlock(d->lock);
  return ok;
}

// Takes no lock, so the caller must hold the domain's; dns_releasedomain locks for itself and must
// be called without it.
void dns_usedomain(domaininfo_t *d) {
  if (d) d->entries++;
}

void dns_releasedomain(domaininfo_t *d) {
  if (!d) return;
  MutexGuard guard(d->lock);
  if (d->entries-- == 1)
    xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", "dns_releasedomain",
         vbuf_notnull(&d->domainname));
  if (d->entries < 0) d->entries = 0;
}

void dns_domainrelease(domaininfo_t *d) {
  if (!d) return;
  MutexGuard guard(d->lock);
  // The mail count is shared by all parallel sessions of the domain. With two open, closing one
  // keeps it; closing the second resets it to 0.
  if (d->sessions > 0 && --d->sessions == 0) d->mailsthissession = 0;
}

// now must come from the same clock as get_timing_secs, because dns_throttleok checks the minute
// window against that clock.
void dns_mailsent(domaininfo_t *d, time_t now) {
  if (!d) return;
  MutexGuard guard(d->lock);
  d->mailsthissession++;
  error_filter_mark(d->minute_filter, now);
}

void dns_pause(domaininfo_t *d) {
  if (!d) return;
  MutexGuard guard(d->lock);
  // Counts from this call, so a repeated failure moves the end of the hold instead of adding to
  // it.
  d->holduntil = get_timing_secs(nullptr) + d->retrytime;
}
