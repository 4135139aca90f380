// The connector framework's objects: a connector (one configured peer or service), its instances
// (one per session it may hold at a time, each served by its own thread) and the per-thread
// context through which drivers read the connection.
//
// Ownership: the registry (`connectors`, `connector_tree`) holds every connector until shutdown.
// A connector owns its instances: live ones by slot in `children`, ended ones on `deathrow`, and
// the dummy instance (-1) that acts for the connector without a session. A thread context belongs
// to its thread alone and is never locked.
//
// Locks of a connector: `childlock` guards `children` and `deathrow`; `flaglock` the three flag
// words (stored atomically, so that one word may be read without it); `registerlock` `inuse` and
// `maxinuse`; `reroutelock` `holduntil`; `log_lock` the two log levels (stored atomically, so one
// alone is read without it); `sessions_lock` `sessions`; the other locks the fields their names
// give. `state_summary` is read and written with atomic operations only. Locks of an instance:
// `threadlock` guards `flags`, `threadstate`, `readerthreadstate`, `bindtype`, `wsinfo`, the parked
// failures and `summary_counted`; `trnlock` guards `trn`; `userlock` `au` and the user name. No
// lock of an instance is held while the framework calls into the state machine or the notifiers.
//
// This header holds the shared types alone, with the headers it includes for the members of the
// records: the thread context (core/thread.h), the protocol numbers (core/protocol.h) and the
// events (log/event.h). The loadable driver's table is in config/driver.h. The entry points are
// declared by folder: core/core.h, config/creation.h, receive/receive.h, queue/queue.h,
// send/send.h, session/session.h, log/log.h and group/group.h.
#ifndef KIV_CONNECTOR_CONNECTOR_H
#define KIV_CONNECTOR_CONNECTOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <tcutil.h>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/log/errorfilter.h"
#include "base/io.h"
#include "base/list.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/net/tcp.h"
#include "base/thread/threadtype.h"
#include "base/tree.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/csm.h"
#include "connector/core/protocol.h"
#include "connector/core/thread.h"
#include "connector/log/event.h"
#include "connector/log/notifiertype.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "plugin/plugintype.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/mapping.h"
#include "policy/oauth.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"
#include "services/cmr.h"
#include "services/dlrtype.h"
#include "services/proxy.h"
#include "services/sattype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct connectorinfo_s connectorinfo_t;
typedef struct protodriver_s protodriver_t;
typedef struct qe_s QE;
typedef struct message_s message_t;
typedef struct sslinfo_s sslinfo_t;
typedef struct proxyconfig_s proxyconfig_t;
typedef struct ucp_trninfo_s ucp_trninfo_t;
typedef struct cc_windowsize_s cc_windowsize_t;
typedef struct kivuser_sessions_s kivuser_sessions_t;

// ---- instance flag word (connectorchild_t.flags) ----

#define CC_FLAG_ONE 0x1               // deliver one waiting message
#define CC_FLAG_ALL 0x2               // deliver all waiting messages
#define CC_FLAG_BOUNCE 0x4            // drop the connection and connect again
#define CC_FLAG_ABORT 0x8             // close the connection
#define CC_FLAG_LOGOUT 0x10           // the user must be logged out
#define CC_FLAG_REFRESH_LOCKED 0x20   // the configuration refresh holds refreshlock
#define CC_FLAG_JUST_CONNECTED 0x40
#define CC_FLAG_CLOSING 0x80          // a logout was started by the state machine
#define CC_FLAG_FAILED 0x100          // parked failures wait for the instance thread
#define CC_FLAG_WAIT_ACCEPT 0x200     // waiting on the connector's accept lock
#define CC_FLAG_TERMINATE 0x400       // the instance must end
#define CC_FLAG_REFRESH_WRITER 0x800  // refresh asked of the writer
#define CC_FLAG_REFRESH_READER 0x1000
#define CC_FLAG_WRITER_PAUSED 0x2000
#define CC_FLAG_READER_PAUSED 0x4000
#define CC_FLAG_GLOBALLY_ALLOWED 0x8000  // the peer is in IP_ALLOW: no per-user address checks
#define CC_FLAG_AWAITING_REQUEST 0x10000  // accepted, nothing read yet: FIRSTREQUESTTIMEOUT runs

