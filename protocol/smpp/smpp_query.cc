// The message requests of a server session: query_sm (state from the message log), cancel_sm
// (forwarded messages cancelled where they went) and replace_sm (a queued message gets its new
// text and report request).
//
// A session only ever reaches its own messages: those its user submitted on this connector (for
// a session without user, the anonymous messages of this connector), unless the user holds the
// administrator permission. A replace keeps the old text when the new one is refused and puts the
// entry back on the connector it was taken from. The replace search takes each connector's queue
// lock in turn (connector_find_qe); the cancel lookup runs under the report store's lock.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/log.h"
#include "base/pbuf.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/core/response.h"
#include "connector/log/logdata.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/routelog.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"
#include "protocol/smpp/smpp_submit.h"
#include "services/dlr_cancel.h"
#include "services/dlr_messageinfo.h"

namespace {

constexpr int kStatusUnknown = 11;

std::string text_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

bool hexid(const connector_t *c) {
  return c != nullptr && (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HEXID);
}

// The message id a client gives: decimal, or hexadecimal on HEXID connectors; 0 when it is not
// a number above 0.
uint64_t parse_id(const connector_t *c, const vbuf_t *text) {
  const std::string s = text_of(text);
  if (s.empty() || s.size() > 20) return 0;
  for (char ch : s) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool hex = (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!digit && !(hexid(c) && hex)) return 0;
  }
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), nullptr, hexid(c) ? 16 : 10);
  return errno != 0 ? 0 : static_cast<uint64_t>(v);
}

// The session's user name ("" without one).
std::string user_of(connectorchild_t *cc) {
  vbuf_t name;
  connector_get_username(cc, &name);
  std::string user = text_of(&name);
  vbuf_freeptr(&name);
  return user;
}

// Whether a message with these CONNECTOR and USERNAME texts is the session's own.
bool owned(connectorchild_t *cc, slice_t connector, slice_t username) {
  if (smpp_is_admin(cc)) return true;
  const std::string user = user_of(cc);
  const char *name = cc->connector != nullptr ? cc->connector->name : "";
  return slice_equal(connector, slice_from_str(name != nullptr ? name : "")) &&
         slice_equal(username, slice_t{static_cast<uint32_t>(user.size()), user.data()});
}

void free_info(void *info) { dlr_messageinfo_free(static_cast<dlr_messageinfo_t *>(info)); }

}  // namespace

int smpp_handle_query(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
  static const char fn[] = "smpp_handle_query";
  connectorchild_t *cc = ct->cc;
  const uint64_t id = parse_id(cc->connector, &op->messageid);
  if (id == 0) return SMPP_ESME_RINVMSGID;
  cc_log(cc, XLOG_DEBUG, "%s: %s smscid=%ld\n", fn, cc->nameno, static_cast<long>(id));
  char decimal[24];
  snprintf(decimal, sizeof decimal, "%" PRIu64, id);
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, decimal);
  routelogentry_t rle;
  rle_init(&rle);
  int status = kStatusUnknown;
  const bool found = routelog_find(&rle, &key) &&
                     owned(cc, ozm_oh_get_slice(&rle.oh, OZM_KEY_CONNECTOR),
                           ozm_oh_get_slice(&rle.oh, OZM_KEY_USERNAME));
  if (found)
    status = ozm_oh_getint(&rle.oh, OZM_KEY_STATUS, kStatusUnknown);
  else
    cc_log(cc, XLOG_DEBUG, "%s: %s can't find message %s\n", fn, cc->nameno, decimal);
  rle_destroy(&rle);
  vbuf_freeptr(&key);
  smpp_op_t *respop = static_cast<smpp_op_t *>(resp->respop);
  vbuf_set_slice(&respop->messageid, slice_from_vbuf(&op->messageid));
  respop->message_state = smpp_message_state(status);
  respop->error_code = 0;
  return SMPP_ESME_ROK;
}

