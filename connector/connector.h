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

#ifndef KIV_PROXYCONFIG_T_DEFINED
#define KIV_PROXYCONFIG_T_DEFINED
// PROXY / PROXYRAW partners of a connector.
struct proxyconfig_s {
  int next;        // round-robin position of the partner used next (guarded by lock)
  int flags;       // 2 load balance, 4 several partners without it, 8 raw, 0x10 multi
  mutex_t lock;
  pbuf_t entries;  // the partners, owned
};
#endif

// ---- protocol numbers and small enumerations ----

typedef enum protocol_e {
  PROTOCOL_NONE = 0,
  PROTOCOL_OZM = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_SMTP = 3,
  PROTOCOL_UCP = 4,
  PROTOCOL_CIMD = 5,
  PROTOCOL_CIMD2 = 6,
  PROTOCOL_TAP = 7,
  PROTOCOL_SMPP = 8,
  PROTOCOL_OIS = 9,
  PROTOCOL_GSM = 10,
  PROTOCOL_EBE = 11,
  PROTOCOL_CDR = 12,
  PROTOCOL_FAX = 13,
  PROTOCOL_MM1 = 14,
  PROTOCOL_EAIF = 15,
  PROTOCOL_MM7 = 16,
  PROTOCOL_PAP = 17,
  PROTOCOL_CMG = 18,
  PROTOCOL_DLL = 19,
  PROTOCOL_ROUTE = 20,
  PROTOCOL_COUNT = 21,
} protocol_t;

// Protocol variants; SMSCI is the CIMD2 variant whose transaction numbers are not reduced.
typedef enum subprotocol_e {
  SUBPROTOCOL_NONE = 0,
  SUBPROTOCOL_HTTP_MOBILEWAY = 1,
  SUBPROTOCOL_HTTP_SWAPCOM = 2,
  SUBPROTOCOL_MM7_TMOBILE = 3,
  SUBPROTOCOL_SMSCI = 4,
  SUBPROTOCOL_PAP_PPG = 5,
  SUBPROTOCOL_HTTP_DYNAMIC = 6,
  SUBPROTOCOL_HTTP_SYNIVERSEHLR = 7,
  SUBPROTOCOL_HTTP_TYNTECHLR = 8,
  SUBPROTOCOL_HTTP_JSON = 9,
} subprotocol_t;

// Session kind of a login: transmit, receive or both; -1 until known.
typedef int bindtype_t;
#define BINDTYPE_UNKNOWN (-1)
#define BINDTYPE_TX 1
#define BINDTYPE_RX 2
#define BINDTYPE_TRX 3

#ifndef KIV_CONNECTOR_EVENT_T_DEFINED
#define KIV_CONNECTOR_EVENT_T_DEFINED
// Events of the connector event log.
typedef enum connector_event_e {
  CONNECTOR_EVENT_CONNECT = 0,
  CONNECTOR_EVENT_DISCONNECT = 1,
  CONNECTOR_EVENT_LOGIN = 2,
  CONNECTOR_EVENT_LOGOUT = 3,
  CONNECTOR_EVENT_SEND = 4,
  CONNECTOR_EVENT_RECEIVE = 5,
  CONNECTOR_EVENT_TRUNCATE = 6,
  CONNECTOR_EVENT_REJECT = 7,
  CONNECTOR_EVENT_EXECFAIL = 8,
  CONNECTOR_EVENT_MAXFAIL = 9,
  CONNECTOR_EVENT_EXPIRE = 10,
  CONNECTOR_EVENT_FILTER = 11,
  CONNECTOR_EVENT_PLUGIN = 12,
  CONNECTOR_EVENT_PACKET = 13,
  CONNECTOR_EVENT_QUERY = 14,
  CONNECTOR_EVENT_DELETE = 15,
  CONNECTOR_EVENT_COUNT = 16,
} connector_event_t;
#endif

#ifndef KIV_MULTITIME_T_DEFINED
#define KIV_MULTITIME_T_DEFINED
// One moment on both clocks.
typedef struct multitime_s {
  struct timeval wall;       // wall clock (with the time offset)
  struct timeval monotonic;  // monotonic clock
} multitime_t;
#endif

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
#define CC_FLAG_PEER_REFUSED 0x8000   // the peer address was refused

// Roles of a thread context (connectorthread_t.flags).
#define CT_FLAG_READER 0x1
#define CT_FLAG_WRITER 0x2

// Parts of ct_update2.
#define CT_UPDATE_INSTANCE 0x1
#define CT_UPDATE_COUNTS 0x2

// Read limits: a line may hold at most CC_LINE_LIMIT bytes; a frame at most the connector's
// `read_frame_limit` (a driver sets it; 0 means CC_FRAME_LIMIT_DEFAULT).
#define CC_LINE_LIMIT 65536
#define CC_FRAME_LIMIT_DEFAULT (1024 * 1024)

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

// A function of a loadable driver that works on the instance's argument record (the encoders,
// the second status call and the argument-based transport): 0 done, 1 send the record's data and
// call again with the answer, 2 failure (close the connection).
typedef int (*dll_encoder_t)(connectorchild_t *cc, void *arg);

// ---- records ----

// The description of an instance handed to plug-ins.
struct connectorinfo_s {
  int instance;
  int loglevel;     // the connector's level when the instance was made
  vbuf_t name;      // connector name
  vbuf_t username;  // default-option USERNAME
  vbuf_t password;  // default-option PASSWORD; never logged while passwords are hidden
};

// Function table of a loadable driver.
#define PROTODRIVER_OWN_TRANSPORT 0x1
#define PROTODRIVER_REPORTS_SENDS 0x2
#define PROTODRIVER_NO_EVENTLOG 0x4
#define PROTODRIVER_NO_UNPACK 0x8
struct protodriver_s {
  int flags;
  char funcexists[40];  // by function number: 1 when present
  void (*shutdown)(connector_t *connector);
  void (*init)(connectorchild_t *cc);
  void (*func_free)(connectorchild_t *cc);
  dll_encoder_t encodelogin;
  dll_encoder_t encodemessage;
  dll_encoder_t encodepoll;
  dll_encoder_t encodelogout;
  void (*setmessagestatus)(connectorchild_t *cc, message_t *message, int status);
  dll_encoder_t setmessagestatus2;
  void (*transport_init)(connectorchild_t *cc);
  void (*transport_free)(connectorchild_t *cc);
  int (*write)(connectorchild_t *cc, vbuf_t *data);
  int (*read)(connectorchild_t *cc, vbuf_t *data, int *status, int *more);
  dll_encoder_t write2;
  dll_encoder_t read2;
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
};

