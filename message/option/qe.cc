// Queue entry: the typed-home table, the field slots, creation and release, the rare part, identity
// and the option readers.
#include <limits.h>
#include <stddef.h>

#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "message/queuetype.h"

namespace {

// Stores the fields of a queue entry and answers reads of them by option key. typed_homes maps a
// key to a slot in QE itself or in the separately allocated rare part, and homes turns that table
// into direct lookups at compile time. Setters keep a slot's value, state and absent bit in step;
// readers pick the slot, the user data header or the option header oh from the key. Creation
// copies a prebuilt image of the slots. Release runs qe_clear before free_more, because free_more
// does not release the texts of the rare part.
enum where_e : uint8_t { IN_QE = 0, IN_MORE = 1 };

// One row ties a key to its slot. The offset is relative to the record named by where, so it must
// be applied to that record's base.
struct typed_home {
  int key;
  ozm_type_t type;
  where_e where;
  uint16_t offset;  // of the slot in QE or in qe_more_t
};

// The cast to 16 bits means a slot has to start within the first 65536 bytes of its record.
#define QE_TEXT(k, f) {k, OZM_TYPE_STRING, IN_QE, (uint16_t)offsetof(QE, f)}
#define QE_INT(k, f) {k, OZM_TYPE_INT, IN_QE, (uint16_t)offsetof(QE, f)}
#define MORE_TEXT(k, f) {k, OZM_TYPE_STRING, IN_MORE, (uint16_t)offsetof(qe_more_t, f)}

// Every typed field. The INT fields are a run of slots in QE, so that creation copies them at once.
constexpr typed_home typed_homes[] = {
    QE_TEXT(OZM_KEY_CONNECTOR, connector),
    QE_TEXT(OZM_KEY_DESTADDR, destaddr),
    QE_TEXT(OZM_KEY_MESSAGE, message),
    QE_TEXT(OZM_KEY_ROUTE, route),
    QE_TEXT(OZM_KEY_SMSCID, smscid),
    QE_TEXT(OZM_KEY_SOURCEADDR, sourceaddr),
    QE_TEXT(OZM_KEY_USERNAME, username),
    MORE_TEXT(OZM_KEY_ORIGSOURCEADDR, origsourceaddr),
    MORE_TEXT(OZM_KEY_ORIGDESTADDR, origdestaddr),
    MORE_TEXT(OZM_KEY_SOURCESUBADDRESS, sourcesubaddr),
    MORE_TEXT(OZM_KEY_CHARGE, charge),
    MORE_TEXT(OZM_KEY_CHARGE_COST, charge_cost),
    MORE_TEXT(OZM_KEY_CHARGE_RESELLER, charge_reseller),
    QE_INT(OZM_KEY_DLR, dlr),
    QE_INT(OZM_KEY_MSGTYPE, msgtype),
    QE_INT(OZM_KEY_QPRIORITY, qpriority),
    QE_INT(OZM_KEY_STARTMSECS, startmsecs),
    QE_INT(OZM_KEY_STARTSECS, startsecs),
    QE_INT(OZM_KEY_VP, vp),
    QE_INT(OZM_KEY_CHARCODE, charcode),
    QE_INT(OZM_KEY_DCS, dcs),
    QE_INT(OZM_KEY_DESTADDRNPI, destaddrnpi),
    QE_INT(OZM_KEY_DESTADDRTON, destaddrton),
    QE_INT(OZM_KEY_STATUS, ozmstatus),
    QE_INT(OZM_KEY_MSGCLASS, msgclass),
    QE_INT(OZM_KEY_MESSAGEMODE, msgmode),
    QE_INT(OZM_KEY_PDUSEQMAX, npdus),
    QE_INT(OZM_KEY_PRIORITY, priority),
    QE_INT(OZM_KEY_SMSCOP, smscop),
    QE_INT(OZM_KEY_SOURCEADDRNPI, sourceaddrnpi),
    QE_INT(OZM_KEY_SOURCEADDRTON, sourceaddrton),
};

// These five values live as plain ints in the parsed header and have no slot of their own.
bool is_udh_value(int key) {
  return key == OZM_KEY_SOURCEPORT || key == OZM_KEY_DESTPORT || key == OZM_KEY_CONCATSMSREF ||
         key == OZM_KEY_CONCATSMSSEQ || key == OZM_KEY_CONCATSMSMAX;
}

// The default branch answers for CONCATSMSMAX, so callers check is_udh_value first; an unrelated
// key would get concatmax too.
int udh_value(const udh_t *udh, int key) {
  switch (key) {
    case OZM_KEY_SOURCEPORT: return udh->sourceport;
    case OZM_KEY_DESTPORT: return udh->destport;
    case OZM_KEY_CONCATSMSREF: return udh->concatref;
    case OZM_KEY_CONCATSMSSEQ: return udh->concatseq;
    default: return udh->concatmax;
  }
}

// The text of a plain text home; null when empty.
const char *plain_text(const qe_text_t *t, int *len) {
  if (len) *len = (int)t->len;
  return t->len ? qe_text_ptr(t) : nullptr;
}

// Row 0 is a real home (CONNECTOR), so zero cannot mean none. Row numbers are kept in a uint8_t
// and have to stay below this marker.
constexpr uint8_t kNoHome = 0xFF;

struct home_tables {
  uint8_t cls[OZM_KEY_MAX_] = {};
  uint8_t index[OZM_KEY_MAX_] = {};  // into typed_homes; kNoHome for none
  constexpr home_tables() {
    for (int k = 0; k < OZM_KEY_MAX_; k++) index[k] = kNoHome;
    for (size_t i = 0; i < sizeof typed_homes / sizeof typed_homes[0]; i++) {
      const typed_home &h = typed_homes[i];
      cls[h.key] = h.type == OZM_TYPE_STRING ? QE_HOME_STRING : QE_HOME_INT;
      index[h.key] = (uint8_t)i;
    }
    // Header and plain keys get a class but keep kNoHome in index, so home_of returns null for
    // them and their readers must handle them separately.
    for (int key : {OZM_KEY_SOURCEPORT, OZM_KEY_DESTPORT, OZM_KEY_CONCATSMSREF,
                    OZM_KEY_CONCATSMSSEQ, OZM_KEY_CONCATSMSMAX})
      cls[key] = QE_HOME_UDH;
    for (int key : {OZM_KEY_ENDSECS, OZM_KEY_ENDMSECS, OZM_KEY_DELTIME, OZM_KEY_INSTANCE})
      cls[key] = QE_HOME_PLAIN;
  }
};
constexpr home_tables homes;

// The type must match as well as the key: asking for VP as a text gives null instead of an int
// slot seen as a text.
const typed_home *home_of(int key, ozm_type_t type) {
  if (key <= 0 || key >= OZM_KEY_MAX_ || homes.index[key] == kNoHome) return nullptr;
  const typed_home *h = &typed_homes[homes.index[key]];
  return h->type == type ? h : nullptr;
}

// Drops const only to compute the address; callers that start from a const record must not write
// through the result.
void *slot_in(const void *base, const typed_home *h) { return (char *)base + h->offset; }

// The rare part every entry without one reads: every text absent and empty.
const qe_more_t *empty_more() {
  // One shared record, built on the first call and never freed. Writing to it would show up in
  // every entry that has no rare part.
  static const qe_more_t *empty = []() -> const qe_more_t * {
    qe_more_t *m = (qe_more_t *)calloc(1, sizeof(qe_more_t));
    if (!m) return nullptr;
    pbuf_init(&m->preferredroute, 0, 0, PBUF_NOFREE);
    vbuf_init0(&m->fetched_for);
    for (const typed_home &h : typed_homes)
      if (h.where == IN_MORE) qe_text_clear((qe_text_t *)slot_in(m, &h));
    // xusername has no row in typed_homes, so the loop above does not reach it.
    qe_text_clear(&m->xusername);
    return m;
  }();
  return empty;
}

// One pair for the whole process, consulted when an entry is released and not when the data is
// attached. A null hook means plain free().
qe_release_hooks_t release_hooks = {nullptr, nullptr};

// Leaves the texts and fetched_for alone: their heap blocks must have been released by
// clear_more_texts before, or they are lost with the record.
void free_more(qe_more_t *m) {
  if (!m) return;
  dns_releasedomain(m->domaininfo);  // the entry counted itself in its mail domain
  if (m->mms) {
    if (release_hooks.mms_free)
      release_hooks.mms_free(m->mms);
    else
      free(m->mms);
  }
  // preferredroute is embedded in the record and is only destroyed, while parts and merged_parts
  // are held by pointer and freed.
  pbuf_destroy(&m->preferredroute);
  pbuf_free(m->parts);
  pbuf_free(m->merged_parts);
  url_free(m->url);
  free(m->dlr_proxydata);
  if (m->proxydata) {
    if (m->proxydata_free)
      m->proxydata_free(m->proxydata);
    else
      free(m->proxydata);
  }
  if (m->entryinfo) {
    if (release_hooks.entryinfo_free)
      release_hooks.entryinfo_free(m->entryinfo);
    else
      free(m->entryinfo);
  }
  if (m->op) {
    if (m->op_free)
      m->op_free(m->op);
    else
      free(m->op);
  }
  free(m);
}

// The texts of the rare part (qe_clear empties them; the attachments stay until qe_free0).
void clear_more_texts(qe_more_t *m) {
  if (!m) return;
  for (const typed_home &h : typed_homes)
    if (h.where == IN_MORE) qe_text_clear((qe_text_t *)slot_in(m, &h));
  qe_text_clear(&m->xusername);
  vbuf_freeptr(&m->fetched_for);
  vbuf_init0(&m->fetched_for);
}

// Only SAVED moves to UPDATED. A NEW field stays NEW however often it is set, so it still counts
// as not yet stored.
void mark_changed(uint8_t *state) {
  if (*state == OZM_STATE_SAVED) *state = OZM_STATE_UPDATED;
}

}  // namespace

