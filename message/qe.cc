// Queue entry: the typed-home table, creation and release, identity and the option readers.
#include <limits.h>
#include <stddef.h>

#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "mms/mms.h"
#include "services/proxy.h"


namespace {

// Maps option keys to their places in a QE and uses that map to create, read and release queue
// entries. The typed_homes table drives it: home_tables turns it into arrays indexed by key at
// compile time, creation copies a prebuilt template over the same fields, and qe_clear walks the
// table again to clear them. The readers try the special keys and typed fields first and fall back
// to the option list `oh` for the rest. An entry starts in qe_create_at2 and ends in qe_free0,
// which calls qe_clear before it releases what else the entry owns.
struct typed_home {
  int key;
  uint16_t offset;
  ozm_type_t type;
};

// Every typed field, in declaration order.
constexpr typed_home typed_homes[] = {
    {OZM_KEY_CONNECTOR, (uint16_t)offsetof(QE, connector), OZM_TYPE_STRING},
    {OZM_KEY_DESTADDR, (uint16_t)offsetof(QE, destaddr), OZM_TYPE_STRING},
    {OZM_KEY_DLR, (uint16_t)offsetof(QE, dlr), OZM_TYPE_INT},
    {OZM_KEY_MESSAGE, (uint16_t)offsetof(QE, message), OZM_TYPE_STRING},
    {OZM_KEY_MSGTYPE, (uint16_t)offsetof(QE, msgtype), OZM_TYPE_INT},
    {OZM_KEY_ORIGDESTADDR, (uint16_t)offsetof(QE, origdestaddr), OZM_TYPE_STRING},
    {OZM_KEY_ORIGSOURCEADDR, (uint16_t)offsetof(QE, origsourceaddr), OZM_TYPE_STRING},
    {OZM_KEY_QPRIORITY, (uint16_t)offsetof(QE, qpriority), OZM_TYPE_INT},
    {OZM_KEY_ROUTE, (uint16_t)offsetof(QE, route), OZM_TYPE_STRING},
    {OZM_KEY_SMSCID, (uint16_t)offsetof(QE, smscid), OZM_TYPE_STRING},
    {OZM_KEY_SOURCEADDR, (uint16_t)offsetof(QE, sourceaddr), OZM_TYPE_STRING},
    {OZM_KEY_STARTMSECS, (uint16_t)offsetof(QE, startmsecs), OZM_TYPE_INT},
    {OZM_KEY_STARTSECS, (uint16_t)offsetof(QE, startsecs), OZM_TYPE_INT},
    {OZM_KEY_VP, (uint16_t)offsetof(QE, vp), OZM_TYPE_INT},
    {OZM_KEY_CHARCODE, (uint16_t)offsetof(QE, charcode), OZM_TYPE_INT},
    {OZM_KEY_CHARGE, (uint16_t)offsetof(QE, charge), OZM_TYPE_STRING},
    {OZM_KEY_CHARGE_COST, (uint16_t)offsetof(QE, charge_cost), OZM_TYPE_STRING},
    {OZM_KEY_CHARGE_RESELLER, (uint16_t)offsetof(QE, charge_reseller), OZM_TYPE_STRING},
    {OZM_KEY_DCS, (uint16_t)offsetof(QE, dcs), OZM_TYPE_INT},
    {OZM_KEY_DESTADDRNPI, (uint16_t)offsetof(QE, destaddrnpi), OZM_TYPE_INT},
    {OZM_KEY_DESTADDRTON, (uint16_t)offsetof(QE, destaddrton), OZM_TYPE_INT},
    {OZM_KEY_STATUS, (uint16_t)offsetof(QE, ozmstatus), OZM_TYPE_INT},
    {OZM_KEY_MSGCLASS, (uint16_t)offsetof(QE, msgclass), OZM_TYPE_INT},
    {OZM_KEY_MESSAGEMODE, (uint16_t)offsetof(QE, msgmode), OZM_TYPE_INT},
    {OZM_KEY_PDUSEQMAX, (uint16_t)offsetof(QE, npdus), OZM_TYPE_INT},
    {OZM_KEY_PRIORITY, (uint16_t)offsetof(QE, priority), OZM_TYPE_INT},
    {OZM_KEY_SMSCOP, (uint16_t)offsetof(QE, smscop), OZM_TYPE_INT},
    {OZM_KEY_SOURCEADDRNPI, (uint16_t)offsetof(QE, sourceaddrnpi), OZM_TYPE_INT},
    {OZM_KEY_SOURCEADDRTON, (uint16_t)offsetof(QE, sourceaddrton), OZM_TYPE_INT},
    {OZM_KEY_SOURCESUBADDRESS, (uint16_t)offsetof(QE, sourcesubaddr), OZM_TYPE_STRING},
    {OZM_KEY_USERNAME, (uint16_t)offsetof(QE, username), OZM_TYPE_STRING},
};

// The five numbers that are read out of the parsed header `udh` and have no field of their own in
// the record.
bool is_udh_value(int key) {
  return key == OZM_KEY_SOURCEPORT || key == OZM_KEY_DESTPORT || key == OZM_KEY_CONCATSMSREF ||
         key == OZM_KEY_CONCATSMSSEQ || key == OZM_KEY_CONCATSMSMAX;
}

// Call it only with a key that is_udh_value accepts: the default branch answers concatmax for
// whatever else comes in.
int udh_value(const udh_t *udh, int key) {
  switch (key) {
    case OZM_KEY_SOURCEPORT: return udh->sourceport;
    case OZM_KEY_DESTPORT: return udh->destport;
    case OZM_KEY_CONCATSMSREF: return udh->concatref;
    case OZM_KEY_CONCATSMSSEQ: return udh->concatseq;
    default: return udh->concatmax;
  }
}

// An empty text reads as null with length 0, so callers cannot tell "empty" from "not set".
const char *text_or_null(const vbuf_t *v, int *len) {
  int n = (int)vbuf_length(v);
  if (len) *len = n;
  return n ? v->ptr : nullptr;
}

// Both arrays are filled in a constant expression, so a key outside 0 .. OZM_KEY_MAX_ - 1 in the
// table stops the build. Keys named nowhere below keep class 0.
struct home_tables {
  uint8_t cls[OZM_KEY_MAX_] = {};
  uint16_t off[OZM_KEY_MAX_] = {};
  constexpr home_tables() {
    for (const typed_home &h : typed_homes) {
      cls[h.key] = h.type == OZM_TYPE_STRING ? QE_HOME_STRING : QE_HOME_INT;
      // Only typed fields get an offset. The UDH and plain keys set below keep offset 0, so look
      // at the class before using an offset.
      off[h.key] = h.offset;
    }
    for (int key : {OZM_KEY_SOURCEPORT, OZM_KEY_DESTPORT, OZM_KEY_CONCATSMSREF,
                    OZM_KEY_CONCATSMSSEQ, OZM_KEY_CONCATSMSMAX})
      cls[key] = QE_HOME_UDH;
    for (int key : {OZM_KEY_ENDSECS, OZM_KEY_ENDMSECS, OZM_KEY_DELTIME, OZM_KEY_INSTANCE})
      cls[key] = QE_HOME_PLAIN;
  }
};
constexpr home_tables homes;

// The cast holds only because each offset in the table names an ozm_option_t member of QE.
ozm_option_t &field_of(QE *qe, const typed_home &h) {
  return *(ozm_option_t *)((char *)qe + h.offset);
}

}  // namespace

