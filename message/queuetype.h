// The queue entry QE: the one record that carries a message through the daemon.
//
// Options every road touches live in typed fields with a fixed option number; ports and
// concatenation values live in the parsed user data header `udh`; REMOTEIP and XUSERNAME are plain
// text; ID is id_private / id_s; DELTIME and INSTANCE have an integer field and a copy in `oh`;
// ENDSECS / ENDMSECS are plain integers; every other option lives in `oh`.
// Callers read and write options by number through the qe_option_ operations, which route each
// number to its home and keep the homes in step; the walks pass every typed field as an option.
//
// Memory: a queue holds millions of entries, so the record is compact. A typed field is a small
// slot (qe_text_t: texts up to 15 bytes inside the slot, longer ones in one exact heap block;
// qe_int_t: the number itself) with the state and deleted bit of an option; the walks build the
// ozm_option_t view of a slot for the length of one call and write its state back. Fields that most
// entries never use (attachments of the receiving road, the rarely set typed texts, the preferred
// routes) live in `more`, allocated on first use through qe_more().
//
// Concurrency: `lock` is taken by the queue and sending code while they work on an entry; the
// functions here take no lock and expect the caller to hold the QE exclusively.
#ifndef KIV_MESSAGE_QUEUETYPE_H
#define KIV_MESSAGE_QUEUETYPE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/net/dnstype.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/log/profiling.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/option/dlrvalue.h"
#include "message/ozm.h"
#include "message/option/udh.h"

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

// ---- typed field slots ----

#define QE_TEXT_LOCAL 16  // texts shorter than this stay inside the slot

// A typed text field. state, flags and valuetype mean what they mean in ozm_option_t (flags bit 0:
// absent or deleted). The text is always NUL-terminated; an option given whole through
// qe_option_add0 keeps its value type, its value being the text.
typedef struct qe_text_s {
  union {
    char local[QE_TEXT_LOCAL];  // len < QE_TEXT_LOCAL
    char *heap;                 // len >= QE_TEXT_LOCAL: an owned block of len + 1 bytes
  } u;
  uint32_t len;
  uint8_t state;      // ozm_state_t
  uint8_t flags;      // bit 0: absent or deleted
  int8_t valuetype;   // ozm_type_t
  uint8_t spare;
} qe_text_t;

// A typed integer field (value type INT, or NONE while never set).
typedef struct qe_int_s {
  int32_t value;
  uint8_t state;      // ozm_state_t
  uint8_t flags;      // bit 0: absent or deleted
  int8_t valuetype;   // ozm_type_t
  uint8_t spare;
} qe_int_t;

static inline const char *qe_text_ptr(const qe_text_t *t) {
  return t->len < QE_TEXT_LOCAL ? t->u.local : t->u.heap;
}
// A live field: set and not deleted (an empty text is a live value).
static inline int qe_text_live(const qe_text_t *t) {
  return t && !(t->flags & 1) && t->valuetype != OZM_TYPE_NONE;
}
static inline int qe_int_live(const qe_int_t *f) {
  return f && !(f->flags & 1) && f->valuetype != OZM_TYPE_NONE;
}
// The text of a live field, else null and length 0 (as ozm_option_get2).
static inline const char *qe_text_get2(const qe_text_t *t, int *len) {
  if (!qe_text_live(t)) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = (int)t->len;
  return qe_text_ptr(t);
}
static inline slice_t qe_text_slice(const qe_text_t *t) {
  slice_t s = {0, nullptr};
  if (qe_text_live(t)) {
    s.len = t->len;
    s.ptr = qe_text_ptr(t);
  }
  return s;
}
static inline int qe_int_get(const qe_int_t *f, int def) { return qe_int_live(f) ? f->value : def; }

// The STRING setter of a text field (same text: nothing changes; else SAVED turns UPDATED).
void qe_text_set(qe_text_t *t, const void *buf, int len);
// Empty, absent and NEW; releases the heap block. REQUIRES: t was set up by the QE.
void qe_text_clear(qe_text_t *t);
// The INT setter of an integer field, with the same rules.
void qe_int_set(qe_int_t *f, int value);

// ---- the record ----

// The rarely used part of an entry, allocated on first use by qe_more() and freed with the entry.
typedef struct qe_more_s {
  domaininfo_t *domaininfo;
  pbuf_t *parts;            // owned
  pbuf_t *merged_parts;
  pbuf_t preferredroute;    // route names, not freed by the list
  dlr_post_response_t dlr_post_response;
  post_response_t post_response;
  url_t *url;               // freed with the QE
  void *dlr_proxydata;      // freed with the QE
  void *entryinfo;          // proxy entry information, freed with the QE
  mms_t *mms;               // MMS body, freed with the QE
  void *proxydata;          // freed by proxydata_free when set, else plainly
  void *op;                 // the driver operation that produced the message
  void (*op_free)(void *op);
  void (*proxydata_free)(void *proxydata);
  void *(*op_dup)(const void *op);
  vbuf_t fetched_for;
  qe_text_t xusername;        // 119, plain text
  qe_text_t origsourceaddr;   // 134
  qe_text_t origdestaddr;     // 135
  qe_text_t sourcesubaddr;    // 5
  qe_text_t charge;           // 191
  qe_text_t charge_cost;      // 192
  qe_text_t charge_reseller;  // 201
} qe_more_t;

