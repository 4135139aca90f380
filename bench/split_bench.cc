// Splitting an outgoing message into PDUs (connector_split, the PDUs freed each time) beside two
// baselines on the same body bytes in the same run: one memcpy of the whole body, and a copy into
// one fresh buffer per part (malloc, memcpy, free) with the part sizes the split made.
//
// Texts of 160, 306 and 1,000 characters, GSM (1, 2 and 7 PDUs) and UCS-2 (3, 5 and 15 PDUs),
// held in the code they are sent in, on a connector with LONGMESSAGE 16, no address rules and no
// delivery report. Each iteration times a batch of each one after the other (taking turns at
// going first). The reported time is the split's; the counters split_ns, memcpy_ns and
// partcopy_ns give one operation of each side by side, x_partcopy the split over the per-part
// copy, body_ns the body step alone (the text made ready for sending by the connector's
// conversion, which the split calls once) and own_ns the split without it. Goals: at least 1 M splits/s for 160 GSM characters, 250 k/s for 1,000 UCS-2 characters,
// and within 10x of the per-part copy for the 1,000-character texts.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/text/gsmchar.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/queuetype.h"

namespace {

constexpr int kBatch = 64;
constexpr uint32_t kAllowed = OZM_ENCODING_GSM_DEFAULT | OZM_ENCODING_UTF16 | OZM_ENCODING_LATIN1;

// A text of n characters in its sending code: GSM letters, or UCS-2 Cyrillic (no GSM form).
std::string make_text(int charcode, int n) {
  std::string t;
  for (int i = 0; i < n; i++) {
    if (charcode == CHARCODE_UCS2) {
      t += '\x04';
      t += static_cast<char>(0x10 + i % 32);
    } else {
      t += static_cast<char>('a' + i % 26);
    }
  }
  return t;
}

void free_pdu(void *pdu) { qepdu_free(static_cast<qepdu_t *>(pdu)); }

void BM_Split(benchmark::State &state, int charcode) {
  const int chars = static_cast<int>(state.range(0));
  const int want_pdus = static_cast<int>(state.range(1));
  ozm_init_options();
  connector_t *c = connector_create("bench");
  c->protocol = PROTOCOL_SMPP;
  c->supported_output_encodings = kAllowed;
  c->default_charcode_text_out = charcode;
  c->messagelength = 160;
  c->longmessage = 16;
  c->longmode = OZM_LONGMODE_TRUNCATE;
  connectorchild_t *cc = c->dummychild;
  const std::string text = make_text(charcode, chars);
  QE *qe = qe_create();
  qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
  qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
  qe_option_add(qe, OZM_KEY_DESTADDR, "491761234567");

  pbuf_t pdus;
  pbuf_init(&pdus, 16, 0, free_pdu);
  // The part sizes, from one split before timing; the check that the split is what we measure.
  std::vector<size_t> parts;
  int rc = connector_split(cc, &pdus, qe, nullptr);
  for (int i = 0; i < pbuf_size(&pdus); i++)
    parts.push_back(vbuf_length(&static_cast<qepdu_t *>(pbuf_getat(&pdus, i))->msg));
  pbuf_clear(&pdus);
  size_t body = 0;
  for (size_t n : parts) body += n;
  if (rc != 0 || static_cast<int>(parts.size()) != want_pdus || body != text.size()) {
    state.SkipWithError("unexpected split");
    qe_free0(qe);
    connector_free(c);
    pbuf_destroy(&pdus);
    return;
  }

  std::vector<char> target(text.size());
  using clock = std::chrono::steady_clock;
  char workbuf[4096];
  vbuf_t work;
  vbuf_initbuf(&work, workbuf, sizeof workbuf);
  double split_total = 0, memcpy_total = 0, partcopy_total = 0, body_total = 0;
  int turn = 0;
  for (auto _ : state) {
    double split_s = 0, memcpy_s = 0, partcopy_s = 0, body_s = 0;
    for (int k = 0; k < 4; k++) {
      const int which = (k + turn) % 4;
      auto start = clock::now();
      if (which == 0) {
        for (int b = 0; b < kBatch; b++) {
          rc |= connector_split(cc, &pdus, qe, nullptr);
          pbuf_clear(&pdus);
        }
        split_s = std::chrono::duration<double>(clock::now() - start).count();
      } else if (which == 1) {
        for (int b = 0; b < kBatch; b++) {
          memcpy(target.data(), text.data(), text.size());
          benchmark::ClobberMemory();
        }
        memcpy_s = std::chrono::duration<double>(clock::now() - start).count();
      } else if (which == 3) {
        for (int b = 0; b < kBatch; b++) {
          vbuf_init(&work);
          rc |= cc_get_message_body_to_send(cc, qe, OZM_MSGTYPE_NORMAL, &work, nullptr, nullptr);
        }
        body_s = std::chrono::duration<double>(clock::now() - start).count();
      } else {
        for (int b = 0; b < kBatch; b++) {
          size_t offset = 0;
          for (size_t n : parts) {
            char *buf = static_cast<char *>(malloc(n));
            benchmark::DoNotOptimize(buf);
            memcpy(buf, text.data() + offset, n);
            benchmark::ClobberMemory();
            free(buf);
            offset += n;
          }
        }
        partcopy_s = std::chrono::duration<double>(clock::now() - start).count();
      }
    }
    turn = (turn + 1) % 4;
    split_total += split_s;
    body_total += body_s;
    memcpy_total += memcpy_s;
    partcopy_total += partcopy_s;
    state.SetIterationTime(split_s);
  }
  if (rc != 0) state.SkipWithError("a split failed");
  const double ops = static_cast<double>(state.iterations()) * kBatch;
  if (ops > 0 && split_total > 0) {
    state.counters["pdus"] = static_cast<double>(parts.size());
    state.counters["split_ns"] = split_total * 1e9 / ops;
    state.counters["memcpy_ns"] = memcpy_total * 1e9 / ops;
    state.counters["partcopy_ns"] = partcopy_total * 1e9 / ops;
    state.counters["body_ns"] = body_total * 1e9 / ops;
    state.counters["own_ns"] = (split_total - body_total) * 1e9 / ops;
    state.counters["x_partcopy"] = split_total / partcopy_total;
    state.counters["splits_per_s"] = ops / split_total;
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.SetBytesProcessed(static_cast<int64_t>(ops) * static_cast<int64_t>(text.size()));
  vbuf_freeptr(&work);
  pbuf_destroy(&pdus);
  qe_free0(qe);
  connector_free(c);
}

void BM_SplitGsm(benchmark::State &state) { BM_Split(state, CHARCODE_GSM); }
void BM_SplitUcs2(benchmark::State &state) { BM_Split(state, CHARCODE_UCS2); }

BENCHMARK(BM_SplitGsm)->Args({160, 1})->Args({306, 2})->Args({1000, 7})->UseManualTime();
BENCHMARK(BM_SplitUcs2)->Args({160, 3})->Args({306, 5})->Args({1000, 15})->UseManualTime();

}  // namespace
