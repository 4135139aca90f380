// The request builders for a message part: submit_sm / deliver_sm, data_sm, replace_sm,
// cancel_sm and query_sm, and the two times of a submit_sm (schedule_delivery_time and
// validity_period) in the absolute or relative SMPP form.
//
// A builder fills arg->op and encodes its body with the instance's interface version; it refuses
// (6, 11) before anything is encoded. Runs on the instance's thread with the entry locked by the
// send step.
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/text/timefmt.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/send/qepdu.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_out.h"

namespace {

// Turns one queued message part into the body of an SMPP request. Each builder unpacks its
// arguments through take_args, sets the command id, copies values from the part, its entry and the
// connector into the record, and calls the encoder last, since that reads the finished record.
// Submit and data build the message text before the other fields because its length decides
// whether the part is refused. The return value is 0 after encoding, 5 for missing arguments, or a
// refusal code, and in the last two cases no body has been encoded.
constexpr int kOzmStatusDefault = 11;
// A minimum width, not a limit: shorter hexadecimal ids are padded with zeros on the left, longer
// ones keep all their digits.
constexpr int kCancelHexDigits = 8;

// The connector's flags lie in three separate words, so a constant must be tested against its own:
// CONNECTOR_FLAG_ here, CONNECTOR_FLAG2_ with flags1 and CONNECTOR_FLAG3_ with flags2. A null
// instance reads as no flags set.
int flags0(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD0) : 0;
}
int flags1(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) : 0;
}
int flags2(const connectorchild_t *cc) {
  return cc != nullptr ? connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD2) : 0;
}

const char *nameno(const connectorchild_t *cc) { return cc != nullptr ? cc->nameno : ""; }

const char *qe_idtext(const QE *qe) { return qe != nullptr ? qe->id_s : ""; }

// What every builder works on, taken from its arguments.
struct Build {
  // The builders unpack this struct with structured bindings, which go by position, so the member
  // order must match the names listed there. The pointers are borrowed from the caller.
  connectorchild_t *cc;
  qepdu_t *qepdu;
  smpp_op_t *op;
  QE *qe;
};

// False when the caller gave no instance, record or part (the builder then returns 5).
bool take_args(connectorthread_t *ct, smpp_build_arg_t *arg, Build *b) {
  // The entry itself is not tested, so qe can be null even when this returns true.
  if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->op == nullptr ||
      arg->qepdu == nullptr)
    return false;
  *b = Build{ct->cc, arg->qepdu, arg->op, arg->qepdu->qe};
  return true;
}

// An empty value leaves the record's service_type untouched.
void service_type(connectorchild_t *cc, const QE *qe, smpp_op_t *op) {
  const slice_t st = connector_fqeoption_get_slice(cc->connector, qe, OZM_KEY_SERVICETYPE);
  if (st.len > 0) vbuf_set_slice(&op->service_type, st);
}

void data_coding(connectorthread_t *ct, const qepdu_t *qepdu, smpp_op_t *op) {
  const int dcs = qe_calculate_dcs(ct, qepdu->qe, qepdu->charcode);
  // A negative result means no usable coding and becomes 0; otherwise only the low octet is kept,
  // so 0x1F5 would go out as 0xF5.
  op->data_coding = dcs < 0 ? 0 : dcs & 0xFF;
}

// message_state, receipted_message_id (both only when with_state) and network_error_code of a
// receipt.
void receipt_tlvs(connectorchild_t *cc, const QE *qe, smpp_op_t *op, bool with_state) {
  if (with_state) {
    op->message_state2 = smpp_message_state(qe_option_getint(qe, OZM_KEY_STATUS, kOzmStatusDefault));
    int len = 0;
    const char *id = qe_option_get2(qe, OZM_KEY_MESSAGEIDIN, &len);
    if (id != nullptr && len > 0) {
      vbuf_t v;
      vbuf_init0(&v);
      vbuf_append2(&v, id, len);
      // receipted_message_id is a C-octet string in SMPP, so the terminating zero has to be
      // counted as part of the TLV value.
      vbuf_appendbyte(&v, 0);
      vbuf_set_slice(&op->receipted_message_id, slice_from_vbuf(&v));
      vbuf_freeptr(&v);
    }
  }
  smpp_set_network_error_code(cc, op, qe);
}

