// Decoded messages (message_t), the text-model parser and the SQL log column tables.
//
// message_t is the flat record into which a QE or one of its PDUs is unpacked for a protocol
// driver, an HTTP road or a plug-in. It owns its texts, its option header and its PDU list; the QE
// and the MMS body it points to are not its own. No lock: it belongs to one thread.
#ifndef KIV_MESSAGE_MESSAGETYPE_H
#define KIV_MESSAGE_MESSAGETYPE_H

#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

struct qe_s;
typedef struct mimepart_s mimepart_t;

#define MESSAGE_VP_UNSET (-2147483647 - 1)

typedef struct message_s {
  vbuf_t id;
  int charcode;  // character code of `message`
  int concatsmsmax, concatsmsref, concatsmsseq;  // -1 none
  int dcs;
  ozm_addrnpi_t destaddr_npi;  // -1
  ozm_addrton_t destaddr_ton;  // -1
  int destport;                // -1
  int dlr;
  int flags;
  int len;
  int messagetype;
  int msgclass;
  int protocolid;
  ozm_addrnpi_t sourceaddr_npi;  // -1
  ozm_addrton_t sourceaddr_ton;  // -1
  int sourceport;                // -1
  ozm_status_t status;
  int udhlen;
  int vp;  // MESSAGE_VP_UNSET when not given
  time_t deltime;
  vbuf_t receipt;
  vbuf_t itemid;
  struct qe_s *qe;      // the QE it was unpacked from; not owned
  ozm_oh_t oh;          // further options
  pbuf_t pdus;          // the message's PDUs, freed by the list's free function
  mimepart_t *mmsbody;  // not owned
  vbuf_t sourceaddr, destaddr, message, udh, keyword, messageid_in, username;
} message_t;

// The release of one PDU that message_init gives every PDU list (whoever fills a list may still
// set its own). The connector's PDU module installs qepdu_free at start-up, before messages are
// made; null (the default) frees each PDU with the plain free.
void message_set_pdu_free(pbuf_func_free_t free_pdu);

void message_init(message_t *message);
message_t *message_create(void);
// Frees texts, option header and PDU list (not the QE, not the MMS body).
void message_destroy(message_t *message);
void message_free(message_t *message);

// ---- text models ----

// Split a message text into options by a model: keywords (letters and digits), each followed by
// the one character that ends its value in the text. MESSAGE takes the rest and ends the model;
// its value keeps a KEYWORD in front. Found options are appended to oh.
void parse_message(ozm_oh_t *oh, const char *model, const char *message, int messagelen,
                   int kwmaxlen, int charset);
// The next keyword of a model and its separator (0 when none); the position after the separator,
// or null at the end of the model.
const char *parse_getkeyword(const char *model, slice_t *keyword, int *separator);

// ---- SQL log column tables ----

typedef struct ozm_colinfo_s {
  int key;               // option number; 0 ends a column list
  ozm_type_t valuetype;  // how the value is quoted
} ozm_colinfo_t;

typedef struct tableinfo_s {
  const char *name;
  const char *idname;
  const ozm_colinfo_t *dbcols;
} tableinfo_t;

// The table whose name equals name ignoring case; null when none.
const tableinfo_t *tableinfo_find(const char *name);
// The column of that option number; null when it is none or the table is null.
const ozm_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key);

#endif
