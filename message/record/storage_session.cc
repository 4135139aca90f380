// Records 4 to 7 of the binary record format: keyword sessions, message status, connector state
// and keyword-store entries.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "message/storage.h"

namespace {

// Leading decimal digits as strtoll reads them: 0 without any, the nearer extreme beyond them.
long long decimal(slice_t s) {
  int64_t v = 0;
  num_parse(s.ptr, s.len, 10, INT64_MIN, INT64_MAX, &v, nullptr);
  return v;
}

}  // namespace

// ---- 4: keyword session ----

void storage_pack_kwsession(vbuf_t *out, const kwsession_t *session) {
  // The record opens with a fixed head: 8 bytes of expiry, 4 of lifetime and 4 for the balance
  // flag, in the machine's own byte order. Tagged fields follow, and no end marker is written, so
  // the reader depends on the length it is given.
  if (!out || !session) return;
  const kwsession_target_ops_t *ops = kwsession_target_ops();
  routetarget_t *t = ops ? session->target : nullptr;
  int64_t expires = (int64_t)session->expires;
  // On a little-endian machine the low byte of the second word lands at offset 12, which is where
  // storage_unpack_kwsession tests bit 0. Moving or resizing a head field means changing both
  // functions.
  int32_t words[2] = {session->lifetime, (t && ops->balances(t)) ? 1 : 0};
  vbuf_append2(out, &expires, 8);
  vbuf_append2(out, words, 8);
  storage_packvbuf(out, KWS_KEY_DESTADDR, &session->destaddr);
  storage_packvbuf(out, KWS_KEY_SOURCEADDR, &session->sourceaddr);
  // A session without a target, or one packed while no target operations are set, ends after its
  // two addresses. Past this point ops is non-null, because t is only taken from the session when
  // ops exists.
  if (!t) return;
  storage_packvbuf(out, KWS_KEY_USERNAME, ops->username(t));
  for (int i = 0, n = ops->nouts(t); i < n; i++) {
    slice_t name = ops->outname(t, i);
    storage_packbuf2(out, KWS_KEY_TARGET, name.ptr, (int)name.len);
  }
  for (int i = 0, n = ops->noptions(t); i < n; i++) {
    const ozm_option_t *opt = ops->option(t, i);
    // Deleted, keyless and untyped options are left out, so they do not come back when the session
    // is read.
    if (!opt || ozm_option_isdeleted(opt) || opt->key <= 0 || opt->valuetype == OZM_TYPE_NONE)
      continue;
    // The outer key marks what follows as a target option; the option then brings its own key and
    // type. That keeps option keys from being mistaken for the session's field keys.
    storage_addfieldkey(out, KWS_KEY_OPTION);
    storage_packoption(out, opt);
  }
}

kwsession_t *storage_unpack_kwsession(const char *bytes, int len) {
  // A record shorter than the head gives null, which also makes the fixed reads below, bytes[12]
  // among them, stay inside the record.
  if (!bytes || len < STORAGE_KWS_HEAD) return nullptr;
  kwsession_t *session = kwsession_create0();
  if (!session) return nullptr;
  // Without the routing code's target operations the target fields are read and dropped.
  const kwsession_target_ops_t *ops = kwsession_target_ops();
  routetarget_t *t = ops ? (session->target = ops->create()) : nullptr;
  const char *end = bytes + len;
  const char *p = storage_unpack_time_t(bytes, end, &session->expires);
  p = storage_unpack_int4(p, end, &session->lifetime);
  if (t) ops->set_balances(t, bytes[12] & 1);
  // The position is set from the head size, not from the last read, because the balance word was
  // looked at directly and still has to be stepped over.
  p = bytes + STORAGE_KWS_HEAD;
  // Each known field moves p past its value, or sets it to null when the value is cut short. Null
  // ends the loop and leads to the truncation branch below.
  while (p && p < end) {
    int key = 0;
    const char *q = storage_getfieldkey(p, end, &key);
    // Here p is still non-null, so the fields read so far are returned as a valid session.
    if (!q) break;  // a key it cannot read ends the session record
    slice_t s = {0, nullptr};
    switch (key) {
      case KWS_KEY_DESTADDR: p = storage_extractvbuf(q, end, &session->destaddr); break;
      case KWS_KEY_SOURCEADDR: p = storage_extractvbuf(q, end, &session->sourceaddr); break;
      case KWS_KEY_USERNAME: p = storage_extractvbuf(q, end, t ? ops->username(t) : nullptr); break;
      case KWS_KEY_TARGET:
        // The name is unpacked even without a target, since that is what moves p to the next
        // field.
        if ((p = storage_unpackbuf(q, end, &s)) && t) ops->addout(t, s);
        break;
      case KWS_KEY_OPTION: {
        ozm_option_t *opt = nullptr;
        // A return of 0 from addoption hands the option to the target. If it is refused, or there
        // is no target, it still belongs to this function and is freed.
        if ((p = storage_extractoption(q, end, &opt)) && (!t || ops->addoption(t, opt) != 0))
          ozm_option_free(opt);
        break;
      }
      // The loop cannot go on here: p still points at this key, so another round would read it
      // again without end.
      default: return session;  // an unknown key ends the record
    }
  }
  if (!p) {
    xlog(XLOG_INFO, "%s: truncated keyword session of %d bytes\n", __func__, len);
    kwsession_free2(session, 0);
    return nullptr;
  }
  return session;
}

