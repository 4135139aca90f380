// Delivery-report records on the message road: a record made for a message that asks for a
// report when it is queued (dlr_add, dlr_add0), the submit-time step that records the addresses
// as sent and makes a silent record when only the outgoing connector wants receipts
// (dlr_setsubmitted_or_fake), and the message-facing lookups and field helpers.
//
// dlr_add0 reads the session's user under the instance's userlock and then the user's lock, and
// holds no store lock meanwhile.
#include <stdlib.h>

#include <initializer_list>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/dlr.h"
#include "services/dlr_log.h"
#include "services/dlr_records.h"

namespace {

constexpr int kDefaultExpires = 262800;  // seconds a record waits for its final receipt

time_t now_secs(void) {
  time_t secs = 0;
  xgettime2(&secs, nullptr);
  return secs;
}

int msgtype_of(const QE *qe) { return qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL); }

bool is_report_option(int key) {
  return key == OZM_KEY_IMSI || key == OZM_KEY_MCC || key == OZM_KEY_MNC || key == OZM_KEY_MSC;
}

void free_part(void *part) { vbuf_destroy(static_cast<vbuf_t *>(part)); }

// The network details the report carries, and the ids of the message's parts. A part id equal
// to the originator's id empties it: a merged message reports through its parts.
void add_options(dlr_t *dlr, const QE *qe) {
  for (int key : {OZM_KEY_IMSI, OZM_KEY_MCC, OZM_KEY_MNC, OZM_KEY_MSC}) {
    if (qe_home(key) == QE_HOME_OH) continue;  // found below
    slice_t v = qe_option_get_slice(qe, key);
    if (v.len > 0) ozm_oh_add0(&dlr->options, ozm_option_create_string(key, v.ptr, v.len));
  }
  for (int i = 0; i < ozm_oh_noptions(&qe->oh); i++) {
    const ozm_option_t *opt = ozm_oh_at(&qe->oh, i);
    if (opt == nullptr || ozm_option_isdeleted(opt)) continue;
    if (is_report_option(opt->key)) {
      ozm_oh_add0(&dlr->options, ozm_option_dup(opt));
    } else if (opt->key == OZM_KEY_PART_ID) {
      if (dlr->parts == nullptr) dlr->parts = pbuf_create(4, 0, free_part);
      vbuf_t *part = vbuf_dup(&opt->vbuf);
      if (part == nullptr || pbuf_append(dlr->parts, part) != 0) vbuf_destroy(part);
      if (vbuf_length(&dlr->keywordin) > 0 &&
          slice_equal(slice_from_vbuf(&opt->vbuf), slice_from_vbuf(&dlr->keywordin)))
        vbuf_set_slice(&dlr->keywordin, slice_t{0, nullptr});
    }
  }
}

// The report route, delay and client of the session's user, and the peer address when reports go
// back to the same IP.
void add_session(dlr_t *dlr, connectorchild_t *cc) {
  if (cc == nullptr) return;
  MutexGuard guard(&cc->userlock);
  if (accessuser_t *au = cc->au) {
    MutexGuard user(&au->lock);
    vbuf_set_slice(&dlr->route, slice_from_vbuf(&au->routedlr));
    if (au->dlr_delay.tv_sec >= 0) dlr->delay = au->dlr_delay;
    vbuf_set_slice(&dlr->client, slice_from_vbuf(&au->client));
  }
  if ((connector_getflags(cc->connector, 2) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) != 0)
    vbuf_set_slice(&dlr->remoteip, slice_from_str(cc->remoteip));
}

}  // namespace

slice_t dlr_get_kiv_id(const QE *qe) {
  slice_t id = qe_option_get_slice(qe, OZM_KEY_PART_ID);
  if (id.len == 0) id = qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN);
  if (id.len == 0) id = qe_id_slice(qe);
  return id;
}

