// Text rewriting of connectors beside hand-written code doing the same work, in the same run.
// Message/Direct is one bare pcre2_substitute of "a" by "b" everywhere in a 160-byte text into a
// buffer sized beforehand; Message/Sublist is sublist_exec of "s/a/b/g" on it. LongText is the
// same pair on a 64 KiB text where every "a" becomes "aa" (the result outgrows the first buffer,
// so the list asks for the length and substitutes once more). Mapping/Direct replaces "AB" by
// "b" in a 160-byte text with a hand-written scan; Mapping/Table is mapping_apply of a table with
// that entry behind two that never match. Masquerade/Copy copies a 12-digit address;
// Masquerade/RoundTrip masquerades and demasquerades it. The table after the runs gives each
// pair and its ratio.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/vbuftype.h"
#include "bench/fastest_reporter.h"
#include "policy/mapping.h"

namespace {

std::string text_of(size_t n) {
  const std::string base = "Hello, this is a message about a banana and a mango. ";
  std::string t;
  while (t.size() < n) t += base;
  t.resize(n);
  return t;
}

void SubstituteDirect(benchmark::State &state, size_t n, const char *pattern, const char *repl) {
  const std::string text = text_of(n);
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code *re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &off,
                    nullptr);
  pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
  std::string out(4 * n + 64, '\0');
  for (auto _ : state) {
    PCRE2_SIZE outlen = out.size();
    int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL, md, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(repl), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR *>(out.data()), &outlen);
    if (rc < 0) state.SkipWithError("pcre2_substitute failed");
    benchmark::DoNotOptimize(outlen);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

void SubstituteList(benchmark::State &state, size_t n, const char *command) {
  const std::string text = text_of(n);
  sublist_t *list = nullptr;
  sublist_append(&list, command);
  vbuf_t in, out;
  vbuf_init0(&in);
  vbuf_init0(&out);
  vbuf_append2(&in, text.data(), static_cast<int>(text.size()));
  for (auto _ : state) {
    if (sublist_exec(list, &in, &out) != 1) state.SkipWithError("the command did not run");
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&in);
  vbuf_freeptr(&out);
  sublist_free(list);
}

void MessageDirect(benchmark::State &s) { SubstituteDirect(s, 160, "a", "b"); }
void MessageSublist(benchmark::State &s) { SubstituteList(s, 160, "s/a/b/g"); }
void LongTextDirect(benchmark::State &s) { SubstituteDirect(s, 65536, "a", "aa"); }
void LongTextSublist(benchmark::State &s) { SubstituteList(s, 65536, "s/a/aa/g"); }

std::string mapping_text() {
  std::string t = text_of(160);
  for (size_t i = 0; i + 2 <= t.size(); i += 16) t.replace(i, 2, "AB");
  return t;
}

void MappingDirect(benchmark::State &state) {
  const std::string text = mapping_text();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
      if (text[i] == 'A' && i + 1 < text.size() && text[i + 1] == 'B') {
        out += 'b';
        i += 2;
      } else {
        out += text[i++];
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void MappingTable(benchmark::State &state) {
  const std::string file = std::filesystem::temp_directory_path() / "kivmapping-bench.txt";
  {
    std::ofstream out(file);
    out << "IN <\n7e,7e \"~\"\n\"ZZ\" 5a\n41,42 \"b\"\n>\n";
  }
  mapping_t *m = mapping_load(file.c_str());
  std::filesystem::remove(file);
  if (m == nullptr) {
    state.SkipWithError("the mapping file did not load");
    return;
  }
  const std::string text = mapping_text();
  vbuf_t in, out;
  vbuf_init0(&in);
  vbuf_init3(&out, 512, 0);
  vbuf_append2(&in, text.data(), static_cast<int>(text.size()));
  for (auto _ : state) {
    vbuf_init(&out);
    if (mapping_apply(m, MAPPING_IN, &in, &out) < 0) state.SkipWithError("no table");
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&in);
  vbuf_freeptr(&out);
  mapping_free(m);
}

const char kAddress[] = "461234567890";

void MasqueradeCopy(benchmark::State &state) {
  char out[64];
  for (auto _ : state) {
    memcpy(out, kAddress, sizeof(kAddress) - 1);
    benchmark::DoNotOptimize(out);
  }
}

void MasqueradeRoundTrip(benchmark::State &state) {
  char masq[64], back[64];
  for (auto _ : state) {
    int mlen = sizeof(masq), blen = sizeof(back);
    if (masquerade("A\x01\x02\x83\x04", kAddress, 12, masq, &mlen) != 0 ||
        demasquerade("A\x01\x02\x83\x04", masq, mlen, back, &blen) != 0 || blen != 12)
      state.SkipWithError("no round trip");
    benchmark::DoNotOptimize(back);
  }
}

struct Pair {
  const char *name, *base, *module;
};
const Pair kPairs[] = {{"Message", "Message/Direct", "Message/Sublist"},
                       {"LongText", "LongText/Direct", "LongText/Sublist"},
                       {"Mapping", "Mapping/Direct", "Mapping/Table"},
                       {"Masquerade", "Masquerade/Copy", "Masquerade/RoundTrip"}};

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-12s %14s %14s %9s\n", "case", "baseline ns", "module ns", "ratio");
    for (const Pair &p : kPairs) {
      const double *base = Fastest(p.base);
      const double *module = Fastest(p.module);
      if (base == nullptr || module == nullptr) continue;
      printf("%-12s %14.1f %14.1f %9.2f\n", p.name, *base, *module, *module / *base);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  thread_loglevel = XLOG_WARNING;
  benchmark::RegisterBenchmark("Message/Direct", MessageDirect);
  benchmark::RegisterBenchmark("Message/Sublist", MessageSublist);
  benchmark::RegisterBenchmark("LongText/Direct", LongTextDirect);
  benchmark::RegisterBenchmark("LongText/Sublist", LongTextSublist);
  benchmark::RegisterBenchmark("Mapping/Direct", MappingDirect);
  benchmark::RegisterBenchmark("Mapping/Table", MappingTable);
  benchmark::RegisterBenchmark("Masquerade/Copy", MasqueradeCopy);
  benchmark::RegisterBenchmark("Masquerade/RoundTrip", MasqueradeRoundTrip);
  return bench_run_with<SideBySide>(argc, argv);
}
