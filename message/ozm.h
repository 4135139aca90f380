// The OZM option model: typed options under option numbers, the option header that holds a
// message's options, the keyword registry and the status and operation name tables.
//
// An option (ozm_option_t) always carries its value as text in `vbuf` as well: STRING holds the
// bytes, INT / INT64 / TIME the decimal text written by the setter. Flag bit 0 means absent or
// deleted; every setter clears it. State NEW stays NEW until a store marks it SAVED; only a SAVED
// option turns UPDATED on a change.
//
// An option header (ozm_oh_t) owns its options, unsorted; one key may occur several times and a
// deleted option stays in the array marked deleted (the SQL route log sees deletions that way).
//
// The registry is built once by ozm_init_options before any thread starts and only read afterwards,
// so it has no lock. Options and headers have no lock either: their owner serialises access.
// Every function accepts null and then does nothing or returns the "absent" result.
#ifndef KIV_MESSAGE_OZM_H
#define KIV_MESSAGE_OZM_H

#include <stdint.h>
#include <time.h>

#include "base/text/charcode.h"  // ozm_encoding_t
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "config/ozmstatus.h"  // ozm_status_t and the status names
#include "message/option/ozmkeys.h"

// ---- enumerations (values are fixed: stored records and the wire carry them) ----

typedef enum ozm_type_e {
  OZM_TYPE_NONE = -1,
  OZM_TYPE_INT = 0,
  OZM_TYPE_STRING = 1,
  OZM_TYPE_TIME = 2,
  OZM_TYPE_INT64 = 3,
} ozm_type_t;

typedef enum ozm_state_e : unsigned {
  OZM_STATE_NEW = 1,
  OZM_STATE_SAVED = 2,
  OZM_STATE_UPDATED = 3,
} ozm_state_t;

typedef enum ozm_option_flag_e : unsigned {
  OZM_FLAG_PERSISTED = 1,
  OZM_FLAG_SKIP_OPTIONS = 2,
  OZM_FLAG_HEX = 4,
  OZM_FLAG_URLENCODED = 8,
  OZM_FLAG_CDATAENCODED = 16,
  OZM_FLAG_CUSTOM_OPTION = 32,
  OZM_FLAG_CUSTOM_OPTION_FOR_MIME = 64,
  OZM_FLAG_HIDE = 128,
} ozm_option_flag_t;

typedef enum ozm_msgtype_e : unsigned {
  OZM_MSGTYPE_NOT_SET = 0,
  OZM_MSGTYPE_NORMAL = 1,
  OZM_MSGTYPE_NUMERIC = 2,
  OZM_MSGTYPE_BINARY = 3,
  OZM_MSGTYPE_NOKIASMART = 4,
  OZM_MSGTYPE_DLR = 5,
  OZM_MSGTYPE_EMAIL = 6,
  OZM_MSGTYPE_MMS = 7,
  OZM_MSGTYPE_FAX = 8,
  OZM_MSGTYPE_WAPPUSH = 9,
  OZM_MSGTYPE_QUERY = 13,
  OZM_MSGTYPE_DELETE = 14,
  OZM_MSGTYPE_QUERY_RESP = 15,
  OZM_MSGTYPE_DELETE_RESP = 16,
  OZM_MSGTYPE_MODIFY = 17,
  OZM_MSGTYPE_LOGIN = 18,
  OZM_MSGTYPE_RAW = 19,
  OZM_MSGTYPE_TUNNEL_DLR = 20,
  OZM_MSGTYPE_HLR_LOOKUP = 21,
} ozm_msgtype_t;