const uint8_t *const qe_home_class = homes.cls;
const uint16_t *const qe_home_offset = homes.off;

// ---- creation and release ----

// The typed options fill two runs of the record: connector .. vp and charcode .. username.
static_assert(offsetof(QE, vp) + sizeof(ozm_option_t) == offsetof(QE, remoteip));
static_assert(offsetof(QE, username) + sizeof(ozm_option_t) <= sizeof(QE));
// Creation copies these byte ranges whole from the template and zeroes only what lies outside
// them. A member placed inside a run gets the template's bytes, and a typed field placed outside
// both runs would miss its template value.
constexpr size_t kRun1 = offsetof(QE, connector), kRun1End = offsetof(QE, remoteip);
constexpr size_t kRun2 = offsetof(QE, charcode), kRun2End = offsetof(QE, username) + sizeof(ozm_option_t);

// Every typed field empty with its option number, then the five defaults of creation.
static void init_typed_fields(QE *qe) {
  for (const typed_home &h : typed_homes) {
    ozm_option_t &f = field_of(qe, h);
    f.valuetype = OZM_TYPE_NONE;
    f.state = OZM_STATE_NEW;
    f.flags = 1;
    f.key = h.key;
    f.u.value64 = 0;
    vbuf_init0(&f.vbuf);
  }
  // The defaults come after the loop, which would otherwise reset them to OZM_TYPE_NONE.
  ozm_option_setint(&qe->msgtype, OZM_MSGTYPE_NORMAL);
  ozm_option_setint(&qe->ozmstatus, OZM_STATUS_QUEUED);
  ozm_option_setint(&qe->msgmode, OZM_MESSAGEMODE_NOT_SET);
  ozm_option_setint(&qe->priority, OZM_PRIORITY_NORMAL);
  ozm_option_setint(&qe->qpriority, 3);
}

