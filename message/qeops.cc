// Whole-QE operations: freeing with the stored copy, duplicating, DCS rules, text character codes.
#include <string.h>

#include "base/dnstype.h"
#include "base/gsmchar.h"
#include "base/log.h"
#include "message/qe-db.h"
#include "message/qeops.h"

// Frees and copies whole queue entries and works out character codes. Freeing runs from qe_free
// through qe_free2, which removes the stored copy first when asked and then hands the record to
// qe_free0. qe_duplicate lays the bytes of the source over a fresh entry, then replaces or clears
// pointers that both entries would otherwise share. qe_parsedcs returns a character code and,
// given an entry, also records it there as options.
void qe_unlink(QE *qe) {
  if (qe) qe_db_remove(qe);
}

// Only the exact value 1 removes the stored copy, and that comes first because it needs the entry
// still alive.
void qe_free2(QE *qe, int dounlink) {
  if (!qe) return;
  if (dounlink == 1) qe_unlink(qe);
  if (qe->domaininfo) dns_releasedomain(qe->domaininfo);
  qe->domaininfo = nullptr;
  qe_free0(qe);
}

void qe_free(QE *qe) { qe_free2(qe, 1); }

namespace {

void copy_text(vbuf_t *dest, const vbuf_t *src) {
  vbuf_init0(dest);
  if (vbuf_value_set(src)) vbuf_appendbuf(dest, src);
}

}  // namespace

QE *qe_duplicate(const QE *src) {
  if (!src) return nullptr;
  QE *dup = qe_create();
  // Whatever qe_create set up is released before the memcpy, which would overwrite the last
  // pointers to it.
  qe_clear(dup);
  pbuf_destroy(&dup->preferredroute);
  profiling_release(&dup->profdata);
  memcpy(static_cast<void *>(dup), src, sizeof *dup);

  dup->id_private = 0;
  dup->id_s[0] = 0;
  // The copy has no id and no stored record yet, so these marks must go while other bits stay:
  // 0x10A becomes 0x008.
  dup->flags &= ~(QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FROM_SERVICE);
  dup->domaininfo = nullptr;
  dup->mms = nullptr;
  dup->url = nullptr;
  pbuf_init(&dup->preferredroute, 0, 0, PBUF_NOFREE);
  profiling_init(&dup->profdata);

  for (int key = 1; key < OZM_KEY_MAX_; key++) {
    ozm_option_t *to = qe_typed_option(dup, key);
    const ozm_option_t *from = qe_typed_option_ro(src, key);
    if (to && from) ozm_option_init_from(to, from);
  }
  copy_text(&dup->remoteip, &src->remoteip);
  copy_text(&dup->xusername, &src->xusername);
  copy_text(&dup->fetched_for, &src->fetched_for);
  dup->udh = src->udh ? udh_duplicate(src->udh) : nullptr;

  ozm_oh_init(&dup->oh, 4);
  for (int i = 0; i < ozm_oh_noptions(&src->oh); i++) {
    ozm_option_t *opt = ozm_oh_at(&src->oh, i);
    if (!opt || ozm_option_isdeleted(opt)) continue;
    ozm_option_t *copy = ozm_option_dup(opt);
    if (!copy) continue;
    copy->state = OZM_STATE_NEW;
    ozm_oh_add0(&dup->oh, copy);
  }
  mutex_init(&dup->lock);

  // Without op_dup the copy gets no op, since sharing the pointer would leave two entries holding
  // one operation.
  dup->op = (src->op && src->op_dup) ? src->op_dup(src->op) : nullptr;
  dup->parts = nullptr;
  dup->merged_parts = nullptr;
  dup->dlr_proxydata = nullptr;
  dup->proxydata = nullptr;
  dup->entryinfo = nullptr;
  return dup;
}

namespace {

// Character codes of the low nibble of a DCS below 128.
int charcode_of_nibble(int nibble) {
  static const signed char table[16] = {
      0, CHARCODE_GSM, CHARCODE_8BIT, CHARCODE_LATIN1, CHARCODE_8BIT, 0, 0, 0,
      CHARCODE_UCS2, 0, 0, 0, 0, 0, 0, 0,
  };
  return table[nibble & 0xF];
}

}  // namespace

// For 24 (0x18), bit 16 is set, so the class is 0, and nibble 8 gives UCS2. For 245 (0xF5), the
// class is 1 and bit 4 gives 8BIT. A null qe just gets the code returned.
int qe_parsedcs(QE *qe, int dcs) {
  int msgclass, charcode = 0;
  if (dcs >= 128) {
    msgclass = dcs & 3;
    if (dcs & 4) charcode = CHARCODE_8BIT;
    int group = (dcs >> 4) & 0xF;
    if ((group == 12 || group == 13) && qe) qe_option_addint(qe, OZM_KEY_DCS, dcs);
  } else {
    msgclass = (dcs & 16) ? (dcs & 3) : 1;
    charcode = charcode_of_nibble(dcs);
  }
  xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, msgclass,
       charcode);
  if (!qe) return charcode;
  // Class 1 also stands for no class given, so it is not written; likewise a charcode of 0 leaves
  // an existing CHARCODE as it was.
  if (msgclass != 1) qe_option_addint(qe, OZM_KEY_MSGCLASS, msgclass);
  if (charcode) qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
  qe_option_replaceint(qe, OZM_KEY_ORIGINAL_DCS, dcs);
  if (charcode) qe_option_replaceint(qe, OZM_KEY_ORIGINAL_CHARCODE, charcode);
  return charcode;
}

// An incoming 8BIT is kept whatever text_charcode says, and so is UCS2 unless the text is UTF8.
int charcode_other(int charcode, int text_charcode) {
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
