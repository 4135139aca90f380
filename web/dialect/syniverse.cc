// The Syniverse HLR lookup answer: the reply body read by its pattern into the HLR status, the id
// and the network fields of the reply, and handed to the delivery-report road as a delivery
// status.
//
// The compiled pattern is made once and only read afterwards (match data is per call). An answer
// without id gets one of 16 upper-case hexadecimal digits from a process-wide counter, so that
// replies handled at the same time never share one.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr.h"
#include "services/dlrtype.h"
#include "web/httpclient.h"
#include "web/httptype.h"

namespace {

constexpr const char *kFunc = "http_parse_response_syniverse_hlr";
constexpr const char kPattern[] =
    "([0-9]+)\\|(?:[a-z ]+)(?:\\|([0-9A-Z]+)\\|(?:[0-9]+)(?:\\|(?:[0-9]+)\\|\\|([0-9]+)\\|"
    "([0-9]+)\\|([0-9]+))?)?";

const pcre2_code *pattern() {
  static pcre2_code *const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &error,
                         &offset, nullptr);
  }();
  return code;
}

// A fresh id: the start second and process id mixed into a counter's start, then counted up.
uint64_t next_id() {
  static std::atomic<uint64_t> counter{(static_cast<uint64_t>(time(nullptr)) << 24) ^
                                       (static_cast<uint64_t>(getpid()) << 44)};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void set_group(vbuf_t *out, const char *subject, const PCRE2_SIZE *ovector, int group, int count) {
  vbuf_set_slice(out, slice_t{});
  if (group >= count || ovector[2 * group] == PCRE2_UNSET) return;
  vbuf_append2(out, subject + ovector[2 * group],
               static_cast<int>(ovector[2 * group + 1] - ovector[2 * group]));
}

struct HlrOutcome {
  int hlrstatus;
  ozm_status_t status;
  const char *error;  // null: none
};

const HlrOutcome kOutcomes[] = {
    {0, OZM_STATUS_DELIVERED, nullptr}, {2, OZM_STATUS_FAILED, "2"},
    {3, OZM_STATUS_FAILED, "9"},        {31, OZM_STATUS_FAILED, "9"},
    {241, OZM_STATUS_FAILED, "9"},      {5, OZM_STATUS_REJECTED, nullptr},
    {8, OZM_STATUS_FAILED, "8"},        {9, OZM_STATUS_FAILED, "1"},
};

}  // namespace

int http_parse_response_syniverse_hlr(connectorchild_t *cc, http_response_t *resp) {
  if (resp == nullptr) return -1;
  if (resp->status != HTTP_STATUS_200_OK) return -1;
  const pcre2_code *code = pattern();
  if (code == nullptr) return -1;
  const slice_t body = slice_from_vbuf(&resp->data);
  const char *subject = body.ptr != nullptr ? body.ptr : "";
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (md == nullptr) return -1;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), body.len, 0, 0, md,
                             nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    return -1;
  }
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  set_group(&resp->hlrstatus, subject, ov, 1, rc);
  set_group(&resp->id, subject, ov, 2, rc);
  set_group(&resp->msc, subject, ov, 3, rc);
  set_group(&resp->mcc, subject, ov, 4, rc);
  set_group(&resp->mnc, subject, ov, 5, rc);
  pcre2_match_data_free(md);
  if (vbuf_length(&resp->id) == 0) vbuf_append_int_hex(&resp->id, next_id(), 16);
  if (cc != nullptr)
    cc_log(cc, XLOG_DEBUG, "%s: %s HLR status %s id %s MSC %s MCC %s MNC %s\n", kFunc, cc->nameno,
           vbuf_notnull(&resp->hlrstatus), vbuf_notnull(&resp->id), vbuf_notnull(&resp->msc),
           vbuf_notnull(&resp->mcc), vbuf_notnull(&resp->mnc));
  return 0;
}

void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *resp) {
  if (resp == nullptr) return;
  // An empty status counts as 0; digits past any status named below count as "any other".
  const long hlrstatus = strtol(vbuf_notnull(&resp->hlrstatus), nullptr, 10);
  dlrinfo_t info;
  dlrinfo_init(&info);
  info.status = OZM_STATUS_UNKNOWN;
  for (const HlrOutcome &o : kOutcomes) {
    if (o.hlrstatus != hlrstatus) continue;
    info.status = o.status;
    if (o.error != nullptr) info.err = slice_from_str(o.error);
  }
  vbuf_set_slice(&info.keyword, slice_from_vbuf(&resp->id));
  info.imsi = slice_from_vbuf(&resp->imsi);
  info.msc = slice_from_vbuf(&resp->msc);
  info.mcc = slice_from_vbuf(&resp->mcc);
  info.mnc = slice_from_vbuf(&resp->mnc);
  info.cc = cc;
  info.received_at = time(nullptr);
  dlr_extract_and_send(cc, slice_t{}, slice_t{}, &info, nullptr);
  dlrinfo_destroy(&info);
}