const uint8_t *const qe_home_class = homes.cls;

// ---- field slots ----

void qe_text_clear(qe_text_t *t) {
  if (!t) return;
  // The length alone tells which union member is in use: below QE_TEXT_LOCAL the bytes are inline,
  // from there on u.heap owns a block.
  if (t->len >= QE_TEXT_LOCAL) free(t->u.heap);
  t->u.local[0] = 0;
  t->len = 0;
  t->state = OZM_STATE_NEW;
  // Bit 0 marks the field absent. A cleared text is therefore absent, while qe_text_set with
  // length 0 leaves one that is present and empty.
  t->flags = 1;
  t->valuetype = OZM_TYPE_NONE;
}

// Replace the text; false when memory ran out (the field is then left as it was).
static bool put_text(qe_text_t *t, const void *buf, uint32_t len) {
  char *dst;
  if (len < QE_TEXT_LOCAL) {
    if (t->len >= QE_TEXT_LOCAL) {
      // local and heap share storage, so the pointer is saved before the inline copy overwrites
      // it.
      char *old = t->u.heap;
      if (len) memcpy(t->u.local, buf, len);  // buf may point into the old block
      free(old);
    } else if (len) {
      // The new text may be a part of the inline text itself, hence memmove.
      memmove(t->u.local, buf, len);
    }
    // Reached with the old block already released, so the terminator and length written below
    // complete the switch to inline storage.
    dst = t->u.local;
  } else if (t->len >= QE_TEXT_LOCAL && len <= t->len) {
    // Only the current length is known, not the block's capacity: after shrinking from 100 to 50
    // bytes, a text of 80 takes a new block.
    dst = t->u.heap;  // a shorter long text fits the block it replaces
    memmove(dst, buf, len);
  } else {
    dst = (char *)malloc(len + 1);
    if (!dst) {
      xlog(XLOG_ERROR, "%s: no memory for a text of %u bytes\n", __func__, len);
      return false;
    }
    // Copy first, then free and store the pointer: buf may lie in the old heap block or in the
    // inline bytes that u.heap overwrites.
    memcpy(dst, buf, len);
    if (t->len >= QE_TEXT_LOCAL) free(t->u.heap);
    t->u.heap = dst;
  }
  dst[len] = 0;
  t->len = len;
  return true;
}

