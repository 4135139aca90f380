// Queue entry writers: every option number goes to its home (typed field, integer field, user data
// header, text field, id fields or the option header), and the homes are kept in step.
//
// Integer homes: a value for one of them is "cached" there (qe_option_cacheint); DELTIME and
// INSTANCE also keep an option in oh. MESSAGELEN is derived and never written.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "message/store/seqno.h"

namespace {

int clamp_int(long long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// A text that starts with a number (base 0); false for an empty text or a word.
bool leading_number(const char *buf, int len, long long *out) {
  if (!buf || len <= 0) return false;
  int64_t v = 0;
  if (num_parse(buf, (size_t)len, 0, INT64_MIN, INT64_MAX, &v, nullptr) == NUM_NONE) return false;
  *out = v;
  return true;
}

// A text of decimal digits only whose value fits a signed 64-bit number.
bool plain_decimal(const char *buf, int len, int64_t *value) {
  if (len <= 0 || len > 19) return false;
  for (int i = 0; i < len; i++)
    if (buf[i] < '0' || buf[i] > '9') return false;
  return num_parse(buf, (size_t)len, 10, 0, INT64_MAX, value, nullptr) == NUM_OK;
}

// ID from a text: a plain decimal number sets both id fields; any other text (a UUID id) is kept
// verbatim as the id text, so that the stored record is found again under its key, and the
// numeric id (which orders the queues and must differ between messages) is a fresh counter value.
void set_id(QE *qe, const char *buf, int len) {
  int64_t number = 0;
  if (len <= 0) {  // no id
    qe->id_private = 0;
    qe->id_s[0] = 0;
    return;
  }
  if (plain_decimal(buf, len, &number)) {
    qe->id_private = number;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)qe->id_private);
    return;
  }
  if (len >= QE_ID_SIZE) {
    xlog(XLOG_INFO, "%s: id of %d bytes is too long, cut to %d\n", __func__, len, QE_ID_SIZE - 1);
    len = QE_ID_SIZE - 1;
  }
  int64_t fresh = 0;
  xgetseqno(&fresh, nullptr);
  qe->id_private = fresh;
  memcpy(qe->id_s, buf, len);
  qe->id_s[len] = 0;
}

void refuse_messagelen(const QE *qe, int value) {
  xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", __func__, value,
       qe->id_s);
}

// REMOTEIP and XUSERNAME: plain texts, empty meaning unset.
void set_plain(qe_text_t *field, const void *buf, int len) {
  if (!field) return;
  if (buf && len > 0)
    qe_text_set(field, buf, len);
  else
    qe_text_clear(field);
}

void set_xusername(QE *qe, const void *buf, int len) {
  qe_more_t *m = (len > 0 || qe->more) ? qe_more(qe) : nullptr;
  if (m) set_plain(&m->xusername, buf, len);
}

// A text field takes key and value of a whole option by its type, and ends present and NEW.
void set_from_option(qe_text_t *field, const ozm_option_t *opt) {
  if (!field) return;
  qe_text_clear(field);
  if (opt->valuetype == OZM_TYPE_NONE) return;
  qe_text_set(field, opt->vbuf.ptr, (int)vbuf_length(&opt->vbuf));
  field->valuetype = (int8_t)opt->valuetype;
  field->state = OZM_STATE_NEW;
}

void udh_changed(QE *qe) {
  if (qe->udh_state == OZM_STATE_SAVED) qe->udh_state = OZM_STATE_UPDATED;
}

// The udh value of a port or concatenation number; creates the header when there is none.
void set_udh_value(QE *qe, int key, int value) {
  if (!qe->udh) {
    qe->udh = udh_create(UDH_FLAG_KEEP_CONCAT);
    if (!qe->udh) return;
  }
  udh_t *u = qe->udh;
  switch (key) {
    case OZM_KEY_SOURCEPORT: u->sourceport = value; break;
    case OZM_KEY_DESTPORT: u->destport = value; break;
    case OZM_KEY_CONCATSMSREF: u->concatref = value; break;
    case OZM_KEY_CONCATSMSSEQ: u->concatseq = value; break;
    default: u->concatmax = value; break;
  }
  udh_changed(qe);
}

// True when the header holds no value at all: no port, no concatenation value, no shift table and
// no other element. A header that merely generates nothing may still hold a source port or part of
// a concatenation that a later option completes, so it stays.
bool udh_holds_nothing(const udh_t *u) {
  return u->sourceport == -1 && u->destport == -1 && u->concatref == -1 && u->concatmax == -1 &&
         u->concatseq == -1 && !u->shift_table && !u->locking_table && pbuf_size(&u->fields) == 0;
}

