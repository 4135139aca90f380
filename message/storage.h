// The binary record format of every persistent store: keyed fields and the seven record types
// (queued messages, delivery reports, SAT entries, keyword sessions, message status, connector
// state, keyword-store entries).
//
// Field key: 0..254 one byte; 255 and above the byte 0xFF and 4 bytes big-endian. Numbers are
// host order (little-endian on x86-64) unless a form says big-endian. Forms after the key:
//   int          4 bytes signed
//   time         8 bytes signed seconds
//   long string  4-byte signed length + bytes (omitted when empty)
//   short string 2-byte big-endian length + bytes (omitted when empty; cut to 65535 bytes)
//   typed option type byte + value (INT 4, TIME / INT64 8, STRING 4-byte length + bytes);
//                the key is the option number; only live options are written
//
// Readers take the current position and the end of the value and return the position after the
// field, or null when the field does not fit: no reader ever reads past the end. Packing appends to
// the output vbuf. Nothing here takes a lock.
#ifndef KIV_MESSAGE_STORAGE_H
#define KIV_MESSAGE_STORAGE_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "message/store/qeinfo.h"
#include "message/queuetype.h"
#include "message/record/recordtypes.h"

// Keys of the delivery-report record.
typedef enum dlr_column_e {
  DC_SOURCEADDR = 0,
  DC_SOURCEADDRIN = 1,
  DC_DESTADDR = 2,
  DC_DESTADDRIN = 3,
  DC_KEYWORD = 4,
  DC_KEYWORDIN = 5,
  DC_CONNECTORNAME = 6,
  DC_ROUTE = 7,
  DC_XUSERNAME = 8,
  DC_DLRADDRESS = 9,
  DC_DLRPID = 10,
  DC_SOURCEADDRTON = 11,
  DC_SOURCEADDRNPI = 12,
  DC_DESTADDRTON = 13,
  DC_DESTADDRNPI = 14,
  DC_DELAY_SECS = 15,
  DC_DELAY_USECS = 16,
  DC_PART = 17,
  DC_OPTION = 18,
  DC_REMOTEIP = 19,
  DC_CLIENT = 20,
  DC_PLUGINARG = 21,
} dlr_column_t;

#define STORAGE_DLR_HEAD 48

// Keys of the SAT pool entry record.
typedef enum sat_key_e {
  SAT_KEY_DESTADDR = 0,
  SAT_KEY_DESTFULLNAME = 1,
  SAT_KEY_MESSAGEID = 2,
  SAT_KEY_ORIGDESTADDR = 3,
  SAT_KEY_ORIGMESSAGE = 4,
  SAT_KEY_POOLNAME = 5,
  SAT_KEY_REFERENCE = 6,
  SAT_KEY_REFERENCES = 7,
  SAT_KEY_ROUTE = 8,
  SAT_KEY_SAT_SOURCEADDR = 9,
  SAT_KEY_SOURCEADDR = 10,
  SAT_KEY_SOURCEFULLNAME = 11,
  SAT_KEY_SUBJECT = 12,
  SAT_KEY_USERNAME = 13,
} sat_key_t;

#define STORAGE_SAT_HEAD 12

// Keys of the keyword-session record.
typedef enum kws_key_e {
  KWS_KEY_DESTADDR = 0,
  KWS_KEY_OPTION = 1,
  KWS_KEY_SOURCEADDR = 2,
  KWS_KEY_TARGET = 3,
  KWS_KEY_USERNAME = 4,
} kws_key_t;

#define STORAGE_KWS_HEAD 16

// Key of the connector-state record.
#define CSKEY_FLAGS 0

// ---- field writers ----

