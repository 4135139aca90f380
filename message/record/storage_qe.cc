// Record 1 of the binary record format: the queued message.
//
// Value: connector name, 0x00 (both written by the message store), a reserved status word of 0,
// then one typed option per option of the QE walk except ID and MESSAGE_NOT_PERSISTED.
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "message/storage.h"

namespace {

// Collects the record in a local buffer so that the output grows in a few large appends.
struct packer {
  vbuf_t *out;
  unsigned char buf[2048];
  int pos = 0;

  void flush() {
    if (pos) vbuf_append2(out, buf, pos);
    pos = 0;
  }
  // Room for an option head, written in place (no copy through a local buffer).
  unsigned char *head_room() {
    if (pos + STORAGE_OPTION_HEAD_MAX > (int)sizeof buf) flush();
    return buf + pos;
  }
  void put(const char *bytes, int n) {
    if (pos + n > (int)sizeof buf) flush();
    if (n > (int)sizeof buf) {
      vbuf_append2(out, bytes, n);
      return;
    }
    memcpy(buf + pos, bytes, n);
    pos += n;
  }
};

void pack_one(const qe_value_t *v, void *arg) {
  if (v->key == OZM_KEY_ID || v->key == OZM_KEY_MESSAGE_NOT_PERSISTED) return;
  packer *pk = (packer *)arg;
  pk->pos += storage_value_head(v->key, v->type, v->num, v->len, pk->head_room());
  if (v->type == OZM_TYPE_STRING && v->len) pk->put(v->text, (int)v->len);
}

}  // namespace

void storage_pack_qe(vbuf_t *out, QE *qe) {
  if (!out || !qe) return;
  packer pk;
  pk.out = out;
  memset(pk.head_room(), 0, 4);  // the reserved status word
  pk.pos += 4;
  qe_foreach_value(qe, pack_one, &pk);
  pk.flush();
}

int qe_unpack_options(QE *qe, const char *bytes, int len) {
  if (!qe || len < 0 || (len > 0 && !bytes)) return -1;
  const char *p = bytes, *end = bytes + len;
  while (p < end) {
    int key = 0;
    const char *q = storage_getfieldkey(p, end, &key);
    if (!q || q >= end) {
      xlog(XLOG_INFO, "%s: truncated option at offset %d\n", __func__, (int)(p - bytes));
      return -1;
    }
    int type = (unsigned char)*q++;
    if (key == OZM_KEY_MESSAGEIDIN) qe_option_delete(qe, key);
    switch (type) {
      case OZM_TYPE_INT: {
        int v;
        if (!(q = storage_unpack_int4(q, end, &v))) return -1;
        if (qe_home(key) == QE_HOME_INT)  // most numbers of a record: straight to the field
          qe_int_set(qe_int_home(qe, key), v);
        else
          qe_option_addint(qe, key, v);
        break;
      }
      case OZM_TYPE_TIME: {
        time_t v;
        if (!(q = storage_unpack_time_t(q, end, &v))) return -1;
        qe_option_addtime(qe, key, v);
        break;
      }
      case OZM_TYPE_INT64: {
        int64_t v;
        if (!(q = storage_unpack_int8(q, end, &v))) return -1;
        qe_option_addint64(qe, key, v);
        break;
      }
      case OZM_TYPE_STRING: {
        slice_t s;
        if (!(q = storage_unpackbuf(q, end, &s))) {
          xlog(XLOG_INFO, "%s: option %d runs past the record\n", __func__, key);
          return -1;
        }
        if (qe_home(key) == QE_HOME_STRING)
          qe_text_set(qe_text_home(qe, key), s.ptr, (int)s.len);
        else
          qe_option_add2(qe, key, s.ptr ? s.ptr : "", (int)s.len);
        // The stored header is the one that was generated: it keeps a single part's
        // concatenation element, so that it generates the same bytes again.
        if (key == OZM_KEY_UDH && qe->udh) qe->udh->flags |= UDH_FLAG_KEEP_CONCAT;
        break;
      }
      default:
        xlog(XLOG_INFO, "%s: unknown value type %d\n", __func__, type);
        return -1;
    }
    p = q;
  }
  return 0;
}
