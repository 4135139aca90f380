// Records 2 and 3 of the binary record format: delivery-report records and SAT pool entries.
//
// DLR: a 48-byte head (status, flags, created, expires, expired, submitted, donets), then keyed
// fields in a fixed order; a key above 21 ends the reading, a truncated field fails the record. A
// stored TON or NPI is read as an integer and kept only when its enum names it (else NOT_SET), so
// a record written with any value loads.
// SAT: a 12-byte head (expire, origmessage_charset), then long strings under keys 0..13; a key above
// 13, or a key without room for a length, ends the reading; a truncated string fails the record.
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "message/storage.h"

namespace {

// ---- delivery-report record ----

void free_part(void *part) { vbuf_destroy((vbuf_t *)part); }

// Shared by packing and unpacking, so a key names the same buffer in both directions. Null means
// the key is no plain text field; the reader's default case hands that null to
// storage_unpack_vbuf_64k, which then steps over the field by its two-byte length.
vbuf_t *dlr_text(dlr_t *d, int key) {
  switch (key) {
    case DC_SOURCEADDR: return &d->sourceaddr;
    case DC_SOURCEADDRIN: return &d->sourceaddrin.address;
    case DC_DESTADDR: return &d->destaddr;
    case DC_DESTADDRIN: return &d->destaddrin.address;
    case DC_KEYWORD: return &d->keyword;
    case DC_KEYWORDIN: return &d->keywordin;
    case DC_CONNECTORNAME: return &d->connectorname;
    case DC_ROUTE: return &d->route;
    case DC_XUSERNAME: return &d->xusername;
    case DC_DLRADDRESS: return &d->dlraddress;
    case DC_DLRPID: return &d->dlrpid;
    case DC_REMOTEIP: return &d->remoteip;
    case DC_CLIENT: return &d->client;
    case DC_PLUGINARG: return &d->pluginarg;
    default: return nullptr;
  }
}

// Short-string fields in their written order, split around the typed address attributes.
const int dlr_texts_head[] = {DC_SOURCEADDR, DC_SOURCEADDRIN};
const int dlr_texts_dest[] = {DC_DESTADDR, DC_DESTADDRIN};
// This order only fixes the written bytes, since the reader switches on the key. The remote IP,
// client and plugin argument are absent because storage_pack_dlr writes them after the parts.
const int dlr_texts_mid[] = {DC_KEYWORD, DC_KEYWORDIN, DC_CONNECTORNAME, DC_ROUTE,
                             DC_XUSERNAME, DC_DLRADDRESS, DC_DLRPID};

// The const is cast away only because dlr_text also serves the reader; nothing is changed here. An
// empty text writes no field at all, and a text above 65535 bytes is cut by storage_addfield2.
void pack_texts(vbuf_t *out, const dlr_t *d, const int *keys, int n) {
  for (int i = 0; i < n; i++)
    storage_addfield_vbuf(out, keys[i], dlr_text(const_cast<dlr_t *>(d), keys[i]));
}

void put_head(vbuf_t *out, const dlr_t *d) {
  // Fixed widths make the head 2 * 4 + 5 * 8 = 48 bytes whatever the size of time_t. These values
  // have no keys, so get_head must read them in exactly this order.
  int32_t w[2] = {d->status, d->flags};
  int64_t t[5] = {(int64_t)d->created, (int64_t)d->expires, (int64_t)d->expired,
                  (int64_t)d->submitted, (int64_t)d->donets};
  vbuf_append2(out, w, sizeof w);
  vbuf_append2(out, t, sizeof t);
}

// The readers return null when given null, so the calls can run on without a test after each one.
// Status passes through a local and is stored only if the whole head was read.
const char *get_head(dlr_t *d, const char *p, const char *end) {
  int status = 0;
  p = storage_unpack_int4(p, end, &status);
  p = storage_unpack_int4(p, end, &d->flags);
  time_t *times[] = {&d->created, &d->expires, &d->expired, &d->submitted, &d->donets};
  for (time_t *t : times) p = storage_unpack_time_t(p, end, t);
  if (p) d->status = status;
  return p;
}

// ---- SAT pool entry ----

vbuf_t *sat_text(satentry_t *s, int key) {
  switch (key) {
    case SAT_KEY_DESTFULLNAME: return &s->destfullname;
    case SAT_KEY_MESSAGEID: return &s->messageid;
    // Easily confused: the entry's own destaddr is stored under the ORIGDESTADDR key, while
    // SAT_KEY_DESTADDR belongs to a separate text that the callers of the pack and unpack
    // functions supply.
    case SAT_KEY_ORIGDESTADDR: return &s->destaddr;
    case SAT_KEY_ORIGMESSAGE: return &s->origmessage;
    case SAT_KEY_REFERENCE: return &s->reference;
    case SAT_KEY_REFERENCES: return &s->references;
    case SAT_KEY_ROUTE: return &s->route;
    case SAT_KEY_SAT_SOURCEADDR: return &s->sat_sourceaddr;
    case SAT_KEY_SOURCEADDR: return &s->sourceaddr;
    case SAT_KEY_SOURCEFULLNAME: return &s->sourcefullname;
    case SAT_KEY_SUBJECT: return &s->subject;
    case SAT_KEY_USERNAME: return &s->username;
    default: return nullptr;
  }
}

}  // namespace