// The typed fields of a new entry, built once. A new entry copies both runs and points each text at
// its own inline store (all texts of the template are short enough to live there): a copy is much
// cheaper than initialising 31 options one by one, and entries are created for every record read.
static const QE *typed_template() {
  // The language runs this initialiser once, even when several threads create their first entry
  // together. If the allocation fails, the null is kept and copy_typed_fields takes the slow path
  // for each later entry.
  static QE *tmpl = [] {
    QE *t = (QE *)calloc(1, sizeof(QE));
    if (t) init_typed_fields(t);
    return t;
  }();
  return tmpl;
}

static void copy_typed_fields(QE *qe) {
  const QE *t = typed_template();
  if (!t) {
    init_typed_fields(qe);
    return;
  }
  memcpy((char *)qe + kRun1, (const char *)t + kRun1, kRun1End - kRun1);
  memcpy((char *)qe + kRun2, (const char *)t + kRun2, kRun2End - kRun2);
  // The copied pointers still point into the template's inline store. Without this step the
  // entries would share the template's text buffers, and a write through one would show in the
  // others.
  for (const typed_home &h : typed_homes) {
    ozm_option_t &f = field_of(qe, h);
    f.vbuf.ptr = f.vbuf.abuf;
  }
}

// The memory is not zeroed as a whole: the memsets cover the bytes before, between and after the
// two runs, and copy_typed_fields fills the runs. Returns null when memory runs out; otherwise the
// caller owns the entry and ends it with qe_free0 or qe_free_ptr.
QE *qe_create_at2(time_t seconds, long microseconds) {
  QE *qe = (QE *)malloc(sizeof(QE));
  if (!qe) return nullptr;
  memset(qe, 0, kRun1);
  memset((char *)qe + kRun1End, 0, kRun2 - kRun1End);
  if (kRun2End < sizeof(QE)) memset((char *)qe + kRun2End, 0, sizeof(QE) - kRun2End);
  // These must follow the memsets, which would wipe them. Zero cannot stand for "not set" here:
  // the readers return an endsecs or endmsecs of 0 as a value and fall back to the default only
  // below 0.
  qe->endmsecs = QE_ENDMSECS_UNSET;
  qe->instance = -1;
  qe->deltime = -1;
  qe->endsecs = -1;
  ozm_oh_init(&qe->oh, 8);
  qe->holduntil.tv_sec = seconds;
  qe->holduntil.tv_usec = microseconds;
  copy_typed_fields(qe);
  vbuf_init0(&qe->fetched_for);
  vbuf_init0(&qe->remoteip);
  vbuf_init0(&qe->xusername);
  mutex_init(&qe->lock);
  profiling_init(&qe->profdata);
  pbuf_init(&qe->preferredroute, 0, 0, PBUF_NOFREE);
  qe->udh_state = OZM_STATE_NEW;
  return qe;
}

QE *qe_create_at(time_t seconds) { return qe_create_at2(seconds, 0); }