// A failure seen on a thread that must not handle it, parked for the instance thread.
typedef struct cc_failure_s {
  int level;
  connector_event_t event;
  int flags;
  int status;
  QE *qe;
} cc_failure_t;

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

// Read states of the drivers that read frames piece by piece.
typedef enum ucp_read_state_e {
  UCP_READ_STATE_SKIP_UNTIL_STX = 0,
  UCP_READ_STATE_READ_HEADER = 1,
  UCP_READ_STATE_READ_BODY = 2,
} ucp_read_state_t;

typedef enum http_read_state_e {
  HTTP_READ_STATE_READ_REQUEST = 0,
  HTTP_READ_STATE_READ_HEADERS = 1,
  HTTP_READ_STATE_READ_BODY = 2,
} http_read_state_t;

typedef enum http_read_response_state_e {
  HTTP_READ_RESPONSE_STATE_READ_STATUS = 0,
  HTTP_READ_RESPONSE_STATE_READ_HEADERS = 1,
  HTTP_READ_RESPONSE_STATE_READ_BODY = 2,
  HTTP_READ_RESPONSE_STATE_READ_BODY_UNLIMITED = 3,
  HTTP_READ_RESPONSE_STATE_READ_CHUNK_SIZE = 4,
  HTTP_READ_RESPONSE_STATE_READ_CHUNK = 5,
  HTTP_READ_RESPONSE_STATE_READ_NEWLINE_AFTER_CHUNK = 6,
} http_read_response_state_t;

// Per-driver read records; each driver defines its own and keeps it here per thread.
struct smpp_op_s;
struct ucp_op_s;
struct http_request_s;
struct http_response_s;

struct connectorthread_s {
  bindtype_t bindtype;
  int flags;  // CT_FLAG_ role bits
  int cc_flags;
  thread_state_t state, reader_state;
  int proxy_state;
  int opssent;
  int opsmaxoutstanding, opsmaxpending;
  int pending_messages, pending_replies;
  int connector_flags[3];
  time_t last_expire_check;
  multitime_t now;
  struct timeval next;
  connectorchild_t *cc;
  void *protoinfo;
  void (*protoinfo_free)(void *protoinfo);
  vbuf_t username;
  vbuf_t data_read, data_read2;
  int bytes_wanted;
  bool reading_header;
  struct smpp_op_s *smpp_op;
  struct ucp_op_s *ucp_op;
  ucp_read_state_t ucp_read_state;
  struct http_request_s *http_request;
  http_read_state_t http_read_state;
  regexp_matcher_t header_matcher;
  struct http_response_s *http_response;
  http_read_response_state_t http_read_response_state;
  size_t chunk_len;
  slice_t body;
  int read_limit_logged;  // a read past a limit was logged on this context
  // Failures taken from the instance by ct_isfailed (cc_failure_t *, owned), oldest first; the
  // thread handles and removes them.
  pbuf_t failures;
};

// ---- registry ----

extern pbuf_t *connectors;     // every connector, in creation order
extern tree_t *connector_tree;  // name -> connector_t *

// Create the registry (idempotent).
void connectors_init(void);
void connector_add(connector_t *connector);
// The connector of that name, or null.
connector_t *connector_find(slice_t name);
// At shutdown: every instance goes to deathrow, the listening sockets close; frees the tree.
void connectors_clear(void);
// Free every connector and the registry.
void connectors_free(void);

// Install the name lookups of the message store, the route targets and the instance log
// decisions.
void connector_install_hooks(void);

// ---- connectors ----

connector_t *connector_create(const char *name);
void connector_clear(connector_t *connector, int everything);
void connector_free(connector_t *connector);
void connector_free_ptr(connector_t **connectorp);
// Release the connector's loadable driver; the second argument is ignored.
void connector_unload_plugins(connector_t *connector, void *unused);

connectorchild_t *connector_getchild(connector_t *connector, int n);
void connector_get_children(connector_t *connector, pbuf_t *out);
connectorchild_t *connector_getdummychild(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
const char *connector_name(const connector_t *connector);
const char *connector_getprotocolstr(int protocol);
// The name of an instance state ("" for unnamed values).
const char *connector_getstatestr(int state);
void connector_retryscheme_destroy(list_t *list);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);

// ---- instances ----

connectorchild_t *connectorchild_create(connector_t *connector, int instance);
// Take the first free slot of children; the instance starts IDLE.
connectorchild_t *connector_createchild(connector_t *connector);
// The instance thread's exit: out of its slot, onto deathrow (once: an instance the shutdown
// already moved there stays as it is).
void connector_childexit(connectorchild_t *cc);
// The thread's last step with its instance: connector_childexit and the state DEAD in one hold of
// the childlock; the thread must not touch the instance afterwards.
void connector_childretire(connectorchild_t *cc);
void connectorchild_destroy(void *cc);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
void cc_new_connection(connectorchild_t *cc, int fd);
int cc_trninc(connectorchild_t *cc);
void proxy_clear(proxyconfig_t *config);
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *p);
// Whether the connector's driver table is filled (a library or a script is loaded). A table that
// was unloaded, or whose load failed, is missing: nothing may be called through it.
bool protodriver_loaded(const connector_t *connector);
// Whether driver function funcno (1..39) can be called; false for a missing table.
bool protodriver_has(const connector_t *connector, int funcno);

// ---- thread contexts ----

void ct_init(connectorthread_t *ct, connectorchild_t *cc, int flags);
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **ctp);
void ct_destroy(connectorthread_t *ct);
void ct_reset(connectorthread_t *ct);
void ct_update2(connectorthread_t *ct, int parts);
void ct_update(connectorthread_t *ct);

// ---- reads (0 complete, -1 nothing more yet, -2 closed or past a limit) ----

int ct_read_needed(connectorthread_t *ct, int needed);
int ct_read_line(connectorthread_t *ct);
// Returns 0, -2, or the count still missing when the deadline passed or the instance ends.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline);
int cc_socket_closed(connectorchild_t *cc);

// ---- log decisions ----

// The connector's level (1 for no connector), and its DLR level in *dlr_level when asked: the two
// are read together under log_lock, the level alone with one atomic load.
int connector_get_loglevels(connector_t *connector, int *dlr_level);
// Change both levels (under log_lock; the log decisions read them without it).
void connector_set_loglevels(connector_t *connector, int loglevel, int dlr_level);
int connector_logcheck(connector_t *connector, int flags);
int connectorchild_logcheck(connectorchild_t *cc, int flags);
int connectorinfo_logcheck(connectorinfo_t *info, int flags);
// Log a line about an instance through its connector's log decision.
void cc_log(connectorchild_t *cc, int flags, const char *format, ...) XLOG_PRINTF(3, 4);