// ---- 5: message status ----

int storage_pack_qeinfo(vbuf_t *out, const qeinfo_t *info) {
  if (!out || !info) return -1;
  storage_packtime(out, OZM_KEY_STARTSECS, info->startsecs);
  storage_packint(out, OZM_KEY_STATUS, (int)info->status);
  storage_packvbuf(out, OZM_KEY_USERNAME, &info->username);
  return 0;
}

// Fields are stored into info as they are read, so after -1 the ones before the damage have
// already been replaced. An unknown key ends the record with success, but an unreadable key is an
// error, unlike in a keyword session.
int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len) {
  if (!info || len < 0 || (len && !bytes)) return -1;
  const char *p = bytes, *end = bytes + len;
  while (p && p < end) {
    int key = 0;
    p = storage_getfieldkey(p, end, &key);
    if (!p) break;
    switch (key) {
      case OZM_KEY_STARTSECS: p = storage_unpack_time_t(p, end, &info->startsecs); break;
      case OZM_KEY_STATUS: {
        int v = 0;
        if ((p = storage_unpack_int4(p, end, &v))) info->status = (ozm_status_t)v;
        break;
      }
      case OZM_KEY_USERNAME: p = storage_extractvbuf(p, end, &info->username); break;
      default: return 0;
    }
  }
  return p ? 0 : -1;
}

// ---- 6: connector state ----

int storage_pack_connectorstate(vbuf_t *out, const connectorstate_t *state) {
  if (!out || !state) return -1;
  // Flags of 0 add no bytes at all, so the cleared state is an empty record.
  if (state->flags) storage_packint(out, CSKEY_FLAGS, state->flags);
  return 0;
}

int storage_unpack_connectorstate(const vbuf_t *stored, connectorstate_t *state) {
  if (!state) return -1;
  uint32_t len = vbuf_length(stored);
  // An empty record is success and leaves state->flags as the caller had it, so the caller must
  // clear the flags beforehand to read "no flags" from it.
  if (!len) return 0;
  const char *p = stored->ptr, *end = stored->ptr + len;
  while (p && p < end) {
    int key = 0;
    p = storage_getfieldkey(p, end, &key);
    if (!p) break;
    if (key != CSKEY_FLAGS) return 0;
    p = storage_unpack_int4(p, end, &state->flags);
  }
  return p ? 0 : -1;
}

// ---- 7: keyword-store entries ----

void storage_pack_kwentry(vbuf_t *out, const kwentry_t *entry) {
  // Entries can be packed one after another into the same buffer, since each closes with its own
  // end marker. Every value is a length-counted string, numbers included, which lets the reader
  // step over fields it does not know.
  if (!out || !entry) return;
  storage_packvbuf(out, OZM_KEY_ID, &entry->qeid_s);
  storage_packvbuf(out, OZM_KEY_MESSAGEIDIN, &entry->kw);
  storage_packvbuf(out, OZM_KEY_SMSCID, &entry->kw_out);
  char num[24];
  // A negative dlr is not written. A dlr of 12 is stored as the two characters "12", snprintf's
  // return value serving as the length.
  if (entry->dlr >= 0) storage_packbuf2(out, OZM_KEY_DLR, num, snprintf(num, sizeof num, "%d", entry->dlr));
  if (entry->sent_at != 0)
    storage_packbuf2(out, OZM_KEY_ENDSECS, num,
                     snprintf(num, sizeof num, "%lld", (long long)entry->sent_at));
  // Field 0 closes the entry. The reader acts on the key alone and ignores the "X".
  storage_packbuf2(out, 0, "X", 1);
}

// Returns how many complete entries were added to result. Damage in the bytes stops the reading
// but keeps the entries already closed: two whole entries followed by half a third give 2.
int storage_unpack_kwstore_entries(pbuf_t *result, int len, const char *bytes, const vbuf_t *key) {
  if (!result || len <= 0 || !bytes) return 0;
  const char *p = bytes, *end = bytes + len;
  int count = 0;
  kwentry_t *entry = nullptr;
  while (p < end) {
    int field = 0;
    slice_t s = {0, nullptr};
    const char *q = storage_getfieldkey(p, end, &field);
    if (!q || !(q = storage_unpackbuf(q, end, &s))) break;
    p = q;
    // The entry is created on its first field, so a record that ends right after an end marker
    // leaves nothing over.
    if (!entry && !(entry = kwentry_create_with_key(key))) break;
    switch (field) {
      case 0:
        // After a successful append the entry belongs to result; otherwise it is freed here.
        // Either way the pointer is cleared, so that the next field starts a new entry and the
        // final free does not touch this one.
        if (pbuf_append(result, entry) == 0)
          count++;
        else
          kwentry_free(entry);
        entry = nullptr;
        break;
      case OZM_KEY_ID: vbuf_set_slice(&entry->qeid_s, s); break;
      case OZM_KEY_MESSAGEIDIN: vbuf_set_slice(&entry->kw, s); break;
      case OZM_KEY_SMSCID: vbuf_set_slice(&entry->kw_out, s); break;
      case OZM_KEY_DLR: entry->dlr = (int)decimal(s); break;
      case OZM_KEY_ENDSECS: entry->sent_at = (time_t)decimal(s); break;
      // An unknown field is harmless here, because p was moved past its value before the switch.
      default: break;
    }
  }
  kwentry_free(entry);  // an unfinished entry is discarded
  return count;
}
