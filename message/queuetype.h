// The queue entry QE: the one record that carries a message through the daemon.
//
// Options every road touches live in typed fields (each an ozm_option_t with a fixed option
// number); ports and concatenation values live in the parsed user data header `udh`; REMOTEIP and
// XUSERNAME are plain text; ID is id_private / id_s; DELTIME and INSTANCE have an integer field and
// a copy in `oh`; ENDSECS / ENDMSECS are plain integers; every other option lives in `oh`.
// Callers read and write options by number through the qe_option_ operations, which route each
// number to its home and keep the homes in step.
//
// Concurrency: `lock` is taken by the queue and sending code while they work on an entry; the
// functions here take no lock and expect the caller to hold the QE exclusively.
#ifndef KIV_MESSAGE_QUEUETYPE_H
#define KIV_MESSAGE_QUEUETYPE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/dnstype.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "message/udh.h"
#include "services/dlrtype.h"

typedef struct url_s url_t;
typedef struct mms_s mms_t;

typedef enum qe_status_e {
  QE_STATUS_BUSY = 0,
  QE_STATUS_QUEUED = 1,
  QE_STATUS_BEFORE_ROUTING = 2,
  E_STATUS_ORPHANED = 3,
  QE_STATUS_SENT = 4,
  QE_STATUS_DELIVERED = 5,
} qe_status_t;

typedef enum qe_op_after_unlock_e {
  QE_OP_NONE = 0,
  QE_OP_FREE = 1,
  QE_OP_AFTER_SEND = 2,
} qe_op_after_unlock_t;

#define QE_ID_SIZE 40

typedef struct qeid_s {
  int64_t i;
  char s[QE_ID_SIZE];
} qeid_t;

// QE flag bits owned by the message model (other bits belong to the code that sets them).
#define QE_FLAG_STORED_TC 0x2
#define QE_FLAG_MERGING 0x4
#define QE_FLAG_NOT_PERSISTED 0x8
#define QE_FLAG_STORED_LEVELDB 0x100
#define QE_FLAG_FROM_SERVICE 0x400

#define QE_ENDMSECS_UNSET (-2147483647 - 1)

typedef struct qe_s {
  uint8_t npdusacked;  // PDUs answered positively
  uint8_t npdusnaked;  // PDUs answered negatively
  int endmsecs;        // ENDMSECS; QE_ENDMSECS_UNSET when unset
  int flags;           // QE_FLAG_ bits
  int instance;        // INSTANCE the message is pinned to; -1 none
  int tries;           // send attempts so far
  dlrvalue_t wants_dlr;
  int64_t id_private;  // numeric id; 0 before an id is given
  time_t deltime;      // DELTIME; -1 none
  time_t endsecs;      // ENDSECS; -1 none
  domaininfo_t *domaininfo;
  ozm_oh_t oh;              // every option without a typed home
  pbuf_t *parts;            // owned
  pbuf_t preferredroute;    // route names, not freed by the list
  dlr_post_response_t dlr_post_response;
  post_response_t post_response;
  udh_t *udh;               // home of SOURCEPORT, DESTPORT, CONCATSMSREF/SEQ/MAX
  url_t *url;               // freed with the QE
  void *dlr_proxydata;      // freed with the QE
  void *entryinfo;          // proxy entry information, freed with the QE
  mms_t *mms;               // MMS body, freed with the QE
  void *proxydata;          // freed by proxydata_free when set, else plainly
  void *op;                 // the driver operation that produced the message
  void (*op_free)(void *op);
  void (*proxydata_free)(void *proxydata);
  ozm_option_t connector;       // 59
  ozm_option_t destaddr;        // 8
  ozm_option_t dlr;             // 19
  ozm_option_t message;         // 16
  ozm_option_t msgtype;         // 25
  ozm_option_t origdestaddr;    // 135
  ozm_option_t origsourceaddr;  // 134
  ozm_option_t qpriority;       // 118
  ozm_option_t route;           // 38
  ozm_option_t smscid;          // 64
  ozm_option_t sourceaddr;      // 2
  ozm_option_t startmsecs;      // 94
  ozm_option_t startsecs;       // 93
  ozm_option_t vp;              // 18
  vbuf_t remoteip;              // 34
  vbuf_t xusername;             // 119
  char id_s[QE_ID_SIZE];        // id text (decimal number or UUID); empty before an id is given
  int64_t retry_offset;
  mutex_t lock;
  qe_op_after_unlock_t op_after_unlock;
  profiling_t profdata;
  struct timeval holduntil;     // not sent before this time; the creation time at first
  void *(*op_dup)(const void *op);
  pbuf_t *merged_parts;
  vbuf_t fetched_for;
  ozm_state_t udh_state;        // persistence state of the header as a whole
  uint8_t udh_flags;            // bit 0: the header was removed since it was last stored
  ozm_option_t charcode;         // 28
  ozm_option_t charge;           // 191
  ozm_option_t charge_cost;      // 192
  ozm_option_t charge_reseller;  // 201
  ozm_option_t dcs;              // 113
  ozm_option_t destaddrnpi;      // 10
  ozm_option_t destaddrton;      // 9
  ozm_option_t ozmstatus;        // 61
  ozm_option_t msgclass;         // 27
  ozm_option_t msgmode;          // 42
  ozm_option_t npdus;            // 133
  ozm_option_t priority;         // 32
  ozm_option_t smscop;           // 36
  ozm_option_t sourceaddrnpi;    // 4
  ozm_option_t sourceaddrton;    // 3
  ozm_option_t sourcesubaddr;    // 5
  ozm_option_t username;         // 22
} QE;