// ---- instance flags and states ----

int cc_setflags(connectorchild_t *cc, int bits);
int cc_clearflags(connectorchild_t *cc, int bits);
int cc_getflags(connectorchild_t *cc);
int cc_is_paused(connectorchild_t *cc);
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
// Non-zero (the number taken) when the context saw the failed flag: every failure parked on the
// instance moves to ct->failures and the flag is cleared.
int ct_isfailed(connectorthread_t *ct);
int connector_shouldterminate(connectorchild_t *cc);
void cc_signalreader(connectorchild_t *cc);
void cc_signalone(void *cc, void *arg);

thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notify);
void cc_setstate(connectorchild_t *cc, thread_state_t state);
int cc_setidle(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
void cc_setbindtype(connectorchild_t *cc, int bindtype);

void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status);

void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

slice_t connector_get_dlr_route(connector_t *connector, QE *qe, const char **reason);
// The general ROUTEDLR, set by each configuration run (the text is kept for the process's life).
void connector_set_global_routedlr(slice_t route);
// Copy the logged-in user's routes into the message: AUROUTE and ROUTESAT when the user has them;
// AUROUTELIST is the user's routing file or deleted, so that a routing file named on a message
// always comes from an account, never from a peer, an import or a plug-in.
void cc_set_au_routes(connectorchild_t *cc, QE *qe);

// ---- event log ----

// The event names of the line, by connector_event_t ("CONNECT" .. "DELETE").
extern const char *const connectorevents[CONNECTOR_EVENT_COUNT];

// Write an event of the instance at that level to its connector's event log ("connector.<name>")
// and, when the connector's logdb_mask has the event and a default database profile is set, a row
// of the table connectorlog. Nothing is written when the loadable driver turned the event log off
// (PROTODRIVER_NO_EVENTLOG) or the connector's level is below level. Always takes the record
// (freed). Passwords show as "*" while passwords are hidden and never reach a row.
typedef struct logdata_s logdata_t;
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *logdata);
// The event of a message, at INFO: DLR, QUERY_RESP, DELETE_RESP and MODIFY messages are marked by
// their detail word; a TUNNEL_DLR message is not logged. Takes the record.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *logdata);
// A SEND event of one PDU of a message (its part number in the line and the row). Takes the
// record.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *logdata);

// The parts of the event log, for its own files and tests: the line of an event (appended to out,
// ending with a line feed; the line up to its options is also appended to logdata->notebuf) and
// the row (0, or -1 when no handle or statement could be had).
void logdata_printon(connectorchild_t *cc, connector_event_t event, logdata_t *logdata,
                     vbuf_t *out, time_t *now);
int logdata_savedb(connectorchild_t *cc, connector_event_t event, logdata_t *logdata, time_t now);
// Forget the columns of connectorlog read from the database (they are read again with the next
// row); for a reload of the database profiles.
void logdata_savedb_reset(void);

// ---- PDU log ----

// What the instance logs of its PDUs: CONNECTOR_LOGPDU_FILE (the file "pdu.<name>": the connector's
// level is above INFO or it has LOGPDU) and CONNECTOR_LOGPDU_DB (rows of the table pdulog: LOGPDUDB
// with a default database profile; without a profile LOGPDUDB is cleared on the connector and a
// warning says so, once). 0: nothing. Drivers ask it before formatting a PDU.
#define CONNECTOR_LOGPDU_FILE 0x1
#define CONNECTOR_LOGPDU_DB 0x2
int connector_logpdu(connectorchild_t *cc);

// One connection line (CONNECT accepted, refused, connected or failed; DISCONNECT) to the PDU
// file and/or the table pdulog. error: 0 none, negative a negated errno, positive an OZM error
// code. remote: the peer's address text; sockaddr: the address actually used (shown after " at "
// when it differs from remote), or null; port and tlsversion may be null.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remote, const kiv_ipaddr_t *sockaddr,
                                 const char *port, const char *tlsversion);
// The text of a connection line (without the instance name and the line feed); 0, or -1 for an
// event that has no line.
int connector_logpdu_connection_text(connector_event_t event, int incoming, int error,
                                     const char *remote, const kiv_ipaddr_t *sockaddr,
                                     const char *port, const char *tlsversion, vbuf_t *out);

// One row of the table pdulog: rw "R" for incoming, else "W"; trn and status are left out when
// negative. The PDU text reaches the row with its passwords masked while passwords are hidden.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const char *operation, const char *pdu, int pdulen);
// out = text with password values and URL user information replaced while passwords are hidden
// (a plain copy otherwise): the form for log lines. Rows of pdulog are masked whatever the
// setting (connector_log_mask_secrets, connector/log/logmask.h).
void connector_logpdu_mask(slice_t text, vbuf_t *out);

// ---- splitting into PDUs and the message record ----

// Cut an outgoing message into the PDUs the instance's driver encodes and append them to pdus
// (qepdu_t *, each freed by the caller with qepdu_free whether splitting succeeded or not). Parts
// fit the connector's MESSAGELENGTH in the character code the text is sent in; a message needing
// more than one part gets a concatenation element numbered with the gateway-wide 8-bit
// reference; at most LONGMESSAGE parts are made (LONGMODE TRUNCATE keeps them and logs TRUNCATE,
// REJECT gives 18). The first part carries the DLR request value; PDUSEQMAX of the message is
// set to the number of parts. 0, or an OZM error code: the address formatter's, the body
// function's (*event = REJECT), 15 when the header leaves no room for text (or a UCS-2 text has
// an odd length), 18 (*event = REJECT), 5 without instance, list or message. event may be null.
// The reference counter is the only shared state, read and advanced under its own lock.
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event);

// Fill a message record for the drivers that work on one (loadable drivers, HTTP roads) from a
// message, or from one PDU of it when pdu is given. With SPLIT (and no PDU) the record's pdus
// receive the message's PDUs. The record refers to the message, not owning it. 0, or 2 with the
// OZM error code in *status: 5 without message or record, 11 an empty text with REJECT_EMPTY,
// the address formatter's or splitting's code.
int qe_unpack(connectorthread_t *ct, QE *qe, qepdu_t *pdu, message_t *message, int *status);

// ---- bulk operations and lookup ----

// What the daemon does to all connectors at once, and the lookups by name. These run on the main
// thread while instance threads run: a connector's instances are walked under its childlock, the
// removed bit is read under flaglock, instance flags under threadlock.

