// User data header parse and generate, and the CDMA port prefix.
//
// The parser never reads past maxlen: a header needs its length byte plus L bytes, and every
// element must fit inside those L bytes. Every failure frees the header and returns null.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "message/option/udh.h"

namespace {

constexpr int kMaxHeader = 256;  // the length byte holds at most 255

// This is the free callback that udh_create registers for the fields list, so an element's data
// buffer is released together with its record. It accepts a null slot.
void field_free(void *item) {
  udhfield_t *f = (udhfield_t *)item;
  if (!f) return;
  vbuf_freeptr(&f->data);
  free(f);
}

// Returns null when memory runs out. With len 0 the data pointer is not used, so it may be null.
udhfield_t *field_create(int type, const void *data, int len) {
  udhfield_t *f = (udhfield_t *)malloc(sizeof(udhfield_t));
  if (!f) return nullptr;
  f->type = type;
  vbuf_init0(&f->data);
  vbuf_append2(&f->data, len ? data : "", len);
  return f;
}

// Types listed here may occur several times in one header. Of any other type parse_element keeps
// only the last: two 0x0A elements both stay, while a second 0x20 replaces the first.
bool repeatable(int type) {
  return type == 0x01 || type == 0x07 || (type >= 0x0A && type <= 0x15) ||
         (type >= 0x17 && type <= 0x19) || type == 0x21;
}

int same_type(void *item, const void *arg) { return ((udhfield_t *)item)->type == *(const int *)arg; }

// Reads two bytes, high byte first: 0x0B 0x84 gives 2948. The caller must have checked that both
// bytes exist.
int be16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

// Append len bytes when they still fit under the 256-byte maximum.
bool put(vbuf_t *out, const void *bytes, int len) {
  // The sum may reach the maximum exactly: 250 bytes present plus 6 gives 256 and is accepted. A
  // refusal leaves out unchanged.
  if ((int)vbuf_length(out) + len > kMaxHeader) return false;
  vbuf_append2(out, bytes, len);
  return true;
}

// One element of the walk; false when the header must be refused (the header is then freed).
bool parse_element(udh_t *&udh, int type, const uint8_t *data, int flen, int remain) {
  // Each case checks the length before it touches data, because flen comes from the message and
  // data may already point at the end of the header. A false result means the check has freed udh,
  // although the caller's pointer still holds the old address.
  switch (type) {
    case UDH_IE_CONCAT8:
      if (!udh_lengthok(udh, type, flen, 3, remain)) return false;
      udh->concatref = data[0];
      udh->concatmax = data[1];
      udh->concatseq = data[2];
      return udh_concat_ok(udh) != 0;
    case UDH_IE_PORTS8:
      if (!udh_lengthok(udh, type, flen, 2, remain)) return false;
      // Remembering the 8-bit form lets udh_generate write the ports back in the same size.
      udh->port_tag = 4;
      udh->destport = data[0];
      udh->sourceport = data[1];
      return true;
    case UDH_IE_PORTS16:
      if (!udh_lengthok(udh, type, flen, 4, remain)) return false;
      udh->port_tag = 5;
      udh->destport = be16(data);
      udh->sourceport = be16(data + 2);
      return true;
    case UDH_IE_CONCAT16:
      if (!udh_lengthok(udh, type, flen, 4, remain)) return false;
      udh->concatref = be16(data);
      udh->concatmax = data[2];
      udh->concatseq = data[3];
      return udh_concat_ok(udh) != 0;
    case UDH_IE_SINGLE_SHIFT:
    case UDH_IE_LOCKING_SHIFT:
      if (!udh_lengthok(udh, type, flen, 1, remain)) return false;
      if (type == UDH_IE_SINGLE_SHIFT)
        udh->shift_table = data[0];
      else
        udh->locking_table = data[0];
      return true;
    default:
      // Passing flen as the wanted length makes the first check pass trivially, so only the limit
      // of the remaining bytes counts here.
      if (!udh_lengthok(udh, type, flen, flen, remain)) return false;
      // Removal comes before the append, so a repeated element takes its place at the end of the
      // list.
      if (!repeatable(type)) pbuf_removebyfunc(&udh->fields, same_type, &type);
      pbuf_append(&udh->fields, field_create(type, data, flen));
      return true;
  }
}

}  // namespace

udh_t *udh_create(int flags) {
  udh_t *udh = (udh_t *)calloc(1, sizeof(udh_t));
  if (!udh) return nullptr;
  // Zero is a valid reference or port, so absence needs -1. The shift tables use 0 for none and
  // get it from calloc.
  udh->concatref = udh->concatmax = udh->concatseq = -1;
  udh->sourceport = udh->destport = -1;
  udh->port_tag = 5;
  udh->flags = flags;
  pbuf_init(&udh->fields, 4, 0, field_free);
  return udh;
}