typedef enum ozm_operation_e : unsigned {
  OZM_SMSCOP_NONE = 0,
  OZM_SMSCOP_SEND = 1,
  OZM_SMSCOP_SEND2 = 2,
  OZM_SMSCOP_SEND3 = 3,
  OZM_SMSCOP_SEND4 = 4,
  OZM_SMSCOP_SEND5 = 5,
  OZM_SMSCOP_DELETE = 6,
  OZM_SMSCOP_REPLACE = 7,
  OZM_SMSCOP_QUERY = 8,
  OZM_SMSCOP_KEEPALIVE = 9,
  OZM_SMSCOP_CHANGEPASSWORD = 10,
  OZM_SMSCOP_BEFORESEND = 11,
  OZM_SMSCOP_QUERY_RESP = 12,
  OZM_SMSCOP_DELETE_RESP = 13,
  OZM_SMSCOP_FORCE_INT = 65536,
} ozm_operation_t;

typedef enum ozm_priority_e {
  OZM_PRIORITY_NOT_SET = -1,
  OZM_PRIORITY_NORMAL = 0,
  OZM_PRIORITY_HIGH = 1,
  OZM_PRIORITY_LOW = 2,
} ozm_priority_t;

enum {
  OZM_MESSAGEMODE_NOT_SET = -1,
  OZM_MESSAGEMODE_DEFAULT = 0,
  OZM_MESSAGEMODE_DATAGRAM = 1,
  OZM_MESSAGEMODE_TRANSACTION = 2,
  OZM_MESSAGEMODE_STOREANDFORWARD = 3,
};

typedef enum ozm_longmode_e {
  OZM_LONGMODE_TRUNCATE = 0,
  OZM_LONGMODE_REJECT = 1,
} ozm_longmode_t;

typedef enum ozm_addrton_e {
  OZM_ADDRTON_NOT_SET = -1,
  OZM_ADDRTON_UNKNOWN = 0,
  OZM_ADDRTON_INTERNATIONAL = 1,
  OZM_ADDRTON_NATIONAL = 2,
  OZM_ADDRTON_NETWORK = 3,
  OZM_ADDRTON_SUBSCRIBER = 4,
  OZM_ADDRTON_ALPHANUMERIC = 5,
  OZM_ADDRTON_SHORTCODE = 6,
} ozm_addrton_t;

typedef enum ozm_addrnpi_e {
  OZM_ADDRNPI_NOT_SET = -1,
  OZM_ADDRNPI_UNKNOWN = 0,
  OZM_ADDRNPI_ISDN = 1,
  OZM_ADDRNPI_DATA = 3,
  OZM_ADDRNPI_TELEX = 4,
  OZM_ADDRNPI_LANDMOBILE = 6,
  OZM_ADDRNPI_NATIONAL = 8,
  OZM_ADDRNPI_PRIVATE = 9,
  OZM_ADDRNPI_ERMES = 10,
  OZM_ADDRNPI_IP = 14,
  OZM_ADDRNPI_WAP = 18,
} ozm_addrnpi_t;

typedef enum ozm_addrtype_e {
  OZM_ADDRTYPE_NONE = -1,
  OZM_ADDRTYPE_PN = 1,
  OZM_ADDRTYPE_IPV4 = 2,
  OZM_ADDRTYPE_IPV6 = 3,
  OZM_ADDRTYPE_EMAIL = 4,
} ozm_addrtype_t;