void qe_text_set(qe_text_t *t, const void *buf, int len) {
  if (!t) return;
  if (!buf || len < 0) len = 0;
  // Done before the comparison, so setting an equal value brings a deleted field back without
  // changing its state.
  t->flags &= ~1u;
  if (t->valuetype == OZM_TYPE_STRING && t->len == (uint32_t)len &&
      (len == 0 || memcmp(qe_text_ptr(t), buf, len) == 0))
    return;
  if (!put_text(t, buf, (uint32_t)len)) return;
  t->valuetype = OZM_TYPE_STRING;
  mark_changed(&t->state);
}

void qe_int_set(qe_int_t *f, int value) {
  if (!f) return;
  f->flags &= ~1u;
  // An equal value leaves the state alone, so a SAVED field that is set to what it holds does not
  // become UPDATED.
  if (f->valuetype == OZM_TYPE_INT && f->value == value) return;
  f->valuetype = OZM_TYPE_INT;
  f->value = value;
  mark_changed(&f->state);
}

// ---- homes ----

qe_text_t *qe_text_home(QE *qe, int key) {
  const typed_home *h = home_of(key, OZM_TYPE_STRING);
  if (!qe || !h) return nullptr;
  if (h->where == IN_QE) return (qe_text_t *)slot_in(qe, h);
  qe_more_t *m = qe_more(qe);
  return m ? (qe_text_t *)slot_in(m, h) : nullptr;
}

