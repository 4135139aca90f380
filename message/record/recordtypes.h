// The records that the binary record format packs (message/storage.h) and the services keep in
// their stores: delivery-report records, SAT pool entries, keyword sessions, keyword-store entries
// and connector state. Their stored form is fixed by the record format, so the structs live in the
// message layer; the services' headers include this one and add their behaviour.
//
// Ownership: every record owns its texts. A dlr_t owns its part list (vbuf_t * items, the list
// created with vbuf_destroy as its free function) and its option header; a satentry_t and a
// kwsession_t own their UUID; a kwsession_t owns its private copy of the route target. No lock
// inside any record: the store or list that holds a record guards it.
#ifndef KIV_MESSAGE_RECORDTYPES_H
#define KIV_MESSAGE_RECORDTYPES_H

#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/option/dlrvalue.h"
#include "message/ozm.h"

typedef struct routetarget_s routetarget_t;  // a route target of the routing layer

// ---- delivery-report records ----

// Record flags (dlr_t.flags).
#define DLR_FLAG_FINAL 0x1
#define DLR_FLAG_FAKE 0x2
#define DLR_FLAG_EXPIRED 0x4
#define DLR_FLAG_SENT 0x8
#define DLR_FLAG_EXPIRES_STATUS 0xF0  // bits 4-7: the status to report at expiry
#define DLR_FLAG_FREEIT 0x100
#define DLR_FLAG_STORED 0x200
#define DLR_FLAG_KEEP 0x400
#define DLR_FLAG_DIRTY 0x800
#define DLR_FLAG_TC 0x1000
#define DLR_FLAG_LEVELDB 0x2000
#define DLR_FLAG_HLR 0x4000
#define DLR_FLAG_DEAD 0x8000

// An address with its numbering attributes.
typedef struct typed_address_s {
  ozm_addrton_t ton;
  ozm_addrnpi_t npi;
  vbuf_t address;
} typed_address_t;

// Zero TON and NPI and initialise the text.
void typed_address_init(typed_address_t *ta);
// The text and the numbering; a TON or NPI that is no value of its enum is kept as NOT_SET.
void typed_address_set(typed_address_t *ta, slice_t address, int ton, int npi);
// A TON or NPI from outside (a PDU, a request, a stored record) as its enum: a value the enum does
// not name is OZM_ADDRTON_NOT_SET / OZM_ADDRNPI_NOT_SET, as is -1. *_known: whether the enum names
// it (-1 included). An integer is checked here before it is ever converted to the enum.
ozm_addrton_t ozm_addrton_from_int(int ton);
ozm_addrnpi_t ozm_addrnpi_from_int(int npi);
int ozm_addrton_known(int ton);
int ozm_addrnpi_known(int npi);
void typed_address_destroy(typed_address_t *ta);

struct dlr_s;
// A record's optional report veto: called with the record, the status and the record's
// callbackdata; 0 suppresses the report.
typedef int (*dlr_callback_t)(struct dlr_s *dlr, int status, void *data);

typedef struct dlr_s {
  vbuf_t id;                    // the gateway's id of the forwarded message
  dlrvalue_t status;            // the requested report value, stored without DLRVALUE_FAKE
  time_t created;
  time_t expires;               // after this an expiry report is made
  time_t expired;               // when the expiry report was made; 0 before
  time_t submitted;             // when the message went to the SMSC
  time_t donets;                // the done date of the receipt
  vbuf_t sourceaddr;            // source address used for matching receipts
  typed_address_t sourceaddrin; // source address as received
  vbuf_t destaddr;              // destination address used for matching receipts
  typed_address_t destaddrin;   // destination as the originator gave it
  vbuf_t keyword;               // the SMSC's message id; empty until the SMSC accepted
  slice_t keyword_without_0;    // view into keyword past its leading '0's (keyword index key);
                                // recomputed by dlr_set_keyword_without_0 after keyword changes
  long keywordint;              // decimal value of keyword; 0 when it does not start with one
  vbuf_t keywordin;             // the id the originator knows
  vbuf_t connectorname;         // the connector on which the message was received
  vbuf_t route;                 // explicit route of the report
  vbuf_t xusername;             // the user who sent the message
  vbuf_t dlraddress;            // where the report goes
  vbuf_t dlrpid;                // protocol id of the report
  int flags;                    // DLR_FLAG_ bits
  int busy;                     // use count; the delivery-report store's lock guards it
  void *callbackdata;           // argument of callback
  dlr_callback_t callback;      // optional report veto; null = none
  vbuf_t pluginarg;             // PLUGINARG, handed back in the report
  vbuf_t filename;              // old per-record spool file the record was read from; empty = none
  void *dirinfo;                // spool-tree node of that file (for removing it); not owned
  struct timeval delay;         // how long the report message is held
  pbuf_t *parts;                // vbuf_t * ids of the message's parts; may be null
  ozm_oh_t options;             // options copied into the report
  vbuf_t remoteip;              // peer IP of the receiving session
  vbuf_t client;                // the sending user's client field
} dlr_t;

// A zeroed record with empty texts, an empty option header and the default report delay.
dlr_t *dlr_create(void);
// The report delay of records made from now on (the store's DLR_DELAY, set at every refresh);
// 1 second until it is first set. Any thread.
void dlr_set_default_delay(struct timeval delay);
// Free every text, the part list, the option header and the record; null ignored.
void dlr_free(dlr_t *dlr);

