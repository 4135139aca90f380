// Configuration: parsing a generated server.cfg with 1,000 connector sections, and reading every
// connector's keys through the section getters. Goals: parse under 100 ms, a getter call under
// 100 ns (printed as the "per_getter" counter).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/dynconf3.h"

namespace {

const int kConnectors = 1000;

// The keys every generated connector sets (half of them through INHERIT from a template).
const conf_name_t kLongKeys[] = {CONF_CONNECTOR_INSTANCES, CONF_CONNECTOR_MAXTRIES,
                                 CONF_CONNECTOR_RETRYTIME, CONF_CONNECTOR_LOGLEVEL,
                                 CONF_CONNECTOR_KEEPALIVE, CONF_CONNECTOR_IDLETIMEOUT,
                                 CONF_CONNECTOR_CSM,       CONF_CONNECTOR_MAXQUEUESIZE};
// WINDOWSIZE holds a number but is fetched as text here. The generated file must set all 14 keys
// of both lists for every connector, directly or by INHERIT, or the getters would time lookups of
// missing keys.
const conf_name_t kTextKeys[] = {CONF_CONNECTOR_PROTOCOL, CONF_CONNECTOR_ADDRESS,
                                 CONF_CONNECTOR_ROUTE,    CONF_CONNECTOR_USERNAME,
                                 CONF_CONNECTOR_PASSWORD, CONF_CONNECTOR_WINDOWSIZE};

// Writes the generated server.cfg into a new temporary directory and points KIVDIR at it. Declare
// it before Module: destruction runs in reverse, so the directory outlives dynconf3_destroy.
class ProductDir {
 public:
  ProductDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KIVDIR", dir_.c_str(), 1);
    // Local to the constructor, so the file is flushed and closed before a benchmark can parse it.
    std::ofstream out(dir_ + "/server.cfg");
    out << "LOGLEVEL=INFO\nNODEID=3\n"
           "CONNECTOR template <\nPROTOCOL=SMPP\nMAXTRIES=5\nRETRYTIME=60\nKEEPALIVE=30\n"
           "IDLETIMEOUT=300\nCSM\nWINDOWSIZE=10\n>\n";
    for (int i = 0; i < kConnectors; i++) {
      out << "CONNECTOR smpp-" << i << " <\n";
      // Odd connectors write out the same seven keys that the template gives the even ones, so
      // both halves answer every getter.
      if (i % 2 == 0) out << "INHERIT=template\n";
      else
        out << "PROTOCOL=UCP\nMAXTRIES=3\nRETRYTIME=30\nKEEPALIVE=10\nIDLETIMEOUT=60\nCSM=0\n"
               "WINDOWSIZE=5\n";
      // The split at 250 keeps each address octet in range: connector 999 gets 10.0.3.249.
      out << "ADDRESS=http://10.0." << i / 250 << "." << i % 250 << ":2775/\n"
          << "INSTANCES=" << 1 + i % 4 << "\nLOGLEVEL=DEBUG\nMAXQUEUESIZE=" << 1000 + i
          << "\nROUTE=out-" << i << "\nUSERNAME=user" << i << "\nPASSWORD=secret" << i
          << "  # per-connector account\n>\n";
    }
  }
  ~ProductDir() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

struct Module {
  Module() { dynconf3_init(); }
  ~Module() { dynconf3_destroy(); }
};

// Each iteration times parsing and discarding together; writing the file and dynconf3_init stay
// outside the loop.
void BM_ParseServerCfg(benchmark::State &state) {
  ProductDir dir;
  Module module;
  for (auto _ : state) {
    dynconf3_t *conf = dynconf3_new();
    if (conf == nullptr) {
      state.SkipWithError("the generated configuration did not parse");
      return;
    }
    benchmark::DoNotOptimize(conf);
    dynconf3_discard(conf);
  }
  state.counters["connectors"] = kConnectors;
}
BENCHMARK(BM_ParseServerCfg)->Unit(benchmark::kMillisecond);

void collect(slice_t, conf_section_t *section, void *arg) {
  static_cast<std::vector<const conf_section_t *> *>(arg)->push_back(section);
}

void BM_ReadEveryConnectorKey(benchmark::State &state) {
  ProductDir dir;
  Module module;
  dynconf3_t *conf = dynconf3_new();
  if (conf == nullptr) {
    state.SkipWithError("the generated configuration did not parse");
    return;
  }
  // Borrowed pointers into conf, so conf is discarded only after the last read.
  std::vector<const conf_section_t *> sections;
  dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, collect, &sections);
  vbuf_t text;
  vbuf_init0(&text);
  int64_t calls = 0;
  for (auto _ : state) {
    long sum = 0;
    for (const conf_section_t *section : sections) {
      for (conf_name_t key : kLongKeys) sum += dynconf3_section_get_long_value(section, key, 0);
      for (conf_name_t key : kTextKeys) {
        dynconf3_section_get_vbuf(section, key, &text);
        sum += vbuf_length(&text);
      }
    }
    // Using the sum keeps the compiler from dropping the getter calls.
    benchmark::DoNotOptimize(sum);
    calls += static_cast<int64_t>(sections.size()) * (std::size(kLongKeys) + std::size(kTextKeys));
  }
  vbuf_freeptr(&text);
  dynconf3_discard(conf);
  // Rate and invert together give elapsed time divided by calls: 14,000 calls in 1.4 ms show as
  // 100 ns.
  state.counters["per_getter"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadEveryConnectorKey)->Unit(benchmark::kMicrosecond);

// The general getter without an object reads the current configuration through its reference.
void BM_CurrentGeneralGetter(benchmark::State &state) {
  ProductDir dir;
  Module module;
  // Becomes the current configuration, which the nullptr argument below selects; it is therefore
  // left to Module's dynconf3_destroy, not discarded here.
  dynconf3_use(dynconf3_new());
  long sum = 0;
  for (auto _ : state) sum += dynconf3_get_long_value(nullptr, CONF_NODEID, 0);
  benchmark::DoNotOptimize(sum);
  // One getter call per iteration, so the iteration count serves as the number of calls.
  state.counters["per_getter"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_CurrentGeneralGetter);

}  // namespace