void storage_pack_dlr(vbuf_t *out, const dlr_t *d) {
  if (!out || !d) return;
  put_head(out, d);
  pack_texts(out, d, dlr_texts_head, 2);
  // Unlike texts, numbers are written whatever their value, so NOT_SET is stored too and survives
  // the reader's enum check.
  storage_packint(out, DC_SOURCEADDRTON, d->sourceaddrin.ton);
  storage_packint(out, DC_SOURCEADDRNPI, d->sourceaddrin.npi);
  pack_texts(out, d, dlr_texts_dest, 2);
  storage_packint(out, DC_DESTADDRTON, d->destaddrin.ton);
  storage_packint(out, DC_DESTADDRNPI, d->destaddrin.npi);
  pack_texts(out, d, dlr_texts_mid, (int)(sizeof dlr_texts_mid / sizeof dlr_texts_mid[0]));
  // Seconds take eight bytes and microseconds four. These fields carry no length, so the reader
  // must use the same widths or it loses its place.
  storage_packtime(out, DC_DELAY_SECS, d->delay.tv_sec);
  storage_packint(out, DC_DELAY_USECS, (int)d->delay.tv_usec);
  for (int i = 0; i < pbuf_size(d->parts); i++)
    storage_addfield_vbuf(out, DC_PART, (const vbuf_t *)pbuf_getat(d->parts, i));
  storage_addfield_vbuf(out, DC_REMOTEIP, &d->remoteip);
  for (int i = 0; i < ozm_oh_noptions(&d->options); i++) {
    const ozm_option_t *opt = ozm_oh_at(&d->options, i);
    // Skipped before the DC_OPTION key goes out, because storage_packoption writes nothing for
    // these options. A lone key would make the reader take the following field for an option.
    if (!opt || ozm_option_isdeleted(opt) || opt->key <= 0 || opt->valuetype == OZM_TYPE_NONE)
      continue;
    storage_addfieldkey(out, DC_OPTION);
    storage_packoption(out, opt);
  }
  storage_addfield_vbuf(out, DC_CLIENT, &d->client);
  storage_addfield_vbuf(out, DC_PLUGINARG, &d->pluginarg);
}