// Without a time the entry is held until now, as with qe_create.
QE *qe_create_at_timeval(const struct timeval *tv) {
  return tv ? qe_create_at2(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create(void) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return qe_create_at2(now.tv_sec, now.tv_usec);
}

// Releases the options, the header and the texts, but not the mms, parts, url, proxy data or op,
// which qe_free0 handles. The lock is destroyed too, so nobody may hold it or take it afterwards.
void qe_clear(QE *qe) {
  if (!qe) return;
  ozm_oh_destroy(&qe->oh);
  udh_free(qe->udh);
  qe->udh = nullptr;
  for (const typed_home &h : typed_homes) ozm_option_clear(&field_of(qe, h));
  vbuf_freeptr(&qe->fetched_for);
  vbuf_freeptr(&qe->remoteip);
  vbuf_freeptr(&qe->xusername);
  mutex_destroy(&qe->lock);
}

void qe_free0(QE *qe) {
  if (!qe) return;
  qe_clear(qe);
  dns_releasedomain(qe->domaininfo);  // the entry counted itself in its mail domain
  mms_destroy(qe->mms);
  pbuf_destroy(&qe->preferredroute);
  pbuf_free(qe->parts);
  pbuf_free(qe->merged_parts);
  url_free(qe->url);
  free(qe->dlr_proxydata);
  // Data set without a proxydata_free function goes to free(), so it must then come from malloc.
  // The same holds for `op` and op_free below.
  if (qe->proxydata) {
    if (qe->proxydata_free)
      qe->proxydata_free(qe->proxydata);
    else
      free(qe->proxydata);
  }
  proxyentryinfo_free(qe->entryinfo);
  if (qe->op) {
    if (qe->op_free)
      qe->op_free(qe->op);
    else
      free(qe->op);
  }
  profiling_release(&qe->profdata);
  free(qe);
}

// Also sets the caller's pointer to null, so a second call through the same pointer does nothing.
void qe_free_ptr(QE **qep) {
  if (!qep) return;
  qe_free0(*qep);
  *qep = nullptr;
}

// ---- identity ----

const char *qe_id_s(const QE *qe) { return qe ? qe->id_s : ""; }

int64_t qe_id_i(const QE *qe) { return qe ? qe->id_private : 0; }

// A null entry gives the slice of an empty string, because qe_id_s never returns null.
slice_t qe_id_slice(const QE *qe) { return slice_from_str(qe_id_s(qe)); }

// ---- reading ----

const char *qe_get_message(const QE *qe, int *len, int *flags) {
  if (!qe) {
    if (len) *len = 0;
    return nullptr;
  }
  // A message kept in `oh` under this key wins over the typed field. Bit 1 is or-ed into *flags to
  // tell the caller so; it is not cleared in the other case, so the caller sets *flags beforehand.
  const ozm_option_t *np = ozm_option_get0(&qe->oh, OZM_KEY_MESSAGE_NOT_PERSISTED);
  if (np) {
    if (flags) *flags |= 1;
    return ozm_option_get2(np, len);
  }
  return ozm_option_get2(&qe->message, len);
}

const char *qe_option_get2(const QE *qe, int key, int *len) {
  // Set first, so that the early null returns leave a length of 0 behind.
  if (len) *len = 0;
  if (!qe) return nullptr;
  switch (key) {
    case OZM_KEY_ID:
      if (!qe->id_s[0]) return nullptr;
      if (len) *len = (int)strlen(qe->id_s);
      return qe->id_s;
    case OZM_KEY_MESSAGE: return qe_get_message(qe, len, nullptr);
    case OZM_KEY_REMOTEIP: return text_or_null(&qe->remoteip, len);
    case OZM_KEY_XUSERNAME: return text_or_null(&qe->xusername, len);
    default: break;
  }
  // Only string homes are read from the record here. The remaining keys, typed integers included,
  // are looked up in `oh`.
  if (qe_typed_type(key) == OZM_TYPE_STRING)
    return ozm_option_get2(qe_typed_option_ro(qe, key), len);
  return ozm_oh_get2(&qe->oh, key, len);
}

// No text is copied: the slice points at what qe_option_get2 found. An absent option gives a null
// pointer with length 0.
slice_t qe_option_get_slice(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  slice_t s = {(uint32_t)len, p};
  return s;
}

const char *qe_option_get(const QE *qe, int key) { return qe_option_get2(qe, key, nullptr); }

int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *out) {
  if (!out) return 0;
  // Initialised before the lookup, so `out` is usable even when the option is absent; the result
  // is then 0, the same as for an empty text.
  vbuf_init(out);
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  if (p) vbuf_append2(out, p, len);
  return (int)vbuf_length(out);
}

