// message_t lifetime and the SQL log column tables.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/vbuftype.h"
#include "message/record/messagetype.h"

namespace {

// How a message frees its PDUs: the connector's PDU module installs its release at start-up;
// until then a PDU is one plain allocation (null: the plain free).
pbuf_func_free_t pdu_free = nullptr;

// Lets message_init and message_destroy walk the same list of texts, with null past the last entry
// ending their loops. A vbuf_t added to message_t must be added here too, or it is neither set up
// nor freed.
vbuf_t *texts_of(message_t *m, int i) {
  vbuf_t *texts[] = {&m->id,       &m->receipt, &m->itemid,  &m->sourceaddr, &m->destaddr,
                     &m->message,  &m->udh,     &m->keyword, &m->messageid_in, &m->username};
  return i < (int)(sizeof texts / sizeof texts[0]) ? texts[i] : nullptr;
}

// Pastes the short name into both constants, so COL(ID, INT64) becomes {OZM_KEY_ID,
// OZM_TYPE_INT64}.
#define COL(key, type) {OZM_KEY_##key, OZM_TYPE_##type}

// The closing row with key 0 is what stops tableinfo_findcol; without it the search would run past
// the array.
const ozm_colinfo_t connectorlog_cols[] = {
    COL(ACLENTRYWHOID, INT), COL(ACLENTRYWHEREID, INT), COL(CONNECTOR, STRING),
    COL(DELTIME, INT),       COL(DESTADDR, STRING),     COL(DESTADDRTON, INT),
    COL(DESTADDRNPI, INT),   COL(ENDMSECS, INT),        COL(ENDSECS, INT),
    COL(ID, INT64),          COL(IMSI, STRING),         COL(INSTANCE, INT),
    COL(MESSAGELEN, INT),    COL(MESSAGEIDIN, STRING),  COL(MSGTYPE, INT),
    COL(ORIGID, INT64),      COL(PDUSEQ, INT),          COL(PDUSEQMAX, INT),
    COL(QPRIORITY, INT),     COL(REASON, STRING),       COL(REMOTEIP, STRING),
    COL(RETCODE, INT),       COL(SCTS, TIME),           COL(SENDERTS, INT),
    COL(SMSCID, STRING),     COL(SMSCOP, INT),          COL(SOURCEADDR, STRING),
    COL(SOURCEADDRTON, INT), COL(SOURCEADDRNPI, INT),   COL(STARTMSECS, INT),
    COL(STARTSECS, INT),     COL(USERNAME, STRING),     COL(VLR, STRING),
    {0, OZM_TYPE_NONE},
};

// The id is 64-bit here as in the connector log: ids of nodes above 0 do not fit 32 bits.
const ozm_colinfo_t filterlog_cols[] = {
    COL(ACLENTRYWHOID, INT), COL(ACLENTRYWHEREID, INT), COL(CHARCODE, INT),
    COL(CONNECTOR, STRING),  COL(DESTADDR, STRING),     COL(DLR, INT),
    COL(ID, INT64),          COL(IMSI, STRING),         COL(INSTANCE, INT),
    COL(MESSAGELEN, INT),    COL(MSGTYPE, INT),         COL(QPRIORITY, INT),
    COL(REASON, STRING),     COL(REMOTEIP, STRING),     COL(RETCODE, INT),
    COL(SENDERTS, INT),      COL(SCTS, TIME),           COL(SMSCOP, INT),
    COL(SOURCEADDR, STRING), COL(STARTMSECS, INT),      COL(STARTSECS, INT),
    COL(STATUS, INT),        COL(USERNAME, STRING),     COL(VLR, STRING),
    {0, OZM_TYPE_NONE},
};

#undef COL

// tableinfo_find walks this array by its own size, so a new table needs only a row here and no end
// marker.
const tableinfo_t tables[] = {
    {"CONNECTORLOG", "logid", connectorlog_cols},
    {"FILTERLOG", "logid", filterlog_cols},
};

}  // namespace

// Overwrites the record without freeing anything, so a message already in use must go through
// message_destroy first or its texts, options and PDUs leak.
void message_init(message_t *m) {
  if (!m) return;
  memset(m, 0, sizeof *m);
  // Zero can be a real value in these fields, so after the memset they get their own marks for not
  // given.
  m->concatsmsmax = m->concatsmsref = m->concatsmsseq = -1;
  m->destaddr_npi = OZM_ADDRNPI_NOT_SET;
  m->destaddr_ton = OZM_ADDRTON_NOT_SET;
  m->sourceaddr_npi = OZM_ADDRNPI_NOT_SET;
  m->sourceaddr_ton = OZM_ADDRTON_NOT_SET;
  m->destport = m->sourceport = -1;
  m->vp = MESSAGE_VP_UNSET;
  for (int i = 0; vbuf_t *t = texts_of(m, i); i++) vbuf_init0(t);
  ozm_oh_init(&m->oh, 4);
  // The list takes the release function installed at this moment; a later message_set_pdu_free
  // does not reach lists already set up.
  pbuf_init(&m->pdus, 4, 0, pdu_free);
}

void message_set_pdu_free(pbuf_func_free_t free_pdu) { pdu_free = free_pdu; }

message_t *message_create(void) {
  message_t *m = (message_t *)malloc(sizeof(message_t));
  // When malloc fails, message_init returns at once on the null pointer and the caller gets null.
  message_init(m);
  return m;
}

// Leaves the struct itself in place, so it also suits a message_t that is a local variable or a
// member; run message_init before using it again.
void message_destroy(message_t *m) {
  if (!m) return;
  for (int i = 0; vbuf_t *t = texts_of(m, i); i++) vbuf_freeptr(t);
  ozm_oh_destroy(&m->oh);
  pbuf_destroy(&m->pdus);
}

// Only for messages from message_create, because the record itself goes to free().
void message_free(message_t *m) {
  if (!m) return;
  message_destroy(m);
  free(m);
}

// The result points into the static table, so the caller must not free it; "filterlog" finds
// FILTERLOG.
const tableinfo_t *tableinfo_find(const char *name) {
  if (!name) return nullptr;
  for (const tableinfo_t &t : tables)
    if (strcasecmp(t.name, name) == 0) return &t;
  return nullptr;
}

// Key 0 yields null because the loop ends on the closing row before comparing it. OZM_KEY_STATUS
// is found in FILTERLOG but gives null for CONNECTORLOG, which has no such column.
const ozm_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key) {
  if (!table) return nullptr;
  for (const ozm_colinfo_t *c = table->dbcols; c->key; c++)
    if (c->key == key) return c;
  return nullptr;
}