// Expects a record whose buffers are already initialised, as dlr_create leaves them. On -1 the
// fields read before the failure stay in the record, which still belongs to the caller.
int storage_unpack_dlr(dlr_t *d, const char *bytes, int len) {
  if (!d || !bytes || len < STORAGE_DLR_HEAD) return -1;
  const char *end = bytes + len;
  const char *p = get_head(d, bytes, end);
  while (p && p < end) {
    int key = 0;
    // One leftover byte is not accepted as a key, so it fails the record here, whereas
    // storage_unpack_sat simply stops at it.
    p = storage_getfieldkey(p, end, &key);
    if (!p) break;
    // The layout of a field beyond the known keys is unknown, so it cannot be skipped; what was
    // read up to here is kept and counts as success.
    if (key > DC_PLUGINARG) return 0;
    switch (key) {
      case DC_SOURCEADDRTON: {
        int v = 0;
        // The assignment inside the condition leaves the TON untouched when the value is
        // truncated. The three cases below work the same way.
        if ((p = storage_unpack_int4(p, end, &v))) d->sourceaddrin.ton = ozm_addrton_from_int(v);
        break;
      }
      case DC_SOURCEADDRNPI: {
        int v = 0;
        if ((p = storage_unpack_int4(p, end, &v))) d->sourceaddrin.npi = ozm_addrnpi_from_int(v);
        break;
      }
      case DC_DESTADDRTON: {
        int v = 0;
        if ((p = storage_unpack_int4(p, end, &v))) d->destaddrin.ton = ozm_addrton_from_int(v);
        break;
      }
      case DC_DESTADDRNPI: {
        int v = 0;
        if ((p = storage_unpack_int4(p, end, &v))) d->destaddrin.npi = ozm_addrnpi_from_int(v);
        break;
      }
      case DC_DELAY_SECS: p = storage_unpack_time_t(p, end, &d->delay.tv_sec); break;
      case DC_DELAY_USECS: p = storage_unpack_suseconds_t(p, end, &d->delay.tv_usec); break;
      case DC_PART: {
        vbuf_t *part = nullptr;
        if (!(p = storage_unpack_vbufp_64k(p, end, &part))) break;
        // The list is made at the first part, so a record without parts keeps a null list. With
        // free_part as its free function, the list owns the ids.
        if (!d->parts) d->parts = pbuf_create(4, 0, free_part);
        // When the list does not take the id, it still belongs to this function and is destroyed
        // here.
        if (pbuf_append(d->parts, part) != 0) vbuf_destroy(part);
        break;
      }
      case DC_OPTION: {
        ozm_option_t *opt = nullptr;
        // An unknown value type also gives null, since its size cannot be told, and so fails the
        // whole record.
        if ((p = storage_extractoption(p, end, &opt))) ozm_oh_add0(&d->options, opt);
        break;
      }
      default: p = storage_unpack_vbuf_64k(p, end, dlr_text(d, key)); break;
    }
  }
  if (!p) {
    xlog(XLOG_INFO, "%s: truncated delivery-report record of %d bytes\n", __func__, len);
    return -1;
  }
  return 0;
}

void storage_pack_sat(vbuf_t *out, const satentry_t *s, const vbuf_t *destaddr,
                      const vbuf_t *poolname) {
  if (!out || !s) return;
  int64_t expire = (int64_t)s->expire;
  int32_t charset = s->origmessage_charset;
  vbuf_append2(out, &expire, 8);
  vbuf_append2(out, &charset, 4);
  // Relies on the SAT keys being consecutive from DESTADDR to USERNAME. Two of them have no field
  // in the entry and come from the arguments instead.
  for (int key = SAT_KEY_DESTADDR; key <= SAT_KEY_USERNAME; key++) {
    const vbuf_t *v = key == SAT_KEY_DESTADDR   ? destaddr
                      : key == SAT_KEY_POOLNAME ? poolname
                                                : sat_text(const_cast<satentry_t *>(s), key);
    // Uses the four-byte length, so a long original message is not cut at 65535 bytes as a report
    // text would be.
    storage_packvbuf(out, key, v);
  }
}

// The pool name and destination are filled as their fields turn up, so they may already have
// changed when a later field is corrupt and null is returned. Either may be null, in which case
// its field is skipped.
satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *destaddr) {
  if (!bytes || len < STORAGE_SAT_HEAD) return nullptr;
  satentry_t *s = satentry_create();
  if (!s) return nullptr;
  const char *end = bytes + len;
  const char *p = storage_unpack_time_t(bytes, end, &s->expire);
  p = storage_unpack_int4(p, end, &s->origmessage_charset);
  while (p && p < end) {
    int key = 0;
    const char *q = storage_getfieldkey(p, end, &key);
    // A key without room for a length, or a key beyond the list, ends the entry.
    if (!q || key > SAT_KEY_USERNAME || end - q < 4) break;
    vbuf_t *target = key == SAT_KEY_DESTADDR ? destaddr : key == SAT_KEY_POOLNAME ? poolname
                                                                                 : sat_text(s, key);
    // Room for the length was checked above, so a null here means that the length is negative or
    // runs past the end.
    p = storage_extractvbuf(q, end, target);
    if (!p) {
      xlog(XLOG_WARNING, "%s: corrupt entry, ignored\n", __func__);
      satentry_free(s);
      return nullptr;
    }
  }
  return s;
}