typedef struct qe_s {
  uint8_t npdusacked;  // PDUs answered positively
  uint8_t npdusnaked;  // PDUs answered negatively
  uint8_t udh_flags;   // bit 0: the header was removed since it was last stored
  ozm_state_t udh_state;  // persistence state of the header as a whole
  int endmsecs;        // ENDMSECS; QE_ENDMSECS_UNSET when unset
  int flags;           // QE_FLAG_ bits
  int instance;        // INSTANCE the message is pinned to; -1 none
  int tries;           // send attempts so far
  dlrvalue_t wants_dlr;
  qe_op_after_unlock_t op_after_unlock;
  int64_t id_private;  // numeric id; 0 before an id is given
  time_t deltime;      // DELTIME; -1 none
  time_t endsecs;      // ENDSECS; -1 none
  int64_t retry_offset;
  struct timeval holduntil;  // not sent before this time; the creation time at first
  udh_t *udh;               // home of SOURCEPORT, DESTPORT, CONCATSMSREF/SEQ/MAX
  qe_more_t *more;          // null until a rare field is set
  ozm_oh_t oh;              // every option without a typed home
  profiling_t profdata;
  mutex_t lock;
  char id_s[QE_ID_SIZE];    // id text (decimal number or UUID); empty before an id is given
  qe_text_t connector;      // 59
  qe_text_t destaddr;       // 8
  qe_text_t message;        // 16
  qe_text_t route;          // 38
  qe_text_t smscid;         // 64
  qe_text_t sourceaddr;     // 2
  qe_text_t username;       // 22
  qe_text_t remoteip;       // 34, plain text
  qe_int_t dlr;             // 19
  qe_int_t msgtype;         // 25
  qe_int_t qpriority;       // 118
  qe_int_t startmsecs;      // 94
  qe_int_t startsecs;       // 93
  qe_int_t vp;              // 18
  qe_int_t charcode;        // 28
  qe_int_t dcs;             // 113
  qe_int_t destaddrnpi;     // 10
  qe_int_t destaddrton;     // 9
  qe_int_t ozmstatus;       // 61
  qe_int_t msgclass;        // 27
  qe_int_t msgmode;         // 42
  qe_int_t npdus;           // 133
  qe_int_t priority;        // 32
  qe_int_t smscop;          // 36
  qe_int_t sourceaddrnpi;   // 4
  qe_int_t sourceaddrton;   // 3
} QE;

// The rare part of an entry, created empty on first use; null for a null QE or when memory runs out.
qe_more_t *qe_more(QE *qe);
// For reading: the rare part, or a shared empty one when the entry has none. Never null.
const qe_more_t *qe_more_ro(const QE *qe);

// The plain texts REMOTEIP and XUSERNAME (empty when unset).
static inline slice_t qe_remoteip(const QE *qe) {
  slice_t s = {qe ? qe->remoteip.len : 0, qe ? qe_text_ptr(&qe->remoteip) : nullptr};
  return s;
}
slice_t qe_xusername(const QE *qe);

// How the layers above release what they attach to an entry. Set once at start-up, before entries
// are made; a hook left null releases with free().
typedef struct qe_release_hooks_s {
  void (*mms_free)(mms_t *mms);
  void (*entryinfo_free)(void *entryinfo);
} qe_release_hooks_t;
void qe_set_release_hooks(const qe_release_hooks_t *hooks);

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
extern const uint8_t *const qe_home_class;  // OZM_KEY_MAX_ entries

static inline int qe_home(int key) {
  return (key > 0 && key < OZM_KEY_MAX_) ? (int)qe_home_class[key] : (int)QE_HOME_OH;
}
// The typed field that is the home of an option number; null when it has none (and, for a field
// of the rare part, when that part cannot be made). The _ro forms never allocate: a field of an
// absent rare part reads as absent.
qe_text_t *qe_text_home(QE *qe, int key);
const qe_text_t *qe_text_home_ro(const QE *qe, int key);
qe_int_t *qe_int_home(QE *qe, int key);
const qe_int_t *qe_int_home_ro(const QE *qe, int key);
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
// A present option as a plain value: numbers in num (INT, TIME, INT64), texts in text and len (a
// typed text given with another value type has both).
typedef struct qe_value_s {
  int key;
  ozm_type_t type;
  int64_t num;
  const char *text;
  uint32_t len;
} qe_value_t;
typedef void (*qe_value_func_t)(const qe_value_t *value, void *arg);
// The options qe_foreach_option passes, in the same order, as values, without building an option
// for each: for readers that only read (the record writer). The entry is not changed.
void qe_foreach_value(const QE *qe, qe_value_func_t func, void *arg);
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
