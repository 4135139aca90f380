// Text conversion of 160-character SMS texts beside glibc iconv, measured in the same run.
// Iconv/<text> converts UTF-8 to UCS-2BE; compare it with Ucs2/<text> (conv_utf8_to_ucs2),
// RecodeUcs2/<text> (recode with only UTF-16 allowed) and the two roads to packed GSM 7-bit:
// GsmPacked/<text> (recode to GSM, then gsm_encode2) and ConvGsmPacked/<text> (conv_utf8_to_gsm,
// then gsm_encode2).
//
// Same/<text>/<chars>: recode of a text already in its sending code (GSM letters, UCS-2
// Cyrillic, ISO-8859-1), for a connector that accepts GSM, UTF-16 and ISO-8859-1, as the split
// of an outgoing message does. Each iteration times a batch of recode, of recode_full (the full
// examination without the direct passes) and of a memcpy of the text, taking turns at going
// first; the reported time is recode's, the counters direct_ns, full_ns and memcpy_ns give one
// of each side by side, x_full and x_memcpy the quotients.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text/charset_recode_impl.h"
#include "base/text/gsmchar.h"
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

// n characters in a sending code: GSM letters, UCS-2 Cyrillic (no GSM or ISO-8859-1 form), or
// ISO-8859-1 accented letters with one outside the GSM alphabet (so that ISO-8859-1 is chosen).
std::string same_text(int charcode, int n) {
  std::string t;
  for (int i = 0; i < n; i++) {
    if (charcode == CHARCODE_UCS2) {
      t += '\x04';
      t += static_cast<char>(0x10 + i % 32);
    } else if (charcode == CHARCODE_LATIN1) {
      t += static_cast<char>(i == 0 ? 0xE2 : i % 5 ? 'a' + i % 26 : 0xE9);
    } else {
      t += static_cast<char>('a' + i % 26);
    }
  }
  return t;
}

void Same(benchmark::State &state) {
  constexpr int kBatch = 64;
  const int charcode = static_cast<int>(state.range(0));
  const std::string text = same_text(charcode, static_cast<int>(state.range(1)));
  const int len = static_cast<int>(text.size());
  vbuf_t out;
  vbuf_init3(&out, 4096, 0);
  std::vector<char> target(text.size());
  auto convert = [&](auto fn) {
    for (int b = 0; b < kBatch; b++) {
      vbuf_init(&out);
      recode_params_t params = {};
      params.allowed_output_encodings =
          OZM_ENCODING_GSM_DEFAULT | OZM_ENCODING_UTF16 | OZM_ENCODING_LATIN1;
      benchmark::DoNotOptimize(fn(text.data(), len, charcode, &out, &params));
    }
  };
  // The check that both roads write the text as it came.
  convert(recode);
  bool same = vbuf_length(&out) == text.size() && memcmp(out.ptr, text.data(), len) == 0;
  convert(recode_full);
  same = same && vbuf_length(&out) == text.size() && memcmp(out.ptr, text.data(), len) == 0;
  if (!same) {
    state.SkipWithError("the text did not go out unchanged");
    vbuf_freeptr(&out);
    return;
  }
  using clock = std::chrono::steady_clock;
  double direct_total = 0, full_total = 0, memcpy_total = 0;
  int turn = 0;
  for (auto _ : state) {
    double direct_s = 0, full_s = 0, memcpy_s = 0;
    for (int k = 0; k < 3; k++) {
      const int which = (k + turn) % 3;
      auto start = clock::now();
      if (which == 0) {
        convert(recode);
        direct_s = std::chrono::duration<double>(clock::now() - start).count();
      } else if (which == 1) {
        convert(recode_full);
        full_s = std::chrono::duration<double>(clock::now() - start).count();
      } else {
        for (int b = 0; b < kBatch; b++) {
          memcpy(target.data(), text.data(), text.size());
          benchmark::ClobberMemory();
        }
        memcpy_s = std::chrono::duration<double>(clock::now() - start).count();
      }
    }
    turn = (turn + 1) % 3;
    direct_total += direct_s;
    full_total += full_s;
    memcpy_total += memcpy_s;
    state.SetIterationTime(direct_s);
  }
  const double ops = static_cast<double>(state.iterations()) * kBatch;
  if (ops > 0 && direct_total > 0) {
    state.counters["direct_ns"] = direct_total * 1e9 / ops;
    state.counters["full_ns"] = full_total * 1e9 / ops;
    state.counters["memcpy_ns"] = memcpy_total * 1e9 / ops;
    state.counters["x_full"] = full_total / direct_total;
    state.counters["x_memcpy"] = direct_total / memcpy_total;
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.SetBytesProcessed(static_cast<int64_t>(ops) * len);
  vbuf_freeptr(&out);
}

// Argument 0: ASCII text, 1: accented Latin text.
BENCHMARK(Iconv)->Arg(0)->Arg(1);
BENCHMARK(Ucs2)->Arg(0)->Arg(1);
BENCHMARK(RecodeUcs2)->Arg(0)->Arg(1);
BENCHMARK(GsmPacked)->Arg(0)->Arg(1);
BENCHMARK(ConvGsmPacked)->Arg(0)->Arg(1);
// Arguments: the charcode (1 GSM, 4 UCS-2, 3 ISO-8859-1) and the number of characters.
BENCHMARK(Same)
    ->Args({CHARCODE_GSM, 160})
    ->Args({CHARCODE_GSM, 1000})
    ->Args({CHARCODE_UCS2, 160})
    ->Args({CHARCODE_UCS2, 1000})
    ->Args({CHARCODE_LATIN1, 160})
    ->UseManualTime();

}  // namespace
