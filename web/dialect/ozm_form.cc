// The OZM form dialect: the parameters of one message as name=value pairs, in the query string of
// a GET or the form body of a POST (the method the sending road chose from the SMSCOP).
//
// Order of the pairs: credentials, ID, addresses, the numbers that differ from their defaults, the
// report fields, the further options, CHARCODE, UDH, MESSAGE. Values go in the form encoding
// (blank as "+", letters, digits and "_" as they are, every other byte as %XX); binary and UCS-2
// texts and the header go in upper-case hexadecimal. The last separator is removed.
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/record/messagetype.h"
#include "web/dialect/dialect.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

struct Pairs {
  vbuf_t *out;
  int separator;
};

void write_option(void *arg, slice_t name, slice_t value) {
  const Pairs *p = static_cast<const Pairs *>(arg);
  http_append_formencoded(p->out, name);
  vbuf_appendbyte(p->out, '=');
  http_append_formencoded(p->out, value);
  vbuf_appendbyte(p->out, p->separator);
}

struct Number {
  const char *keyword;
  int message_t::*field;
  int defvalue;
};

const Number kNumbers[] = {
    {"DLR", &message_t::dlr, 0},
    {"PROTOCOLID", &message_t::protocolid, 0},
    {"VP", &message_t::vp, 0},
};

}  // namespace

void http_gendata_ozm_options(vbuf_t *out, int separator, const connectorinfo_t *info,
                              const message_t *m, int system_options) {
  if (out == nullptr || m == nullptr) return;
  const size_t start = vbuf_length(out);
  if (info != nullptr) {
    http_append_urlencoded(out, "USERNAME", slice_from_vbuf(&info->username), separator, 0);
    http_append_urlencoded(out, "PASSWORD", slice_from_vbuf(&info->password), separator, 0);
  }
  http_append_urlencoded(out, "ID", slice_from_vbuf(&m->id), separator, 1);
  http_append_urlencoded(out, "SOURCEADDR", slice_from_vbuf(&m->sourceaddr), separator, 0);
  http_append_urlencoded(out, "DESTADDR", slice_from_vbuf(&m->destaddr), separator, 0);

  http_appendnondefault(out, "SOURCEADDRTON", m->sourceaddr_ton, -1, separator);
  http_appendnondefault(out, "SOURCEADDRNPI", m->sourceaddr_npi, -1, separator);
  http_appendnondefault(out, "DESTADDRTON", m->destaddr_ton, -1, separator);
  http_appendnondefault(out, "DESTADDRNPI", m->destaddr_npi, -1, separator);
  for (const Number &n : kNumbers)
    http_appendnondefault(out, n.keyword, m->*n.field, n.defvalue, separator);
  // An unset delivery time reads as 0, which is no time to name.
  if (m->deltime > 0)
    http_appendnondefault(out, "DELTIME", static_cast<int>(m->deltime), -1, separator);
  http_appendnondefault(out, "MSGCLASS", m->msgclass, -1, separator);
  http_appendnondefault(out, "DCS", m->dcs, 0, separator);
  http_appendnondefault(out, "SOURCEPORT", m->sourceport, -1, separator);
  http_appendnondefault(out, "DESTPORT", m->destport, -1, separator);
  http_appendnondefault(out, "CONCATSMSREF", m->concatsmsref, -1, separator);
  http_appendnondefault(out, "CONCATSMSSEQ", m->concatsmsseq, -1, separator);
  http_appendnondefault(out, "CONCATSMSMAX", m->concatsmsmax, -1, separator);

  if (m->messagetype == OZM_MSGTYPE_DLR) {
    http_appendnondefault(out, "MSGTYPE", OZM_MSGTYPE_DLR, -1, separator);
    http_append_urlencoded(out, "DLRID", slice_from_vbuf(&m->messageid_in), separator, 0);
    http_appendnondefault(out, "STATUS", m->status, 0, separator);
  }

  Pairs pairs = {out, separator};
  http_foreach_further_option(m, system_options, write_option, &pairs);

  http_appendnondefault(out, "CHARCODE", m->charcode, 0, separator);
  if (vbuf_length(&m->udh) > 0) {
    vbuf_append(out, "UDH=");
    vbuf_append_vbuf_hex(out, &m->udh);
    vbuf_appendbyte(out, separator);
  }
  if (vbuf_length(&m->message) > 0) {
    vbuf_append(out, "MESSAGE=");
    if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
      vbuf_append_vbuf_hex(out, &m->message);
    else
      http_append_formencoded(out, slice_from_vbuf(&m->message));
    vbuf_appendbyte(out, separator);
  }
  if (vbuf_length(out) > start && out->ptr[out->len - 1] == static_cast<char>(separator)) {
    out->len--;
    out->ptr[out->len] = 0;
  }
}

void http_gendata_ozm(vbuf_t *out, int separator, const connectorinfo_t *info,
                      const message_t *message) {
  http_gendata_ozm_options(out, separator, info, message, 0);
}

int http_gendata_ozm_all(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu) {
  message_t m;
  const int unpacked = http_dialect_unpack(req, ct, qe, pdu, &m);
  if (unpacked != 0) return unpacked;
  vbuf_t *out = &req->url;
  if (req->nmethod == HTTP_METHOD_POST) {
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    out = &req->data;
  } else {
    req->nmethod = HTTP_METHOD_GET;
    // A URI that has a query already gets the parameters after it.
    vbuf_appendbyte(out, memchr(vbuf_notnull(out), '?', vbuf_length(out)) != nullptr ? '&' : '?');
  }
  // The credentials as the connector's settings hold them now (a refresh included).
  const connector_t *c = ct->cc->connector;
  connectorinfo_t info = {};
  vbuf_init0(&info.username);
  vbuf_init0(&info.password);
  vbuf_set_slice(&info.username, ozm_oh_get_slice(&c->oh_default, OZM_KEY_USERNAME));
  vbuf_set_slice(&info.password, ozm_oh_get_slice(&c->oh_default, OZM_KEY_PASSWORD));
  http_gendata_ozm_options(out, '&', &info, &m, http_connector_system_options(ct));
  vbuf_freeptr(&info.username);
  vbuf_freeptr(&info.password);
  message_destroy(&m);
  return 0;
}