void udh_free(udh_t *udh) {
  if (!udh) return;
  pbuf_destroy(&udh->fields);
  free(udh);
}

udh_t *udh_duplicate(const udh_t *udh) {
  if (!udh) return nullptr;
  udh_t *copy = udh_create(udh->flags);
  if (!copy) return nullptr;
  copy->concatref = udh->concatref;
  copy->concatmax = udh->concatmax;
  copy->concatseq = udh->concatseq;
  copy->port_tag = udh->port_tag;
  copy->sourceport = udh->sourceport;
  copy->destport = udh->destport;
  copy->locking_table = udh->locking_table;
  copy->shift_table = udh->shift_table;
  for (int i = 0; i < pbuf_size(&udh->fields); i++) {
    const udhfield_t *f = (const udhfield_t *)pbuf_getat(&udh->fields, i);
    if (f) pbuf_append(&copy->fields, field_create(f->type, f->data.ptr, (int)vbuf_length(&f->data)));
  }
  return copy;
}

// Two absent values (-1 and -1) pass, as does part 2 of 2; part 3 of 2 fails. After a 0 result the
// caller must not use udh again.
int udh_concat_ok(udh_t *udh) {
  if (udh->concatseq > udh->concatmax) {
    xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n", __func__,
         udh->concatseq, udh->concatmax);
    udh_free(udh);
    return 0;
  }
  return 1;
}

int udh_lengthok(udh_t *udh, int type, int thislen, int wantedlen, int remain) {
  if (thislen != wantedlen) {
    xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__, thislen, type,
         wantedlen);
  } else if (thislen > remain) {
    xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n", __func__,
         thislen, type, remain);
  } else {
    return 1;
  }
  udh_free(udh);
  return 0;
}

udh_t *udh_parse(udh_t *udh, const void *buf, int *len, int maxlen) {
  // Cleared first, so that every failure return below leaves the length at 0.
  if (len) *len = 0;
  if (!buf || maxlen <= 0) {
    udh_free(udh);
    return nullptr;
  }
  const uint8_t *p = (const uint8_t *)buf;
  int total = p[0];
  xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
  // The header takes its length byte plus total bytes; all of them must lie within maxlen.
  if (maxlen < total + 1) {
    xlog(XLOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", total, maxlen);
    udh_free(udh);
    return nullptr;
  }
  // Only the element list of a reused header is emptied. Ports, concatenation values and tables
  // from before remain unless an element in this buffer overwrites them.
  if (udh)
    pbuf_clear(&udh->fields);
  else if (!(udh = udh_create(0)))
    return nullptr;

  const uint8_t *data = p + 1;
  int pos = 0;
  // An element needs at least its type and length bytes, so the walk stops when fewer than two are
  // left. For the bytes 05 00 03 2A 02 01, total is 5, the element has flen 3 and remain 3, and
  // pos ends at 5.
  while (pos < total - 1) {
    int type = data[pos], flen = data[pos + 1];
    xlog(XLOG_DEBUG2, "udh_parse: type=%d len=%d\n", type, flen);
    int remain = total - pos - 2;
    // The header is already freed here, so freeing it again would be a double free.
    if (!parse_element(udh, type, data + pos + 2, flen, remain)) return nullptr;
    pos += 2 + flen;
  }
  // A single byte left over after the last element ends up here and refuses the header. A length
  // byte of 0 passes: the result is a header without new elements that occupies one byte.
  if (pos != total) {
    xlog(XLOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", pos, total, maxlen);
    udh_free(udh);
    return nullptr;
  }
  if (len) *len = total + 1;
  return udh;
}

void udh_generate(const udh_t *udh, vbuf_t *out) {
  if (!out) return;
  vbuf_init(out);
  if (!udh) return;
  vbuf_appendbyte(out, 0);  // the length, filled in below
  // The destination port decides: a source port alone writes nothing, and a missing source port is
  // written as 0.
  if (udh->destport >= 0) {
    int src = udh->sourceport < 0 ? 0 : udh->sourceport, dst = udh->destport;
    // The 8-bit form is used only when it was asked for and both ports fit in a byte. Destination
    // goes first: ports 2948 and 9200 become 05 04 0B 84 23 F0.
    if (udh->port_tag != 4 || src > 255 || dst > 255) {
      uint8_t e[6] = {UDH_IE_PORTS16, 4, (uint8_t)(dst >> 8), (uint8_t)dst, (uint8_t)(src >> 8),
                      (uint8_t)src};
      put(out, e, 6);
    } else {
      uint8_t e[4] = {UDH_IE_PORTS8, 2, (uint8_t)dst, (uint8_t)src};
      put(out, e, 4);
    }
  }
  // A single part normally needs no concatenation element. udh_isempty repeats this condition, so
  // the two must change together.
  if (udh->concatref >= 0 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_KEEP_CONCAT))) {
    // The size of the reference picks the form, whichever form was parsed: 42 takes the 8-bit
    // element, 300 the 16-bit one with the bytes 01 2C.
    if (udh->concatref <= 255) {
      uint8_t e[5] = {UDH_IE_CONCAT8, 3, (uint8_t)udh->concatref, (uint8_t)udh->concatmax,
                      (uint8_t)udh->concatseq};
      put(out, e, 5);
    } else {
      uint8_t e[6] = {UDH_IE_CONCAT16, 4, (uint8_t)(udh->concatref >> 8), (uint8_t)udh->concatref,
                      (uint8_t)udh->concatmax, (uint8_t)udh->concatseq};
      put(out, e, 6);
    }
  }
  if (udh->shift_table) {
    uint8_t e[3] = {UDH_IE_SINGLE_SHIFT, 1, udh->shift_table};
    put(out, e, 3);
  }
  if (udh->locking_table) {
    uint8_t e[3] = {UDH_IE_LOCKING_SHIFT, 1, udh->locking_table};
    put(out, e, 3);
  }
  for (int i = 0; i < pbuf_size(&udh->fields); i++) {
    const udhfield_t *f = (const udhfield_t *)pbuf_getat(&udh->fields, i);
    if (!f) continue;
    int flen = (int)vbuf_length(&f->data);
    // The whole element is tested before its two head bytes are written; otherwise a head could
    // stand without its data and break the walk of a parser. Smaller elements later in the list
    // can still be written.
    if ((int)vbuf_length(out) + 2 + flen > kMaxHeader || flen > 255) {
      xlog(XLOG_INFO, "%s: element %d of %d bytes does not fit, left out\n", __func__, f->type, flen);
      continue;
    }
    uint8_t head[2] = {(uint8_t)f->type, (uint8_t)flen};
    put(out, head, 2);
    put(out, f->data.ptr, flen);
  }
  int total = (int)vbuf_length(out);
  // Only the placeholder was written, so out is emptied rather than left as a header of length 0.
  if (total <= 1) {
    vbuf_init(out);
    return;
  }
  // The length byte does not count itself, and the 256-byte maximum keeps this value within 255.
  out->ptr[0] = (char)(total - 1);
  xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
       udh->destport, total);
}