const qe_text_t *qe_text_home_ro(const QE *qe, int key) {
  const typed_home *h = home_of(key, OZM_TYPE_STRING);
  if (!qe || !h) return nullptr;
  return (const qe_text_t *)slot_in(h->where == IN_QE ? (const void *)qe : qe_more_ro(qe), h);
}

qe_int_t *qe_int_home(QE *qe, int key) {
  const typed_home *h = home_of(key, OZM_TYPE_INT);
  // where is not consulted: each INT row lies in QE. An INT row placed in qe_more_t would need the
  // choice of base that qe_text_home makes.
  return (qe && h) ? (qe_int_t *)slot_in(qe, h) : nullptr;
}

const qe_int_t *qe_int_home_ro(const QE *qe, int key) { return qe_int_home((QE *)qe, key); }

// ---- the rare part ----

qe_more_t *qe_more(QE *qe) {
  if (!qe) return nullptr;
  if (qe->more) return qe->more;
  const qe_more_t *empty = empty_more();
  qe_more_t *m = (qe_more_t *)malloc(sizeof(qe_more_t));
  if (!m || !empty) {
    free(m);
    xlog(XLOG_ERROR, "%s: no memory for the rare fields of a message\n", __func__);
    return nullptr;
  }
  // A flat copy is enough for the texts, since the empty ones are inline and own no block.
  memcpy(static_cast<void *>(m), empty, sizeof *m);
  pbuf_init(&m->preferredroute, 0, 0, PBUF_NOFREE);  // its store points into the record
  // Set up anew for this record, so that the buffer does not share the template's store.
  vbuf_init0(&m->fetched_for);
  qe->more = m;
  return m;
}

// The result may be the record shared by all entries without a rare part, so it is for reading
// only.
const qe_more_t *qe_more_ro(const QE *qe) {
  if (qe && qe->more) return qe->more;
  return empty_more();
}

slice_t qe_xusername(const QE *qe) {
  const qe_text_t *t = &qe_more_ro(qe)->xusername;
  slice_t s = {t->len, qe_text_ptr(t)};
  return s;
}

// The struct is copied, so the caller's need not outlive the call; null restores plain free().
void qe_set_release_hooks(const qe_release_hooks_t *hooks) {
  release_hooks = hooks ? *hooks : qe_release_hooks_t{nullptr, nullptr};
}

// ---- creation and release ----

// The slots of a new entry, built once: the texts empty and absent, the INT fields with the five
// defaults of creation. A copy is much cheaper than setting 26 fields one by one, and entries are
// created for every record read.
static_assert(offsetof(QE, connector) + 7 * sizeof(qe_text_t) == offsetof(QE, remoteip));
// No gap may lie between the last text and the first int, so that the slots form one run.
static_assert(offsetof(QE, remoteip) + sizeof(qe_text_t) == offsetof(QE, dlr));
// sourceaddrton has to stay the last member: a member added after it would be copied from the
// template instead of being set up at creation.
static_assert(offsetof(QE, sourceaddrton) + sizeof(qe_int_t) == sizeof(QE));
// The border between the two halves of creation: bytes before it are zeroed, bytes from it on come
// from the template.
constexpr size_t kSlots = offsetof(QE, connector);

static const QE *slot_template() {
  static QE *tmpl = [] {
    QE *t = (QE *)calloc(1, sizeof(QE));
    if (!t) return t;
    for (const typed_home &h : typed_homes) {
      if (h.where != IN_QE) continue;
      if (h.type == OZM_TYPE_STRING) {
        qe_text_clear((qe_text_t *)slot_in(t, &h));
      } else {
        qe_int_t *f = (qe_int_t *)slot_in(t, &h);
        f->state = OZM_STATE_NEW;
        f->flags = 1;
        f->valuetype = OZM_TYPE_NONE;
      }
    }
    qe_text_clear(&t->remoteip);
    // These setters clear the absent bit, so the five defaults read as present values; their state
    // stays NEW.
    qe_int_set(&t->msgtype, OZM_MSGTYPE_NORMAL);
    qe_int_set(&t->ozmstatus, OZM_STATUS_QUEUED);
    qe_int_set(&t->msgmode, OZM_MESSAGEMODE_NOT_SET);
    qe_int_set(&t->priority, OZM_PRIORITY_NORMAL);
    // The same 3 that queuecompare assumes for an entry whose QPRIORITY is absent, so both sort
    // alike.
    qe_int_set(&t->qpriority, 3);
    return t;
  }();
  return tmpl;
}