void storage_addfieldkey(vbuf_t *out, int key);
void storage_packint(vbuf_t *out, int key, int value);
void storage_packtime(vbuf_t *out, int key, time_t value);
// Long strings; nothing for an empty value (or a null text).
void storage_packbuf2(vbuf_t *out, int key, const void *buf, int len);
void storage_packbuf(vbuf_t *out, int key, const char *text);
void storage_packvbuf(vbuf_t *out, int key, const vbuf_t *value);
// Short strings; nothing for an empty value. A value over 65535 bytes is cut (logged); returns 0,
// or -1 when it was cut.
int storage_addfield2(vbuf_t *out, int key, const void *buf, int len);
int storage_addfield_vbuf(vbuf_t *out, int key, const vbuf_t *value);
// A typed option; nothing for a deleted or never-set option or a key of 0 or below.
void storage_packoption(vbuf_t *out, const ozm_option_t *opt);
// The same in parts for buffered writers: key, type and fixed value (or string length) into head
// (at most STORAGE_OPTION_HEAD_MAX bytes), returning their length (0: nothing to write); a string's
// bytes are left in *data / *len.
#define STORAGE_OPTION_HEAD_MAX 16
int storage_option_head(const ozm_option_t *opt, unsigned char *head, const char **data, int *len);
// The head of a typed option from its parts (num for INT, TIME and INT64, len for STRING); 0 for a
// key of 0 or below or an unknown type.
int storage_value_head(int key, int type, int64_t num, uint32_t len, unsigned char *head);

// ---- field readers (null: the field does not fit before end) ----

const char *storage_getfieldkey(const char *p, const char *end, int *key);
const char *storage_unpack_int2(const char *p, const char *end, int *out);
const char *storage_unpack_int4(const char *p, const char *end, int *out);
const char *storage_unpack_int8(const char *p, const char *end, int64_t *out);
const char *storage_unpack_time_t(const char *p, const char *end, time_t *out);
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *out);
// A long string (after its key) as a slice into the value; null for a negative length too.
const char *storage_unpackbuf(const char *p, const char *end, slice_t *out);
// The same into a vbuf (replacing its value).
const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *out);
// A short string (after its key) into a vbuf; the second creates the vbuf when *outp is null.
const char *storage_unpack_vbuf_64k(const char *p, const char *end, vbuf_t *out);
const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **outp);
// A typed option with its key; *out is a new option. Null (and the INFO log "unknown value type")
// for an unknown type byte, and null for a length that is negative or runs past end.
const char *storage_extractoption(const char *p, const char *end, ozm_option_t **out);

// ---- 1: queued message ----

// Appends the reserved status word and one typed option per option of the QE walk, except ID and
// MESSAGE_NOT_PERSISTED. The caller writes the connector name and a 0x00 byte first.
void storage_pack_qe(vbuf_t *out, QE *qe);
// Reads the typed options that follow the reserved word into the QE; 0, or -1 for a truncated or
// unknown option (options read before it stay in the QE).
int qe_unpack_options(QE *qe, const char *bytes, int len);

// ---- 2: delivery-report record ----

void storage_pack_dlr(vbuf_t *out, const dlr_t *dlr);
// 0, or -1 for a record without its 48-byte head or with a truncated field.
int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int len);

// ---- 3: SAT pool entry ----

void storage_pack_sat(vbuf_t *out, const satentry_t *sat, const vbuf_t *destaddr,
                      const vbuf_t *poolname);
// A new entry (satentry_create), or null: for 11 bytes or less (no log), or a truncated string.
// poolname and destaddr, when given, receive the entry's pool name and destination address.
satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *destaddr);

// ---- 4: keyword session ----

void storage_pack_kwsession(vbuf_t *out, const kwsession_t *session);
// A new session with its route target, or null for 15 bytes or less or a truncated field.
kwsession_t *storage_unpack_kwsession(const char *bytes, int len);

// ---- 5: message status ----

int storage_pack_qeinfo(vbuf_t *out, const qeinfo_t *info);
int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len);

// ---- 6: connector state ----

int storage_pack_connectorstate(vbuf_t *out, const connectorstate_t *state);
int storage_unpack_connectorstate(const vbuf_t *stored, connectorstate_t *state);

// ---- 7: keyword-store entries ----

void storage_pack_kwentry(vbuf_t *out, const kwentry_t *entry);
// Appends to result (kwentry_t *) every complete entry of the value, each made by
// kwentry_create_with_key(key); an unfinished entry at the end is discarded. Returns the number
// of entries appended.
int storage_unpack_kwstore_entries(pbuf_t *result, int len, const char *bytes, const vbuf_t *key);

#endif
