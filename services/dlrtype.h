// Delivery-report records and received delivery statuses.
//
// dlr_t (message/record/recordtypes.h, beside its stored form; its store is services/dlr_records.h) is
// the record kept for every forwarded message that asked for a delivery report: who gets the
// report, the addresses, and the SMSC's message id ("keyword") by which its receipt is later
// recognised. dlrinfo_t is what a driver extracts from a received receipt before matching.
//
// Ownership: a dlr_t owns what recordtypes.h says. A dlrinfo_t owns keyword, sourceaddr,
// destaddr and proxydata; its slices point into the caller's buffers and must outlive the call that
// hands the record on. No lock inside either record: the delivery-report store guards its records.
#ifndef KIV_SERVICES_DLRTYPE_H
#define KIV_SERVICES_DLRTYPE_H

#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/option/dlrvalue.h"
#include "message/ozm.h"
#include "message/record/recordtypes.h"

struct qe_s;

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
// True when the receipt came from instance cc.
int dlrinfo_match_cc(const dlrinfo_t *info, const connectorchild_t *cc);
// True when the receipt's keyword equals the record's keyword byte for byte.
int dlr_matchinfo(const dlrinfo_t *info, const dlr_t *dlr);

#endif  // KIV_SERVICES_DLRTYPE_H
