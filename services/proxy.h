// Proxy sessions: an incoming session paired with partner sessions on other connectors, through
// which messages and logins pass. The proxy flags of an instance change under its proxy
// information's flag lock, its proxy state under the instance's thread lock.
#ifndef KIV_SERVICES_PROXY_H
#define KIV_SERVICES_PROXY_H

#include <tcutil.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

// A link to one session: a connector and the instance number on it.
typedef struct proxyentryinfo_s {
  connector_t *connector;  // not owned
  int instance;
} proxyentryinfo_t;

// A request relayed to a partner: the client's transaction number and the session it came from.
typedef struct proxytrninfo_s {
  int trn;
  proxyentryinfo_t *entryinfo;  // owned
} proxytrninfo_t;

// Writes the login or logout answer to the client in the driver's protocol.
typedef int (*post_login_response_t)(connectorchild_t *cc, QE *qe, int trn);

// The proxy state of one instance. `flaglock` guards `flags`; `lock` guards the partner list,
// `current`, `trnmap`, the stored login and the callbacks.
typedef struct proxyinfo_s {
  int flags;                 // PROXY_FLAG_ bits
  int current;               // index of the partner last chosen for a message; -1 none
  int login_trn;             // transaction numbers of the client's pending login and logout
  int logout_trn;
  mutex_t flaglock;
  mutex_t lock;
  pbuf_t entries;            // proxyentryinfo_t *, owned: for a master its slaves, else its master
  TCMAP *trnmap;             // 4-byte transaction number -> proxytrninfo_t * (owned)
  QE *login_qe;              // owned: the client's login, kept to log in slaves
  post_login_response_t post_login_response;
  post_login_response_t post_logout_response;
} proxyinfo_t;

typedef enum proxy_state_e {
  PROXY_STATE_FREE = 0,
  PROXY_STATE_CONNECTING = 1,
  PROXY_STATE_CONNECTED = 2,
  PROXY_STATE_SLAVE = 3,
} proxy_state_t;

#define PROXY_FLAG_RAW 0x8              // raw pass-through: no DLR requested or decided
#define PROXY_FLAG_MULTI 0x10           // a master keeps one slave on every partner connector
#define PROXY_FLAG_TAKES_QUEUE 0x20     // may take its partner's queue when connected
#define PROXY_FLAG_LOGIN_REPLIED 0x20   // the client's login has been answered (same bit)
#define PROXY_FLAG_BIND_PENDING 0x40    // a raw partner sent its own bind and awaits the answer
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
// Pass a client's login (qe, taken) to its partner sessions; answer(cc, reply, trn) is called once,
// with the first partner's login reply (its STATUS option: 0 accepted) and trn. 0.
int proxy_login(connectorchild_t *cc, QE *qe, int trn, post_login_response_t answer);
// The partner session cc got its login answer (qe, taken); fatal when the peer refused for good.
void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal);
// Pass a client's logout (qe, taken; may be null) to its partners; answer(cc, null, trn) once they
// have all gone. 0.
int proxy_logout(connectorchild_t *cc, QE *qe, int trn, post_login_response_t answer);
// The partner connector whose MESSAGEID_PREFIX begins the message id; null when none.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const vbuf_t *messageid);
// The partner connector a message goes to, with the partner's instance number; null without
// partners.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted);
void proxy_printslave(connectorchild_t *cc, const char *func, const char *text);
void proxy_wakeup_all(connectorchild_t *cc, int event);

// A link to the instance; null for null.
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
// Free a QE's proxy entry information (logged at DEBUG2); null ignored.
void proxyentryinfo_free(void *entryinfo);
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
// Frees the link too; null ignored.
void proxytrninfo_free(proxytrninfo_t *info);
// A free pairing: no flags, no partner, current -1, an empty transaction map.
proxyinfo_t *proxyinfo_create(void);
// Frees the partner links, the transaction map with its records and the stored login; null ignored.
void proxyinfo_free(proxyinfo_t *p);

#endif  // KIV_SERVICES_PROXY_H