// The message's SMPP_USSD_SERVICE_OP, else the connector's, when 0 or more (one octet).
void ussd_service_op(connectorchild_t *cc, const QE *qe, smpp_op_t *op) {
  // The default of -1 marks a missing option, which lets an explicit 0 on the message win over the
  // connector's value. A message value above 255 is dropped without falling back to the connector.
  int v = qe_option_getint(qe, OZM_KEY_SMPP_USSD_SERVICE_OP, -1);
  if (v < 0 && cc->connector != nullptr) v = cc->connector->smpp_ussd_service_op;
  if (v >= 0 && v <= 255) ozm_option_addint(&op->oh, SMPP_TLV_USSDSERVICEOP, v);
}

// Here the connector goes first, the reverse of ussd_service_op: connector 1 with message 0 gives
// 1, while connector 0 with message 2 gives 2. Negative values end up as 0.
int replace_if_present(const connectorchild_t *cc, const QE *qe) {
  if (cc->connector != nullptr && cc->connector->replace_if_present > 0)
    return cc->connector->replace_if_present;
  const int v = qe_option_getint(qe, OZM_KEY_REPLACEIFPRESENT, 0);
  return v > 0 ? v : 0;
}

bool reject_empty(const connectorchild_t *cc) {
  return (flags0(cc) & CONNECTOR_FLAG_REJECT_EMPTY) != 0;
}

}  // namespace

void smpp_print_delivery_time(connectorthread_t *ct, const QE *qe, smpp_op_t *op) {
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr || op == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (flags0(cc) & CONNECTOR_FLAG_USEDELTIME) return;
  const time_t deltime = qe_option_gettime(qe, OZM_KEY_DELTIME, -1);
  // A missing option reads as -1, so the field stays unset and no delivery time is requested.
  if (deltime < 0) return;
  vbuf_t text;
  vbuf_init0(&text);
  if (flags2(cc) & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
    // The relative form counts from the entry's start time, or from now when it has none: start
    // 1000 and delivery 4600 give 3600 seconds. A delivery time before the start leaves the text
    // empty, and the field is then not set.
    const time_t start = qe_option_gettime(qe, OZM_KEY_STARTSECS, xgetsecs2("smpp_print_delivery_time"));
    const time_t rel = deltime - start;
    if (rel >= 0) calc_prototime(&text, rel, PROTOTIME_SMPP, nullptr, PROTOTIME_RELATIVE);
  } else {
    calc_prototime(&text, deltime, PROTOTIME_SMPP, &cc->connector->tz, 0);
  }
  if (vbuf_length(&text) > 0) {
    vbuf_set_slice(&op->schedule_delivery_time, slice_from_vbuf(&text));
    cc_log(cc, XLOG_DEBUG, "%s: %s delivery time `%s'\n", "smpp_print_delivery_time", cc->nameno,
           vbuf_notnull(&text));
  }
  vbuf_freeptr(&text);
}

void smpp_print_validity_period(connectorthread_t *ct, const QE *qe, smpp_op_t *op) {
  if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
  connectorchild_t *cc = ct->cc;
  const int vp = connector_get_vp(cc->connector, qe);
  // INT_MIN stands for no validity period, because 0 and negative numbers can be real results of
  // the lookup.
  if (vp == INT_MIN) return;
  vbuf_t text;
  vbuf_init0(&text);
  if (flags1(cc) & CONNECTOR_FLAG2_RELATIVE_VP) {
    // A relative time has no form for the past, so a negative period is sent as zero.
    calc_prototime(&text, vp < 0 ? 0 : vp, PROTOTIME_SMPP, nullptr, PROTOTIME_RELATIVE);
  } else {
    const time_t until = xgetsecs2("smpp_print_validity_period") + vp;
    calc_prototime(&text, until, PROTOTIME_SMPP, &cc->connector->tz, 0);
  }
  vbuf_set_slice(&op->validity_period, slice_from_vbuf(&text));
  cc_log(cc, XLOG_DEBUG, "%s: %s validity period `%s'\n", "smpp_print_validity_period", cc->nameno,
         vbuf_notnull(&text));
  vbuf_freeptr(&text);
}