// The OZM operation codes; a response is its operation plus 100.
typedef enum ozm_op_no_e {
  OZM_OP_LOGON = 1,
  OZM_OP_SENDMESSAGE = 2,
  OZM_OP_LOGOFF = 3,
  OZM_OP_BEGINBATCH = 4,
  OZM_OP_ENDBATCH = 5,
  OZM_OP_GETCONNECTORINFO = 6,
  OZM_OP_REFRESH = 7,
  OZM_OP_GETCONNECTORQUEUE = 8,
  OZM_OP_GETORPHANS = 9,
  OZM_OP_QUERYMESSAGE = 10,
  OZM_OP_DELETEMESSAGE = 11,
  OZM_OP_MODIFYMESSAGE = 12,
  OZM_OP_KEEPALIVE = 13,
  OZM_OP_GETROUTELOG = 14,
  OZM_OP_PBCREATE = 20,
  OZM_OP_PBDELETE = 21,
  OZM_OP_PBADD = 22,
  OZM_OP_PBUPDATE = 23,
  OZM_OP_PBREMOVE = 24,
  OZM_OP_PBLIST = 25,
  OZM_OP_REQUESTMESSAGE = 26,
  OZM_OP_CONNECTORHOLD = 27,
  OZM_OP_DBREQUEST = 28,
  OZM_OP_GETFIRSTMESSAGE = 29,
  OZM_OP_CONFIRMMESSAGE = 30,
  OZM_OP_GETDBINFO = 31,
  OZM_OP_RELOAD = 32,
  OZM_OP_MOVEMESSAGE = 33,
  OZM_OP_FORCECLOSE = 34,
  OZM_OP_RESCHEDULEMESSAGE = 35,
  OZM_OP_GETPLUGININFO = 36,
  OZM_OP_GETGROUPINFO = 37,
  OZM_OP_GETTANDRELINFO = 38,
  OZM_OP_RESPONSE = 100,
} ozm_op_no_t;

// A custom option's name is at most this long: its length travels in one byte.
#define OZM_CUSTOM_NAME_MAX 254

// ---- records ----

typedef struct ozm_option_s {
  ozm_type_t valuetype;  // OZM_TYPE_NONE while no value was ever set
  ozm_state_t state;
  uint8_t flags;  // bit 0: absent or deleted
  int key;        // option number; keys 0 and below are never printed, stored or copied
  union {
    int value;
    int64_t value64;
    time_t tm;
  } u;
  vbuf_t vbuf;  // the value as text (STRING bytes, or the decimal text of a number)
} ozm_option_t;

typedef struct ozm_oh_s {
  pbuf_t options;  // ozm_option_t *, owned, freed with ozm_option_free
  int flags;       // bit 0 (OZM_FLAG_PERSISTED): the contents were persisted
} ozm_oh_t;

typedef struct ozm_kwh_s {
  int key;
  vbuf_t keyword_buf;
  const char *keyword;  // points into keyword_buf
  int system;           // OZM_KW_SYSTEM, OZM_KW_DBCOLUMN
} ozm_kwh_t;

// ---- registry ----

// Build the registry (idempotent). Must run before any thread starts.
void ozm_init_options(void);
// Free the registry. Called at the very end of shutdown.
void ozm_options_shutdown(void);
// Register one entry under key and keyword (used by ozm_init_options).
void ozm_addkeyword(int key, const char *keyword, int flags);
void ozm_kwh_free(void *kwh);

const ozm_kwh_t *ozm_getkwhfromkey(int key);
// The keyword of an option number; an empty slice when it has none.
slice_t ozm_getkeyword(int key);
// Clear out and append the keyword, or "0x" and the number in lower-case hexadecimal.
void ozm_getkeyword2(int key, vbuf_t *out);
// The entry of a keyword (exact bytes), else of the text read as a base-0 number; null for an empty
// text, a number out of range or a number without keyword.
const ozm_kwh_t *ozm_getkwh(int len, const char *ptr);
// The option number of a keyword, else the text as a base-0 number (0 for a word); -1 on overflow.
int ozm_getkey(int len, const char *ptr);
int ozm_issystemkwh(const ozm_kwh_t *kwh);
int ozm_isdbcolumnkwh(const ozm_kwh_t *kwh);
// 1 unless the entry is a system option other than ROUTE, XUSERNAME, CHARGE, CHARGE_COST and
// CHARGE_RESELLER (1 for null too).
int ozm_is_user_settable(const ozm_kwh_t *kwh);

const char *ozm_opname(int code);

// ---- single options ----