void drop_udh(QE *qe) {
  if (!qe->udh) return;
  udh_free(qe->udh);
  qe->udh = nullptr;
  qe->udh_flags |= 1;
}

bool is_udh_value(int key) {
  return key == OZM_KEY_SOURCEPORT || key == OZM_KEY_DESTPORT || key == OZM_KEY_CONCATSMSREF ||
         key == OZM_KEY_CONCATSMSSEQ || key == OZM_KEY_CONCATSMSMAX;
}

// The copy in oh of DELTIME or INSTANCE: the first option of that number is reused.
void keep_int_in_oh(QE *qe, int key, int value) { ozm_option_replaceint(&qe->oh, key, value); }

int charcode_from_text(const char *buf, int len) {
  std::string s(buf ? buf : "", buf ? len : 0);
  int cc = charcode_parse(s.c_str());
  return cc < 0 ? 3 : cc;
}

}  // namespace

int qe_option_cacheint(QE *qe, int key, int value) {
  if (!qe || key < OZM_KEY_SOURCEADDRTON || key > OZM_KEY_PDUSEQMAX) return 1;
  if (qe_typed_type(key) == OZM_TYPE_INT) {
    qe_int_set(qe_int_home(qe, key), value);
    return 0;
  }
  if (is_udh_value(key)) {
    set_udh_value(qe, key, value);
    return 0;
  }
  switch (key) {
    case OZM_KEY_ENDSECS: qe->endsecs = value; return 0;
    case OZM_KEY_ENDMSECS: qe->endmsecs = value; return 0;
    case OZM_KEY_DELTIME: qe->deltime = value; return 1;
    case OZM_KEY_INSTANCE: qe->instance = value; return 1;
    default: return 1;
  }
}

void qe_option_add0(QE *qe, ozm_option_t *opt) {
  if (!opt) return;
  if (!qe) {
    ozm_option_free(opt);
    return;
  }
  int key = opt->key;
  int len = 0;
  const char *text = ozm_option_get2(opt, &len);
  if (qe_has_int_home(key)) {
    if (!text || qe_option_cacheint(qe, key, ozm_option_getint(opt, 0)) == 0) {
      ozm_option_free(opt);
      return;
    }
    ozm_oh_replace0(&qe->oh, opt);  // DELTIME, INSTANCE: one copy in oh
    return;
  }
  switch (key) {
    case OZM_KEY_UDH: qe_update_udh(qe, text, nullptr, len, 0); break;
    case OZM_KEY_REMOTEIP: set_plain(&qe->remoteip, text, len); break;
    case OZM_KEY_XUSERNAME: set_xusername(qe, text, len); break;
    default:
      if (qe_typed_type(key) == OZM_TYPE_STRING) {
        set_from_option(qe_text_home(qe, key), opt);
        break;
      }
      ozm_oh_add0(&qe->oh, opt);
      return;
  }
  ozm_option_free(opt);
}

void qe_option_add2(QE *qe, int key, const void *buf, int len) {
  if (!qe || len < 0 || key <= 0) return;
  const char *text = (const char *)buf;
  if (!text) len = 0;
  long long number = 0;
  switch (key) {
    case OZM_KEY_MESSAGELEN:
      refuse_messagelen(qe, leading_number(text, len, &number) ? clamp_int(number) : 0);
      return;
    case OZM_KEY_ID: set_id(qe, text, len); return;
    case OZM_KEY_CHARCODE:
      qe_int_set(&qe->charcode, charcode_from_text(text, len));
      return;
    case OZM_KEY_UDH: qe_update_udh(qe, text, nullptr, len, 0); return;
    case OZM_KEY_REMOTEIP: set_plain(&qe->remoteip, text, len); return;
    case OZM_KEY_XUSERNAME: set_xusername(qe, text, len); return;
    default: break;
  }
  if (qe_typed_type(key) == OZM_TYPE_STRING) {
    qe_text_set(qe_text_home(qe, key), text, len);
    return;
  }
  if (qe_has_int_home(key)) {
    // A header value is set in place: deleting it first could drop a header that holds nothing
    // else, and the header made anew would lose its element forms.
    bool is_number = leading_number(text, len, &number);
    if (!is_number || !is_udh_value(key)) qe_option_delete(qe, key);
    if (!is_number) return;
    if (qe_option_cacheint(qe, key, clamp_int(number)) != 0) keep_int_in_oh(qe, key, clamp_int(number));
    return;
  }
  ozm_option_t *reuse = ozm_oh_get_deleted(&qe->oh, key);
  if (reuse)
    ozm_option_setstring(reuse, text, len);
  else
    ozm_oh_add0(&qe->oh, ozm_option_create_string(key, text, len));
}

