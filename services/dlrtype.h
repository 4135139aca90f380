// Delivery-report records and received delivery statuses.
//
// dlr_t is the record kept for every forwarded message that asked for a delivery report: who gets
// the report, the addresses, and the SMSC's message id ("keyword") by which its receipt is later
// recognised. dlrinfo_t is what a driver extracts from a received receipt before matching.
//
// Ownership: a dlr_t owns its texts, its part list (vbuf_t * items, the list created with
// vbuf_destroy as its free function) and its option header. A dlrinfo_t owns keyword, sourceaddr,
// destaddr and proxydata; its slices point into the caller's buffers and must outlive the call that
// hands the record on. No lock inside either record: the delivery-report store guards its records.
#ifndef KIV_SERVICES_DLRTYPE_H
#define KIV_SERVICES_DLRTYPE_H

#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/slice.h"
#include "base/vbuftype.h"
#include "message/dlrvalue.h"
#include "message/ozm.h"

struct qe_s;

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
void typed_address_set(typed_address_t *ta, slice_t address, int ton, int npi);
void typed_address_destroy(typed_address_t *ta);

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
  vbuf_t keywordin;             // the id the originator knows
  vbuf_t connectorname;         // the connector on which the message was received
  vbuf_t route;                 // explicit route of the report
  vbuf_t xusername;             // the user who sent the message
  vbuf_t dlraddress;            // where the report goes
  vbuf_t dlrpid;                // protocol id of the report
  int flags;                    // DLR_FLAG_ bits
  vbuf_t pluginarg;             // PLUGINARG, handed back in the report
  struct timeval delay;         // how long the report message is held
  pbuf_t *parts;                // vbuf_t * ids of the message's parts; may be null
  ozm_oh_t options;             // options copied into the report
  vbuf_t remoteip;              // peer IP of the receiving session
  vbuf_t client;                // the sending user's client field
} dlr_t;

// A zeroed record with empty texts, an empty option header and the default report delay.
dlr_t *dlr_create(void);
// Free every text, the part list, the option header and the record; null ignored.
void dlr_free(dlr_t *dlr);

typedef struct dlrinfo_s {
  ozm_status_t status;          // the receipt's status; 0
  int bufferedstatus;           // detailed status code; -1 unset
  int message_error;            // protocol error of the message; 0 unset
  int network_error;            // network error code; -1 unset
  int npdus;                    // PDUs the receipt covers; -1 unset
  time_t sdate;                 // submit date; 0 unset
  time_t ddate;                 // done date; 0 unset
  time_t received_at;           // when the receipt arrived
  slice_t mess;                 // the receipt's message text
  int *delayed;                 // the driver's "answer is delayed" flag; owned by the driver
  struct qe_s *qe;              // the message built from the receipt PDU, or null
  post_response_t post_response;
  dlr_post_response_t dlr_post_response;
  void *proxydata;              // data for post_response; owned (plain free)
  connectorchild_t *cc;         // the instance that received the receipt
  vbuf_t keyword;               // the SMSC's message id of the receipt
  slice_t err;                  // error text (UCP: RSN)
  slice_t infotext;             // free text of the receipt
  slice_t mcc;
  slice_t mnc;
  slice_t msc;
  slice_t imsi;
  vbuf_t sourceaddr;            // source and destination of the original message
  vbuf_t destaddr;
  slice_t statustext;           // the receipt's status word as sent
  ozm_oh_t *oh;                 // the driver's option set of the receipt PDU; not owned
  slice_t service_type;         // SMPP service type
  slice_t part_id;              // the gateway's own id of a message part
} dlrinfo_t;

// Every field zero, then bufferedstatus, network_error and npdus -1 and the texts empty; null
// ignored.
void dlrinfo_init(dlrinfo_t *info);
dlrinfo_t *dlrinfo_create(void);
// Free keyword, sourceaddr, destaddr and proxydata; the record itself stays. Null ignored.
void dlrinfo_destroy(dlrinfo_t *info);
// dlrinfo_destroy and free the record; null ignored.
void dlrinfo_free(dlrinfo_t *info);
void dlrinfo_free_ptr(dlrinfo_t **infop);

#endif  // KIV_SERVICES_DLRTYPE_H