// func(instance, arg) for every slot of `children` (empty slots too) of every connector not
// removed by a reload, under that connector's childlock; the registry is re-read at each step.
typedef void (*connector_foreach_func_t)(void *cc, void *arg);
void connector_foreach(connector_foreach_func_t func, void *arg);
// Post event to the instance's state machine; without one, signal its condition.
void cc_wakeup(connectorchild_t *cc, int event);
// cc_wakeup for every instance of a copy of `children`.
void connector_wakeup(connector_t *connector, int event);
// Verify the users of every connector not removed by a reload (once, at start).
void connector_verifyall(void);

// The state shown for a connector: DEAD (4) without instances, else BOUND (8) when any is bound,
// CONNECTED (1) when any is connected, IDLE (2) when all are idle, ERROR (3) when all failed, else
// DEAD. A forced-closed connector shows IDLE as DEAD and adds 0x1000; a held one adds 0x10. No
// connector: 4.
#define CONNECTOR_STATE_HELD 0x10
#define CONNECTOR_STATE_FORCED_CLOSED 0x1000
int connector_getstate(connector_t *connector);
// The instances' state alone, before the marks above (what connector_getstate & 0xF gives when the
// connector is not forced closed); read without a lock. No connector: 4.
int connector_instances_state(connector_t *connector);
// The counting step of connector_getstate: counts[0] + 1 and counts[state + 1] + 1 (counts has
// ZRTTHREADSTATE_LAST + 1 entries).
void connector_thread_getstate(connectorchild_t *cc, int counts[]);

// The connector of that name (trailing blanks ignored), or null for an empty name or none; one
// removed by a reload only with bit 0x1 of find_gone.
connector_t *connector_get_by_name_and_len(int length, const char *name, int find_gone);
// Null name gives null; any non-zero find_gone counts as 1.
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
connector_t *connector_getbyname_vbuf(const vbuf_t *name, int find_gone);
// Where a message for connector goes: its REDIRECT connector (not a removed one), else what its
// redirect routing list gives, else the connector itself; null for no connector.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *connector, QE *qe);
// Take that very entry out of a queue list and return it; null when it is not there.
QE *connector_queue_extractqe(list_t *list, QE *qe);
// The identity test of connector_queue_extractqe: non-zero when item is qe itself.
int connector_isnodeqe(void *item, const void *qe);

// A close request handed to the per-instance close steps.
typedef struct connector_closeall_s {
  int type;       // the connector type being closed: 2 outgoing, 1 incoming
  int terminate;  // non-zero when the instances must end
  int count;      // instances not yet idle
  connectorchild_t *initiator;  // not waited for (usually the one that asked); may be null
} connector_closeall_t;

// Close every connection gracefully; returns after its last round whether or not all became idle.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
// Pause every instance and reader thread for a configuration refresh; every instance touched is
// appended to children. True when all paused, or only instances of incoming connectors and
// readers still run.
bool connector_lockall(connectorchild_t *initiator, pbuf_t *children);
// Release the instances paused by connector_lockall (the initiator is left alone).
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
// End the threads of every connector of that type whose proxy configuration matches isproxy;
// true when such a connector still had threads alive after the first pause. A connector whose
// threads outlive the attempts leaves `connectors` (logged) and is never freed.
bool connector_shutdownbytype(int type, int isproxy);

// The per-instance steps of the close (for connector_foreach; arg is a connector_closeall_t *,
// empty slots accepted).
void connectorchild_closeall0(void *cc, void *close);
void connectorchild_closeall1(void *cc, void *close);
void connectorchild_closeall2(void *cc, void *close);
// Drop written logouts; when any was dropped, post GOT_UNBIND_RESPONSE.
void cc_clear_logouts(connectorchild_t *cc);
// Drop written logins; the number of written operations left.
int cc_clear_logins(connectorchild_t *cc);
// Unless paused for a refresh: drop logouts and logins, add what remains to *total (an int *).
void cc_count_outstanding(void *cc, void *total);
// Stop the instance's reader thread cooperatively and wait until it is DEAD (an overrun is
// logged, never cancelled); then the reader reference is cleared.
void cc_closereader(connectorchild_t *cc);
// Ask the instance to drop its session (flag 0x4); the old flags.
int cc_bounce(connectorchild_t *cc);
// Shutdown helper: an instance (or its reader) still alive adds one to *counter (an int *) and is
// signalled.
void cc_countalive(void *cc, void *counter);

// The reload pause point: when the refresh bit of the caller's kind is set, mark the thread paused
// and block on the instance's refreshlock until the reload releases it; non-zero when it paused.
int connector_checkrefresh(connectorchild_t *cc, int is_reader);

// ---- connection policy (connector_policy*.cc, session/early.cc, session/blocked.cc,
// session/readok.cc) ----
//
// The decisions an instance thread takes on each pass about its connection: connecting, idle
// time-outs, keep-alives and receive polls, logging out and disconnecting, expired operations,
// the pause after repeated failures, the mail domain of an MX instance, the connector's hold and
// leaving early. All run on the instance's own thread with its context; "now" is the context's
// monotonic clock (refreshed by ct_update2). The hold time is read under the connector's
// reroutelock, the user's idle time-out under the instance's userlock and the user's lock, list
// sizes under each list's lock, instance flags and states under threadlock.

// Send a keep-alive (func_keepalive) when the instance is BOUND, not aborting nor terminating,
// KEEPALIVE seconds have passed since its last operation and its number is below
// PERSISTENT_INSTANCES; the last operation becomes now.
void ct_keepalive(connectorthread_t *ct);
// A receive poll (func_pollreceive with arg) when POLLRECEIVE seconds have passed since the last
// one: 1 when one was made on a BOUND instance, or with checkonly when one is due; else 0.
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
// Whether an outgoing instance should connect now. *qep is cleared and receives the message found
// for it (taken from the queue, the caller's now); *domaininfop the mail domain to switch to.
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop);
// Connect an idle outgoing instance when it should (or wait on its condition until the next due
// time): 1 when it acted; *dobreak set when the instance must leave its loop.
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
// Whether the session has timed out: abort or bounce asked, forced closed, IDLETIMEOUT or the
// logged-in user's idle time-out passed since the last operation.
int connector_timedout(connectorthread_t *ct);
// Whether an idle BOUND or CONNECTED session should end now (never while paused for a reload).
int connector_should_disconnect(connectorthread_t *ct);
// Log out or close the session when it should end: 1 when it acted; *dobreak set when the
// instance must leave its loop.
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
// The protocol loops' idle close: 1 when a timed-out session was logged out and disconnected.
int connector_checktimeout(connectorthread_t *ct);
// Log out a BOUND outgoing instance: 1 when a logout was handled, 0 when there is none to send
// (the instance is then CONNECTED and the caller disconnects).
int connector_logout_outgoing(connectorthread_t *ct);
// In ERROR: 1 while the failure pause lasts (sleeps a second); at its end the last failure is
// forgotten, the instance becomes IDLE and 0 is returned. 0 in any other state.
int connector_maxfailsleep(connectorthread_t *ct);
// Expire overdue sent operations; 1 when some expired (the session closed gently at the
// OPS_MAXEXPIRED-th, or the first with 0, unless NO_DISCONNECT_ON_EXPIRE).
int connector_handle_expired(connectorthread_t *ct);
// connector_usedomain (the mail domain of an MX instance) is declared with the sending loop.
// The connect of an outgoing instance (defined with connecting): 0 or an error.
int connector_connect_ct(connectorthread_t *ct);