int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
  static const char fn[] = "smpp_build_submit";
  Build b;
  if (!take_args(ct, arg, &b)) return 5;
  auto [cc, qepdu, op, qe] = b;
  const uint32_t id = arg->command_id;
  const bool submit = id == SMPP_OP_SUBMIT_SM;
  const int isdlr = smpp_is_dlr(qe);
  const int version = cc->interfaceversion;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for message `%s' operation %d smpp version %d\n", fn,
         cc->nameno, qe_idtext(qe), static_cast<int>(id), version);
  // Checked before the record is touched, so a refused receipt leaves it as it came.
  if (isdlr && submit && version < 34) return SMPP_BUILD_REFUSED_VERSION;
  op->header.command_id = id;
  const int length = smpp_build_message(ct, op, qepdu, isdlr ? SMPP_BUILD_RECEIPT : 0);
  // The length includes the user data header, so a part with a header but no text is not refused
  // as empty.
  if (length == 0 && reject_empty(cc)) return SMPP_BUILD_REFUSED_EMPTY;
  // 3.3 has no message_payload: a body that short_message cannot hold is refused, not sent empty.
  if (length > SMPP_MAX_SHORTMESSAGE && version < 34) {
    cc_log(cc, XLOG_WARNING, "%s: %s message `%s' of %d octets is too long for smpp version %d\n",
           fn, cc->nameno, qe_idtext(qe), length, version);
    return SMPP_BUILD_REFUSED_LENGTH;
  }
  service_type(cc, qe, op);
  smpp_add_addresses(cc, op, qepdu, isdlr);
  op->esm_class = smpp_get_esm_class(cc, qepdu, id, isdlr);
  op->protocol_id = connector_getprotocolid(cc->connector, qe, 0) & 0xFF;
  op->priority_flag = connector_getpriovalue(cc, qe, 0, 1);
  // The two times belong to a submit_sm only; for a deliver_sm the fields stay as they were in the
  // record.
  if (submit) {
    smpp_print_delivery_time(ct, qe, op);
    smpp_print_validity_period(ct, qe, op);
  }
  op->registered_delivery = smpp_dlrvalue(cc, qepdu->dlr, id, isdlr);
  op->replace_if_present = submit ? replace_if_present(cc, qe) : 0;
  data_coding(ct, qepdu, op);
  // The version is held in decimal, so 34 is the first one that gets TLVs.
  if (version > 33) {
    smpp_set_optionals(ct, op, qepdu);
    // On a deliver_sm the receipt also carries message_state and receipted_message_id; on a
    // submit_sm it gets only the network error code.
    if (isdlr) receipt_tlvs(cc, qe, op, id == SMPP_OP_DELIVER_SM);
    if (flags0(cc) & CONNECTOR_FLAG_USESUBUNIT)
      op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
    if (submit) ussd_service_op(cc, qe, op);
    smpp_add_optionals(ct, op, qepdu);
  }
  smpp_op_encode_submit_and_deliver(op, version);
  return 0;
}