dlr_t *dlr_extractbyqe(const QE *qe) {
  if (qe == nullptr) return nullptr;
  int type = msgtype_of(qe);
  if (type == OZM_MSGTYPE_DLR || type == OZM_MSGTYPE_QUERY_RESP || type == OZM_MSGTYPE_MODIFY)
    return nullptr;
  slice_t id = qe_id_slice(qe);
  return dlr_extractbyid(id.ptr, static_cast<int>(id.len));
}

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t value) {
  if (qe == nullptr) return nullptr;
  slice_t dest = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
  if (dest.len == 0) return nullptr;
  slice_t id = qe_id_slice(qe);
  if (id.len == 0) {
    log_dlr(cc, XLOG_ERROR, "%s: %s%s\n", "dlr_add0", "", "message without id: no record");
    return nullptr;
  }
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  dlr_settings_t settings = dlr_get_settings();
  dlr_t *dlr = dlr_create();
  vbuf_set_slice(&dlr->id, id);
  dlr->status = value & ~DLRVALUE_FAKE;
  dlr->created = now_secs();
  dlr->delay = settings.delay;

  vbuf_set_slice(&dlr->destaddr, dest);
  slice_t origdest = qe_option_get_slice(qe, OZM_KEY_ORIGDESTADDR);
  typed_address_set(&dlr->destaddrin, origdest.len > 0 ? origdest : dest,
                    qe_option_getint(qe, OZM_KEY_DESTADDRTON, 0),
                    qe_option_getint(qe, OZM_KEY_DESTADDRNPI, 0));
  slice_t source = qe_option_get_slice(qe, OZM_KEY_SOURCEADDR);
  vbuf_set_slice(&dlr->sourceaddr, source);
  typed_address_set(&dlr->sourceaddrin, source, qe_option_getint(qe, OZM_KEY_SOURCEADDRTON, 0),
                    qe_option_getint(qe, OZM_KEY_SOURCEADDRNPI, 0));

  vbuf_set_slice(&dlr->xusername, qe_option_get_slice(qe, OZM_KEY_USERNAME));
  vbuf_set_slice(&dlr->pluginarg, qe_option_get_slice(qe, OZM_KEY_PLUGINARG));
  vbuf_set_slice(&dlr->keywordin, dlr_get_kiv_id(qe));
  add_options(dlr, qe);
  add_session(dlr, cc);
  if (vbuf_length(&dlr->route) == 0)
    vbuf_set_slice(&dlr->route, qe_option_get_slice(qe, OZM_KEY_ROUTEDLR));

  if (connector != nullptr) vbuf_set_slice(&dlr->connectorname, slice_from_str(connector->name));
  dlr->expires =
      dlr->created + connector_option_getint(connector, OZM_KEY_DLREXPIRES, kDefaultExpires);
  slice_t address = qe_option_get_slice(qe, OZM_KEY_DLRADDRESS);
  if (address.len == 0) address = connector_option_get_slice(connector, OZM_KEY_DLRADDRESS);
  vbuf_set_slice(&dlr->dlraddress, address);
  vbuf_set_slice(&dlr->dlrpid, qe_option_get_slice(qe, OZM_KEY_DLRPID));

  dlr->flags = (dlr_get_expires_status(connector) << 4) & DLR_FLAG_EXPIRES_STATUS;
  if ((value & DLRVALUE_FAKE) != 0) dlr->flags |= DLR_FLAG_FAKE;
  dlr->flags |= DLR_FLAG_DIRTY;
  if (msgtype_of(qe) == OZM_MSGTYPE_HLR_LOOKUP) dlr->flags |= DLR_FLAG_HLR;
  dlr->busy = 1;
  if (dlr_cache(dlr) != 0) {  // the id is held by another record (logged)
    dlr_free(dlr);
    return nullptr;
  }
  return dlr;
}

