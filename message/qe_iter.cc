// Queue entry walks, queue order and expiry.
//
// The walk order is fixed: the stored record, the XML export and the SQL route log depend on it.
// Options without an ozm_option_t of their own (ID, UDH, REMOTEIP, ENDSECS, ENDMSECS, XUSERNAME)
// are passed as temporary options that live only during the call.
#include <limits.h>
#include <string.h>

#include "base/vbuftype.h"
#include "message/queuetype.h"

namespace {

// Walks the options of a queue entry in a fixed order, and orders and expires entries. The public
// walkers over the whole entry share walk(), which goes through the walk_order table first and the
// option list `oh` after it. Typed fields are handed to the callback directly, while values kept
// in another form are wrapped in a temporary option. The live walk and the deleted walk complement
// each other: a table entry is passed in exactly one of them.
enum step_kind { FIELD, FIELD_PRIORITY, FIELD_POSITIVE, ID, UDH, REMOTEIP, ENDSECS, ENDMSECS, XUSER };

struct step {
  step_kind kind;
  int key;
};

// The kind decides the path: the three FIELD kinds go to walk_typed, the others to walk_special.
// The switches there treat ENDMSECS as their default, so a new special kind needs cases of its
// own.
const step walk_order[] = {
    {ID, OZM_KEY_ID},
    {FIELD, OZM_KEY_SOURCEADDR},
    {FIELD, OZM_KEY_SOURCEADDRTON},
    {FIELD, OZM_KEY_SOURCEADDRNPI},
    {FIELD, OZM_KEY_SOURCESUBADDRESS},
    {FIELD, OZM_KEY_DESTADDR},
    {FIELD, OZM_KEY_DESTADDRTON},
    {FIELD, OZM_KEY_DESTADDRNPI},
    {UDH, OZM_KEY_UDH},
    {FIELD, OZM_KEY_MESSAGE},
    {FIELD, OZM_KEY_VP},
    {FIELD, OZM_KEY_DLR},
    {FIELD, OZM_KEY_USERNAME},
    {FIELD, OZM_KEY_MSGTYPE},
    {FIELD, OZM_KEY_MSGCLASS},
    {FIELD, OZM_KEY_CHARCODE},
    {FIELD_PRIORITY, OZM_KEY_PRIORITY},
    {REMOTEIP, OZM_KEY_REMOTEIP},
    {FIELD, OZM_KEY_SMSCOP},
    {FIELD, OZM_KEY_ROUTE},
    {FIELD_POSITIVE, OZM_KEY_MESSAGEMODE},
    {FIELD, OZM_KEY_CONNECTOR},
    {FIELD, OZM_KEY_STATUS},
    {FIELD, OZM_KEY_SMSCID},
    {FIELD, OZM_KEY_STARTSECS},
    {FIELD, OZM_KEY_STARTMSECS},
    {ENDSECS, OZM_KEY_ENDSECS},
    {ENDMSECS, OZM_KEY_ENDMSECS},
    {FIELD, OZM_KEY_DCS},
    {FIELD, OZM_KEY_QPRIORITY},
    {XUSER, OZM_KEY_XUSERNAME},
    {FIELD_POSITIVE, OZM_KEY_PDUSEQMAX},
    {FIELD, OZM_KEY_ORIGSOURCEADDR},
    {FIELD, OZM_KEY_ORIGDESTADDR},
    {FIELD, OZM_KEY_CHARGE},
    {FIELD, OZM_KEY_CHARGE_COST},
    {FIELD, OZM_KEY_CHARGE_RESELLER},
};

// Plain fields only have to be undeleted. The priority also has to be 1 or 2, and FIELD_POSITIVE
// values above 0, so a message mode of 0 counts as absent.
bool field_passes(const ozm_option_t *opt, step_kind kind) {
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
  // The temporary is cleared as soon as the callback returns, so a callback that keeps the option
  // must duplicate it, as copy_into does.
  ozm_option_clear(tmp);
}

void walk_typed(QE *qe, const step &s, qe_option_func_t func, void *arg, bool deleted) {
  ozm_option_t *field = qe_typed_option(qe, s.key);
  bool present = field_passes(field, s.kind);
  if (!deleted) {
    // The callback gets the entry's own field, not a copy, so changes it makes stay in the entry.
    if (present) func(field, arg);
  } else if (!present) {
    if (ozm_option_isdeleted(field)) {
      func(field, arg);
    } else {
      // The field is not deleted but was filtered out by its value, such as a priority of 0. A
      // copy carries the deleted mark, so the walk does not delete the entry's own field.
      ozm_option_t tmp;
      ozm_option_init_from(&tmp, field);
      pass_temp(&tmp, true, func, arg);
    }
  }
}

// Whether a special entry is present, decided before any temporary is built.
bool special_present(const QE *qe, step_kind kind) {
  switch (kind) {
    case ID: return qe->id_s[0] != 0;
    case UDH: return qe->udh && !udh_isempty(qe->udh);
    case REMOTEIP: return vbuf_length(&qe->remoteip) > 0;
    case XUSER: return vbuf_length(&qe->xusername) > 0;
    // An end time of 0 is absent here, although qe_option_gettime returns it as a value. endmsecs
    // differs: 0 is a valid count of milliseconds.
    case ENDSECS: return qe->endsecs > 0;
    default: return qe->endmsecs != QE_ENDMSECS_UNSET;  // ENDMSECS
  }
}

void walk_special(QE *qe, const step &s, qe_option_func_t func, void *arg, bool deleted) {
  // Present values belong to the live walk and absent ones to the deleted walk. An entry without
  // remote IP, for example, has false here: it is skipped when `deleted` is false and passed,
  // marked deleted, when it is true.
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
      // The header has no option to hold its state, so the entry keeps it in udh_state. It is lent
      // to the temporary and taken back after the call; otherwise a state change made by the
      // callback would be lost with the temporary.
      tmp.state = qe->udh_state;
      if (deleted) ozm_option_setdeleted(&tmp, 1);
      func(&tmp, arg);
      qe->udh_state = tmp.state;
      ozm_option_clear(&tmp);
      return;
    }
    case REMOTEIP: ozm_option_init_vbuf(&tmp, s.key, &qe->remoteip); break;
    case XUSER: ozm_option_init_vbuf(&tmp, s.key, &qe->xusername); break;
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
  // The count is taken once, so options that a callback appends to `oh` are not visited in this
  // walk.
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && opt->key > 0 && (ozm_option_isdeleted(opt) != 0) == deleted) func(opt, arg);
  }
}

