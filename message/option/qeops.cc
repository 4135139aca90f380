// Whole-QE operations: freeing with the stored copy, duplicating, DCS rules, text character codes.
#include <string.h>

#include "base/net/dnstype.h"
#include "base/text/gsmchar.h"
#include "base/log.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"

// The stored copy is found through the entry itself, so this must run while the entry is still
// whole, before any freeing.
void qe_unlink(QE *qe) {
  if (qe) qe_db_remove(qe);
}

void qe_free2(QE *qe, int dounlink) {
  if (!qe) return;
  // Only the exact value 1 removes the stored copy; any other value frees the entry in memory and
  // leaves the store as it is.
  if (dounlink == 1) qe_unlink(qe);
  // The domain reference is given back before qe_free0 and the pointer cleared, so that nothing
  // later in the teardown meets a released reference.
  if (qe->more && qe->more->domaininfo) {
    dns_releasedomain(qe->more->domaininfo);
    qe->more->domaininfo = nullptr;
  }
  qe_free0(qe);
}

void qe_free(QE *qe) { qe_free2(qe, 1); }

namespace {

// The destination is initialised as raw storage, so it must not own a buffer when this is called.
void copy_text(vbuf_t *dest, const vbuf_t *src) {
  vbuf_init0(dest);
  if (vbuf_value_set(src)) vbuf_appendbuf(dest, src);
}

// A field that holds a value is present and NEW in the copy (a deleted one too: callers that need
// it gone delete it after duplicating); a field that never held one stays absent.
void copy_field(qe_text_t *to, const qe_text_t *from) {
  qe_text_clear(to);
  if (from->valuetype == OZM_TYPE_NONE) return;
  // The type is copied after the text is set, so the source's type is the one that stays.
  qe_text_set(to, qe_text_ptr(from), (int)from->len);
  to->valuetype = from->valuetype;
  to->state = OZM_STATE_NEW;
}

void copy_field(qe_int_t *to, const qe_int_t *from) {
  *to = *from;
  to->state = OZM_STATE_NEW;
  // Bit 0 of flags marks an absent field, and the struct copy brings it along. Clearing it makes a
  // deleted value present again: flags 3 with a type becomes 2, while a field of type NONE keeps
  // its mark.
  if (to->valuetype != OZM_TYPE_NONE) to->flags &= ~1u;
}

// The copy's rare part: its texts and hooks; none of the attachments, which stay with the source.
void copy_more(QE *dup, const qe_more_t *from) {
  qe_more_t *to = qe_more(dup);
  if (!to) return;
  to->post_response = from->post_response;
  to->dlr_post_response = from->dlr_post_response;
  to->op_free = from->op_free;
  to->op_dup = from->op_dup;
  to->proxydata_free = from->proxydata_free;
  // Without an op_dup hook the copy gets no op at all. Sharing the pointer would leave two
  // entries, both carrying op_free, with one object.
  to->op = (from->op && from->op_dup) ? from->op_dup(from->op) : nullptr;
  copy_text(&to->fetched_for, &from->fetched_for);
  if (from->xusername.len) qe_text_set(&to->xusername, qe_text_ptr(&from->xusername), (int)from->xusername.len);
}

}  // namespace

