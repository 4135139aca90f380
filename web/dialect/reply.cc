// Interpretation of a reply body by the connector's dialect, and the answer fields of a reply put
// into its message.
//
// The form dialects (OZM form, URL template, JSON) read the body as a verdict: with several
// messages per request an empty body or one that begins with "ok" (any case) succeeds and any
// other sets status 400; with single messages a body that begins with "-1" sets 400 and fails the
// reply. The other dialects have parsers of their own. Stateless.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr const char *kFunc = "http_response_post_process";
constexpr uint32_t kShownReply = 512;  // bytes of a refused reply shown in its WARNING

bool begins_with(slice_t s, const char *word, bool nocase) {
  const size_t n = strlen(word);
  if (s.len < n) return false;
  return nocase ? strncasecmp(s.ptr, word, n) == 0 : memcmp(s.ptr, word, n) == 0;
}

int form_verdict(connectorchild_t *cc, http_response_t *resp) {
  const slice_t body = slice_from_vbuf(&resp->data);
  if (cc->connector->messages_per_request > 1) {
    if (body.len == 0 || begins_with(body, "ok", true)) return 0;
    // The reply is shown up to its first line end or control byte, so it adds no lines.
    uint32_t shown = 0;
    while (shown < body.len && shown < kShownReply &&
           static_cast<unsigned char>(body.ptr[shown]) >= 0x20)
      shown++;
    cc_log(cc, XLOG_WARNING, "%s: %s got reply %.*s\n", kFunc, cc->nameno,
           static_cast<int>(shown), body.ptr);
    resp->status = HTTP_STATUS_400_BADREQUEST;
    return 0;
  }
  if (!begins_with(body, "-1", false)) return 0;
  resp->status = HTTP_STATUS_400_BADREQUEST;
  return -1;
}

struct AnswerField {
  int key;
  vbuf_t http_response_t::*value;
};

const AnswerField kAnswerFields[] = {
    {OZM_KEY_SCTS, &http_response_t::id},   {OZM_KEY_IMSI, &http_response_t::imsi},
    {OZM_KEY_MSC, &http_response_t::msc},   {OZM_KEY_MCC, &http_response_t::mcc},
    {OZM_KEY_MNC, &http_response_t::mnc},
};

}  // namespace

int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *resp) {
  if (cc == nullptr || resp == nullptr) return 0;
  const slice_t body = slice_from_vbuf(&resp->data);
  cc_log(cc, XLOG_DEBUG, "%s: %s HLR answer %.*s\n", "http_parse_response_tyntec", cc->nameno,
         static_cast<int>(body.len), body.ptr != nullptr ? body.ptr : "");
  return 0;
}

int http_response_post_process(connectorchild_t *cc, http_response_t *resp) {
  if (cc == nullptr || cc->connector == nullptr || resp == nullptr) return 0;
  switch (cc->connector->subprotocol) {
    case SUBPROTOCOL_HTTP_MOBILEWAY: return http_parse_response_mobileway(resp);
    case SUBPROTOCOL_HTTP_SWAPCOM: return http_parse_response_swapcom(resp);
    case SUBPROTOCOL_HTTP_SYNIVERSEHLR: return http_parse_response_syniverse_hlr(cc, resp);
    case SUBPROTOCOL_HTTP_TYNTECHLR: return http_parse_response_tyntec(cc, resp);
    default: return form_verdict(cc, resp);
  }
}

void http_save_response_fields(QE *qe, const http_response_t *resp) {
  if (qe == nullptr || resp == nullptr) return;
  for (const AnswerField &f : kAnswerFields) qe_option_set_vbuf(qe, f.key, &(resp->*f.value));
}
