// Evaluation of condition lists over a message: every condition must hold, in list order.
//
// The type of the option in the message decides the comparison: integers compare as numbers for
// "=", "<" and ">", texts byte-wise and case-sensitively. An option the message lacks reads as an
// empty text against an empty value, so "=", "^" and "$" hold for it. SMPP tags test the
// message's SMPPOPTION values of that tag, "*name" keys its first custom option. Nothing here
// allocates or takes a lock: a list is read-only once parsed.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/text/numparse.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "policy/filterlist.h"

namespace {

const char kMatch[] = "conditions_match";

bool debug2() { return thread_loglevel >= XLOG_DEBUG2; }

slice_t value_of(const condition_t *c) {
  static const char kEmpty[] = "";
  slice_t v = ozm_option_get_slice(c->value);
  if (v.ptr == nullptr) v = slice_t{0, kEmpty};
  return v;
}

// strcmp over the texts as C strings: each ends at its first NUL or its end.
int cstr_compare(slice_t a, slice_t b) {
  for (uint32_t i = 0;; i++) {
    const unsigned ca = i < a.len ? static_cast<unsigned char>(a.ptr[i]) : 0;
    const unsigned cb = i < b.len ? static_cast<unsigned char>(b.ptr[i]) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// The text comparisons: m is the message's text, v the condition's value.
bool text_holds(const condition_t *c, slice_t m, slice_t v) {
  const int ml = static_cast<int>(m.len), vl = static_cast<int>(v.len);
  switch (c->op) {
    case CONDITION_OP_EQUAL:
      if (debug2()) xlog(XLOG_DEBUG2, "%s: Is `%.*s' equal to `%.*s'?\n", kMatch, ml, m.ptr, vl, v.ptr);
      return m.len == v.len && (m.len == 0 || memcmp(m.ptr, v.ptr, m.len) == 0);
    case CONDITION_OP_LESS:
      if (debug2()) xlog(XLOG_DEBUG2, "%s: Is `%.*s' less than `%.*s'?\n", kMatch, ml, m.ptr, vl, v.ptr);
      return cstr_compare(m, v) < 0;
    case CONDITION_OP_GREATER:
      if (debug2())
        xlog(XLOG_DEBUG2, "%s: Is `%.*s' greater than `%.*s'?\n", kMatch, ml, m.ptr, vl, v.ptr);
      return cstr_compare(m, v) > 0;
    case CONDITION_OP_BEGINS:
      if (debug2())
        xlog(XLOG_DEBUG2, "%s: Does '%.*s' begin with %d chars: `%.*s'?\n", kMatch, ml, m.ptr, vl,
             vl, v.ptr);
      return v.len <= m.len && (v.len == 0 || memcmp(m.ptr, v.ptr, v.len) == 0);
    case CONDITION_OP_ENDS:
      if (debug2())
        xlog(XLOG_DEBUG2, "%s: Does '%.*s' end with %d chars: `%.*s'?\n", kMatch, ml, m.ptr, vl,
             vl, v.ptr);
      return v.len <= m.len && (v.len == 0 || memcmp(m.ptr + m.len - v.len, v.ptr, v.len) == 0);
    case CONDITION_OP_ALWAYS: return true;
    case CONDITION_OP_REGEXP:
      if (debug2()) xlog(XLOG_DEBUG2, "%s: Does `%.*s' match the regexp?\n", kMatch, ml, m.ptr);
      return matcher_pattern_search(c->re, m.ptr, m.len) == 1;
    default: return false;
  }
}

// "=", "<" and ">" over integers; "^" and "$" over the decimal text; "~" is refused.
bool integer_holds(const condition_t *c, int64_t number) {
  switch (c->op) {
    case CONDITION_OP_EQUAL:
    case CONDITION_OP_LESS:
    case CONDITION_OP_GREATER:
      if (debug2())
        xlog(XLOG_DEBUG2, "%s: Is %" PRId64 " %s %" PRId64 "?\n", kMatch, number,
             c->op == CONDITION_OP_EQUAL ? "equal to" : c->op == CONDITION_OP_LESS ? "less than"
                                                                                   : "greater than",
             c->number);
      return c->op == CONDITION_OP_EQUAL  ? number == c->number
             : c->op == CONDITION_OP_LESS ? number < c->number
                                          : number > c->number;
    case CONDITION_OP_REGEXP:
      xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", kMatch,
           c->key);
      return false;
    default: {
      char text[24];
      const int n = snprintf(text, sizeof text, "%" PRId64, number);
      return text_holds(c, slice_t{static_cast<uint32_t>(n), text}, value_of(c));
    }
  }
}

// Some SMPPOPTION "tag:value" of the message with the condition's tag whose value holds.
bool smpp_option_holds(const condition_t *c, const QE *qe) {
  const int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt == nullptr || opt->key != OZM_KEY_SMPPOPTION || ozm_option_isdeleted(opt)) continue;
    const slice_t all = ozm_option_get_slice(opt);
    const char *colon =
        all.len > 0 ? static_cast<const char *>(memchr(all.ptr, ':', all.len)) : nullptr;
    if (colon == nullptr) continue;
    int64_t tag = 0;
    if (num_parse(all.ptr, static_cast<size_t>(colon - all.ptr), 0, 0, INT32_MAX, &tag, nullptr) !=
            NUM_OK ||
        tag != c->key)
      continue;
    const slice_t value = cut_head(all, static_cast<uint32_t>(colon - all.ptr) + 1);
    if (text_holds(c, value, value_of(c))) return true;
  }
  return false;
}