// ---- creation and release ----

// A zeroed QE with the defaults of creation (MSGTYPE 1, STATUS 8, MESSAGEMODE -1, PRIORITY 0,
// QPRIORITY 3, present and NEW), holding until the given time.
QE *qe_create_at2(time_t seconds, long microseconds);
QE *qe_create_at(time_t seconds);
QE *qe_create_at_timeval(const struct timeval *tv);
QE *qe_create(void);
// Free options, header, typed texts and the lock; the record stays.
void qe_clear(QE *qe);
// qe_clear, then everything the QE owns and the record. The stored copy is not touched.
void qe_free0(QE *qe);
void qe_free_ptr(QE **qep);

// ---- identity ----

const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
slice_t qe_id_slice(const QE *qe);

// ---- typed homes ----

// Where an option number lives: QE_HOME_OH (the option header), a typed STRING or INT field, the
// user data header, or a plain integer field (ENDSECS, ENDMSECS, DELTIME, INSTANCE).
enum { QE_HOME_OH = 0, QE_HOME_STRING = 1, QE_HOME_INT = 2, QE_HOME_UDH = 3, QE_HOME_PLAIN = 4 };
extern const uint8_t *const qe_home_class;    // OZM_KEY_MAX_ entries
extern const uint16_t *const qe_home_offset;  // offset of the typed field; 0 none

static inline int qe_home(int key) {
  return (key > 0 && key < OZM_KEY_MAX_) ? (int)qe_home_class[key] : (int)QE_HOME_OH;
}
// The typed field that is the home of an option number; null when it has none.
static inline ozm_option_t *qe_typed_option(struct qe_s *qe, int key) {
  unsigned off = (key > 0 && key < OZM_KEY_MAX_) ? qe_home_offset[key] : 0;
  return (qe && off) ? (ozm_option_t *)((char *)qe + off) : nullptr;
}
static inline const ozm_option_t *qe_typed_option_ro(const struct qe_s *qe, int key) {
  return qe_typed_option((struct qe_s *)qe, key);
}
// OZM_TYPE_STRING or OZM_TYPE_INT for the typed fields; OZM_TYPE_NONE otherwise.
static inline ozm_type_t qe_typed_type(int key) {
  int h = qe_home(key);
  return h == QE_HOME_STRING ? OZM_TYPE_STRING : h == QE_HOME_INT ? OZM_TYPE_INT : OZM_TYPE_NONE;
}
// True for the numbers whose value lives in an integer home.
static inline int qe_has_int_home(int key) {
  int h = qe_home(key);
  return h == QE_HOME_INT || h == QE_HOME_UDH || h == QE_HOME_PLAIN;
}