void ozm_option_init(ozm_option_t *opt);
void ozm_option_init_with_key(ozm_option_t *opt, int key);
ozm_option_t *ozm_option_create(int key);
ozm_option_t *ozm_option_create_int(int key, int value);
ozm_option_t *ozm_option_create_int64(int key, int64_t value);
ozm_option_t *ozm_option_create_time(int key, time_t value);
ozm_option_t *ozm_option_create_string(int key, const void *buf, int len);
// Frees an option and its text (the pbuf free callback of every option list).
void ozm_option_free(void *opt);
// Frees only the text buffer (embedded options); text still in the record's inline store has
// nothing to release.
static inline void ozm_option_clear(ozm_option_t *opt) {
  if (opt && opt->vbuf.ptr != opt->vbuf.abuf) vbuf_freeptr(&opt->vbuf);
}

void ozm_option_init_int(ozm_option_t *opt, int key, int value);
void ozm_option_init_time(ozm_option_t *opt, int key, time_t value);
void ozm_option_init_string(ozm_option_t *opt, int key, const void *buf, int len);
void ozm_option_init_vbuf(ozm_option_t *opt, int key, const vbuf_t *value);
// Copy key and value of src by its type; a src of type NONE leaves dest absent.
// REQUIRES: dest is not initialised (or was cleared).
void ozm_option_init_from(ozm_option_t *dest, const ozm_option_t *src);

// Setters: clear the deleted bit; an equal value of the same type changes nothing else.
void ozm_option_setint(ozm_option_t *opt, int value);
void ozm_option_setint64(ozm_option_t *opt, int64_t value);
void ozm_option_settime(ozm_option_t *opt, time_t value);
void ozm_option_setstring(ozm_option_t *opt, const void *buf, int len);
void ozm_option_set_vbuf(ozm_option_t *opt, const vbuf_t *value);
void ozm_option_set_slice(ozm_option_t *opt, slice_t value);

// Never turns NEW into UPDATED.
void ozm_option_setstate(ozm_option_t *opt, ozm_state_t state);
static inline int ozm_option_isdeleted(const ozm_option_t *opt) { return opt ? (opt->flags & 1) : 0; }
void ozm_option_setdeleted(ozm_option_t *opt, int flag);
ozm_option_t *ozm_option_dup(const ozm_option_t *opt);

// Readers: null / empty / 0 when the option is absent or deleted.
const vbuf_t *ozm_option_get_vbuf(const ozm_option_t *opt);
slice_t ozm_option_get_slice(const ozm_option_t *opt);
const char *ozm_option_get2(const ozm_option_t *opt, int *len);
const char *ozm_option_get(const ozm_option_t *opt);
int ozm_option_getint(const ozm_option_t *opt, int def);
int64_t ozm_option_getint64(const ozm_option_t *opt, int64_t def);
time_t ozm_option_gettime(const ozm_option_t *opt, time_t def);

// A CUSTOM_OPTION from "name=value"; null for len <= 2, no "=", or a name over 254 bytes.
ozm_option_t *ozm_option_create_custom_option(const char *text, int len);
// The name and the value of a live CUSTOM_OPTION; 0, or -1 when it is none or malformed.
int ozm_option_custom_parts(const ozm_option_t *opt, slice_t *name, slice_t *value);

// ---- option headers ----

void ozm_oh_init(ozm_oh_t *oh, int size);
ozm_oh_t *ozm_options_alloc(int size);
void ozm_oh_clear(ozm_oh_t *oh);
void ozm_oh_destroy(ozm_oh_t *oh);
void ozm_options_free(ozm_oh_t *oh);
void ozm_oh_free_ptr(ozm_oh_t **ohp);
int ozm_oh_noptions(const ozm_oh_t *oh);
// The option in slot ix (deleted ones included); null for a hole or out of range.
static inline ozm_option_t *ozm_oh_at(const ozm_oh_t *oh, int ix) {
  return oh ? (ozm_option_t *)pbuf_getat(&oh->options, ix) : nullptr;
}

