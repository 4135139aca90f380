// The text dump of a QE for external-program connectors.
//
// Every text value passes one check before it is written: a value with a control character is
// refused (its line left out, a warning logged), so a sender-controlled text such as a subject or
// a note cannot add lines like "22\t<user>" to the program's input. While passwords are hidden a
// PASSWORD line (written only for connectors that get system options) shows "*".
#include <string.h>

#include "base/log.h"
#include "config/confmask.h"
#include "message/option/qeops.h"

namespace {

// Header options written in their own place of the dump, never from the header walk.
constexpr int kWrittenElsewhere[] = {2, 3, 4, 8, 9, 10, 14, 19, 28, 43};
// Header options written in hexadecimal.
constexpr int kHexOptions[] = {5, 11, 115, 155, 156, 171, 181, 198, 210};

template <size_t N>
bool in(const int (&set)[N], int key) {
  for (int k : set)
    if (k == key) return true;
  return false;
}

bool has_control(const char *p, size_t len) {
  for (size_t i = 0; i < len; i++) {
    // The cast matters where char is signed: byte 0xC3 of a UTF-8 text would be -61, count as
    // below 0x20 and get the whole value refused.
    unsigned char c = (unsigned char)p[i];
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Each line starts with its line feed instead of ending with one, so the buffer always ends in an
// open line and the caller closes the last. The entry is used only to name the message in a
// warning and may be null; out may not.
struct Dump {
  vbuf_t *out;
  const QE *qe;

  void key(int k) {
    vbuf_appendbyte(out, '\n');
    vbuf_appendint(out, k);
    vbuf_appendbyte(out, '\t');
  }
  void num(int k, int value) {
    key(k);
    vbuf_appendint(out, value);
  }
  void num64(int k, int64_t value) {
    key(k);
    vbuf_appendint64(out, value);
  }
  void text(int k, const char *p, size_t len) {
    // An empty value writes no line, so the reading program can't tell it from an absent one.
    if (!p || len == 0) return;
    // The check comes before key(), so a refused value leaves no half-written line. The warning
    // names the option but not its value.
    if (has_control(p, len)) {
      xlog(XLOG_WARNING, "%s: option %d of %s holds control characters, not written\n", "qe_print",
           k, qe ? qe->id_s : "");
      return;
    }
    key(k);
    vbuf_append2(out, p, (int)len);
  }
  void text(int k, slice_t s) { text(k, s.ptr, s.len); }
  // No control check is needed here, because hexadecimal output holds only digits and letters
  // whatever the bytes are.
  void hex(int k, const char *p, size_t len) {
    if (!p || len == 0) return;
    key(k);
    vbuf_appendhex2(out, p, (int)len);
  }
};

bool present(const qe_text_t *field) { return qe_text_live(field); }
bool present(const qe_int_t *field) { return qe_int_live(field); }

int call_or(int (*hook)(void *, const QE *), const qe_print_ctx_t *ct, const QE *qe, int def) {
  // A hook's answer is final: if it returns -1 for a TON, the line is left out even when the entry
  // has a value of its own.
  return (ct && hook) ? hook(ct->arg, qe) : def;
}

void header_options(const qe_print_ctx_t *ct, QE *qe, Dump &d) {
  unsigned flags = ct ? ct->flags : 0;
  // This sorts the entry's own list, so the new order outlasts the dump and no other loop over
  // these options may be under way.
  ozm_oh_sort(&qe->oh);
  for (int i = 0; i < ozm_oh_noptions(&qe->oh); i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (!opt || ozm_option_isdeleted(opt) || opt->key <= 0) continue;
    int k = opt->key;
    // qe_print writes these keys from the typed fields or hooks; writing them here too would give
    // the program two lines for one option.
    if (in(kWrittenElsewhere, k)) continue;
    if (!(flags & QE_PRINT_SYSTEM_OPTIONS) && ozm_issystemkwh(ozm_getkwhfromkey(k))) continue;
    slice_t v = ozm_option_get_slice(opt);
    if (k == OZM_KEY_KEYWORD) {
      vbuf_t kw;
      vbuf_init0(&kw);
      // The hook's keyword replaces the option's value completely, so an empty result means no
      // line. It is asked only when the entry has a keyword option.
      if (ct && ct->keyword)
        ct->keyword(ct->arg, qe, &kw);
      else
        vbuf_append_slice(&kw, v);
      d.hex(k, kw.ptr, kw.len);
      vbuf_freeptr(&kw);
    } else if (k == OZM_KEY_SMPPOPTION || k == OZM_KEY_CUSTOM_OPTION) {
      if (!(flags & QE_PRINT_ALLOW_CUSTOM_OPTIONS_OUT)) continue;
      if (k == OZM_KEY_SMPPOPTION) {
        d.text(k, v);
        continue;
      }
      vbuf_t custom;
      vbuf_init0(&custom);
      // The printed form goes through a temporary buffer so that text() can check all of it before
      // any byte reaches the dump.
      ozm_option_print(opt, &custom, OZM_FLAG_CUSTOM_OPTION);
      d.text(k, custom.ptr, custom.len);
      vbuf_freeptr(&custom);
    } else if (k == OZM_KEY_PASSWORD && hide_passwords) {
      // One star is written whatever the password's length, even for an empty one.
      d.text(k, "*", 1);
    } else if (in(kHexOptions, k)) {
      d.hex(k, v.ptr, v.len);
    } else {
      d.text(k, v);
    }
  }
}

}  // namespace

void qe_appendnotdefault(vbuf_t *out, int key, int value, int def) {
  if (!out || value == def) return;
  // The line opens with a line feed and stays open: key 5, value 3 and default 0 append a line
  // feed, 5, a tab and 3.
  Dump{out, nullptr}.num(key, value);
}

void qe_appendnotnull(vbuf_t *out, int key, const vbuf_t *value) {
  if (!out || vbuf_length(value) == 0) return;
  Dump{out, nullptr}.text(key, value->ptr, value->len);
}

void qe_print(const qe_print_ctx_t *ct, QE *qe, vbuf_t *out, const vbuf_t *sourceaddr,
              const vbuf_t *destaddr) {
  if (!qe || !out) return;
  // The addresses are read after this, so neither may be the same buffer as out.
  vbuf_init(out);
  Dump d{out, qe};
  unsigned flags = ct ? ct->flags : 0;

  // The id line is always there; an id text with control characters is left empty.
  vbuf_appendint(out, OZM_KEY_ID);
  // The first line is built by hand, since Dump would put a line feed in front of it.
  vbuf_appendbyte(out, '\t');
  if (has_control(qe->id_s, strlen(qe->id_s)))
    xlog(XLOG_WARNING, "%s: id of a message holds control characters, not written\n", "qe_print");
  else
    vbuf_append(out, qe->id_s);
  d.num(OZM_KEY_MSGTYPE, qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL));
  // Absent (-1) and 0 are both left out, the same rule as FIELD_POSITIVE in qe_walk.
  int mode = qe_int_get(&qe->msgmode, -1);
  if (mode > 0) d.num(OZM_KEY_MESSAGEMODE, mode);
  if (present(&qe->connector)) d.text(OZM_KEY_CONNECTOR, qe_text_slice(&qe->connector));

  header_options(ct, qe, d);

  if (vbuf_length(sourceaddr)) d.text(OZM_KEY_SOURCEADDR, sourceaddr->ptr, sourceaddr->len);
  // Here -1 means none and 0 is a real value: a hook that returns 0 gets a line, an absent field
  // without a hook does not.
  int ton = call_or(ct ? ct->sourceaddrton : nullptr, ct, qe,
                    qe_int_get(&qe->sourceaddrton, -1));
  int npi = call_or(ct ? ct->sourceaddrnpi : nullptr, ct, qe,
                    qe_int_get(&qe->sourceaddrnpi, -1));
  if (ton != -1) d.num(OZM_KEY_SOURCEADDRTON, ton);
  if (npi != -1) d.num(OZM_KEY_SOURCEADDRNPI, npi);
  if (vbuf_length(destaddr)) d.text(OZM_KEY_DESTADDR, destaddr->ptr, destaddr->len);
  ton = call_or(ct ? ct->destaddrton : nullptr, ct, qe, qe_int_get(&qe->destaddrton, -1));
  npi = call_or(ct ? ct->destaddrnpi : nullptr, ct, qe, qe_int_get(&qe->destaddrnpi, -1));
  if (ton != -1) d.num(OZM_KEY_DESTADDRTON, ton);
  if (npi != -1) d.num(OZM_KEY_DESTADDRNPI, npi);

  int dlr = call_or(ct ? ct->dlr : nullptr, ct, qe, qe_int_get(&qe->dlr, 0));
  if (dlr > 0) d.num(OZM_KEY_DLR, dlr);
  int pid = call_or(ct ? ct->protocolid : nullptr, ct, qe,
                    ozm_oh_getint(&qe->oh, OZM_KEY_PROTOCOLID, 0));
  if (pid > 0) d.num(OZM_KEY_PROTOCOLID, pid);

  if (qe->udh) {
    // The flag must be set before udh_generate reads it, and it stays set on the entry's header
    // after the dump.
    if (flags & QE_PRINT_PRESERVESAR) qe->udh->flags |= UDH_FLAG_KEEP_CONCAT;
    vbuf_t udh;
    vbuf_init0(&udh);
    udh_generate(qe->udh, &udh);
    d.hex(OZM_KEY_UDH, udh.ptr, udh.len);
    vbuf_freeptr(&udh);
  }

  // The entry's rare part may be null, so these reads go through qe_more_ro and rely on it to give
  // a readable part even then.
  if (present(&qe_more_ro(qe)->sourcesubaddr)) {
    slice_t s = qe_text_slice(&qe_more_ro(qe)->sourcesubaddr);
    d.hex(OZM_KEY_SOURCESUBADDRESS, s.ptr, s.len);
  }
  // No presence test is needed, because text() drops an empty value.
  d.text(OZM_KEY_REMOTEIP, qe_remoteip(qe));
  if (present(&qe->route)) d.text(OZM_KEY_ROUTE, qe_text_slice(&qe->route));
  if (present(&qe->smscid)) d.text(OZM_KEY_SMSCID, qe_text_slice(&qe->smscid));
  if (present(&qe->username)) d.text(OZM_KEY_USERNAME, qe_text_slice(&qe->username));
  d.text(OZM_KEY_XUSERNAME, qe_xusername(qe));

  int vp = 0;
  // A separate flag is kept because 0 is a validity period that can be written. With a hook the
  // entry's own value is not consulted: if the hook reports unset, no line appears.
  bool vp_set = false;
  if (ct && ct->vp)
    vp_set = ct->vp(ct->arg, qe, &vp) != 0;
  else if (present(&qe->vp))
    vp = qe_int_get(&qe->vp, 0), vp_set = true;
  if (vp_set) d.num(OZM_KEY_VP, vp);
  if (present(&qe->smscop)) d.num(OZM_KEY_SMSCOP, qe_int_get(&qe->smscop, 0));
  if (present(&qe->msgclass)) d.num(OZM_KEY_MSGCLASS, qe_int_get(&qe->msgclass, 0));
  int status = qe_int_get(&qe->ozmstatus, 0);
  if (status > 0) d.num(OZM_KEY_STATUS, status);

  // For the start and end times 0 counts as a value and only negatives are left out, hence the
  // default of -1.
  int secs = qe_int_get(&qe->startsecs, -1);
  int msecs = qe_int_get(&qe->startmsecs, -1);
  if (secs >= 0) d.num(OZM_KEY_STARTSECS, secs);
  if (msecs >= 0) d.num(OZM_KEY_STARTMSECS, msecs);
  if (qe->endsecs >= 0) d.num64(OZM_KEY_ENDSECS, (int64_t)qe->endsecs);
  if (qe->endmsecs >= 0) d.num(OZM_KEY_ENDMSECS, qe->endmsecs);
  if (present(&qe->qpriority)) d.num(OZM_KEY_QPRIORITY, qe_int_get(&qe->qpriority, 0));
  if (present(&qe_more_ro(qe)->origsourceaddr))
    d.text(OZM_KEY_ORIGSOURCEADDR, qe_text_slice(&qe_more_ro(qe)->origsourceaddr));
  if (present(&qe_more_ro(qe)->origdestaddr))
    d.text(OZM_KEY_ORIGDESTADDR, qe_text_slice(&qe_more_ro(qe)->origdestaddr));

  // CHARCODE and DCS describe the text as it is sent, so they are written only along with a
  // message.
  if (present(&qe->message) && qe->message.len > 0) {
    vbuf_t text;
    vbuf_init0(&text);
    int charcode;
    if (ct && ct->convert_text) {
      // Conversion may change the encoding, so the code comes from the hook and not from the
      // entry, and the DCS hook below gets that same code.
      charcode = ct->convert_text(ct->arg, qe, &text);
    } else {
      vbuf_append_slice(&text, qe_text_slice(&qe->message));
      charcode = qe_int_get(&qe->charcode, 0);
    }
    d.num(OZM_KEY_CHARCODE, charcode);
    // Without a DCS hook no line is written; a DCS of 0 is valid and is written.
    int dcs = (ct && ct->dcs) ? ct->dcs(ct->arg, qe, charcode) : -1;
    if (dcs >= 0) d.num(OZM_KEY_DCS, dcs);
    d.hex(OZM_KEY_MESSAGE, text.ptr, text.len);
    vbuf_freeptr(&text);
  }
  // This closes the line that the last Dump call left open.
  vbuf_appendbyte(out, '\n');
  xlog(XLOG_DEBUG, "%s: %s QE block: `%s'\n", __func__, (ct && ct->name) ? ct->name : "",
       out->ptr);
}
