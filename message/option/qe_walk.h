// The fixed order in which a queue entry's options are walked, and an inline form of the value
// walk for readers on a hot path.
//
// The order is shared by every walk (qe_iter.cc): the stored record, the XML export, the SQL
// route log and the event log line depend on it, so it is written down once, here. The typed
// fields come first, in the table's order, then the entry's other options in their list order.
// qe_walk::foreach_value passes exactly what qe_foreach_value passes, in the same order; it is
// expanded at compile time for one reader, so an absent field costs one test and a present one a
// direct call. The entry is not changed.
#ifndef KIV_MESSAGE_QE_WALK_H
#define KIV_MESSAGE_QE_WALK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "base/vbuftype.h"
#include "message/queuetype.h"

namespace qe_walk {

enum step_kind { FIELD, FIELD_PRIORITY, FIELD_POSITIVE, ID, UDH, REMOTEIP, ENDSECS, ENDMSECS, XUSER };

// Where a step's field lives; the offsets are resolved here once, not looked up per walk.
enum slot_kind : uint8_t { NO_SLOT, TEXT_IN_QE, TEXT_IN_MORE, INT_IN_QE };

struct step {
  step_kind kind;
  int key;
  slot_kind slot;
  uint16_t offset;
};

#define QE_WALK_TEXT_(k, f) {FIELD, k, TEXT_IN_QE, (uint16_t)offsetof(QE, f)}
#define QE_WALK_RARE_(k, f) {FIELD, k, TEXT_IN_MORE, (uint16_t)offsetof(qe_more_t, f)}
#define QE_WALK_INT_(kind, k, f) {kind, k, INT_IN_QE, (uint16_t)offsetof(QE, f)}
#define QE_WALK_SPECIAL_(kind, k) {kind, k, NO_SLOT, 0}

inline constexpr step kOrder[] = {
    QE_WALK_SPECIAL_(ID, OZM_KEY_ID),
    QE_WALK_TEXT_(OZM_KEY_SOURCEADDR, sourceaddr),
    QE_WALK_INT_(FIELD, OZM_KEY_SOURCEADDRTON, sourceaddrton),
    QE_WALK_INT_(FIELD, OZM_KEY_SOURCEADDRNPI, sourceaddrnpi),
    QE_WALK_RARE_(OZM_KEY_SOURCESUBADDRESS, sourcesubaddr),
    QE_WALK_TEXT_(OZM_KEY_DESTADDR, destaddr),
    QE_WALK_INT_(FIELD, OZM_KEY_DESTADDRTON, destaddrton),
    QE_WALK_INT_(FIELD, OZM_KEY_DESTADDRNPI, destaddrnpi),
    QE_WALK_SPECIAL_(UDH, OZM_KEY_UDH),
    QE_WALK_TEXT_(OZM_KEY_MESSAGE, message),
    QE_WALK_INT_(FIELD, OZM_KEY_VP, vp),
    QE_WALK_INT_(FIELD, OZM_KEY_DLR, dlr),
    QE_WALK_TEXT_(OZM_KEY_USERNAME, username),
    QE_WALK_INT_(FIELD, OZM_KEY_MSGTYPE, msgtype),
    QE_WALK_INT_(FIELD, OZM_KEY_MSGCLASS, msgclass),
    QE_WALK_INT_(FIELD, OZM_KEY_CHARCODE, charcode),
    QE_WALK_INT_(FIELD_PRIORITY, OZM_KEY_PRIORITY, priority),
    QE_WALK_SPECIAL_(REMOTEIP, OZM_KEY_REMOTEIP),
    QE_WALK_INT_(FIELD, OZM_KEY_SMSCOP, smscop),
    QE_WALK_TEXT_(OZM_KEY_ROUTE, route),
    QE_WALK_INT_(FIELD_POSITIVE, OZM_KEY_MESSAGEMODE, msgmode),
    QE_WALK_TEXT_(OZM_KEY_CONNECTOR, connector),
    QE_WALK_INT_(FIELD, OZM_KEY_STATUS, ozmstatus),
    QE_WALK_TEXT_(OZM_KEY_SMSCID, smscid),
    QE_WALK_INT_(FIELD, OZM_KEY_STARTSECS, startsecs),
    QE_WALK_INT_(FIELD, OZM_KEY_STARTMSECS, startmsecs),
    QE_WALK_SPECIAL_(ENDSECS, OZM_KEY_ENDSECS),
    QE_WALK_SPECIAL_(ENDMSECS, OZM_KEY_ENDMSECS),
    QE_WALK_INT_(FIELD, OZM_KEY_DCS, dcs),
    QE_WALK_INT_(FIELD, OZM_KEY_QPRIORITY, qpriority),
    QE_WALK_SPECIAL_(XUSER, OZM_KEY_XUSERNAME),
    QE_WALK_INT_(FIELD_POSITIVE, OZM_KEY_PDUSEQMAX, npdus),
    QE_WALK_RARE_(OZM_KEY_ORIGSOURCEADDR, origsourceaddr),
    QE_WALK_RARE_(OZM_KEY_ORIGDESTADDR, origdestaddr),
    QE_WALK_RARE_(OZM_KEY_CHARGE, charge),
    QE_WALK_RARE_(OZM_KEY_CHARGE_COST, charge_cost),
    QE_WALK_RARE_(OZM_KEY_CHARGE_RESELLER, charge_reseller),
};
inline constexpr size_t kSteps = sizeof kOrder / sizeof kOrder[0];

#undef QE_WALK_TEXT_
#undef QE_WALK_RARE_
#undef QE_WALK_INT_
#undef QE_WALK_SPECIAL_

// Whether a special entry is present, decided before any temporary is built.
inline bool special_present(const QE *qe, step_kind kind) {
  switch (kind) {
    case ID: return qe->id_s[0] != 0;
    case UDH: return qe->udh && !udh_isempty(qe->udh);
    case REMOTEIP: return qe->remoteip.len > 0;
    case XUSER: return qe_xusername(qe).len > 0;
    case ENDSECS: return qe->endsecs > 0;
    default: return qe->endmsecs != QE_ENDMSECS_UNSET;  // ENDMSECS
  }
}

// A typed field as a value; false when it is absent or left out. The presence test comes first:
// most fields of an entry are absent, and they cost one test.
inline bool value_of_field(const QE *qe, const step &s, qe_value_t *v) {
  const void *base = s.slot == TEXT_IN_MORE ? (const void *)qe->more : (const void *)qe;
  const void *slot = (const char *)base + s.offset;
  if (s.slot == INT_IN_QE) {
    const qe_int_t *f = (const qe_int_t *)slot;
    if (f->flags & 1) return false;
    int n = qe_int_get(f, 0);
    if (s.kind == FIELD_PRIORITY && n != 1 && n != 2) return false;
    if (s.kind == FIELD_POSITIVE && n <= 0) return false;
    v->key = s.key;
    v->text = nullptr;
    v->len = 0;
    v->type = (ozm_type_t)f->valuetype;
    v->num = f->value;
    return true;
  }
  const qe_text_t *t = (const qe_text_t *)slot;
  if (t->flags & 1) return false;
  v->key = s.key;
  v->type = (ozm_type_t)t->valuetype;
  v->text = qe_text_ptr(t);
  v->len = t->len;
  v->num = v->type == OZM_TYPE_STRING ? 0 : strtoll(v->text, nullptr, 10);
  return true;
}

inline void value_of_option(const ozm_option_t *opt, qe_value_t *v) {
  v->key = opt->key;
  v->type = opt->valuetype;
  v->text = opt->vbuf.ptr;
  v->len = opt->vbuf.len;
  switch (opt->valuetype) {
    case OZM_TYPE_INT: v->num = opt->u.value; break;
    case OZM_TYPE_TIME: v->num = (int64_t)opt->u.tm; break;
    case OZM_TYPE_INT64: v->num = opt->u.value64; break;
    default: v->num = 0; break;
  }
}

// A present special entry as a value (rare: not inlined into every reader).
template <class F>
[[gnu::noinline]] void value_of_special(const QE *qe, const step &s, F &f) {
  qe_value_t v = {s.key, OZM_TYPE_STRING, 0, nullptr, 0};
  switch (s.kind) {
    case ID:
      v.text = qe->id_s;
      v.len = (uint32_t)strlen(qe->id_s);
      break;
    case UDH: {
      vbuf_t bytes;
      vbuf_init0(&bytes);
      udh_generate(qe->udh, &bytes);
      v.text = bytes.ptr;
      v.len = bytes.len;
      f(v);
      vbuf_freeptr(&bytes);
      return;
    }
    case REMOTEIP:
      v.text = qe_remoteip(qe).ptr;
      v.len = qe->remoteip.len;
      break;
    case XUSER: {
      slice_t user = qe_xusername(qe);
      v.text = user.ptr;
      v.len = user.len;
      break;
    }
    case ENDSECS:
      v.type = OZM_TYPE_TIME;
      v.num = (int64_t)qe->endsecs;
      break;
    default:  // ENDMSECS
      v.type = OZM_TYPE_INT;
      v.num = qe->endmsecs;
      break;
  }
  f(v);
}

template <step S, class F>
inline void value_step(const QE *qe, F &f) {
  if constexpr (S.slot == NO_SLOT) {
    if (special_present(qe, S.kind)) value_of_special(qe, S, f);
  } else {
    if (S.slot == TEXT_IN_MORE && !qe->more) return;  // absent, as every rare field of most entries
    qe_value_t v;
    if (value_of_field(qe, S, &v)) f(v);
  }
}

// Calls f(const qe_value_t &) for every option qe_foreach_value passes, in the same order.
template <class F>
inline void foreach_value(const QE *qe, F &&f) {
  if (!qe) return;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (value_step<kOrder[I]>(qe, f), ...);
  }(std::make_index_sequence<kSteps>{});
  int n = ozm_oh_noptions(&qe->oh);
  qe_value_t v;
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (!opt || opt->key <= 0 || ozm_option_isdeleted(opt)) continue;
    value_of_option(opt, &v);
    f(v);
  }
}

}  // namespace qe_walk

#endif  // KIV_MESSAGE_QE_WALK_H
