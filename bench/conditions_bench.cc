// Condition lists and charge files beside hand-written code doing the same tests, in the same run.
// List/Direct reads the four options of "DESTADDR^4917,MSGTYPE=1,SOURCEADDR~^4915,PRIORITY<5"
// from the typical message and tests them inline (the pattern searched with one match block);
// List/Parsed is conditions_match of that list. ChargeFile/Direct runs conditions_match over the
// 100 parsed lists of a charge file without a lock; ChargeFile/Registry is filterlist_match of the
// same file, whose last line holds. The table after the runs gives both and their ratio.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/matcher.h"
#include "bench/fastest_reporter.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/filterlist.h"
#include "tests/support/typical_qe.h"

namespace {

const char kList[] = "DESTADDR^4917,MSGTYPE=1,SOURCEADDR~^4915,PRIORITY<5";

QE *message() {
  ozm_init_options();
  QE *qe = typical_qe();
  qe_option_addint(qe, OZM_KEY_MSGTYPE, 1);
  qe_option_addint(qe, OZM_KEY_PRIORITY, 1);
  return qe;
}

void ListDirect(benchmark::State &state) {
  QE *qe = message();
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^4915"), PCRE2_ZERO_TERMINATED, 0,
                                 &errcode, &erroff, nullptr);
  pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
  for (auto _ : state) {
    const slice_t dest = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
    const slice_t src = qe_option_get_slice(qe, OZM_KEY_SOURCEADDR);
    const bool holds =
        dest.len >= 4 && memcmp(dest.ptr, "4917", 4) == 0 &&
        qe_option_getint(qe, OZM_KEY_MSGTYPE, 0) == 1 &&
        pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(src.ptr), src.len, 0, 0, md, nullptr) >= 0 &&
        qe_option_getint(qe, OZM_KEY_PRIORITY, 0) < 5;
    benchmark::DoNotOptimize(holds);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  qe_free0(qe);
}

void ListParsed(benchmark::State &state) {
  QE *qe = message();
  pbuf_t *list = conditions_parse(slice_from_str(kList));
  if (conditions_match(list, qe) != 1) state.SkipWithError("the list does not hold");
  for (auto _ : state) benchmark::DoNotOptimize(conditions_match(list, qe));
  conditions_free(list);
  qe_free0(qe);
}

// 100 lines, each for other destinations; the last one holds for the typical message.
std::vector<std::string> charge_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 99; i++)
    lines.push_back("0.0" + std::to_string(i % 10) + "\tDESTADDR^49" + std::to_string(200 + i) +
                    ",MSGTYPE=1");
  lines.push_back("0.05\tDESTADDR^4917,MSGTYPE=1");
  return lines;
}

void ChargeFileDirect(benchmark::State &state) {
  QE *qe = message();
  std::vector<pbuf_t *> lists;
  for (const std::string &l : charge_lines())
    lists.push_back(conditions_parse(slice_from_str(l.c_str() + l.find('\t') + 1)));
  for (auto _ : state) {
    size_t hit = lists.size();
    for (size_t i = 0; i < lists.size() && hit == lists.size(); i++)
      if (conditions_match(lists[i], qe) == 1) hit = i;
    benchmark::DoNotOptimize(hit);
  }
  for (pbuf_t *l : lists) conditions_free(l);
  qe_free0(qe);
}

void ChargeFileRegistry(benchmark::State &state) {
  QE *qe = message();
  const std::string dir = std::filesystem::temp_directory_path() / "kivcharges-bench.txt";
  {
    std::ofstream out(dir);
    for (const std::string &l : charge_lines()) out << l << "\n";
  }
  filterlist_t *list = filterlist_findbyname(slice_from_str(dir.c_str()));
  vbuf_t result;
  vbuf_init0(&result);
  if (filterlist_match(list, qe, &result) != 1) state.SkipWithError("no line holds");
  for (auto _ : state) benchmark::DoNotOptimize(filterlist_match(list, qe, &result));
  vbuf_freeptr(&result);
  std::filesystem::remove(dir);
  qe_free0(qe);
}

const char *const kCases[] = {"List", "ChargeFile"};

// The fastest repetition of Direct and of the other form per case, after the console output.
class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-12s %12s %12s %7s\n", "case", "direct ns", "module ns", "ratio");
    for (const char *c : kCases) {
      const double *direct = Fastest(std::string(c) + "/Direct");
      const double *module = nullptr;
      for (const char *form : {"/Parsed", "/Registry"})
        if (module == nullptr) module = Fastest(std::string(c) + form);
      if (direct == nullptr || module == nullptr) continue;
      printf("%-12s %12.1f %12.1f %7.3f\n", c, *direct, *module, *module / *direct);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("List/Direct", ListDirect);
  benchmark::RegisterBenchmark("List/Parsed", ListParsed);
  benchmark::RegisterBenchmark("ChargeFile/Direct", ChargeFileDirect);
  benchmark::RegisterBenchmark("ChargeFile/Registry", ChargeFileRegistry);
  return bench_run_with<SideBySide>(argc, argv);
}
