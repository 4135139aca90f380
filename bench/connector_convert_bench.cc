// A 160-character text converted for sending to GSM on a connector (the whole conversion road:
// flags, original charcode, recoder, mapping checks) beside a direct recode of the same text with
// the same parameters. Both run in one program, so the two figures come from the same run.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "base/text/gsmchar.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/convert.h"
#include "message/ozm.h"
#include "message/queuetype.h"

namespace {

constexpr uint32_t kAllowed =
    OZM_ENCODING_GSM_DEFAULT | OZM_ENCODING_UTF16 | OZM_ENCODING_LATIN1;

// 160 Latin-1 characters that all have a GSM form (two of them outside ASCII).
std::string text160() {
  std::string t =
      "Your order 4711 has shipped. Delivery expected tomorrow between 9 and 12 o'clock. "
      "Questions? Reply to this message. Gr\xFC\xDF" "e, your shop team";
  t.resize(160, '.');
  return t;
}

void BM_FormatMessageOutToGsm(benchmark::State &state) {
  ozm_init_options();
  connector_t *c = connector_create("bench");
  c->protocol = PROTOCOL_SMPP;
  c->supported_output_encodings = kAllowed;
  c->default_charcode_text_out = CHARCODE_GSM;
  connectorchild_t *cc = c->dummychild;
  const std::string text = text160();
  QE *qe = qe_create();
  qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), (int)text.size());
  vbuf_t out;
  vbuf_init3(&out, 512, 0);
  int dest = 0;
  for (auto _ : state) {
    int rc = connector_formatmessage_out(cc, qe, CHARCODE_LATIN1, &dest, &out);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.ptr);
  }
  if (dest != CHARCODE_GSM || vbuf_length(&out) != 160) state.SkipWithError("not converted to GSM");
  state.SetItemsProcessed(state.iterations());
  vbuf_freeptr(&out);
  qe_free0(qe);
  connector_free(c);
}

// The baseline: recode alone, same text, source charcode and allowed encodings.
void BM_RecodeToGsm(benchmark::State &state) {
  const std::string text = text160();
  vbuf_t out;
  vbuf_init3(&out, 512, 0);
  int rc = 0;
  for (auto _ : state) {
    vbuf_init(&out);
    recode_params_t params = {};
    params.allowed_output_encodings = kAllowed;
    rc = recode(text.data(), (int)text.size(), CHARCODE_LATIN1, &out, &params);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.ptr);
  }
  if (rc != CHARCODE_GSM || vbuf_length(&out) != 160) state.SkipWithError("not converted to GSM");
  state.SetItemsProcessed(state.iterations());
  vbuf_freeptr(&out);
}

BENCHMARK(BM_RecodeToGsm);
BENCHMARK(BM_FormatMessageOutToGsm);

}  // namespace
