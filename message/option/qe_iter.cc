// Queue entry walks, queue order and expiry.
//
// The walk order is fixed (qe_walk.h): the stored record, the XML export and the SQL route log
// depend on it.
// Typed fields are passed as option views of their slots, written back when the callback returns;
// ID, UDH, REMOTEIP, ENDSECS, ENDMSECS and XUSERNAME as temporary options that live only during the
// call. The value walk (qe_foreach_value) follows the same table and presence rules without
// building options, for readers that only read.
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

#include "base/vbuftype.h"
#include "message/option/qe_walk.h"
#include "message/queuetype.h"

namespace {

using qe_walk::step;
using qe_walk::step_kind;
using qe_walk::FIELD;
using qe_walk::FIELD_PRIORITY;
using qe_walk::FIELD_POSITIVE;
using qe_walk::UDH;
using qe_walk::ID;
using qe_walk::REMOTEIP;
using qe_walk::ENDSECS;
using qe_walk::XUSER;
using qe_walk::INT_IN_QE;
using qe_walk::TEXT_IN_MORE;
using qe_walk::special_present;
constexpr const auto &walk_order = qe_walk::kOrder;

// The option view of a slot for the length of one call. A text is lent to the view read-only (a
// store of size 0 that is not the view's own): a callback that sets a value gets a store of its
// own, and whatever it changed is written back to the slot afterwards.
struct field_view {
  ozm_option_t opt;
  const char *lent = nullptr;
};

// The empty inline store of a view's text, set up without a call (views are made for every field
// of every record written).
void view_vbuf(vbuf_t *v) {
  v->flags = 0;
  v->len = 0;
  v->maxlen = 0;
  v->size = VBUF_INLINE_SIZE;
  v->chunksize = 32;
  v->ptr = v->abuf;
  v->abuf[0] = 0;
}

void view_text(field_view *v, int key, const qe_text_t *t) {
  ozm_option_t &o = v->opt;
  o.valuetype = (ozm_type_t)t->valuetype;
  o.state = (ozm_state_t)t->state;
  o.flags = t->flags;
  o.key = key;
  o.u.value64 = 0;
  view_vbuf(&o.vbuf);
  v->lent = qe_text_ptr(t);
  o.vbuf.ptr = (char *)v->lent;
  o.vbuf.size = 0;
  o.vbuf.len = t->len;
  o.vbuf.flags = VBUF_NOTOWNED | (t->valuetype != OZM_TYPE_NONE ? VBUF_SET : 0);
  if (o.valuetype == OZM_TYPE_INT || o.valuetype == OZM_TYPE_TIME || o.valuetype == OZM_TYPE_INT64) {
    long long n = strtoll(v->lent, nullptr, 10);
    if (o.valuetype == OZM_TYPE_INT)
      o.u.value = (int)n;
    else
      o.u.value64 = n;
  }
}

void view_int(field_view *v, int key, const qe_int_t *f) {
  ozm_option_t &o = v->opt;
  o.valuetype = (ozm_type_t)f->valuetype;
  o.state = (ozm_state_t)f->state;
  o.flags = f->flags;
  o.key = key;
  o.u.value64 = 0;
  o.u.value = f->value;
  view_vbuf(&o.vbuf);
  if (f->valuetype == OZM_TYPE_INT) {
    auto res = std::to_chars(o.vbuf.abuf, o.vbuf.abuf + VBUF_INLINE_SIZE - 1, f->value);
    *res.ptr = 0;
    o.vbuf.len = (uint32_t)(res.ptr - o.vbuf.abuf);
    o.vbuf.flags = VBUF_SET;
  }
}

// Write back what a callback changed: state, deleted bit and, when it was set anew, the value. A
// field that did not change is left alone, so that a walk over the absent fields of an entry
// without its rare part does not make one.
void settle_text(QE *qe, int key, field_view *v, const qe_text_t *before) {
  const ozm_option_t &o = v->opt;
  bool replaced = o.vbuf.ptr != v->lent || o.vbuf.len != before->len ||
                  o.valuetype != before->valuetype;
  qe_text_t *t = nullptr;
  if (replaced || o.state != before->state || o.flags != before->flags) t = qe_text_home(qe, key);
  if (t) {
    if (replaced) {
      if (o.valuetype == OZM_TYPE_NONE)
        qe_text_clear(t);
      else
        qe_text_set(t, o.vbuf.ptr, (int)o.vbuf.len);
      t->valuetype = (int8_t)o.valuetype;
    }
    t->state = (uint8_t)o.state;
    t->flags = o.flags;
  }
  ozm_option_clear(&v->opt);  // frees a store the callback made; the lent text is not its own
}

void settle_int(field_view *v, qe_int_t *f) {
  const ozm_option_t &o = v->opt;
  if (o.valuetype == OZM_TYPE_INT || o.valuetype == OZM_TYPE_NONE) {
    f->valuetype = (int8_t)o.valuetype;
    f->value = o.u.value;
  }
  f->state = (uint8_t)o.state;
  f->flags = o.flags;
  ozm_option_clear(&v->opt);
}

bool view_passes(const ozm_option_t *opt, step_kind kind) {
  if (ozm_option_isdeleted(opt)) return false;
  if (kind == FIELD) return true;
  int v = ozm_option_getint(opt, 0);
  if (kind == FIELD_PRIORITY) return v == 1 || v == 2;
  if (kind == FIELD_POSITIVE) return v > 0;
  return true;
}

// Pass a temporary option; in the deleted walk it is marked deleted.
void pass_temp(ozm_option_t *tmp, bool deleted, qe_option_func_t func, void *arg) {
  if (deleted) ozm_option_setdeleted(tmp, 1);
  func(tmp, arg);
  ozm_option_clear(tmp);
}

// A typed field is passed as its view (written back afterwards); in the deleted walk, a field that
// is live but left out (PRIORITY 0, MESSAGEMODE not above 0) goes as a deleted copy instead.
void walk_typed(QE *qe, const step &s, qe_option_func_t func, void *arg, bool deleted) {
  const void *base = s.slot == TEXT_IN_MORE ? (const void *)qe_more_ro(qe) : (const void *)qe;
  const void *slot = (const char *)base + s.offset;
  const qe_int_t *int_ro = s.slot == INT_IN_QE ? (const qe_int_t *)slot : nullptr;
  const qe_text_t *text_ro = int_ro ? nullptr : (const qe_text_t *)slot;
  uint8_t flags = int_ro ? int_ro->flags : text_ro->flags;
  if (!deleted && (flags & 1)) return;  // the common case of an absent field: no view at all
  field_view v;
  if (int_ro)
    view_int(&v, s.key, int_ro);
  else
    view_text(&v, s.key, text_ro);
  bool present = view_passes(&v.opt, s.kind);
  bool pass_view = deleted ? (!present && ozm_option_isdeleted(&v.opt)) : present;
  if (pass_view) {
    func(&v.opt, arg);
    if (int_ro)
      settle_int(&v, (qe_int_t *)slot);
    else
      settle_text(qe, s.key, &v, text_ro);
    return;
  }
  if (deleted && !present) {
    ozm_option_t tmp;
    ozm_option_init_from(&tmp, &v.opt);
    pass_temp(&tmp, true, func, arg);
  }
  ozm_option_clear(&v.opt);
}

void walk_special(QE *qe, const step &s, qe_option_func_t func, void *arg, bool deleted) {
  if (special_present(qe, s.kind) == deleted) return;
  ozm_option_t tmp;
  switch (s.kind) {
    case ID: ozm_option_init_string(&tmp, s.key, qe->id_s, (int)strlen(qe->id_s)); break;
    case UDH: {
      vbuf_t bytes;
      vbuf_init0(&bytes);
      udh_generate(qe->udh, &bytes);
      ozm_option_init_vbuf(&tmp, s.key, &bytes);
      vbuf_freeptr(&bytes);
      tmp.state = qe->udh_state;
      if (deleted) ozm_option_setdeleted(&tmp, 1);
      func(&tmp, arg);
      qe->udh_state = tmp.state;
      ozm_option_clear(&tmp);
      return;
    }
    case REMOTEIP: {
      slice_t ip = qe_remoteip(qe);
      ozm_option_init_string(&tmp, s.key, ip.ptr, (int)ip.len);
      break;
    }
    case XUSER: {
      slice_t user = qe_xusername(qe);
      ozm_option_init_string(&tmp, s.key, user.ptr, (int)user.len);
      break;
    }
    case ENDSECS: ozm_option_init_time(&tmp, s.key, qe->endsecs); break;
    default: ozm_option_init_int(&tmp, s.key, qe->endmsecs); break;  // ENDMSECS
  }
  pass_temp(&tmp, deleted, func, arg);
}

void walk(QE *qe, qe_option_func_t func, void *arg, bool deleted) {
  if (!qe || !func) return;
  for (const step &s : walk_order) {
    if (s.kind == FIELD || s.kind == FIELD_PRIORITY || s.kind == FIELD_POSITIVE)
      walk_typed(qe, s, func, arg, deleted);
    else
      walk_special(qe, s, func, arg, deleted);
  }
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && opt->key > 0 && (ozm_option_isdeleted(opt) != 0) == deleted) func(opt, arg);
  }
}