void qe_option_add(QE *qe, int key, const char *text) {
  qe_option_add2(qe, key, text ? text : "", text ? (int)strlen(text) : 0);
}

void qe_option_addvbuf(QE *qe, int key, const vbuf_t *value) {
  qe_option_add2(qe, key, value ? value->ptr : "", (int)vbuf_length(value));
}

void qe_option_add_slice(QE *qe, int key, slice_t value) {
  qe_option_add2(qe, key, value.ptr ? value.ptr : "", (int)value.len);
}

void qe_option_addint(QE *qe, int key, int value) {
  if (!qe || key <= 0) return;
  if (key == OZM_KEY_MESSAGELEN) {
    refuse_messagelen(qe, value);
    return;
  }
  if (qe_home(key) == QE_HOME_INT) {
    qe_int_set(qe_int_home(qe, key), value);
    return;
  }
  if (qe_has_int_home(key)) {
    if (qe_option_cacheint(qe, key, value) != 0) keep_int_in_oh(qe, key, value);
    return;
  }
  ozm_option_t *reuse = ozm_oh_get_deleted(&qe->oh, key);
  if (reuse)
    ozm_option_setint(reuse, value);
  else
    qe_option_add0(qe, ozm_option_create_int(key, value));
}

void qe_option_addint64(QE *qe, int key, int64_t value) {
  if (value >= INT_MIN && value <= INT_MAX) {
    qe_option_addint(qe, key, (int)value);
    return;
  }
  if (qe && key > 0) qe_option_add0(qe, ozm_option_create_int64(key, value));
}

void qe_option_addtime(QE *qe, int key, time_t value) {
  if (!qe || key <= 0) return;
  if (key == OZM_KEY_STARTSECS) {
    qe_int_set(&qe->startsecs, (int)value);
    return;
  }
  if (key == OZM_KEY_ENDSECS) {
    qe->endsecs = value;
    return;
  }
  qe_option_add0(qe, ozm_option_create_time(key, value));
}

int qe_option_add_custom(QE *qe, int namelen, const char *name, const void *value, int len) {
  if (!qe || namelen < 0 || len < 0 || (namelen && !name) || (len && !value)) return -1;
  if (namelen > OZM_CUSTOM_NAME_MAX) {
    xlog(XLOG_INFO, "%s: custom option name of %d bytes refused\n", __func__, namelen);
    return -1;
  }
  std::string packed;
  packed.reserve(1 + namelen + len);
  packed.push_back((char)namelen);
  packed.append(name ? name : "", namelen);
  packed.append(value ? (const char *)value : "", len);
  qe_option_add2(qe, OZM_KEY_CUSTOM_OPTION, packed.data(), (int)packed.size());
  return 0;
}

int qe_option_add_int_custom(QE *qe, int key, const void *value, int len) {
  if (len <= 0) return -1;
  char name[16];
  int n = snprintf(name, sizeof name, "0x%x", (unsigned)key);
  return qe_option_add_custom(qe, n, name, value, len);
}

void qe_option_delete(QE *qe, int key) {
  if (!qe) return;
  if (key == OZM_KEY_MSGTYPE) {
    qe_int_set(&qe->msgtype, OZM_MSGTYPE_NORMAL);
    return;
  }
  if (qe_int_t *field = qe_int_home(qe, key)) {
    field->flags |= 1;
    return;
  }
  if (const qe_text_t *field = qe_text_home_ro(qe, key)) {
    // A field of an absent rare part is absent already: no need to make the part.
    if (!(field->flags & 1)) qe_text_home(qe, key)->flags |= 1;
    return;
  }
  if (is_udh_value(key)) {
    // -1 means none (0 is a valid port and reference); a header with nothing left goes away.
    if (!qe->udh) return;
    set_udh_value(qe, key, -1);
    if (udh_holds_nothing(qe->udh)) drop_udh(qe);
    return;
  }
  switch (key) {
    case OZM_KEY_UDH: drop_udh(qe); break;
    case OZM_KEY_DELTIME:
      // The copy in oh goes too: a stored copy would bring the time back at the next load.
      qe->deltime = -1;
      ozm_option_delete(&qe->oh, key);
      break;
    case OZM_KEY_ENDSECS: qe->endsecs = -1; break;
    case OZM_KEY_ENDMSECS: qe->endmsecs = QE_ENDMSECS_UNSET; break;
    case OZM_KEY_REMOTEIP: qe_text_clear(&qe->remoteip); break;
    case OZM_KEY_XUSERNAME: set_xusername(qe, nullptr, 0); break;
    default: ozm_option_delete(&qe->oh, key); break;
  }
}