int smpp_handle_cancel(connectorthread_t *ct, smpp_op_t *op) {
  static const char fn[] = "smpp_handle_cancel";
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter source `%s' dest `%s' id `%s'\n", fn, cc->nameno,
         text_of(&op->sourceaddr).c_str(), text_of(&op->destaddr).c_str(),
         text_of(&op->messageid).c_str());
  // The addresses are read as those of a delete request, so the connector's rewriting and checks
  // apply to them as to every other incoming address.
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_set_slice(&source, slice_from_vbuf(&op->sourceaddr));
  vbuf_set_slice(&dest, slice_from_vbuf(&op->destaddr));
  int status = SMPP_ESME_ROK;
  int rc = connector_formatsource(cc, &source, OZM_MSGTYPE_DELETE, nullptr);
  if (rc != 0) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(0, rc, text_of(&op->sourceaddr).c_str()));
    status = SMPP_ESME_RINVSRCADR;
  } else if ((rc = connector_formatdest(cc, &dest, OZM_MSGTYPE_DELETE)) != 0) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(0, rc, text_of(&op->destaddr).c_str()));
    status = SMPP_ESME_RINVDSTADR;
  }
  std::string note;
  auto add = [&note](const char *name, const std::string &value) {
    if (value.empty()) return;
    if (!note.empty()) note += ", ";
    note += name + value;
  };
  if (status == SMPP_ESME_ROK) {
    add("sourceaddr=", text_of(&source));
    add("destaddr=", text_of(&dest));
    add("messageid=", text_of(&op->messageid));
    if (note.empty()) status = SMPP_ESME_RCANCELFAIL;
  }
  if (status == SMPP_ESME_ROK) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, logdata_create2(1, 0, note.c_str()));
    pbuf_t *result = pbuf_create(8, 0, free_info);
    pbuf_t *forwarded = pbuf_create(8, 0, free_info);
    dlr_delete_qe(cc, slice_from_vbuf(&source), slice_from_vbuf(&dest), result,
                  slice_from_vbuf(&op->messageid), forwarded);
    cc_log(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", fn, cc->nameno,
           pbuf_size(result), pbuf_size(forwarded));
    dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
    pbuf_free(result);
    pbuf_free(forwarded);
  }
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  return status;
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op) {
  static const char fn[] = "smpp_handle_replace";
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter messageid=`%s' source=`%s'\n", fn, cc->nameno,
         text_of(&op->messageid).c_str(), text_of(&op->sourceaddr).c_str());
  if (vbuf_length(&op->messageid) == 0) return SMPP_ESME_RINVMSGID;
  const std::string user = user_of(cc);
  const bool admin = smpp_is_admin(cc) != 0;
  qe_match_t match;
  qe_match_init(cc, &match, nullptr, 0);
  match.flags |= QE_MATCH_NEED_ID;
  match.id = slice_from_vbuf(&op->messageid);
  if (vbuf_length(&op->sourceaddr) > 0) {
    match.source = slice_from_vbuf(&op->sourceaddr);
    match.flags |= QE_MATCH_NEED_SOURCE;
  }
  // An anonymous session's messages carry no user: they are told apart by connector below.
  match.isadmin = (admin || user.empty()) ? 1 : 0;
  vbuf_set_slice(&match.username, slice_t{static_cast<uint32_t>(user.size()), user.data()});
  connector_find_qe(&match);
  QE *qe = match.qe;
  connector_t *from = match.target;
  qe_match_clear(&match);
  if (qe == nullptr) return SMPP_ESME_RINVMSGID;
  if (!owned(cc, qe_option_get_slice(qe, OZM_KEY_CONNECTOR),
             qe_option_get_slice(qe, OZM_KEY_USERNAME))) {
    connector_addqe(from, qe);
    return SMPP_ESME_RINVMSGID;
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s found qe %s\n", fn, cc->nameno, qe_id_s(qe));
  const slice_t text = smpp_op_message(op);
  if (text.len > 0) {
    // The new text first; a refused one leaves the old text in place.
    vbuf_t old_text;
    vbuf_init0(&old_text);
    vbuf_set_slice(&old_text, qe_option_get_slice(qe, OZM_KEY_MESSAGE));
    const int old_charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, -1);
    qe_option_delete(qe, OZM_KEY_MESSAGE);
    const int rc = smpp_set_message(ct, qe, static_cast<int>(text.len), text.ptr, 0);
    if (rc != 0) {
      qe_option_delete(qe, OZM_KEY_MESSAGE);
      qe_option_delete(qe, OZM_KEY_CHARCODE);
      qe_option_addvbuf(qe, OZM_KEY_MESSAGE, &old_text);
      if (old_charcode >= 0) qe_option_addint(qe, OZM_KEY_CHARCODE, old_charcode);
      vbuf_freeptr(&old_text);
      connector_addqe(from, qe);
      return rc;
    }
    vbuf_freeptr(&old_text);
  }
  if (op->registered_delivery >= 0) dlr_modify_status(cc, qe, op->registered_delivery > 0);
  connector_addqe(from, qe);
  return SMPP_ESME_ROK;
}
