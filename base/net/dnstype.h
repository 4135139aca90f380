// Mail domains: delivery addresses from DNS and per-domain delivery limits.
//
// One domaininfo_t per destination domain and port holds the domain's mail hosts (MX records in
// preference order, equal preferences in an order drawn at random when the records were made;
// the domain itself when it has no MX record) with their AAAA and A addresses, and its limits from
// the DOMAIN sections: parallel sessions, mails per session, mails per minute, hold time after a
// failure. Lookups go through the system resolver with a per-thread resolver state; a temporary
// failure (SERVFAIL, time-out) is not cached and is retried at the next call.
//
// Locking: the table lock, then a domain's lock. A domain's fields change only under its lock.
// The DNS is asked with that lock released (domain_get_first), one lookup per domain at a time;
// the result is published under the lock.
// Domains that no DOMAIN section names are dropped after DNS_IDLE_EXPIRY seconds without use when
// no entry refers to them and no session is open.
#ifndef KIV_BASE_DNSTYPE_H
#define KIV_BASE_DNSTYPE_H

#include <pthread.h>
#include <stdbool.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/net/tcp.h"
#include "base/vbuftype.h"

struct dynconf3_s;
struct error_filter_s;

#define DOMAIN_CONFIGURED 0x1
#define DNS_IDLE_EXPIRY 3600

typedef struct domaininfo_s {
  vbuf_t domainname;                     // the domain or a numeric address
  mutex_t *lock;                         // guards every field below
  pbuf_t records;                        // MX records, by preference then random number
  int flags;                             // DOMAIN_CONFIGURED
  int mailsthissession;                  // mails since the last time no session was open
  int mailspersession;                   // <= 0 no limit
  int mailsperminute;                    // <= 0 no limit
  int mailsthisminute;                   // unused
  int maxsessions;                       // parallel sessions allowed
  int sessions;                          // sessions open now
  int retrytime;                         // seconds to hold the domain after a failure
  int entries;                           // queued entries referring to the domain
  time_t lookup;                         // monotonic second of the last dns_getlockeddomain
  time_t lastmail;                       // unused
  time_t holduntil;                      // monotonic second until which no mail may start
  struct error_filter_s *minute_filter;  // 60 s window of mailsperminute events
  vbuf_t port;                           // the port as text
  int lookup_busy;                       // a thread is asking the DNS for the records
  unsigned lookups_done;                 // lookups published so far
  pthread_cond_t lookup_done;            // broadcast (under lock) when a lookup is published
} domaininfo_t;

// Limits of one DOMAIN section (or of "*", the defaults).
typedef struct dns_domain_settings_s {
  int sessions;
  int mailspersession;
  int mailsperminute;
  int retrytime;
  int port;
} dns_domain_settings_t;

// Build the domain table once from the configuration's DOMAIN sections (null: defaults only).
void dns_init(struct dynconf3_s *conf);
// Set the "*" defaults or one configured domain ("*" or null name: the defaults) before or after
// dns_init; used where no configuration object is at hand.
void dns_configure_domain(const char *name, const dns_domain_settings_t *settings);
void dns_destroy(void);
// Drop the unconfigured domains unused since before now - DNS_IDLE_EXPIRY (monotonic seconds) that
// no entry refers to and no session uses; returns how many. dns_getlockeddomain runs it once a
// minute.
int dns_expire_idle(time_t now);

domaininfo_t *dns_getlockeddomain(const vbuf_t *name, const vbuf_t *port);
void dns_domainlock(domaininfo_t *d);
void dns_domainunlock(domaininfo_t *d);
int dns_throttleok(domaininfo_t *d, int lock);
void dns_usedomain(domaininfo_t *d);
void dns_releasedomain(domaininfo_t *d);
void dns_domainrelease(domaininfo_t *d);
void dns_mailsent(domaininfo_t *d, time_t now);
void dns_pause(domaininfo_t *d);

// Delivery addresses; the caller holds the domain's lock (dns_getlockeddomain). result's name must
// be initialised (ipaddr_init). When the records must be looked up, domain_get_first releases the
// lock while the DNS is asked (other threads may change the domain's counters meanwhile) and
// holds it again on return; while another thread's lookup of the domain is in flight it walks
// the records already there, expired or not, or waits for that lookup when there are none.
// domain_get_next and domain_remove_result never release the lock.
bool domain_get_first(domaininfo_t *d, kiv_ipaddr_t *result);
bool domain_get_next(domaininfo_t *d, kiv_ipaddr_t *result);
void domain_remove_result(domaininfo_t *d, kiv_ipaddr_t *result);

// Close the calling thread's resolver state.
void dns_cleanup_thread(void);

// Send this process's queries to one name server (numeric IPv4 address and port) instead of the
// system's, asked once a second, twice at most; null restores the system resolver. Takes effect
// for resolver states opened afterwards (dns_cleanup_thread closes the calling thread's).
void dns_set_nameserver(const char *addr, int port);

#endif  // KIV_BASE_DNSTYPE_H