ozm_option_t *ozm_option_getraw(const ozm_oh_t *oh, int key, int deletedok);
ozm_option_t *ozm_option_get0(const ozm_oh_t *oh, int key);
ozm_option_t *ozm_oh_get_deleted(const ozm_oh_t *oh, int key);
const vbuf_t *ozm_oh_get_vbuf(const ozm_oh_t *oh, int key);
const char *ozm_oh_get2(const ozm_oh_t *oh, int key, int *len);
slice_t ozm_oh_get_slice(const ozm_oh_t *oh, int key);
const char *ozm_oh_get(const ozm_oh_t *oh, int key);
int ozm_oh_getint(const ozm_oh_t *oh, int key, int def);
int64_t ozm_oh_getint64(const ozm_oh_t *oh, int key, int64_t def);
time_t ozm_oh_gettime(const ozm_oh_t *oh, int key, time_t def);
// Append the text buffers (not copies) of every live option with that key; returns the count.
int ozm_option_getpbuf(const ozm_oh_t *oh, int key, pbuf_t *out);

// Append an option, which the header then owns (freed at once when oh is null).
void ozm_oh_add0(ozm_oh_t *oh, ozm_option_t *opt);
// Append a STRING option (key 199: a custom option from "name=value"); the new option or null.
ozm_option_t *ozm_option_add2(ozm_oh_t *oh, int key, const void *buf, int len);
ozm_option_t *ozm_option_add(ozm_oh_t *oh, int key, const char *text);
ozm_option_t *ozm_option_addbuf(ozm_oh_t *oh, int key, const vbuf_t *value);
ozm_option_t *ozm_option_addint(ozm_oh_t *oh, int key, int value);
ozm_option_t *ozm_option_addint64(ozm_oh_t *oh, int key, int64_t value);
ozm_option_t *ozm_option_addtime(ozm_oh_t *oh, int key, time_t value);
ozm_option_t *ozm_option_addtm(ozm_oh_t *oh, int key, struct tm *tm);
// Mark every live option with that key deleted.
void ozm_option_delete(ozm_oh_t *oh, int key);
// Set the first option with that key (live or deleted), else append one.
void ozm_option_replace2(ozm_oh_t *oh, int key, const void *buf, int len);
void ozm_option_replace(ozm_oh_t *oh, int key, const char *text);  // null text deletes
void ozm_option_replace_vbuf(ozm_oh_t *oh, int key, const vbuf_t *value);
void ozm_option_replaceint(ozm_oh_t *oh, int key, int value);
void ozm_option_replaceint64(ozm_oh_t *oh, int key, int64_t value);
void ozm_option_replacetime(ozm_oh_t *oh, int key, time_t value);
// opt takes the place of the first option with its key (whose text is freed), else is appended.
void ozm_oh_replace0(ozm_oh_t *oh, ozm_option_t *opt);
// Append ID with idtext, then copies of every live option of from with a key above 0.
void ozm_oh_copy(const char *idtext, const ozm_oh_t *from, ozm_oh_t *to);
void ozm_oh_sort(ozm_oh_t *oh);
void ozm_oh_saved(ozm_oh_t *oh);
int ozm_oh_persisted(const ozm_oh_t *oh);

// ---- printing ----

// The field name of an option number in a driver's dump; null when it has none.
typedef const char *(*ozm_get_name_t)(int key);

// Append the option's text: HEX, else URLENCODED, else CDATAENCODED, else raw (checked in that
// order); a custom option as name and "=" URL-encoded value (": " raw value for MIME).
void ozm_option_print(const ozm_option_t *opt, vbuf_t *out, unsigned flags);
// The PDU-dump form of a header. binaryfields: keys printed in hexadecimal, ended by -1.
void ozm_print(const ozm_oh_t *oh, vbuf_t *out, ozm_get_name_t get_name, const int *binaryfields);
void ozm_print_int(vbuf_t *out, int value, int key, ozm_get_name_t get_name);
void ozm_print_vbuf(vbuf_t *out, const vbuf_t *value, int key, ozm_get_name_t get_name,
                    unsigned flags);
// Append name and ":", or "?" key ":"; 1 when the name was unknown.
int ozm_print_fieldname(vbuf_t *out, int key, ozm_get_name_t get_name);

#endif