// The writer's reload pause point, then the connector's hold: 1 (after pausing the thread 1000 ms,
// or the milliseconds left when less than a second is) while holduntil lies after now (monotonic;
// null reads the clock). Without a hold an instance in ERROR becomes IDLE, the last failure is
// forgotten and 0 is returned.
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
// Whether the instance thread must leave (terminate flag, connector removed, or, when idle, its
// number no longer below INSTANCES).
int connector_early_exit(connectorchild_t *cc, int isidle);
// Whether the thread must stop at once, from its context: terminate flag, connector removed, or
// (a reader) its socket closed.
int ct_is_terminating(connectorthread_t *ct);
// The thread-context form of connector_early_exit: also a surplus instance with nothing
// outstanding and no operation for more than 5 seconds, and an idle incoming instance with
// nothing outstanding or a dead reader.
int ct_early_exit(connectorthread_t *ct, int isidle);
// The first successful read of a connection: the just-connected flag and the failed connects are
// cleared (once).
void connector_readok(connectorchild_t *cc);
// Forget the instance's last failure (level -1, command none, error 0).
void cc_clear_error(connectorchild_t *cc);

// ---- queue sizes and limits ----

// Entries waiting in the connector's lists, counted under queuelock. With plus_db_size also the
// queue service's count of the connector's entries, asked again at most once a second (now:
// monotonic seconds) and kept in queue_size under queuesizelock.
int connector_queuesize(connector_t *connector, time_t now, int plus_db_size);

// Results of connector_maxqueuesize_reached.
#define CONNECTOR_QUEUE_ROOM 0       // below both limits, or no limit set
#define CONNECTOR_QUEUE_FULL 1       // at MAXQUEUESIZE: target choice passes the connector over
#define CONNECTOR_QUEUE_SLOW_DOWN 2  // at MAXQUEUESIZE_SOFT: usable, but the caller must slow down
// Whether target choice may use the connector (the limits never refuse a direct hand-off).
// *nowp: monotonic seconds; 0 reads the clock and stores the reading back, so the members of one
// choice share it. Never sleeps: on CONNECTOR_QUEUE_SLOW_DOWN the caller calls
// connector_queue_pause once it holds no lock. Callers test for CONNECTOR_QUEUE_FULL by value.
int connector_maxqueuesize_reached(connector_t *connector, time_t *nowp);
// The soft limit's pause of the calling thread (100 ms).
void connector_queue_pause(void);
// Replace the pause (null restores the sleep). For tests.
void connector_set_queue_pause(void (*pause)(void));

// ---- termination, failure and retry (send/terminate_qe.cc, send/retrydecide.cc,
// session/failed.cc, send/retryscheme.cc) ----
//
// The instance's retry state (retryflags, retrytime, holddelay, the limits) is written by each
// decision on the instance's own thread and read right after it by the code acting on the same
// failure; a failure seen on the reader thread is parked (connector_mark_fail) instead. The
// connector's holduntil is raised under its reroutelock; the current message is taken under the
// instance's queuelock. connector_terminateqe2, connector_terminateqe and
// connector_retry_or_terminate are declared in seams.h.

// retryflags bits.
#define CC_RETRY_REQUEUE 0x1       // the message goes back into the queue instead of failing
#define CC_RETRY_PAUSE_DOMAIN 0x2  // pause the mail domain, drop the failed address from it
#define CC_RETRY_FAILED 0x4        // the instance failed: count a failed connect, pause or sleep
// Rule flags besides the retryflags it applies.
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

// Event flag of a failure that must not count as a failed connect.
#define CONNECTOR_FAIL_NOCOUNT 0x2000000

// Failure levels.
#define CONNECTOR_LEVEL_CONNECTION 0
#define CONNECTOR_LEVEL_MESSAGE 1

// One rule of a retry scheme. The rule list of a connector (`retryscheme`) holds them in file and
// line order; each item is a plain malloc'ed record.
typedef struct retryinfo_s {
  int level;  // 0 connection, 1 message
  int command_low, command_high;
  int error_low, error_high;
  int retrytime;  // seconds
  int connects;   // failed connects before the long sleep
  int maxsleep;   // seconds of the long sleep
  int flags;      // retryflags to apply, plus RETRYINFO_ANY_*
  struct timeval holddelay;
} retryinfo_t;

// What the reader of one retry scheme file keeps between its lines.
typedef struct retryscheme_parse_s {
  list_t *rules;             // where accepted rules are appended
  regexp_matcher_t matcher;  // the line pattern
} retryscheme_parse_t;

// The rules of the RETRYSCHEME files (vbuf_t * names), in order; an empty list without files. A
// file that cannot be read adds nothing; a bad line ends its file, the rules before it kept.
list_t *connector_retryscheme_loadlist(pbuf_t *files);
// Read one file into ctx->rules; the reader's status (0, -1 unreadable, or the refusing line's
// result).
int connector_retryscheme_load(const char *filename, retryscheme_parse_t *ctx);
// One line: 0 when it became a rule, -1 when it is refused (it must match whole, every number
// whole).
int connector_retryscheme_load_line(retryscheme_parse_t *ctx, vbuf_t *line, int row);
// "*" (sets anyflag in *flags), N or N with high text M; 0, or -1 for a text that is not a whole
// number. An empty or null high text gives high = low.
int retryscheme_parse_range(int *flags, int *low, int *high, const char *lowtext,
                            const char *hightext, int anyflag);
// Whether the rule holds for the key's level, command (command_low) and error (error_low).
int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key);

