// Proxy sessions: an incoming session paired with partner sessions on other connectors, through
// which messages and logins pass. The proxy flags of an instance change under its proxy
// information's flag lock, its proxy state under the instance's thread lock.
#ifndef KIV_SERVICES_PROXY_H
#define KIV_SERVICES_PROXY_H

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct proxyinfo_s proxyinfo_t;
typedef struct qe_s QE;

typedef enum proxy_state_e {
  PROXY_STATE_FREE = 0,
  PROXY_STATE_CONNECTING = 1,
  PROXY_STATE_CONNECTED = 2,
  PROXY_STATE_SLAVE = 3,
} proxy_state_t;

#define PROXY_FLAG_RAW 0x8              // raw pass-through: no DLR requested or decided
#define PROXY_FLAG_TAKES_QUEUE 0x20     // may take its partner's queue when connected
#define PROXY_FLAG_PARTNER_GONE 0x80    // the proxied partner has logged out
#define PROXY_FLAG_DISCONNECTING 0x100  // the pairing is disconnecting or was shut down

int cc_getproxyflags(connectorchild_t *cc);
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);
proxy_state_t cc_getproxystate(connectorchild_t *cc);
void cc_setproxystate(connectorchild_t *cc, proxy_state_t state);

void connector_clearmyproxy(connectorchild_t *cc);
// Non-zero when partner instances could be had for an accepted proxy session.
int connector_getproxyinstance(connectorchild_t *cc);
void proxy_disconnect_me(connectorchild_t *cc);
void proxy_logout_reply(connectorchild_t *cc);
// The partner connector a message goes to, with the partner's instance number; null without
// partners.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);
void proxy_printslave(connectorchild_t *cc, const char *func, const char *text);
void proxy_wakeup_all(connectorchild_t *cc, int event);

// Free a QE's proxy entry information (logged at DEBUG2); null ignored.
void proxyentryinfo_free(void *entryinfo);
proxyinfo_t *proxyinfo_create(void);
void proxyinfo_free(proxyinfo_t *p);

#endif  // KIV_SERVICES_PROXY_H
