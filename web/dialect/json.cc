// The JSON dialect: one message as a JSON object in the body of a POST.
//
// Members in order: id, the text (with charcode "8bit" and hexadecimal for binary messages), udh,
// the addresses with their TON and NPI, the per-message numbers, the report fields, the further
// options under their upper-case keywords, and, without Authorization line (XAUTH 0), the
// connector's user name and password. Numbers go without quotes; empty strings are left out.
#include "base/text/gsmchar.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/record/messagetype.h"
#include "web/dialect/dialect.h"
#include "web/dialect/json_members.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr const char *kNext = ", ";

void write_option(void *arg, slice_t name, slice_t value) {
  vbuf_t *out = static_cast<vbuf_t *>(arg);
  if (value.len == 0) return;
  // Keywords are upper case already; a custom option's name is given as it is.
  vbuf_append(out, kNext);
  vbuf_appendbyte(out, '"');
  vbuf_append_json(out, name);
  vbuf_append2(out, "\": \"", 4);
  vbuf_append_json(out, value);
  vbuf_appendbyte(out, '"');
}

struct Number {
  const char *key;
  int message_t::*field;
  int floor;  // written when above it
};

const Number kTailNumbers[] = {
    {"sourceport", &message_t::sourceport, -1},     {"destport", &message_t::destport, -1},
    {"concatsmsref", &message_t::concatsmsref, -1}, {"concatsmsseq", &message_t::concatsmsseq, -1},
    {"concatsmsmax", &message_t::concatsmsmax, -1},
};

}  // namespace

int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu) {
  message_t m;
  const int unpacked = http_dialect_unpack(req, ct, qe, pdu, &m);
  if (unpacked != 0) return unpacked;
  const connector_t *c = ct->cc->connector;
  vbuf_t *out = &req->data;
  vbuf_appendbyte(out, '{');
  vbuf_append2(out, " \"id\": \"", 8);
  vbuf_append_json(out, slice_from_vbuf(&m.id));
  vbuf_appendbyte(out, '"');

  if (qe_option_getint(qe, OZM_KEY_CHARCODE, -1) == CHARCODE_8BIT) {
    vbuf_append_json_string(out, kNext, "charcode", "8bit");
    vbuf_append_json_vbuf_hex(out, kNext, "message", &m.message);
  } else {
    // A JSON connector's recoder writes UTF-8 text as JSON string content already.
    const bool escaped = m.charcode == CHARCODE_UTF8 &&
                         (c->supported_output_encodings & OZM_ENCODING_UTF8_JSON) != 0;
    vbuf_append_json_vbuf_opaque(out, kNext, "message", &m.message, m.charcode, escaped);
  }
  vbuf_append_json_vbuf(out, kNext, "udh", &m.udh);

  vbuf_append_json_vbuf(out, kNext, "sourceaddr", &m.sourceaddr);
  vbuf_append_json_int_if_larger_than(out, kNext, "sourceaddrton", m.sourceaddr_ton, 0);
  vbuf_append_json_int_if_larger_than(out, kNext, "sourceaddrnpi", m.sourceaddr_npi, 0);
  vbuf_append_json_vbuf(out, kNext, "destaddr", &m.destaddr);
  vbuf_append_json_int_if_larger_than(out, kNext, "destaddrton", m.destaddr_ton, 0);
  vbuf_append_json_int_if_larger_than(out, kNext, "destaddrnpi", m.destaddr_npi, 0);
  vbuf_append_json_int_if_larger_than(out, kNext, "msgclass", m.msgclass, -1);
  vbuf_append_json_int_if_larger_than(out, kNext, "vp", m.vp, 0);
  vbuf_append_json_int_if_larger_than(out, kNext, "dlr", m.dlr, 0);
  if (m.messagetype != OZM_MSGTYPE_NORMAL)
    vbuf_append_json_int(out, kNext, "msgtype", m.messagetype);
  if (m.messagetype == OZM_MSGTYPE_DLR) {
    vbuf_append_json_vbuf(out, kNext, "origid", &m.messageid_in);
    vbuf_append_json_int(out, kNext, "status", m.status);
  }
  for (const Number &n : kTailNumbers)
    vbuf_append_json_int_if_larger_than(out, kNext, n.key, m.*n.field, n.floor);

  http_foreach_further_option(&m, http_connector_system_options(ct), write_option, out);

  if (c->xauth == 0) {
    vbuf_append_json_slice(out, kNext, "username",
                           ozm_oh_get_slice(&c->oh_default, OZM_KEY_USERNAME));
    vbuf_append_json_slice(out, kNext, "password",
                           ozm_oh_get_slice(&c->oh_default, OZM_KEY_PASSWORD));
  }
  vbuf_append2(out, " }", 2);

  req->nmethod = HTTP_METHOD_POST;
  req->request_contenttype = HTTP_CONTENTTYPE_JSON;
  message_destroy(&m);
  return 0;
}