QE *qe_create_at2(time_t seconds, long microseconds) {
  const QE *t = slot_template();
  QE *qe = (QE *)malloc(sizeof(QE));
  if (!qe || !t) {
    free(qe);
    return nullptr;
  }
  memset(static_cast<void *>(qe), 0, kSlots);
  // The template's texts are all empty and inline, so copying the bytes shares no heap block
  // between entries.
  memcpy((char *)qe + kSlots, (const char *)t + kSlots, sizeof(QE) - kSlots);
  qe->endmsecs = QE_ENDMSECS_UNSET;
  qe->instance = -1;
  qe->deltime = -1;
  // Negative means unset for endsecs: qe_option_gettime then returns the caller's default. Zero
  // would read as a real time.
  qe->endsecs = -1;
  ozm_oh_init(&qe->oh, 8);
  qe->holduntil.tv_sec = seconds;
  qe->holduntil.tv_usec = microseconds;
  mutex_init(&qe->lock);
  profiling_init(&qe->profdata);
  qe->udh_state = OZM_STATE_NEW;
  return qe;
}

QE *qe_create_at(time_t seconds) { return qe_create_at2(seconds, 0); }

QE *qe_create_at_timeval(const struct timeval *tv) {
  return tv ? qe_create_at2(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create(void) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return qe_create_at2(now.tv_sec, now.tv_usec);
}

// Empties the texts but keeps the ids, the INT slots and the rare record itself. The option header
// and the lock are destroyed, so the entry cannot go on being used as a live one.
void qe_clear(QE *qe) {
  if (!qe) return;
  ozm_oh_destroy(&qe->oh);
  udh_free(qe->udh);
  qe->udh = nullptr;
  // Steps by pointer from connector to remoteip, which relies on the asserted layout of eight
  // adjacent texts.
  for (qe_text_t *t = &qe->connector; t <= &qe->remoteip; t++) qe_text_clear(t);  // one run
  clear_more_texts(qe->more);
  mutex_destroy(&qe->lock);
}

void qe_free0(QE *qe) {
  if (!qe) return;
  // Has to come before free_more, which drops the record that holds the pointers to the rare
  // texts.
  qe_clear(qe);
  free_more(qe->more);
  profiling_release(&qe->profdata);
  free(qe);
}

void qe_free_ptr(QE **qep) {
  if (!qep) return;
  qe_free0(*qep);
  *qep = nullptr;
}

// ---- identity ----

const char *qe_id_s(const QE *qe) { return qe ? qe->id_s : ""; }

// Zero stands both for no entry and for an entry whose id was emptied by set_id.
int64_t qe_id_i(const QE *qe) { return qe ? qe->id_private : 0; }

slice_t qe_id_slice(const QE *qe) { return slice_from_str(qe_id_s(qe)); }

// ---- reading ----

const char *qe_get_message(const QE *qe, int *len, int *flags) {
  if (!qe) {
    if (len) *len = 0;
    return nullptr;
  }
  // A text under this key takes precedence over the message slot.
  const ozm_option_t *np = ozm_option_get0(&qe->oh, OZM_KEY_MESSAGE_NOT_PERSISTED);
  if (np) {
    // The bit is only ever added, so the caller must set flags to a known value before the call.
    if (flags) *flags |= 1;
    return ozm_option_get2(np, len);
  }
  return qe_text_get2(&qe->message, len);
}

const char *qe_option_get2(const QE *qe, int key, int *len) {
  // Zeroed up front so that the early null returns leave a defined length.
  if (len) *len = 0;
  if (!qe) return nullptr;
  switch (key) {
    case OZM_KEY_ID:
      if (!qe->id_s[0]) return nullptr;
      if (len) *len = (int)strlen(qe->id_s);
      return qe->id_s;
    case OZM_KEY_MESSAGE: return qe_get_message(qe, len, nullptr);
    case OZM_KEY_REMOTEIP: return plain_text(&qe->remoteip, len);
    case OZM_KEY_XUSERNAME: return plain_text(&qe_more_ro(qe)->xusername, len);
    default: break;
  }
  // Only text homes are answered from slots. An INT key such as VP goes on to oh, so its slot
  // value has to be read with qe_option_getint.
  if (qe_typed_type(key) == OZM_TYPE_STRING) return qe_text_get2(qe_text_home_ro(qe, key), len);
  return ozm_oh_get2(&qe->oh, key, len);
}

slice_t qe_option_get_slice(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  slice_t s = {(uint32_t)len, p};
  return s;
}

const char *qe_option_get(const QE *qe, int key) { return qe_option_get2(qe, key, nullptr); }

// Returns the length, so an absent option and an empty one both give 0.
int qe_option_to_vbuf(const QE *qe, int key, vbuf_t *out) {
  if (!out) return 0;
  vbuf_init(out);
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  if (p) vbuf_append2(out, p, len);
  return (int)vbuf_length(out);
}

int qe_option_getint(const QE *qe, int key, int def) {
  if (!qe) return def;
  // Tested before the general INT case because an absent mode reads as NOT_SET here, whatever
  // default the caller passed.
  if (key == OZM_KEY_MESSAGEMODE) return qe_int_get(&qe->msgmode, OZM_MESSAGEMODE_NOT_SET);
  if (key == OZM_KEY_STARTSECS) return (int)qe_option_gettime(qe, key, def);
  if (qe_typed_type(key) == OZM_TYPE_INT) return qe_int_get(qe_int_home_ro(qe, key), def);
  // The default applies only when there is no header. With a header that carries just
  // concatenation values, DESTPORT reads as -1, its mark for none, even if def is 0.
  if (is_udh_value(key)) return qe->udh ? udh_value(qe->udh, key) : def;
  switch (key) {
    // Measures the message slot only, so it can differ from the length qe_get_message reports when
    // a not persisted text is present.
    case OZM_KEY_MESSAGELEN: {
      int len = 0;
      qe_text_get2(&qe->message, &len);
      return len;
    }
    // DELTIME and INSTANCE ignore the default: unset, they read as the -1 given at creation.
    case OZM_KEY_DELTIME: return (int)(int64_t)qe->deltime;
    case OZM_KEY_INSTANCE: return qe->instance;
    case OZM_KEY_ENDSECS: return (int)qe_option_gettime(qe, key, def);
    case OZM_KEY_ENDMSECS: return qe->endmsecs < 0 ? def : qe->endmsecs;
    default: return ozm_oh_getint(&qe->oh, key, def);
  }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t def) {
  // Clamped because a plain cast could wrap: a default of 4294967296 becomes INT_MAX here instead
  // of 0.
  int idef = def > INT_MAX ? INT_MAX : def < INT_MIN ? INT_MIN : (int)def;
  return qe_option_getint(qe, key, idef);
}

time_t qe_option_gettime(const QE *qe, int key, time_t def) {
  if (!qe) return def;
  switch (key) {
    case OZM_KEY_VP: return qe_int_get(&qe->vp, (int)def);
    case OZM_KEY_DELTIME: return qe->deltime;
    case OZM_KEY_STARTSECS: return qe_int_live(&qe->startsecs) ? (time_t)qe->startsecs.value : def;
    // Any negative time counts as unset, while 0 is returned as a value.
    case OZM_KEY_ENDSECS: return qe->endsecs < 0 ? def : qe->endsecs;
    default: return ozm_oh_gettime(&qe->oh, key, def);
  }
}

int qe_option_gettype(const QE *qe, int key) {
  if (!qe) return OZM_TYPE_NONE;
  ozm_type_t t = qe_typed_type(key);
  // For typed fields the answer follows from the key alone: VP gives INT even when it is absent.
  // Only options found in oh report a type of their own.
  if (t != OZM_TYPE_NONE) return t;
  if (key == OZM_KEY_REMOTEIP || key == OZM_KEY_XUSERNAME) return OZM_TYPE_STRING;
  if (qe_has_int_home(key) || key == OZM_KEY_MESSAGELEN) return OZM_TYPE_INT;
  const ozm_option_t *opt = ozm_option_get0(&qe->oh, key);
  return opt ? opt->valuetype : OZM_TYPE_NONE;
}

int qe_gettries(const QE *qe) { return qe ? qe->tries : 0; }