// ---- reading options ----

const char *qe_option_get2(const QE *qe, int key, int *len);
slice_t qe_option_get_slice(const QE *qe, int key);
const char *qe_option_get(const QE *qe, int key);
// Clear out and copy the text into it; returns its length.
int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *out);
// MESSAGE_NOT_PERSISTED when present (bit 0 of *flags set), else MESSAGE.
const char *qe_get_message(const QE *qe, int *len, int *flags);
int qe_option_getint(const QE *qe, int key, int def);
int64_t qe_option_getint64(const QE *qe, int key, int64_t def);
time_t qe_option_gettime(const QE *qe, int key, time_t def);
int qe_option_gettype(const QE *qe, int key);
int qe_gettries(const QE *qe);

// ---- writing options ----

// 0 when the value went to an integer home, 1 when the caller must keep an option in oh.
int qe_option_cacheint(QE *qe, int key, int value);
// Takes ownership of opt.
void qe_option_add0(QE *qe, ozm_option_t *opt);
void qe_option_add2(QE *qe, int key, const void *buf, int len);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_addvbuf(QE *qe, int key, const vbuf_t *value);
void qe_option_add_slice(QE *qe, int key, slice_t value);
void qe_option_addint(QE *qe, int key, int value);
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
// A CUSTOM_OPTION (199) of name and value; refused (-1) for a name over 254 bytes.
int qe_option_add_custom(QE *qe, int namelen, const char *name, const void *value, int len);
int qe_option_add_int_custom(QE *qe, int key, const void *value, int len);
void qe_option_delete(QE *qe, int key);
void qe_option_replace2(QE *qe, int key, const void *buf, int len);
void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *value);
void qe_option_replace_slice(QE *qe, int key, slice_t value);
// An empty or null value deletes.
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *value);
void qe_option_replace0(QE *qe, ozm_option_t *opt);
void qe_option_replacetime(QE *qe, int key, time_t value);
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_replaceint64(QE *qe, int key, int64_t value);
void qe_set_message_from_hex(QE *qe, const char *hex, int len);
// Parse a header from PDU bytes into qe->udh (the CDMA form when cdma is not 0); 0, or -1 when no
// header could be parsed (qe->udh is then null).
int qe_update_udh(QE *qe, const void *buf, int *len, int maxlen, int cdma);
void qe_addendtime(QE *qe);
void qe_delete_nonsystem(QE *qe);

static inline void qe_setmerging(QE *qe) { qe->flags |= QE_FLAG_MERGING; }
static inline int qe_ismerging(const QE *qe) { return qe && (qe->flags & QE_FLAG_MERGING); }

// ---- iteration ----

typedef void (*qe_option_func_t)(ozm_option_t *opt, void *arg);

// Every present option in the fixed order of the stored record and the XML export.
void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg);
// With deleted set: exactly the options that the walk above leaves out (marked deleted).
void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted);
void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg);
void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg);
void qe_copy_to_oh(QE *qe, ozm_oh_t *oh);

// ---- ordering and times ----

// The order of a connector's queue over two QE pointers.
int queuecompare(const void *a, const void *b);
time_t qe_expire_at(const QE *qe);
int qe_statusok(int status);

// ---- the <qe> element of the XML export ----

void queue_printxml(FILE *file, QE *qe);
void queue_printxml_vbuf(vbuf_t *out, QE *qe);
// A QE built from a <qe> element (hex-encoded values accepted on any element); null when the node
// is not a <qe> element or memory runs out. Unknown elements are skipped.
struct _xmlNode;
QE *queue_readxml(const struct _xmlNode *node);

#endif