// ---- SAT pool entries ----

#define SAT_UUID_LEN 16

#define SATENTRY_FLAG_TC 0x2       // a copy is in the Tokyo Cabinet store
#define SATENTRY_FLAG_LEVELDB 0x4  // a copy is in the LevelDB store

typedef struct satentry_s {
  int flags;                // SATENTRY_FLAG_ bits
  int origmessage_charset;  // charcode of origmessage when it was kept
  time_t expire;            // end of the session
  vbuf_t sourceaddr;        // the real sender
  vbuf_t sat_sourceaddr;    // the pool address lent to it
  vbuf_t reference;         // the gateway's id of the original message
  vbuf_t username;          // the original message's USERNAME
  vbuf_t route;             // where replies are routed
  vbuf_t messageid;         // the original MESSAGEID
  vbuf_t references;        // the original REFERENCES
  vbuf_t origmessage;       // the original text in UTF-8
  vbuf_t sourcefullname;
  vbuf_t destfullname;
  vbuf_t subject;           // "Re: " and the original SUBJECT
  vbuf_t destaddr;          // the original destination address
  unsigned char *uuid;      // SAT_UUID_LEN bytes, owned; null until first stored
} satentry_t;

// A new zeroed entry with every text empty.
satentry_t *satentry_create(void);
// Free the texts, the UUID and the record; null ignored.
void satentry_free(satentry_t *entry);

// ---- keyword sessions ----

#define KWSESSION_UUID_LEN 16

#define KWSESSION_FLAG_TC 0x2       // a copy is in the Tokyo Cabinet store
#define KWSESSION_FLAG_LEVELDB 0x4  // a copy is in the LevelDB store

typedef struct kwsession_s {
  int lifetime;            // seconds added by every use
  int flags;               // KWSESSION_FLAG_ bits
  int busy;                // routing passes holding the session; never below 0
  time_t expires;          // valid while not earlier than now (wall clock plus offset)
  routetarget_t *target;   // owned copy of the route target; may be null
  vbuf_t sourceaddr;       // the address pair: the key of the session
  vbuf_t destaddr;
  unsigned char *uuid;     // KWSESSION_UUID_LEN bytes, owned; null until first stored
} kwsession_t;

// A new zeroed session with empty sourceaddr and destaddr and no target.
kwsession_t *kwsession_create0(void);
// Free a session with its target; with removeit its stored copies are removed first (through the
// session store's hook). Null ignored.
void kwsession_free2(kwsession_t *session, int removeit);

// The session store removes the stored copies of a session that is freed with removeit. Installed
// at start-up; without it nothing is removed (nothing was stored).
void kwsession_set_remove(void (*remove)(kwsession_t *session));

// What the session record needs of its route target, a type of the routing layer: installed by
// the routing code at start-up (before any session is read or freed). Without it a session is
// packed without its target, the target fields of a stored session are read and dropped, and a
// session's target is left alone when the session is freed.
typedef struct kwsession_target_ops_s {
  routetarget_t *(*create)(void);
  void (*free)(void *target);
  int (*balances)(const routetarget_t *target);  // 1 round robin, 0 failover
  void (*set_balances)(routetarget_t *target, int lb);
  vbuf_t *(*username)(routetarget_t *target);
  int (*nouts)(const routetarget_t *target);
  slice_t (*outname)(const routetarget_t *target, int index);
  // Adds the connector or group of that name (unknown names are ignored).
  void (*addout)(routetarget_t *target, slice_t name);
  int (*noptions)(const routetarget_t *target);
  const ozm_option_t *(*option)(const routetarget_t *target, int index);
  // Takes the option over; -1 (the caller still owns it) when it cannot.
  int (*addoption)(routetarget_t *target, ozm_option_t *opt);
} kwsession_target_ops_t;

// Null uninstalls. The table is copied.
void kwsession_set_target_ops(const kwsession_target_ops_t *ops);
// The installed table; null when none.
const kwsession_target_ops_t *kwsession_target_ops(void);

// ---- keyword-store entries ----

typedef struct kwentry_s {
  int dlr;         // the message's DLR value when it had one of 0 or more, else 0
  time_t sent_at;  // when the entry was made
  vbuf_t key;      // the store key (original source "-" original destination)
  vbuf_t kw;       // the client's reference (MESSAGEIDIN)
  vbuf_t kw_out;   // the SMSC's message id; empty until the SMSC acknowledged the message
  vbuf_t qeid_s;   // the gateway's message id text
} kwentry_t;

// A new entry with empty texts.
kwentry_t *kwentry_create(void);
// A new entry whose key is a copy of key (empty for null).
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// Free the texts and the record; null ignored. Usable as a pointer-array free function.
void kwentry_free(void *entry);
// kwentry_free(*entryp) and set *entryp to null; null ignored.
void kwentry_free_ptr(kwentry_t **entryp);

// ---- connector state ----

// The persistent state of a connector; the connector framework's state store keeps it. The guard
// lets that framework's header rely on this one definition.
#ifndef KIV_CONNECTORSTATE_T_DEFINED
#define KIV_CONNECTORSTATE_T_DEFINED
typedef struct connectorstate_s {
  int flags;  // persistent connector flag bits; bit 0: forced closed
} connectorstate_t;
#endif

#endif  // KIV_MESSAGE_RECORDTYPES_H
