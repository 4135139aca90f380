// The SMPP codec's cost per PDU: decode then encode of a submit_sm with a 160-character text and
// the TLVs 0x0204 and 0x1400, beside a memcpy of the same bytes in the same run; the PDU-log line
// builder measured apart. The record is reused from PDU to PDU, as a reader's record is.
//
// BM_CodecBesideMemcpy times a batch of each in turn within every iteration and reports both (ns
// per PDU), the codec's PDUs per second on this core and the ratio of the two, so that a change of
// load during the run still compares like with like. The goal is at least 3 M PDUs/s per core.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <string>

#include "protocol/smpp/smpp_op.h"

namespace {

constexpr int kBatch = 1000;

std::string SubmitPdu() {
  smpp_op_t op;
  smpp_op_init(&op);
  op.header.command_id = SMPP_OP_SUBMIT_SM;
  op.header.trn = 12345;
  auto set = [](vbuf_t *v, const char *s) { vbuf_append(v, s); };
  set(&op.service_type, "");
  op.sourceaddrton = 1;
  op.sourceaddrnpi = 1;
  set(&op.sourceaddr, "46700000001");
  op.destaddrton = 1;
  op.destaddrnpi = 1;
  set(&op.destaddr, "46700000002");
  op.esm_class = 0;
  op.registered_delivery = 1;
  op.data_coding = 0;
  std::string text(160, 'x');
  for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
  vbuf_append2(&op.shortmessage, text.data(), (int)text.size());
  op.user_message_reference = 42;
  ozm_option_add2(&op.oh, 0x1400, "vendor", 6);
  vbuf_t out;
  vbuf_init0(&out);
  smpp_op_encode(&op, &out, 34);
  std::string bytes(out.ptr, out.len);
  vbuf_freeptr(&out);
  smpp_op_destroy(&op);
  return bytes;
}

const std::string &Pdu() {
  static const std::string bytes = SubmitPdu();
  return bytes;
}

struct Codec {
  Codec() {
    smpp_op_init(&op);
    vbuf_init3(&out, 1024, 0);
  }
  ~Codec() {
    smpp_op_destroy(&op);
    vbuf_freeptr(&out);
  }
  // Decode the PDU into the record and encode it again; the encoded length.
  size_t Once(const std::string &pdu) {
    smpp_op_clear(&op);
    smpp_parse_header(pdu.data(), &op.header);
    vbuf_append2(&op.data, pdu.data() + SMPP_HEADER_SIZE, op.header.datalen);
    if (smpp_parse_data(nullptr, &op) != 0) abort();
    vbuf_init(&out);
    smpp_op_encode(&op, &out, 34);
    return out.len;
  }
  smpp_op_t op;
  vbuf_t out;
};

void BM_CodecBesideMemcpy(benchmark::State &state) {
  const std::string &pdu = Pdu();
  Codec codec;
  if (codec.Once(pdu) != pdu.size()) {
    state.SkipWithError("the encoded PDU differs in length from the decoded one");
    return;
  }
  char copy[1024];
  double codec_ns = 0, memcpy_ns = 0;
  long pdus = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(codec.Once(pdu));
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
      memcpy(copy, pdu.data(), pdu.size());
      benchmark::DoNotOptimize(copy);
      benchmark::ClobberMemory();
    }
    auto t2 = std::chrono::steady_clock::now();
    codec_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    memcpy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    pdus += kBatch;
  }
  state.counters["codec_ns"] = codec_ns / (double)pdus;
  state.counters["memcpy_ns"] = memcpy_ns / (double)pdus;
  state.counters["codec_per_s"] = 1e9 * (double)pdus / codec_ns;
  state.counters["codec/memcpy"] = codec_ns / memcpy_ns;
  state.counters["pdu_bytes"] = (double)pdu.size();
}
BENCHMARK(BM_CodecBesideMemcpy);

// The two halves apart, for where the time goes: clear and decode; encode of the decoded record.
void BM_DecodeOnly(benchmark::State &state) {
  const std::string &pdu = Pdu();
  Codec codec;
  for (auto _ : state) {
    smpp_op_clear(&codec.op);
    smpp_parse_header(pdu.data(), &codec.op.header);
    vbuf_append2(&codec.op.data, pdu.data() + SMPP_HEADER_SIZE, codec.op.header.datalen);
    benchmark::DoNotOptimize(smpp_parse_data(nullptr, &codec.op));
  }
}
BENCHMARK(BM_DecodeOnly);

void BM_EncodeOnly(benchmark::State &state) {
  Codec codec;
  codec.Once(Pdu());
  for (auto _ : state) {
    vbuf_init(&codec.out);
    smpp_op_encode(&codec.op, &codec.out, 34);
    benchmark::DoNotOptimize(codec.out.len);
  }
}
BENCHMARK(BM_EncodeOnly);

// The body text of the PDU-log line of the decoded submit_sm (the file line's header and the
// SQL row's texts are small beside it).
void BM_PduLogLine(benchmark::State &state) {
  Codec codec;
  codec.Once(Pdu());
  vbuf_t line;
  vbuf_init3(&line, 1024, 0);
  for (auto _ : state) {
    vbuf_init(&line);
    smpp_pdudump_line("(smsc1,1)", &codec.op.header, &codec.op, 1, 0, &line);
    benchmark::DoNotOptimize(line.ptr);
  }
  state.counters["lines_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["line_bytes"] = (double)line.len;
  vbuf_freeptr(&line);
}
BENCHMARK(BM_PduLogLine);

}  // namespace