void copy_into(ozm_option_t *opt, void *arg) {
  ozm_oh_add0((ozm_oh_t *)arg, ozm_option_dup(opt));
}

int cmp_timeval(const struct timeval &a, const struct timeval &b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

}  // namespace

void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg) { walk(qe, func, arg, false); }

void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted) {
  walk(qe, func, arg, deleted != 0);
}

void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg) {
  if (!qe || !func) return;
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && !ozm_option_isdeleted(opt)) func(opt, arg);
  }
}

void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg) {
  if (!qe || !func) return;
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && opt->key == key && !ozm_option_isdeleted(opt)) func(opt, arg);
  }
}

void qe_foreach_value(const QE *qe, qe_value_func_t func, void *arg) {
  if (!func) return;
  qe_walk::foreach_value(qe, [&](const qe_value_t &v) { func(&v, arg); });
}

void qe_copy_to_oh(QE *qe, ozm_oh_t *oh) {
  if (oh) qe_foreach_option(qe, copy_into, oh);
}

int queuecompare(const void *pa, const void *pb) {
  const QE *a = (const QE *)pa, *b = (const QE *)pb;
  if (a == b) return 0;
  if (!a || !b) return a ? -1 : 1;
  if (a->id_private == b->id_private) return 0;
  int qa = qe_option_getint(a, OZM_KEY_QPRIORITY, 3), qb = qe_option_getint(b, OZM_KEY_QPRIORITY, 3);
  if (qa != qb) return qa < qb ? -1 : 1;
  if (int c = cmp_timeval(a->holduntil, b->holduntil)) return c;
  if (a->retry_offset != b->retry_offset) return a->retry_offset < b->retry_offset ? -1 : 1;
  return a->id_private < b->id_private ? -1 : 1;
}

time_t qe_expire_at(const QE *qe) {
  int vp = qe_option_getint(qe, OZM_KEY_VP, 0);
  if (vp <= 0) return 0;
  time_t start = qe_option_gettime(qe, OZM_KEY_STARTSECS, 0);
  return start ? start + vp : 0;
}

int qe_statusok(int status) {
  return status == OZM_STATUS_DELIVERED || status == OZM_STATUS_RELAYED;
}