// ---- driver hooks ----

typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, deadline_t *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t **pdup);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef void (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(const connectorchild_t *cc, const connector_t *out,
                                           QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command,
                                                int status);
typedef void (*connector_func_ct_t)(connectorthread_t *ct);
typedef int (*connector_func_ct_read_some_t)(connectorthread_t *ct);

// ---- records ----

// The description of an instance handed to plug-ins.
struct connectorinfo_s {
  int instance;
  int loglevel;     // the connector's level when the instance was made
  vbuf_t name;      // connector name
  vbuf_t username;  // default-option USERNAME
  vbuf_t password;  // default-option PASSWORD; never logged while passwords are hidden
};

struct connector_s {
  ozm_msgtype_t default_msgtype;
  char billing_prefix;
  int conntype;
  int current_instances;
  dlrvalue_t default_dlr_in, default_dlr_out;
  int default_vp;
  int delayfirstmessage;
  int destport_in;
  ozm_status_t dlr_expires_status;
  int dlr_loglevel;
  int dlrminmatchlength;
  int8_t dlr_idstrip;
  int dlr_text_format;
  int error_limit_interval, error_limit_maxcount;
  int first_trn;
  int flags, flags2;
  int force_charcode;
  int force_dcs;
  dlrvalue_t force_dlr_in, force_dlr_out;
  int force_vp;
  int idletimeout;
  int firstrequesttimeout;  // FIRSTREQUESTTIMEOUT: seconds an accepted connection has for its
                            // first request (incoming connectors); 0 none
  int instances;
  int interfaceversion;
  int inuse;
  int keepalive;
  int logdb_mask;
  int loglevel;
  int logmessage;
  int longmessage;
  int maxfailedconnects, maxfailedsleep;
  int maxinuse;
  int maxconnectionsperip;  // MAXCONNECTIONSPERIP: -1 unset (INSTANCES - 1), 0 no cap
  int maxmessagelength, messagelength;
  int messages_per_request;
  int mms_charcode;
  int mode;
  int modem_bps;
  int msgdelay;
  int opsentexpires;
  int opsmaxexpired;
  int opsmaxoutstanding, opsmaxpending;
  int opsmaxpersession;
  int pollreceive;
  int prefixlength;
  protocol_t protocol;
  int qemaxtries;
  int qpriority;
  int queue_size;
  int retrytime;
  int simulate;
  int smpp_ussd_service_op;
  ozm_operation_t smscop;
  int sourceport_in;
  subprotocol_t subprotocol;
  int tls;
  int type;
  int ucp_default_nt;
  int waitbeforeconnect, waitdelay;
  time_t expire_at;
  time_t expire_merge_after;
  time_t last_reroute;
  time_t oldest;
  time_t recount_at;
  time_t refreshat;
  accessuserholder_t *auh;
  acl_t *aclblack, *aclwhite;
  vbuf_t address, addressrange;
  vbuf_t authpassword, authusername;
  vbuf_t dlr_failover, dynamic_dlr_route;
  vbuf_t failover, failover_all;
  vbuf_t gsmstore, initstring;
  vbuf_t interfaceversion_str;
  vbuf_t masqkey;
  vbuf_t messageid_prefix;
  vbuf_t mimeboundary;
  vbuf_t modem;
  const char *name;  // points into name_buf
  vbuf_t name_buf;
  vbuf_t parsemessage;
  vbuf_t quotedsubject;
  vbuf_t redirect;
  vbuf_t separator;
  vbuf_t tz;
  vbuf_t url, urlhost;
  vbuf_t vasid, vaspid;
  vbuf_t waitfor;
  int xauth;
  connectorchild_t *dummychild;
  vbuf_t subaddress;
  fdinfo_t fd;
  filterlist_t *charges;
  http_pluginconfig_t *perlinfo;
  pbuf_t *localdomains;
  list_t *queue;
  list_t *replacements, *replacements_in, *replacements_source, *replacements_source_in;
  list_t *retryscheme;
  list_t *unrouted;
  mapping_t *mapping;
  ozm_oh_t oh_default;
  ozm_oh_t oh_forced;
  mutex_t *childlock, *flaglock, *lock, *mergelock, *queuelock, *queuesizelock, *registerlock,
      *reroutelock;
  pbuf_t *aah;
  pbuf_t *children;
  pbuf_t *deathrow;
  pbuf_t *localips;
  pbuf_t *plugins;
  pbuf_t *satpool_lookup, *satpool_lookup_in;
  pbuf_t *urlhandlers;
  pcre2_code *wap_regexp_in, *wap_regexp_in_utf8;
  sublist_t *regexp_destaddr, *regexp_destaddr_in, *regexp_keyword, *regexp_message,
      *regexp_sourceaddr, *regexp_sourceaddr_in;
  protodriver_t *protodriver;
  proxyconfig_t *proxies;
  qstats_t *qstats;
  routelist_t *routelist;
  satpool_t *satpool_create, *satpool_create_in;
  sslinfo_t *sslinfo;
  throttle_t *throttle;
  tree_t *parts;
  tree_t *queues;
  vbuf_t default_protocolid, force_protocolid;
  vbuf_t prompt;
  vbuf_t route;
  void *dllconfig, *dllhandle;
  void *errorcode_map;
  void *merr_to_mers_map, *smpp_nec_to_ucp_rsn_merr_map, *smpp_to_ucp_ec_map, *ucp_to_smpp_map;
  connector_func_keepalive_t func_keepalive;
  connector_func_login_t func_login;
  connector_func_logout_t func_logout;
  connector_func_pollreceive_t func_pollreceive;
  connector_func_readoperation_t func_readoperation;
  connector_func_send_t func_send;
  connector_func_clear_trn_t func_clear_trn;
  connector_func_trninfo_free_t func_trninfo_free;
  connector_func_trninfo_init_t func_trninfo_init;
  connector_func_update_id_t func_update_id;
  connector_func_update_retries_t func_update_retries;
  int tonnpi_values[6];
  typed_address_t addressinfo[2][2][2];  // [default, forced][source, destination][in, out]
  int maxqueuesize, maxqueuesize_soft;
  vbuf_t note;
  int esmclass_clearmask;
  int64_t retry_offset;
  mutex_t *retry_offset_lock, *expire_at_lock;
  pcre2_code *valid_destaddr_in;
  int max_vp;
  int force_dcs_text;
  int default_charcode_text_in, default_charcode_text_in_soft, default_charcode_text_out;
  struct timeval holduntil;
  vbuf_t dbprofile_name;
  int replace_if_present;
  int flags3;
  int smpp_key_for_mnc, smpp_key_for_mcc, smpp_key_for_mncmcc, smpp_key_for_msc,
      smpp_key_for_imsi;
  int dcs_for_latin1, dcs_for_ia5;
  notifiers_t notifiers;
  void *flood_filter;
  url_t *full_url;
  // URL_ALLOWED_HOSTS of an outgoing HTTP connector: "host:port" items separated by blanks or
  // commas, checked at creation; the hosts a message's DLRADDRESS may name as its own URL.
  vbuf_t url_allowed_hosts;
  mutex_t *merge_in_lock;
  pbuf_t *merge_in_entries;
  ozm_longmode_t longmode;
  TCMAP *sessions;  // user name -> kivuser_sessions_t *
  mutex_t *sessions_lock;
  routelist_t *redirect_routelist;
  mutex_t *log_lock;
  rotate_params_t *rotate_params;
  uint32_t supported_output_encodings;
  vbuf_t copy_to;
  int persistent_instances;
  pbuf_t *throttle_in, *throttle_out;
  oauth_token_info_t oauth_token_info;
  connector_func_ct_t func_ct_init;
  connector_func_ct_t func_ct_reset;
  connector_func_ct_read_some_t func_ct_read_some;
  connector_func_ct_t func_ct_cleanup;
  // Largest frame ct_read_needed accepts; set by the driver, 0 means CC_FRAME_LIMIT_DEFAULT.
  int read_frame_limit;
  // Set by a driver whose clients log in with a request of their own (an SMPP bind): an accepted
  // session stays CONNECTED until that login succeeds, with or without user accounts.
  int bind_required;
  // The instances in `children` counted by state (core/statesummary.h); atomic accesses only.
  uint64_t state_summary;
  // The instances waiting for work (queue/waiters.h); its own lock.
  struct connector_waiters_s *waiters;
};

struct connectorchild_s {
  int authprotocols;
  int bindtype;
  int bind_op_sent;
  int failedconnects;
  connector_event_t failedevent;
  int failedflags, failedlevel, failedstatus;
  int flags;
  int instance;
  int interfaceversion;
  ozm_operation_t lastcommand;
  int lasterror, lastlevel;
  int maxfailedconnects, maxfailedsleep;
  int nexpired;
  int nopssentsession;
  thread_state_t readerthreadstate;
  int reason;
  int retryflags, retrytime;
  int sessionid;
  int status;
  thread_state_t threadstate;
  int trn;
  int unbindreceived;
  time_t holduntil;
  time_t lastop;  // the reader and the instance thread both set it: cc_lastop/cc_set_lastop only
  time_t lastpollreceive;
  time_t maxfailedtime;
  time_t reader_alive_at;
  accessuser_t *au;
  char *remoteip;  // points into remoteip_buf
  vbuf_t remoteip_buf;
  vbuf_t systemid;
  char *username;  // points into username_buf
  connectorinfo_t *info;
  connector_t *connector;
  domaininfo_t *domaininfo;
  kiv_ipaddr_t inaddr, remoteaddr;
  error_filter_t *error_limit;
  FaxData *FD;
  pbuf_t opssent;
  mutex_t opssent_lock, pending_messages_lock, pending_replies_lock, queuelock, readerlock,
      refreshlock, threadlock, trnlock, userlock;
  zrtthread_t *readerthread;
  pbuf_t pending_messages, pending_replies;
  proxyinfo_t *proxyinfo;
  proxy_state_t proxy_state;
  QE *failedqe;
  QE *qe;
  qstats_t *qstats;
  ucp_trninfo_t *trndata;
  void *driverinfo, *plugininfo, *transportinfo;
  cc_windowsize_t *wsinfo;
  char *nameno;  // points into namenobuf
  struct timeval holddelay;
  zrtcond_t cond;
  csm_t *csm;
  vbuf_t remoteport;
  vbuf_t namenobuf;
  size_t max_message_size;
  vbuf_t username_buf;
  // Failures parked by connector_mark_fail (cc_failure_t *, owned), oldest first; under
  // threadlock. The failed* fields above hold the latest one taken by ct_isfailed.
  pbuf_t failures;
  // Whether threadstate is counted in the connector's state summary (while in `children`);
  // under threadlock.
  int summary_counted;
  // Received messages of the instance whose completion has not run yet
  // (connector_handle_received_async); read and changed atomically. A session ends only once
  // it is 0 (connector_receive_wait).
  int receives_in_flight;
};

// The instance's last operation (monotonic seconds), read and set atomically.
static inline time_t cc_lastop(const connectorchild_t *cc) {
  return __atomic_load_n(&cc->lastop, __ATOMIC_RELAXED);
}
static inline void cc_set_lastop(connectorchild_t *cc, time_t t) {
  __atomic_store_n(&cc->lastop, t, __ATOMIC_RELAXED);
}

#endif  // KIV_CONNECTOR_CONNECTOR_H