void udh_generatehex(const udh_t *udh, vbuf_t *out) {
  if (!out) return;
  vbuf_t bytes;
  vbuf_init0(&bytes);
  udh_generate(udh, &bytes);
  vbuf_init(out);
  vbuf_append_vbuf_hex(out, &bytes);
  vbuf_freeptr(&bytes);
}

// Generates into a temporary buffer and measures it, so the result includes the length byte and
// leaves out elements that did not fit. It is 0 when nothing would be generated.
int udh_length(const udh_t *udh) {
  if (!udh) return 0;
  vbuf_t bytes;
  vbuf_init0(&bytes);
  udh_generate(udh, &bytes);
  int n = (int)vbuf_length(&bytes);
  vbuf_freeptr(&bytes);
  return n;
}

int udh_isempty(const udh_t *udh) {
  if (!udh) return 1;
  bool concat = udh->concatref >= 0 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_KEEP_CONCAT));
  return !(udh->destport >= 0 || concat || udh->shift_table || udh->locking_table ||
           pbuf_size(&udh->fields) > 0);
}

// The header is not const because unset concatenation values are stored back as 1, which makes an
// unsegmented message count as its own first segment.
void udh_generate_cdma(udh_t *udh, vbuf_t *out) {
  if (!out) return;
  vbuf_init(out);
  if (!udh || (udh->sourceport == -1 && udh->destport == -1)) return;
  if (udh->concatmax == -1) udh->concatmax = 1;
  if (udh->concatseq == -1) udh->concatseq = 1;
  // Only the first segment carries the ports; for later ones out stays empty. The source port
  // comes first here, the reverse of the order in udh_generate.
  if (udh->concatseq == 1) {
    uint8_t e[4] = {(uint8_t)(udh->sourceport >> 8), (uint8_t)udh->sourceport,
                    (uint8_t)(udh->destport >> 8), (uint8_t)udh->destport};
    vbuf_append2(out, e, 4);
  }
  xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, (int)vbuf_length(out));
}

udh_t *udh_parse_cdma(udh_t *udh, const void *buf, int *len, int maxlen, int cdma) {
  (void)cdma;
  if (len) *len = 0;
  // Four bytes are read below, so shorter input is refused, whichever segment this is.
  if (!buf || maxlen <= 3 || !udh) {
    udh_free(udh);
    return nullptr;
  }
  // The sequence must already be set to 1 for the ports to be read. Otherwise, including the
  // initial -1, the header is returned unchanged with *len 0, which is not a failure.
  if (udh->concatseq == 1) {
    const uint8_t *p = (const uint8_t *)buf;
    udh->sourceport = be16(p);
    udh->destport = be16(p + 2);
    if (len) *len = 4;
  }
  return udh;
}