int qe_option_getint(const QE *qe, int key, int def) {
  if (!qe) return def;
  // The caller's default is not used for the message mode: OZM_MESSAGEMODE_NOT_SET is passed in
  // its place.
  if (key == OZM_KEY_MESSAGEMODE) return ozm_option_getint(&qe->msgmode, OZM_MESSAGEMODE_NOT_SET);
  // Must stand before the general integer branch, because the start time is read as a time and
  // then narrowed to int.
  if (key == OZM_KEY_STARTSECS) return (int)qe_option_gettime(qe, key, def);
  if (qe_typed_type(key) == OZM_TYPE_INT) return ozm_option_getint(qe_typed_option_ro(qe, key), def);
  if (is_udh_value(key)) return qe->udh ? udh_value(qe->udh, key) : def;
  switch (key) {
    case OZM_KEY_MESSAGELEN: {
      int len = 0;
      // Measures the typed message field alone, not the unpersisted message that qe_get_message
      // would prefer.
      ozm_option_get2(&qe->message, &len);
      return len;
    }
    // Returned as stored, without regard to `def`: an entry whose deltime was never set answers
    // -1. The instance below behaves the same way.
    case OZM_KEY_DELTIME: return (int)(int64_t)qe->deltime;
    case OZM_KEY_INSTANCE: return qe->instance;
    case OZM_KEY_ENDSECS: return (int)qe_option_gettime(qe, key, def);
    case OZM_KEY_ENDMSECS: return qe->endmsecs < 0 ? def : qe->endmsecs;
    default: return ozm_oh_getint(&qe->oh, key, def);
  }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t def) {
  // The lookup works in int, so the default is clamped rather than cut off: a def of 5000000000
  // comes back as 2147483647 when the option is absent.
  int idef = def > INT_MAX ? INT_MAX : def < INT_MIN ? INT_MIN : (int)def;
  return qe_option_getint(qe, key, idef);
}

time_t qe_option_gettime(const QE *qe, int key, time_t def) {
  if (!qe) return def;
  switch (key) {
    case OZM_KEY_VP: return ozm_option_getint(&qe->vp, (int)def);
    case OZM_KEY_DELTIME: return qe->deltime;
    case OZM_KEY_STARTSECS: return ozm_option_gettime(&qe->startsecs, def);
    // Only a negative value counts as unset, so an endsecs of 0 is returned as 0 and not as `def`.
    case OZM_KEY_ENDSECS: return qe->endsecs < 0 ? def : qe->endsecs;
    default: return ozm_oh_gettime(&qe->oh, key, def);
  }
}

// For keys with a home in the record the answer depends on the key alone, so a type does not mean
// that a value is set. Only keys that reach `oh` depend on what the entry holds.
int qe_option_gettype(const QE *qe, int key) {
  if (!qe) return OZM_TYPE_NONE;
  ozm_type_t t = qe_typed_type(key);
  if (t != OZM_TYPE_NONE) return t;
  if (key == OZM_KEY_REMOTEIP || key == OZM_KEY_XUSERNAME) return OZM_TYPE_STRING;
  if (qe_has_int_home(key) || key == OZM_KEY_MESSAGELEN) return OZM_TYPE_INT;
  const ozm_option_t *opt = ozm_option_get0(&qe->oh, key);
  return opt ? opt->valuetype : OZM_TYPE_NONE;
}

int qe_gettries(const QE *qe) { return qe ? qe->tries : 0; }
