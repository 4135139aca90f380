// Delivery-report services that the connector framework calls on the message road: registering a
// report request, the store's capacity, the gateway's own reports and the SMSC's message id.
#ifndef KIV_SERVICES_DLR_H
#define KIV_SERVICES_DLR_H

#include "base/text/slice.h"
#include "services/dlrtype.h"

typedef struct qe_s QE;
typedef struct qeid_s qeid_t;
typedef struct dynconf3_s dynconf3_t;

// Register the report request of a message being queued for sending.
void dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t value);
// Called once the record of dlr_add_async is on disk (rc 0) or its write failed (-1; logged, the
// record stays dirty for its next release).
typedef void (*dlr_add_done_t)(void *arg, int rc);
// dlr_add whose save is asynchronous: 1 when the record's save is queued to the delivery-report
// committer, which runs done(arg, rc) on its own thread once the batch holding it was written
// and synced; 0 when the request is settled already (no backend writing batches, PERSISTDLRS
// off, or nothing to save) and done is not called.
int dlr_add_async(connectorchild_t *cc, QE *qe, dlrvalue_t value, dlr_add_done_t done, void *arg);
// Writes what is queued, runs its callbacks and stops the committer thread (the store's
// shutdown); until dlr_add_async_start (the store's start) requests are saved synchronously.
void dlr_add_async_stop(void);
void dlr_add_async_start(void);
// True when DLRSSIZE_REJECT is negative or the store holds fewer expiring records than it.
int dlr_allow_new(void);
// Drop the receipts held on this instance still waiting for their message.
void dlr_clear_unmatched(connectorchild_t *cc);
// The gateway's own report for a message whose final status it decided itself.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protocol_status, const char *error);
// Record the submission (creating a record when there is none); see the delivery-report store.
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, slice_t sourceaddr, slice_t destaddr);
// Re-key the message's record with the SMSC's message id.
void dlr_update(connectorchild_t *cc, QE *qe, slice_t key);
// A receipt received on instance cc: match info (its keyword and the addresses of the original
// message, source and dest) to its record and route the report back to the originator. qeid (may
// be null) receives the report's id. Non-zero when the report was sent on (or went to the failover
// connector). When the store keeps info->post_response for a later answer it takes
// info->proxydata and sets it to null; otherwise the caller still owns it.
int dlr_extract_and_send(connectorchild_t *cc, slice_t source, slice_t dest, dlrinfo_t *info,
                         qeid_t *qeid);

// The delivery-report store's part of the daemon's refresh, expiry pass and shutdown: re-read its
// settings; expire records; close the store.
void dlr_refresh(dynconf3_t *conf);
void dlr_checkexpire(void);
void dlr_shutdown(void);

// Start-up of the delivery-report store: the backend (before the store opens); open it with its
// maps and list the old per-record files (the store's result); load its records, then store and
// remove the listed files (-1 when the store cannot be loaded).
void dlr_db_setbackend(int backend);
int dlr_init(void);
int dlr_import(int convert);

#endif  // KIV_SERVICES_DLR_H