QE *qe_duplicate(const QE *src) {
  if (!src) return nullptr;
  QE *dup = qe_create();
  if (!dup) return nullptr;
  // Plain members are copied one by one; typed fields follow in the key loop. A new member without
  // an option key must be added here, or the copy keeps what qe_create gave it.
  dup->npdusacked = src->npdusacked;
  dup->npdusnaked = src->npdusnaked;
  dup->udh_flags = src->udh_flags;
  dup->udh_state = src->udh_state;
  dup->endmsecs = src->endmsecs;
  // The copy has not been put in any store, so it must not carry flags that say it has.
  dup->flags = src->flags & ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FROM_SERVICE);
  dup->instance = src->instance;
  dup->tries = src->tries;
  dup->wants_dlr = src->wants_dlr;
  dup->op_after_unlock = src->op_after_unlock;
  dup->deltime = src->deltime;
  dup->endsecs = src->endsecs;
  dup->retry_offset = src->retry_offset;
  dup->holduntil = src->holduntil;

  if (src->more) copy_more(dup, src->more);
  // A key has an integer home, a text home or neither. Keys with neither fall through here and are
  // copied with the option list below.
  for (int key = 1; key < OZM_KEY_MAX_; key++) {
    if (const qe_int_t *from = qe_int_home_ro(src, key)) {
      copy_field(qe_int_home(dup, key), from);
    } else if (const qe_text_t *from = qe_text_home_ro(src, key)) {
      if (from->valuetype == OZM_TYPE_NONE) continue;  // leaves the copy's rare part unmade
      if (qe_text_t *to = qe_text_home(dup, key)) copy_field(to, from);
    }
  }
  if (src->remoteip.len) qe_text_set(&dup->remoteip, qe_text_ptr(&src->remoteip), (int)src->remoteip.len);
  // The copy needs a header of its own because qe_print sets a flag in it, which would otherwise
  // show in both entries.
  dup->udh = src->udh ? udh_duplicate(src->udh) : nullptr;

  for (int i = 0; i < ozm_oh_noptions(&src->oh); i++) {
    ozm_option_t *opt = ozm_oh_at(&src->oh, i);
    // Deleted options are dropped here, unlike deleted typed fields, which copy_field brings back.
    // An option that can't be duplicated is skipped and the rest still copied.
    if (!opt || ozm_option_isdeleted(opt)) continue;
    ozm_option_t *copy = ozm_option_dup(opt);
    if (!copy) continue;
    copy->state = OZM_STATE_NEW;
    ozm_oh_add0(&dup->oh, copy);
  }
  return dup;
}

namespace {

// Character codes of the low nibble of a DCS below 128.
int charcode_of_nibble(int nibble) {
  static const signed char table[16] = {
      0, CHARCODE_GSM, CHARCODE_8BIT, CHARCODE_LATIN1, CHARCODE_8BIT, 0, 0, 0,
      CHARCODE_UCS2, 0, 0, 0, 0, 0, 0, 0,
  };
  // The mask keeps the index within 0 to 15 and drops the higher bits: DCS 24 (0x18) reads entry
  // 8, UCS2.
  return table[nibble & 0xF];
}

}  // namespace

int qe_parsedcs(QE *qe, int dcs) {
  int msgclass, charcode = 0;
  if (dcs >= 128) {
    // From 128 up the low two bits are the class and bit 2 selects 8-bit data: 246 (0xF6) gives
    // class 2 and CHARCODE_8BIT.
    msgclass = dcs & 3;
    if (dcs & 4) charcode = CHARCODE_8BIT;
    int group = (dcs >> 4) & 0xF;
    // Values 192 to 223 also keep the raw DCS, since class and character code alone can't
    // reproduce it.
    if ((group == 12 || group == 13) && qe) qe_option_addint(qe, OZM_KEY_DCS, dcs);
  } else {
    // Bit 4 tells whether the class bits count; without it the class is 1, which is not recorded
    // below. DCS 0 and 17 therefore both leave MSGCLASS unwritten, while 16 records class 0.
    msgclass = (dcs & 16) ? (dcs & 3) : 1;
    charcode = charcode_of_nibble(dcs);
  }
  xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, msgclass,
       charcode);
  if (!qe) return charcode;
  if (msgclass != 1) qe_option_addint(qe, OZM_KEY_MSGCLASS, msgclass);
  if (charcode) qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
  qe_option_replaceint(qe, OZM_KEY_ORIGINAL_DCS, dcs);
  if (charcode) qe_option_replaceint(qe, OZM_KEY_ORIGINAL_CHARCODE, charcode);
  return charcode;
}

int charcode_other(int charcode, int text_charcode) {
  // A text code of 0 or below never replaces a plain incoming code. GSM with a UCS2 text gives
  // UCS2, but 8-bit stays 8-bit whatever the text is.
  bool plain_in = charcode == CHARCODE_UNKNOWN || charcode == CHARCODE_GSM ||
                  charcode == CHARCODE_LATIN1;
  bool unicode_swap = (charcode == CHARCODE_UCS2 && text_charcode == CHARCODE_UTF8) ||
                      (charcode == CHARCODE_UTF8 && text_charcode == CHARCODE_UCS2);
  if ((plain_in && text_charcode > 0) || unicode_swap) {
    xlog(XLOG_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", __func__, text_charcode,
         charset_name(text_charcode));
    return text_charcode;
  }
  xlog(XLOG_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", __func__, charcode,
       charset_name(charcode));
  return charcode;
}