void qe_option_replace2(QE *qe, int key, const void *buf, int len) {
  qe_option_delete(qe, key);
  if (buf) qe_option_add2(qe, key, buf, len);
}

void qe_option_replace(QE *qe, int key, const char *text) {
  qe_option_replace2(qe, key, text, text ? (int)strlen(text) : 0);
}

void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *value) {
  qe_option_replace2(qe, key, value ? vbuf_notnull(value) : nullptr, (int)vbuf_length(value));
}

void qe_option_replace_slice(QE *qe, int key, slice_t value) {
  qe_option_replace2(qe, key, value.ptr ? value.ptr : "", (int)value.len);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *value) {
  qe_option_replace2(qe, key, vbuf_length(value) ? value->ptr : nullptr, (int)vbuf_length(value));
}

void qe_option_replace0(QE *qe, ozm_option_t *opt) {
  if (!opt) return;
  qe_option_delete(qe, opt->key);
  qe_option_add0(qe, opt);
}

void qe_option_replacetime(QE *qe, int key, time_t value) {
  qe_option_delete(qe, key);
  qe_option_addtime(qe, key, value);
}

void qe_option_replaceint(QE *qe, int key, int value) {
  if (!qe || key <= 0) return;
  if (qe_has_int_home(key)) {
    if (qe_option_cacheint(qe, key, value) != 0) keep_int_in_oh(qe, key, value);
    return;
  }
  ozm_option_replaceint(&qe->oh, key, value);
}

void qe_option_replaceint64(QE *qe, int key, int64_t value) {
  qe_option_replaceint(qe, key, clamp_int(value));
}

void qe_set_message_from_hex(QE *qe, const char *hex, int len) {
  if (!qe || !hex || len < 0) return;
  vbuf_t bytes;
  vbuf_init0(&bytes);
  vbuf_init_from_hex(&bytes, hex, len);
  qe_text_set(&qe->message, bytes.ptr, (int)vbuf_length(&bytes));
  vbuf_freeptr(&bytes);
}

int qe_update_udh(QE *qe, const void *buf, int *len, int maxlen, int cdma) {
  if (len) *len = 0;
  if (!qe) return -1;
  bool had = qe->udh != nullptr;
  ozm_state_t before = qe->udh_state;
  qe->udh_flags &= ~1u;
  if (cdma)
    qe->udh = udh_parse_cdma(qe->udh, buf, len, maxlen, cdma);
  else
    qe->udh = udh_parse(qe->udh, buf, len, maxlen);
  if (qe->udh) {
    qe->udh_state = (had && before == OZM_STATE_SAVED) ? OZM_STATE_UPDATED : OZM_STATE_NEW;
    return 0;
  }
  if (had) qe->udh_flags |= 1;
  return -1;
}

void qe_addendtime(QE *qe) {
  if (!qe) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  qe->endsecs = now.tv_sec;
  qe->endmsecs = (int)(now.tv_usec / 1000);
}

void qe_delete_nonsystem(QE *qe) {
  if (!qe) return;
  static const int keys[] = {OZM_KEY_DESTADDR, OZM_KEY_DLR,    OZM_KEY_MESSAGE,
                             OZM_KEY_SOURCEADDR, OZM_KEY_VP,   OZM_KEY_CHARGE,
                             OZM_KEY_CHARGE_COST, OZM_KEY_CHARGE_RESELLER};
  for (int key : keys) qe_option_delete(qe, key);
  int n = ozm_oh_noptions(&qe->oh);
  for (int i = 0; i < n; i++) {
    ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt && !ozm_option_isdeleted(opt) && !ozm_issystemkwh(ozm_getkwhfromkey(opt->key)))
      ozm_option_setdeleted(opt, 1);
  }
}
