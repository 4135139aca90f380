// The user data header of an SMS: parsed ports, concatenation values and shift tables, and every
// other information element kept as raw bytes, so that a header survives parse and generate.
//
// Ports and concatenation values are -1 when absent. Generation writes canonical element forms:
// ports first, then concatenation, the shift tables, then the other elements in their order.
// A header has no lock: it belongs to its QE and is guarded by the QE's owner.
#ifndef KIV_MESSAGE_UDH_H
#define KIV_MESSAGE_UDH_H

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"

// Information elements with a special meaning.
#define UDH_IE_CONCAT8 0x00
#define UDH_IE_PORTS8 0x04
#define UDH_IE_PORTS16 0x05
#define UDH_IE_CONCAT16 0x08
#define UDH_IE_SINGLE_SHIFT 0x24
#define UDH_IE_LOCKING_SHIFT 0x25

// flags bit 0: write the concatenation element even for a single part.
#define UDH_FLAG_KEEP_CONCAT 1

typedef struct udhfield_s {
  int type;     // information element identifier
  vbuf_t data;  // element data, without identifier and length
} udhfield_t;

typedef struct udh_s {
  int concatref;  // -1 none
  int concatmax;  // -1 none
  int concatseq;  // -1 none
  int port_tag;   // 4 (8-bit ports) or 5 (16-bit ports) when generating
  int sourceport;  // -1 none
  int destport;    // -1 none
  pbuf_t fields;   // udhfield_t *, owned, in order of appearance
  int flags;
  uint8_t locking_table;  // 0 none
  uint8_t shift_table;    // 0 none
} udh_t;

udh_t *udh_create(int flags);
void udh_free(udh_t *udh);
udh_t *udh_duplicate(const udh_t *udh);

// Parse the header at buf (its first byte is the header length), reading at most maxlen bytes.
// udh, when given, is reused (its elements emptied, its values kept until overwritten). Returns the
// header, or null after freeing it on any failure: the caller replaces its pointer with the result.
// *len (may be null) receives the bytes the header occupies, length byte included; 0 on failure.
udh_t *udh_parse(udh_t *udh, const void *buf, int *len, int maxlen);

// Clear out and write the header bytes (length byte first); nothing when no element is left.
void udh_generate(const udh_t *udh, vbuf_t *out);
void udh_generatehex(const udh_t *udh, vbuf_t *out);
int udh_length(const udh_t *udh);
// True when the header would generate no element (ports, concatenation, tables, fields).
int udh_isempty(const udh_t *udh);

// The CDMA port prefix (four bytes before the first segment instead of a header). Generating sets
// an unset maximum or sequence to 1. Parsing frees the header and returns null for a null buffer,
// maxlen <= 3 or no header.
void udh_generate_cdma(udh_t *udh, vbuf_t *out);
udh_t *udh_parse_cdma(udh_t *udh, const void *buf, int *len, int maxlen, int cdma);

// The parser's checks: 1 when they pass; 0 after freeing the header when they fail.
int udh_concat_ok(udh_t *udh);
int udh_lengthok(udh_t *udh, int type, int thislen, int wantedlen, int remain);

#endif