// Apply the retry scheme to the instance for a failure of that level, operation and error: the
// instance's retry state is set anew; a connection failure may hold the connector's queue or
// pause the mail domain.
void connector_update_retries(connectorchild_t *cc, int level, int command, int error);
// The retry state of connector_update_retries without acting on it (no hold of the queue, no
// pause of the mail domain): a reload re-arms every instance with it.
void connector_retries_compute(connectorchild_t *cc, int level, int command, int error);
// A failure not caused by the message: the scheme applied, the message (or else the instance's
// current one) put back with retryornotbusy, then the instance side of the failure.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                               int event_flags, int status);
// A failed connect, login or send on the instance (level 0); parked when called on the reader.
void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event,
                             int event_flags, int status);
// The same for the messages of list (QE *), which are all taken; the list is left empty.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, connector_event_t event,
                                  int event_flags, int status);
// The instance side of a failure: event line, error limit, proxy partner, close, failed connects.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int errorcode);
// The instance failed maxfailedconnects times: disconnect, re-route the queue, long sleep.
void connector_handle_maxfailed(connectorchild_t *cc);
// Put back a message whose failure was not its own: counted as a retry for a paused mail domain,
// a proxied message or one with its own URL, else back into the queue untouched. Takes the QE.
void retryornotbusy(QE *qe, connectorchild_t *cc);
// retryornotbusy for every message of list (QE *); the list is left empty.
void message_retryornotbusy(pbuf_t *list, connectorchild_t *cc);

// Closing an instance (session/disconnect.cc, session/gentleclose.cc): the gentle close lets
// the reader finish first; both leave the instance IDLE with its in-flight messages given back.
void connector_gentleclose(connectorchild_t *cc);
void connector_disconnect(connectorchild_t *cc);

// ---- sending, pending operations and responses (send/send.cc, send/send_pending.cc,
// send/opsent.cc, send/response.cc, send/aftersend.cc) ----
//
// Only the instance's writer thread writes to its connection; other threads queue operations on
// the pending lists and wake it. `pending_messages` (operations expecting a response) is guarded
// by pending_messages_lock, `pending_replies` by pending_replies_lock (held while replies are
// written), the sent list by opssent_lock (never held while writing). A QE lock may be held while
// one of these is taken, never the other way round. Every operation of a message leaves the
// pending and sent lists before the message is put back or retried.

// Flag of connector_after_send: no PDU of the message was refused.
#define CONNECTOR_AFTERSEND_ALL_OK 0x1000000

// Send one message on the thread's instance (before-send plug-ins, split, func_send per PDU under
// the QE lock). 0: every PDU was handed to the driver; above 0: an OZM error code with *event
// (and the text in errortext, may be null), the QE still the caller's; below 0: the driver could
// not send (lost or unbound connection): the message was already put back untouched and the
// instance failed at level 0, so the caller must not touch the QE.
int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errortext);
// Release the QE lock, then do what op_after_unlock asks (free, or finish as sent).
void qe_unlock(QE *qe, connectorthread_t *ct);
// The drivers' way to send an encoded operation: written at once on the writer thread (replies
// first, then the window check), else queued with DATA_TO_SEND (0). Takes the operation.
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
// Queue the operation on the instance's pending lists and wake it with event. Takes it.
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
// Write one operation now. 0 written (or queued behind a full window), -1 the instance is neither
// BOUND nor CONNECTED (dropped), -2 the connection is gone (EPIPE, EBADF), else the write error.
// Takes the operation.
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
// Write the operations of list (caller holds its lock) from the front without window check, at
// most maxcount (< 0: all; else at least one). A failed write stops and leaves its operation at
// the front; -2 sets *close_afterwards and posts READ_FATAL. Each write sets *activity. The
// number left in the list.
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int maxcount);
// Write the waiting replies; a lost connection closes the instance gently. Whether anything was
// written.
int connector_send_replies(connectorthread_t *ct);

// Append to the sent list; its new length.
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
// Take the oldest sent operation with trn out of the sent list (the caller's now; later ones with
// the same trn stay); with ok its round trip is profiled. Null when none.
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
// As connector_queue_extractopsent, but an operation carrying a PDU leaves the list only once its
// message is locked (*locked, which the caller unlocks; null for an operation without message):
// whoever takes the message's operations out and then takes its lock knows that no response is
// still working on it.
opsent_t *connector_queue_extractopsent_locked(connectorchild_t *cc, int trn, int ok,
                                               QE **locked);
// The message whose sent operations a walk over the sent list releases.
typedef struct cc_clear_same_qe_s {
  connectorchild_t *cc;
  const QE *qe;
} cc_clear_same_qe_t;
// Sent-list callback (pbuf_func_find_t, arg a cc_clear_same_qe_t *): for an operation whose PDU
// belongs to that message (same QE or same id text), clear the driver's trn record, free it with
// its PDU and answer 1 (remove it with PBUF_NOFREE); else 0. The caller holds opssent_lock.
int clear_same_qe(void *opsent, const void *ctx);
// Take every operation of the message (same QE or same id text) out of the pending lists and the
// sent list, each freed with its PDU and its driver trn record cleared; the number taken from the
// sent list. Done before the message is put back or retried, so a late response finds nothing.
int cc_clear_qe_ops(connectorchild_t *cc, const QE *qe);
// Unanswered operations past their expiry (checked at most once a second per thread): dropped,
// their messages put back for retry once each. The number expired.
int connector_ccops_expired(connectorthread_t *ct);

// One response of the peer: matched by trn to its sent operation; the message is finished once
// all its PDUs are answered. smscid may be empty; errortext may be null; with maybe_deleted an
// unknown trn is not logged.
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               slice_t smscid, int respstatus, const char *errortext,
                               int maybe_deleted);
// Finish a message after its last answer: DELIVERED, RELAYED (DLR_SUPPORT) with
// CONNECTOR_AFTERSEND_ALL_OK, else the retry decision. Takes the QE.
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *errortext, int flags);

// ---- the sending loop, route workers, pre-split and hold (send/sendloop.cc,
// connector_routeworker*.cc, receive/presplit.cc, group/hold.cc) ----
//
// connector_queue_message, ct_send_qe and connector_send_all_messages run on the instance's
// writer thread; the pending and sent lists they count are read under their own locks. The route
// workers share the connector's locked `unrouted` list with the receiving threads. The hold bit
// changes under the connector's flaglock; the hold time is read under its reroutelock.

