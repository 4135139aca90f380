// The HTTP transport of loadable drivers: a driver that brings no transport of its own has its
// encoded data sent as one HTTP request to the connector's URL, and gets the reply body back.
//
// Owns the instance's httptransportinfo_t (its cookie jar) in the transportinfo slot, from
// httptransport_init to httptransport_free; only the instance's own thread touches it. One
// request is written and one reply read per driver round trip; nothing is kept between them but
// the jar.
//
// The driver's extra header lines are held to the same rule as a message's HTTP_HEADERS: a line
// whose name is no HTTP token, or whose value holds CR, LF or NUL, is dropped with a WARNING, and
// Host, Content-Length, Transfer-Encoding, Connection and Authorization are never taken from them.
#include <string.h>
#include <strings.h>

#include "base/io.h"
#include "base/log.h"
#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/queuetype.h"
#include "web/client/serve_int.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/postdata.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 2;
constexpr int kSmscopPost = 2;
constexpr int kSmscopForm = 3;

httptransportinfo_t *info_of(connectorchild_t *cc) {
  return cc != nullptr ? static_cast<httptransportinfo_t *>(cc->transportinfo) : nullptr;
}

cookiejar_t *jar_of(connectorchild_t *cc) {
  httptransportinfo_t *info = info_of(cc);
  return info != nullptr ? info->jar : nullptr;
}

// The driver's header block, line by line (LF or CRLF ends a line), each kept line ending in
// exactly one CRLF.
void append_driver_headers(connectorchild_t *cc, const dll_encoder_arg_t *arg, vbuf_t *out) {
  slice_t rest = slice_from_vbuf(&arg->httpdata.headers);
  while (rest.len > 0) {
    const char *lf = static_cast<const char *>(memchr(rest.ptr, '\n', rest.len));
    const uint32_t len = lf != nullptr ? static_cast<uint32_t>(lf - rest.ptr) : rest.len;
    slice_t line{len, rest.ptr};
    const uint32_t step = lf != nullptr ? len + 1 : len;
    rest = slice_t{rest.len - step, rest.ptr + step};
    while (line.len > 0 && line.ptr[line.len - 1] == '\r') --line.len;
    if (line.len == 0) continue;
    if (const char *why = http_header_line_refusal(line)) {
      cc_log(cc, XLOG_WARNING, "%s: %s driver header line dropped for message %s: %s\n",
             "httptransport_write", cc->nameno, arg->qe != nullptr ? qe_id_s(arg->qe) : "-", why);
      continue;
    }
    vbuf_append_slice(out, line);
    vbuf_append2(out, "\r\n", 2);
  }
}

// Method, URI and body by the driver's SMSC operation.
void set_method_and_data(http_request_t *req, const dll_encoder_arg_t *arg) {
  if (arg->smscop == kSmscopPost || arg->smscop == kSmscopForm) {
    req->nmethod = HTTP_METHOD_POST;
    vbuf_appendbuf(&req->data, &arg->vbuf);
    req->request_contenttype =
        arg->smscop == kSmscopForm ? HTTP_CONTENTTYPE_FORMURLENCODED : HTTP_CONTENTTYPE_NONE;
    return;
  }
  req->nmethod = HTTP_METHOD_GET;
  req->request_contenttype = HTTP_CONTENTTYPE_NONE;
  if (vbuf_length(&arg->vbuf) == 0) return;
  if (memchr(vbuf_notnull(&req->url), '?', vbuf_length(&req->url)) == nullptr)
    vbuf_appendbyte(&req->url, '?');
  vbuf_appendbuf(&req->url, &arg->vbuf);
}

void log_failed_write(connectorchild_t *cc, const http_request_t *req, int rc) {
  if (!cc_log_passes(cc, XLOG_WARNING)) return;
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_url(slice_from_vbuf(&req->url), &shown);
  cc_log(cc, XLOG_WARNING, "%s: %s writing the request for %s failed (%d)\n",
         "httptransport_write", cc->nameno, vbuf_notnull(&shown), rc);
  vbuf_freeptr(&shown);
}

}  // namespace

int httptransport_timeout(int timeout) {
  return timeout > 0 ? timeout : HTTPTRANSPORT_DEFAULT_TIMEOUT;
}

void httptransport_init(connectorchild_t *cc) {
  if (cc == nullptr) return;
  httptransport_free(cc);
  auto *info = new httptransportinfo_t{};
  info->jar = cookiejar_create();
  cc->transportinfo = info;
}

void httptransport_free(connectorchild_t *cc) {
  httptransportinfo_t *info = info_of(cc);
  if (info == nullptr) return;
  cookiejar_free(info->jar);
  delete info;
  cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t *cc, void *argp) {
  auto *arg = static_cast<dll_encoder_arg_t *>(argp);
  if (cc == nullptr || cc->connector == nullptr || arg == nullptr) return kFailed;
  connector_t *c = cc->connector;
  http_request_t req;
  http_request_init(&req);
  req.cc = cc;
  http_request_set_url(&req, nullptr, c);
  if (arg->httpdata.protocol != 0) req.protocol = arg->httpdata.protocol;
  vbuf_appendbuf(&req.url, &arg->httpdata.urldata);
  append_driver_headers(cc, arg, &req.request_headers);
  set_method_and_data(&req, arg);
  http_request_set_auth(&req, c, nullptr);

  cookiejar_t *jar = jar_of(cc);
  if (jar != nullptr) cookiejar_expire(jar);
  http_pdudump(cc, &req, 0, 0);
  const int rc = http_write_request(cc, &req, http_connector_forceclose(c), jar);
  if (rc != 0) log_failed_write(cc, &req, rc);
  http_request_destroy(&req);
  return rc == 0 ? kDone : kFailed;
}

int httptransport_read(connectorchild_t *cc, void *argp) {
  auto *arg = static_cast<dll_encoder_arg_t *>(argp);
  if (cc == nullptr || arg == nullptr) return kFailed;
  deadline_t deadline;
  deadline_init_usecs(httptransport_timeout(arg->timeout), 0, &deadline);
  cookiejar_t *jar = jar_of(cc);
  http_response_t resp;
  http_response_init(&resp);
  if (KIVSocket *conn = fd_fb_get(cc->FD)) {
    http_read_reqresponse(cc, conn, &resp, &deadline, jar);
    fd_fb_release(conn);
  } else {
    resp.status = -2;
    resp.forceclose = 1;
  }
  http_logpdu_response(cc, &resp);
  arg->forceclose = resp.forceclose;
  arg->error = resp.status;
  vbuf_appendbuf(&arg->vbuf, &resp.data);
  const bool judged_by_driver = (arg->flags & DLL_ARG_IGNORE_TRANSPORT_STATUS) != 0;
  const bool success = resp.status >= 200 && resp.status <= 299;
  http_response_destroy(&resp);
  if (jar != nullptr) cookiejar_expire(jar);
  return judged_by_driver || success ? kDone : kFailed;
}