// Duplicates because the option passed in is either the entry's own or a temporary about to be
// cleared.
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

// Unlike walk(), it leaves out the typed and special values and does not test for a positive key.
void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg) {
  if (!qe || !func) return;
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && !ozm_option_isdeleted(opt)) func(opt, arg);
  }
}

// Passes each match, so a key stored several times in `oh` calls back several times. Typed fields
// are not searched.
void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg) {
  if (!qe || !func) return;
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && opt->key == key && !ozm_option_isdeleted(opt)) func(opt, arg);
  }
}

void qe_copy_to_oh(QE *qe, ozm_oh_t *oh) {
  if (oh) qe_foreach_option(qe, copy_into, oh);
}

// The arguments are the entries themselves, not pointers to array slots as qsort would pass them.
// A null entry sorts first.
int queuecompare(const void *pa, const void *pb) {
  const QE *a = (const QE *)pa, *b = (const QE *)pb;
  if (a == b) return 0;
  if (!a || !b) return a ? -1 : 1;
  // Tested before the sort fields, so two records with the same id are equal even if their
  // priority or hold time differs.
  if (a->id_private == b->id_private) return 0;
  // The lower number goes first and outweighs time: priority 1 held until 12:00 sorts before
  // priority 3 held until 11:00.
  int qa = qe_option_getint(a, OZM_KEY_QPRIORITY, 3), qb = qe_option_getint(b, OZM_KEY_QPRIORITY, 3);
  if (qa != qb) return qa < qb ? -1 : 1;
  if (int c = cmp_timeval(a->holduntil, b->holduntil)) return c;
  if (a->retry_offset != b->retry_offset) return a->retry_offset < b->retry_offset ? -1 : 1;
  // The id breaks the last tie, so entries with different ids never compare equal.
  return a->id_private < b->id_private ? -1 : 1;
}

// Returns 0 for "does not expire", which covers a null entry, a validity of 0 or less and a
// missing start time. A start of 1000 with a validity of 60 gives 1060.
time_t qe_expire_at(const QE *qe) {
  int vp = qe_option_getint(qe, OZM_KEY_VP, 0);
  if (vp <= 0) return 0;
  time_t start = qe_option_gettime(qe, OZM_KEY_STARTSECS, 0);
  return start ? start + vp : 0;
}

int qe_statusok(int status) {
  return status == OZM_STATUS_DELIVERED || status == OZM_STATUS_RELAYED;
}