// Decide whether the instance may take another message now and, when it may and one is ready,
// hand it to the driver (ct_send_qe). Waits on the instance condition while nothing may or can be
// taken. 1 when a message went to the driver; 0 otherwise, with *docontinue set when an MX
// instance had no mail domain to serve (its message was failed). An MX instance that switches to
// the message's domain puts the message back untouched (it leaves the old domain's session).
int connector_queue_message(connectorthread_t *ct, int *docontinue);
// Send one message through the driver; a refusal before sending goes to the retry decision. Takes
// the QE.
void ct_send_qe(connectorthread_t *ct, QE *qe);
// Write pending PDUs within the free room of the window: -1 when the window is full, else the
// activity the writer reported; *do_break is set when the connection must close afterwards.
int connector_send_all_messages(connectorthread_t *ct, int *do_break);

// Route worker thread body (zrtthread_create form: arg the instance, thread the handle): routes
// the connector's unrouted messages until the instance must end or the connector was removed.
int connector_routeworker(void *cc, void *thread);
// Start a route worker for the instance on a thread of its own, counted as running for the
// instance until its body has returned. 0, or -1 when no thread could be made.
int connector_start_routeworker(connectorchild_t *cc);
// Wait until no route worker started for the instance runs any more (its terminate flag must be
// set); a wait that overruns is logged every 10 seconds. The instance thread's last step before
// it retires, so an instance is never freed under its route worker.
void connector_wait_routeworkers(connectorchild_t *cc);
// The daemon's start lock, which every thread of the framework takes and releases once before it
// begins its work (null: no start lock, threads start at once).
void connector_set_startlock(mutex_t *lock);
void connector_wait_startlock(void);

// Split a received message into one entry per PDU (PRE_SPLIT), appended to qes; without PRE_SPLIT
// the message itself is appended. 0, or an OZM error code with qes unchanged and the message
// still the caller's. On 0 the message is one of the entries in qes.
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                vbuf_t *destaddr, pbuf_t *qes, connector_event_t *event);
// connector_pre_split_to_pbuf with the credit check of the instance's user for the entries it
// would make, done before anything is changed: 0, or an OZM error code with qes unchanged and the
// message still the caller's.
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                        pbuf_t *qes, connector_event_t *event);

// Put a connector on hold (hold non-zero) or release it; connector null: the instance's. A
// release wakes every instance with ENTRY_IN_QUEUE; holding wakes nobody.
void connector_hold(connectorchild_t *cc, connector_t *connector, int hold);

// The mail domain an MX instance serves (the connection policy, session/policy_domain.cc; weak,
// so a test program may replace it): 0 to go on (switching to domaininfo when it is another one:
// a connected instance logs out and closes gently first), -1 when the instance has no domain to
// serve, its current message then failed with 501 "Domain Missing".
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo);

// ---- services for the drivers (connector_services*.cc) ----

typedef struct dlr_messageinfo_s dlr_messageinfo_t;

// Attach a logged-in access user to the instance (the instance takes the caller's reference); a
// user attached before is given back first, as at logout.
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
// The code to give a client whose messages this proxied session forwards: unchanged between
// partners of one protocol, mapped between SMPP and UCP (with the map's text in errortext, which
// is emptied first), else defcode.
int connector_proxied_error(connectorchild_t *cc, int code, int defcode, vbuf_t *errortext);
// End the queued message with that id as DELETED, wherever it waits. With a logged-in user only
// that user's messages are found, unless the user has administrator permission.
void connector_delete_qe(connectorchild_t *cc, const char *id);
// A new DELETE message that forwards a cancel for a stored message to the connector it went out
// on; without source when both ton and npi are negative.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, const dlr_messageinfo_t *info,
                                      int ton, int npi);
// The strcmp order of two connectors' names: the comparator of pbuf_sort and qsort, each argument
// pointing to a connector_t * slot (a null slot or connector sorts as an empty name).
int connector_order_by_name(const void *a, const void *b);

// ---- connecting outgoing instances (connector_connect*.cc) ----
//
// Runs on the instance's own thread. Every failure is handed to the failure handling at the
// level the caller gives (0 the connector's address, 1 a message's own URL) with the instance's
// current message, which is given back exactly once there; a -1 without that (the ERROR pause,
// termination during the walk of a mail domain) leaves the current message where it was. The
// remote address texts are written under the instance's userlock.

// The whole sequence: where to connect (url, else the instance's mail domain), TCP or modem, TLS,
// WAITFOR, CONNECTED, then the driver's login. 0 connected and logged in (or SIMULATE 2), else -1.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
// To the connector's address for the current message; on failure the mail domain is released.
int connector_connect_ct(connectorthread_t *ct);
// connector_connect_ct on a temporary context.
int connector_connect(connectorchild_t *cc);
// To the message's own URL (a message-level failure), else to the connector's address.
int connector_connectqe(connectorthread_t *ct, QE *qe);
// To url (a message-level failure), else to the connector's address.
int connector_connecturl(connectorthread_t *ct, url_t *url);
// Open the connection (TCP over the URL's alternatives or the mail domain's addresses, or the
// modem): the descriptor (0 for a modem), or -1 with the failure handled. host and port get the
// peer that answered (may be null).
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message);
// One attempt on one address of a URL: url_perform's operation, arg a ct_connect_attempt_t *
// (connector/session/connect_int.h). 0 connected.
int ct_make_connection_url(url_t *url, void *arg);
// TLS on the instance's new connection when the address asks for it: true when the connection
// may be used; false after a failed handshake or when TLS is asked for without a client context
// (OZM error 13: handled, the connection closed). version gets the session's protocol.
bool cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *version,
                  int url_from_message);
// True when the thread's cached instance state is IDLE or ERROR.
bool ct_should_connect(connectorthread_t *ct);
// The state machine's connect hook: the sequence without the login step, to the connector's
// address, for the machine's message. 0 connected, the message left in the machine; -1 not, the
// message handed back once through the failure path (or left in the machine when nothing failed).
int ct_csm_connect(csm_t *csm, connectorthread_t *ct);

// ---- threads, serving loops and reader (connector_threads*.cc, connector_serve*.cc,
// session/reader.cc, receive/router.cc) ----
//
// Every instance runs on a thread of its own, started by connector_start_threads after each
// configuration run; a session of the two-thread model adds a reader thread. An instance is
// retired only by its own thread: its slot is cleared, it goes to `deathrow` and is shown DEAD in
// one step under the connector's childlock, after which the thread no longer touches it. Threads
// stop cooperatively (terminate flag, wake, socket shutdown), never by cancellation.