dlr_t *dlr_add_take(connectorchild_t *cc, QE *qe, dlrvalue_t value) {
  if (qe == nullptr) return nullptr;
  int held = 0;
  int type = msgtype_of(qe);
  dlr_t *dlr = nullptr;
  if (type != OZM_MSGTYPE_DLR && type != OZM_MSGTYPE_QUERY_RESP && type != OZM_MSGTYPE_MODIFY)
    dlr = dlr_take_or_rerequest(qe_id_slice(qe), &held);
  if (held) {  // the holder's release saves it; one record per id
    log_dlr(cc, XLOG_DEBUG, "%s: record %s %s\n", "dlr_add", qe_id_s(qe),
            "busy: kept, its new request left to its holder");
    return nullptr;
  }
  if (dlr != nullptr) {
    dlrvalue_t status = value & ~DLRVALUE_FAKE;
    if (dlr->status != status) dlr->status = status;
    slice_t dest = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
    if (dest.len > 0) vbuf_set_slice(&dlr->destaddr, dest);
    slice_t source = qe_option_get_slice(qe, OZM_KEY_SOURCEADDR);
    if (source.len > 0) vbuf_set_slice(&dlr->sourceaddr, source);
    dlr_change_flags(dlr, DLR_FLAG_DIRTY, DLR_FLAG_FREEIT);
    return dlr;
  }
  return dlr_add0(cc, qe, value);
}

// Weak, so a test program records the requests.
__attribute__((weak)) void dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t value) {
  dlr_release(dlr_add_take(cc, qe, value));
}

// Weak, so a test program counts the submissions.
__attribute__((weak)) void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, slice_t sourceaddr,
                                                    slice_t destaddr) {
  if (qe == nullptr || msgtype_of(qe) == OZM_MSGTYPE_MODIFY) return;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  int expires_status = (dlr_get_expires_status(connector) << 4) & DLR_FLAG_EXPIRES_STATUS;
  // The flags this step sets, with DLR_FLAG_DIRTY, in one change at its end.
  int set = 0, clear = 0;
  dlr_t *dlr = dlr_extractbyqe(qe);
  if (dlr != nullptr) {
    set = expires_status;
    clear = DLR_FLAG_EXPIRES_STATUS & ~expires_status;
  } else {
    // The originator asked for no report: a silent record absorbs the receipts and keeps the
    // SMSC id for queries, deletes and cancels.
    dlr = dlr_add0(cc, qe, DLRVALUE_FINAL);
    if (dlr == nullptr) return;
    set = DLR_FLAG_FAKE;
  }
  if (connector != nullptr && connector->dlrminmatchlength > 0 &&
      msgtype_of(qe) != OZM_MSGTYPE_DLR) {
    // Receipts carry the addresses the SMSC saw; matching compares with those.
    if (sourceaddr.len > 0 && !slice_equal(sourceaddr, slice_from_vbuf(&dlr->sourceaddr))) {
      cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s source `%s' sent as `%.*s'\n",
             "dlr_setsubmitted_or_fake", vbuf_notnull(&dlr->id), vbuf_notnull(&dlr->sourceaddr),
             static_cast<int>(sourceaddr.len), sourceaddr.ptr);
      vbuf_set_slice(&dlr->sourceaddr, sourceaddr);
    }
    if (destaddr.len > 0 && !slice_equal(destaddr, slice_from_vbuf(&dlr->destaddr))) {
      cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s destination `%s' sent as `%.*s'\n",
             "dlr_setsubmitted_or_fake", vbuf_notnull(&dlr->id), vbuf_notnull(&dlr->destaddr),
             static_cast<int>(destaddr.len), destaddr.ptr);
      vbuf_set_slice(&dlr->destaddr, destaddr);
    }
  }
  dlr->submitted = now_secs();
  dlr_change_flags(dlr, set | DLR_FLAG_DIRTY, clear);
  dlr_release_unsynced(dlr);  // the send path: its sender never waits for a sync
}

void dlr_setsubmitted2(dlr_t *dlr, time_t when) {
  if (dlr != nullptr) dlr->submitted = when;
}

void dlr_setdone2(dlr_t *dlr, time_t when) {
  if (dlr != nullptr) dlr->donets = when;
}

void dlr_set_keyword_without_0(dlr_t *dlr) {
  if (dlr == nullptr) return;
  slice_t kw = slice_from_vbuf(&dlr->keyword);
  uint32_t skip = 0;
  while (skip < kw.len && kw.ptr[skip] == '0') skip++;
  dlr->keyword_without_0 = cut_head(kw, skip);
  if (dlr->keyword_without_0.len == 0) dlr->keyword_without_0.ptr = nullptr;
  dlr->keywordint = vbuf_strtol(&dlr->keyword, 0, 10);
}
