// Text conversion of 160-character SMS texts beside glibc iconv, measured in the same run.
// Iconv/<text> converts UTF-8 to UCS-2BE; compare it with Ucs2/<text> (conv_utf8_to_ucs2),
// RecodeUcs2/<text> (recode with only UTF-16 allowed) and the two roads to packed GSM 7-bit:
// GsmPacked/<text> (recode to GSM, then gsm_encode2) and ConvGsmPacked/<text> (conv_utf8_to_gsm,
// then gsm_encode2).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "base/gsmchar.h"
#include "message/ozm.h"

namespace {

// 160 characters each: plain ASCII, and Western European text with accented letters (two bytes
// each in UTF-8) that the GSM default alphabet holds.
std::string ascii_text() {
  std::string s = "Your parcel 4711 will be delivered today between 10:00 and 12:00. Reply STOP to "
                  "unsubscribe or call +49 171 1234567 for help. Thank you, your courier!";
  s.resize(160, '.');
  return s;
}

std::string latin_text() {
  const std::string piece = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln! Caf\xC3\xA9 f\xC3\xBCr Sie: "
                            "\xC3\x84\xC3\x96\xC3\x9C \xC3\xA9\xC3\xA8\xC3\xA0 ";
  std::string s;
  int chars = 0;
  for (size_t i = 0; chars < 160 || (piece[i % piece.size()] & 0xC0) == 0x80; i++) {
    char c = piece[i % piece.size()];
    if ((c & 0xC0) != 0x80) chars++;  // a lead byte starts the next character
    s.push_back(c);
  }
  return s;
}

const std::string &text_for(int which) {
  static const std::string texts[2] = {ascii_text(), latin_text()};
  return texts[which];
}

void Iconv(benchmark::State &state) {
  const std::string &text = text_for(state.range(0));
  iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
  if (cd == (iconv_t)-1) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  char out[1024];
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size();
    char *o = out;
    size_t outleft = sizeof(out);
    iconv(cd, &in, &inleft, &o, &outleft);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(outleft);
  }
  iconv_close(cd);
}

void Ucs2(benchmark::State &state) {
  const std::string &text = text_for(state.range(0));
  vbuf_t out;
  vbuf_init3(&out, 1024, 0);
  for (auto _ : state) {
    vbuf_init(&out);
    conv_utf8_to_ucs2(text.data(), text.size(), &out);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
}

void RecodeUcs2(benchmark::State &state) {
  const std::string &text = text_for(state.range(0));
  vbuf_t out;
  vbuf_init3(&out, 1024, 0);
  for (auto _ : state) {
    vbuf_init(&out);
    recode_params_t params = {};
    params.allowed_output_encodings = OZM_ENCODING_UTF16;
    benchmark::DoNotOptimize(recode(text.data(), text.size(), CHARCODE_UTF8, &out, &params));
  }
  vbuf_freeptr(&out);
}

void GsmPacked(benchmark::State &state) {
  const std::string &text = text_for(state.range(0));
  vbuf_t septets;
  vbuf_init3(&septets, 1024, 0);
  unsigned char packed[512];
  for (auto _ : state) {
    vbuf_init(&septets);
    recode_params_t params = {};
    params.allowed_output_encodings = OZM_ENCODING_GSM_DEFAULT | OZM_ENCODING_UTF16;
    recode(text.data(), text.size(), CHARCODE_UTF8, &septets, &params);
    benchmark::DoNotOptimize(gsm_encode2(septets.ptr, packed, sizeof(packed),
                                         vbuf_length(&septets), 0));
  }
  vbuf_freeptr(&septets);
}

void ConvGsmPacked(benchmark::State &state) {
  const std::string &text = text_for(state.range(0));
  vbuf_t septets;
  vbuf_init3(&septets, 1024, 0);
  unsigned char packed[512];
  for (auto _ : state) {
    vbuf_init(&septets);
    conv_utf8_to_gsm(text.data(), text.size(), &septets, ' ');
    benchmark::DoNotOptimize(gsm_encode2(septets.ptr, packed, sizeof(packed),
                                         vbuf_length(&septets), 0));
  }
  vbuf_freeptr(&septets);
}

// Argument 0: ASCII text, 1: accented Latin text.
BENCHMARK(Iconv)->Arg(0)->Arg(1);
BENCHMARK(Ucs2)->Arg(0)->Arg(1);
BENCHMARK(RecodeUcs2)->Arg(0)->Arg(1);
BENCHMARK(GsmPacked)->Arg(0)->Arg(1);
BENCHMARK(ConvGsmPacked)->Arg(0)->Arg(1);

}  // namespace