int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
  static const char fn[] = "smpp_build_data";
  Build b;
  if (!take_args(ct, arg, &b)) return 5;
  auto [cc, qepdu, op, qe] = b;
  const int isdlr = smpp_is_dlr(qe);
  cc_log(cc, XLOG_DEBUG, "%s: %s\n", fn, cc->nameno);
  op->header.command_id = SMPP_OP_DATA_SM;
  const int length =
      smpp_build_message(ct, op, qepdu, SMPP_BUILD_DATA | (isdlr ? SMPP_BUILD_RECEIPT : 0));
  // Only emptiness can refuse a data_sm; there is no length check, since the body goes into
  // message_payload whatever its size.
  if (length == 0 && reject_empty(cc)) return SMPP_BUILD_REFUSED_EMPTY;
  service_type(cc, qe, op);
  smpp_add_addresses(cc, op, qepdu, isdlr);
  op->esm_class = smpp_get_esm_class(cc, qepdu, SMPP_OP_DATA_SM, isdlr);
  op->registered_delivery = smpp_dlrvalue(cc, qepdu->dlr, SMPP_OP_DATA_SM, isdlr);
  data_coding(ct, qepdu, op);
  smpp_set_optionals(ct, op, qepdu);
  if (isdlr) receipt_tlvs(cc, qe, op, true);
  // Unlike in smpp_build_submit, this does not depend on CONNECTOR_FLAG_USESUBUNIT.
  op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
  const int snt = qe_option_getint(qe, OZM_KEY_SOURCENETWORKTYPE, -1);
  // The value must fit one octet, and the -1 of a missing option fails the same test.
  if (snt >= 0 && snt <= 255) op->source_network_type = snt;
  const int vp = connector_get_vp(cc->connector, qe);
  // A data_sm has no validity_period field, so the period travels as a TLV in plain seconds, with
  // negative periods cut to 0.
  if (vp != INT_MIN) op->qos_time_to_live = vp < 0 ? 0 : vp;
  smpp_add_optionals(ct, op, qepdu);
  smpp_op_encode_data(op);
  return 0;
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg) {
  Build b;
  if (!take_args(ct, arg, &b)) return 5;
  auto [cc, qepdu, op, qe] = b;
  op->header.command_id = SMPP_OP_REPLACE_SM;
  vbuf_set_slice(&op->messageid, qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN));
  smpp_add_sourceaddress(cc, op, qe, 0, &qepdu->sourceaddr);
  smpp_print_delivery_time(ct, qe, op);
  smpp_print_validity_period(ct, qe, op);
  // Reduced to a plain yes or no instead of going through smpp_dlrvalue: a request of 3 gives 1,
  // and -1 is raised to 0 on the next line.
  op->registered_delivery = qepdu->dlr > 0 ? 1 : qepdu->dlr;
  if (op->registered_delivery < 0) op->registered_delivery = 0;
  // The returned length is ignored, so CONNECTOR_FLAG_REJECT_EMPTY has no effect on a replace.
  smpp_build_message(ct, op, qepdu, 0);
  smpp_op_encode_replace(op);
  return 0;
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg) {
  static const char fn[] = "smpp_build_cancel";
  Build b;
  if (!take_args(ct, arg, &b)) return 5;
  auto [cc, qepdu, op, qe] = b;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", fn, cc->nameno, qe_idtext(qe));
  op->header.command_id = SMPP_OP_CANCEL_SM;
  service_type(cc, qe, op);
  // The id comes from OZM_KEY_MESSAGEID, whereas replace and query read OZM_KEY_MESSAGEIDIN.
  // Without an id, messageid is not set and the source and destination addresses identify what to
  // cancel.
  const slice_t id = qe_option_get_slice(qe, OZM_KEY_MESSAGEID);
  if (id.len > 0) {
    // The cancel goes by id: no destination.
    vbuf_set_slice(&qepdu->destaddr, slice_t{0, nullptr});
    // These deletions change the entry itself, not just the record. They come before
    // smpp_add_destaddress, which hands the entry to the TON and NPI lookup.
    qe_option_delete(qe, OZM_KEY_DESTADDRTON);
    qe_option_delete(qe, OZM_KEY_DESTADDRNPI);
    if (flags0(cc) & CONNECTOR_FLAG_HEXID) {
      // Stored ids are decimal (up to 128 bits); the SMSC knows them in hexadecimal.
      unsigned __int128 v = 0;
      bool digits = true;
      for (uint32_t i = 0; i < id.len; i++) {
        // One character that is not a digit rules out the conversion, and the id is then sent
        // exactly as stored.
        if (id.ptr[i] < '0' || id.ptr[i] > '9') {
          digits = false;
          break;
        }
        v = v * 10 + static_cast<unsigned>(id.ptr[i] - '0');
      }
      if (digits) {
        std::string hex;
        // Takes the lowest four bits each time and puts the digit in front, so the highest ends up
        // first: 4660 yields 4, 3, 2, 1 and becomes "1234", then "00001234" after padding. An id
        // of 0 skips this loop and gets all its zeros from the padding.
        while (v != 0) {
          hex.insert(hex.begin(), "0123456789ABCDEF"[static_cast<int>(v & 0xF)]);
          v >>= 4;
        }
        while (hex.size() < kCancelHexDigits) hex.insert(hex.begin(), '0');
        vbuf_set_slice(&op->messageid, slice_t{static_cast<uint32_t>(hex.size()), hex.data()});
      } else {
        vbuf_set_slice(&op->messageid, id);
      }
    } else {
      vbuf_set_slice(&op->messageid, id);
    }
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s cancel message from `%s' to `%s', messageid `%s'\n", fn,
         cc->nameno, vbuf_notnull(&qepdu->sourceaddr), vbuf_notnull(&qepdu->destaddr),
         vbuf_notnull(&op->messageid));
  // Source and destination are never swapped here, as smpp_add_addresses may do for a receipt.
  smpp_add_sourceaddress(cc, op, qe, 0, &qepdu->sourceaddr);
  smpp_add_destaddress(cc, op, qe, 1, &qepdu->destaddr);
  smpp_op_encode_cancel(op);
  return 0;
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg) {
  static const char fn[] = "smpp_build_query";
  Build b;
  if (!take_args(ct, arg, &b)) return 5;
  auto [cc, qepdu, op, qe] = b;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", fn, nameno(cc), qe_idtext(qe));
  op->header.command_id = SMPP_OP_QUERY_SM;
  // A query names its message by this id and the source address alone, so no destination is filled
  // in.
  vbuf_set_slice(&op->messageid, qe_option_get_slice(qe, OZM_KEY_MESSAGEIDIN));
  smpp_add_sourceaddress(cc, op, qe, 0, &qepdu->sourceaddr);
  smpp_op_encode_query(op);
  return 0;
}