// The message's first custom option, when its name is the condition's, compared by its value.
bool custom_option_holds(const condition_t *c, const QE *qe) {
  slice_t name, value;
  if (ozm_option_custom_parts(ozm_option_get0(&qe->oh, OZM_KEY_CUSTOM_OPTION), &name, &value) != 0)
    return false;
  if (name.len != vbuf_length(&c->custom_name) ||
      (name.len > 0 && memcmp(name.ptr, c->custom_name.ptr, name.len) != 0)) {
    if (debug2())
      xlog(XLOG_DEBUG2, "%s: no, qe has custom key `%.*s'\n", kMatch, static_cast<int>(name.len),
           name.ptr);
    return false;
  }
  static const char kEmpty[] = "";
  if (value.ptr == nullptr) value = slice_t{0, kEmpty};
  return text_holds(c, value, value_of(c));
}

bool condition_holds(const condition_t *c, const QE *qe) {
  if (c->key >= CONDITION_KEY_SMPP_FIRST && c->key <= CONDITION_KEY_SMPP_LAST)
    return smpp_option_holds(c, qe);
  if (debug2())
    xlog(XLOG_DEBUG2, "%s: comparing key %d (custom name `%s') with op %d\n", kMatch, c->key,
         vbuf_notnull(&c->custom_name), c->op);
  if (c->key == OZM_KEY_CUSTOM_OPTION) return custom_option_holds(c, qe);
  static const char kEmpty[] = "";
  const slice_t empty = {0, kEmpty};
  switch (qe_option_gettype(qe, c->key)) {
    case OZM_TYPE_INT: return integer_holds(c, qe_option_getint(qe, c->key, 0));
    case OZM_TYPE_TIME: return integer_holds(c, qe_option_gettime(qe, c->key, 0));
    // 64-bit numbers are integers too; they live in the option header only.
    case OZM_TYPE_INT64: return integer_holds(c, ozm_oh_getint64(&qe->oh, c->key, 0));
    case OZM_TYPE_STRING: {
      slice_t m = qe_option_get_slice(qe, c->key);
      if (m.ptr == nullptr) m = empty;
      return text_holds(c, m, value_of(c));
    }
    case OZM_TYPE_NONE: return text_holds(c, empty, empty);
    default:
      xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", kMatch, c->key);
      return false;
  }
}

}  // namespace

int conditions_match(const pbuf_t *conditions, const QE *qe) {
  const int n = pbuf_size(conditions);
  for (int i = 0; i < n; i++) {
    const condition_t *c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
    if (c == nullptr) continue;
    if (qe == nullptr || !condition_holds(c, qe)) {
      if (debug2())
        xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", kMatch, c->key);
      return 0;
    }
  }
  return 1;
}