// Start what is missing for every connector (main thread, after each configuration run).
void connector_start_threads(void);
// Listener and instance threads of an incoming connector: 0, or the failing result.
int connector_register_incoming(connector_t *connector);
// Instance threads of an outgoing connector: 0 or -1.
int connector_register_outgoing(connector_t *connector);
// Thread bodies (zrtthread_create form: the instance, the thread's handle); return 1.
int connector_work_incoming(void *cc, void *thread);
int connector_work_outgoing(void *cc, void *thread);
// The outer loops of an instance thread.
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);
// The actions given to every state machine created from now on (null entries and a null table:
// the defaults); the table must outlive those machines. For tests.
void connector_set_csm_hooks(const csm_hooks_t *hooks);
// Set the modem device of the instance's connection handle to "/dev/" and MODEM.
void cc_set_line(connectorchild_t *cc);
// Wait up to msecs for every slot of the connector to be empty (its instance threads retired):
// 0 when they are, -1 otherwise. For shutdown paths and tests.
int connector_wait_threads_gone(connector_t *connector, int msecs);

// Take the connector's accept lock for an incoming instance: 1 unless the instance terminates.
int cc_lock_connector(connectorchild_t *cc);
// One pass of an incoming instance holding the accept lock: 1 when the lock was released during
// the pass (a connection was admitted), else 0 (the caller still holds it).
int connector_check(connectorchild_t *cc);
// Serve one accepted incoming connection to its end, on the calling thread.
void protocol_server(connectorchild_t *cc);
// One session of the instance (both directions), or the protocol's own loop.
void connector_sms_serve(connectorthread_t *ct);
// Start the reader thread when none runs and the instance is BOUND or CONNECTED.
void connector_start_reader(connectorthread_t *ct);
// Reader thread body (zrtthread_create form); returns 1.
int connector_reader(void *cc, void *thread);
// Steps of the loops: an unbind received (1 while one is pending), the per-session operation
// limit (1 when it closed), the refresh pause for the writer or the reader, a failure parked by
// the reader (1 when one was processed).
int ct_handle_unbind(connectorthread_t *ct);
int connector_check_max_ops(connectorthread_t *ct);
void ct_checkrefresh(connectorthread_t *ct, int isreader);
int connector_reader_has_failed(connectorthread_t *ct);
// The loop of a ROUTE connector instance: queued messages go back into routing. A refused one
// ends REJECTED with the refusal's code (and its report); it never vanishes.
void router_serve(connectorchild_t *cc);
// The per-pass check of the protocol loops of other modules: 1 when *dobreak or *docontinue was
// set (the loop must leave, or start its next pass), else 0.
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);

// Called by the loops, defined by the connection policy (connector_policy*.cc,
// connector_early*.cc, connector_blocked*.cc, connector_readok*.cc).
int connector_early_exit(connectorchild_t *cc, int idle);
int ct_early_exit(connectorthread_t *ct, int idle);
int ct_is_terminating(connectorthread_t *ct);
// now: the monotonic clock.
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
void connector_readok(connectorchild_t *cc);
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
int connector_handle_expired(connectorthread_t *ct);
int connector_maxfailsleep(connectorthread_t *ct);
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
void ct_keepalive(connectorthread_t *ct);
int connector_timedout(connectorthread_t *ct);
int connector_checktimeout(connectorthread_t *ct);
// Called by the loops, defined by accept (connector_poll*.cc): wait up to timeout_ms for a
// connection on the listening sockets and admit it; 0 admitted (the accept lock released, with
// *unlocked set), -1 otherwise.
int cc_poll(connectorchild_t *cc, int timeout_ms, int *unlocked);
// Called by the loops, defined by close: raise the connector's hold to until (monotonic), never
// lowering it; takes the reroutelock.
void connector_raise_hold(connector_t *connector, const struct timeval *until);

// ---- accepting connections (connector_checknet*.cc, connector_poll*.cc) ----
//
// An incoming instance that holds the connector's accept lock (connector_t.lock) accepts one
// connection, checks the peer's address, and releases the lock as soon as the peer is admitted,
// so that the next instance listens while this one serves. A refused peer is closed before any
// byte is written. An incoming connector with neither users (USERS, USERDB) nor an ACCESS list
// admits loopback peers only.

// Instance flag: the peer's address is in the general allow list (IP_ALLOW); the per-user address
// checks of its login are skipped.
#define CC_FLAG_GLOBALLY_ALLOWED 0x8000

// Accept on the listening socket fd (or answer the modem line) and prepare the instance for the
// session: 1 admitted, else 0. Sets *unlocked to 1 once it released the accept lock (only when
// the peer was admitted). REQUIRES: the accept lock.
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
// 1 when the instance's peer (remoteaddr) may connect; a refusal's log level goes to *level_p
// (set to DEBUG for a globally denied peer, ERROR for a non-loopback peer of a connector with no
// access control at all, otherwise left as the caller set it).
int cc_is_remote_address_ok(connectorchild_t *cc, int *level_p);
// Log a refused connection at severity_level: the PDU-log line, the CONNECT event with error 10
// and "Connection from ... rejected.".
void cc_log_no_access(connectorchild_t *cc, int severity_level, slice_t remoteip,
                      const char *remoteport);
// The state machine's accept hook: take the accept lock, wait 1000 + 10 x instance ms for a
// connection (cc_poll), release the lock unless the accept did; 1 when a peer was admitted.
int ct_csm_accept(csm_t *csm, connectorthread_t *ct);

// ---- closing: operator control, shutdown, replacements (group/forceclose.cc,
// group/shutdown.cc, config/unload.cc) ----

// Modes of connector_force_close.
#define CONNECTOR_FORCE_OPEN 0
#define CONNECTOR_FORCE_CLOSE 1
#define CONNECTOR_FORCE_BOUNCE 2
// The operator's control: close (forced closed, queue re-routed, instances woken with UNBIND),
// open (cleared, instances woken with OK_TO_CONNECT), or bounce the sessions (every instance,
// those of username when given, or only the one numbered instance when >= 0), which leaves the
// forced-closed bit as it was. The state is saved after each. 0, or 5 for a null connector, an
// unknown mode or a missing instance.
int connector_force_close(connector_t *connector, int mode, int instance, const char *username);
// End the threads of every connector at daemon shutdown (proxy sessions, outgoing, incoming).
void connector_shutdown(void);
// Free every replacement of the list (replace_t items); the list stays, empty. Null ignored.
void connector_clear_replacements(list_t *list);
// Release the owner's reference of the handle's connection (the one fd_fb_create gives) unless
// it went already, and mark the handle closing; the mark is cleared by the next fd_fb_create. 1
// when it was released now. Other references are left to their takers. Null gives 0.
int connector_release_owner_ref(FaxData *handle);

#endif  // KIV_CONNECTOR_CONNECTOR_H
