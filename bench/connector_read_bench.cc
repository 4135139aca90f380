// Frames of 100 bytes read through a thread context (ct_read_needed on the instance's connection
// handle) beside plain read(2) of the same bytes. Both sides read the same socket: one socket pair
// for the whole run, made non-blocking once, whose reading end the instance's handle holds as a
// duplicate (so freeing the connector closes only the duplicate). The plain side reads in blocks
// of the handle's buffer size (FB_BUFSIZE), which is the fair baseline: the handle fills its
// buffer with one read(2) of that size, so both sides make the same number of system calls for a
// batch; the plain side with one read per frame is shown too. The frames are written outside the
// timed part, a batch at a time; the logger runs at its default level, as in the daemon.
//
// BM_Interleaved times one batch of each side in turn within every iteration and reports both
// (ns per frame) and their ratio, so that a machine whose load changes during the run still
// compares like with like.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"

namespace {

constexpr int kFrame = 100;
constexpr int kBatch = 512;  // frames written per batch: 51200 bytes fit in the socket buffer
constexpr long kBatchBytes = static_cast<long>(kFrame) * kBatch;

const std::string &Batch() {
  static const std::string bytes(static_cast<size_t>(kBatchBytes), 'f');
  return bytes;
}

// The one socket pair of the run: [0] is read by both sides, [1] written.
const int *Pair() {
  static int fds[2] = {-1, -1};
  if (fds[0] == -1) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    int flags = fcntl(fds[0], F_GETFL);
    if (flags < 0 || fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) abort();
  }
  return fds;
}

void WriteBatch() {
  const std::string &b = Batch();
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = write(Pair()[1], b.data() + off, b.size() - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
}

// The logger with a temporary directory for the length of one benchmark.
class Logger {
 public:
  Logger() {
    char templ[] = "/tmp/kivbenchlogXXXXXX";
    dir_ = mkdtemp(templ) ? templ : "/tmp";
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
  }
  ~Logger() {
    logserver_free();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};

// A connector instance whose connection is the shared socket's reading end.
class Reader {
 public:
  Reader() {
    c_ = connector_create("bench");
    cc_ = connector_createchild(c_);
    int fd = dup(Pair()[0]);
    if (fd < 0) abort();
    cc_new_connection(cc_, fd);
    ct_init(&ct_, cc_, CT_FLAG_READER);
  }
  ~Reader() {
    ct_destroy(&ct_);
    connector_free(c_);
  }
  // One batch of frames; false on a short read.
  bool ReadBatch() {
    for (int i = 0; i < kBatch; i++) {
      vbuf_init(&ct_.data_read);
      if (ct_read_needed(&ct_, kFrame) != 0) return false;
      benchmark::DoNotOptimize(ct_.data_read.ptr);
    }
    return true;
  }

 private:
  connector_t *c_;
  connectorchild_t *cc_;
  connectorthread_t ct_;
};

// One batch by plain read(2) of ask bytes per call; false on a failed read.
bool PlainBatch(char *buf, int ask) {
  long want = kBatchBytes;
  while (want > 0) {
    ssize_t n = read(Pair()[0], buf, static_cast<size_t>(std::min<long>(ask, want)));
    if (n <= 0) return false;
    want -= n;
    benchmark::DoNotOptimize(buf);
  }
  return true;
}

void BM_CtReadNeeded(benchmark::State &state) {
  Logger logger;
  Reader reader;
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteBatch();
    state.ResumeTiming();
    if (!reader.ReadBatch()) state.SkipWithError("short read");
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kFrame);
}

// Plain read(2): state.range(0) bytes asked per call (100: one frame, FB_BUFSIZE: a block).
void BM_PlainRead(benchmark::State &state) {
  const int ask = static_cast<int>(state.range(0));
  static char buf[FB_BUFSIZE];
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteBatch();
    state.ResumeTiming();
    if (!PlainBatch(buf, ask)) state.SkipWithError("read failed");
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kFrame);
}

// Both sides in turn, each batch timed on its own, the order swapped every iteration.
void BM_Interleaved(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  Logger logger;
  Reader reader;
  static char buf[FB_BUFSIZE];
  double ours = 0, plain = 0;
  long batches = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      bool ours_now = (side == 0) == (batches % 2 == 0);
      WriteBatch();
      auto start = Clock::now();
      bool ok = ours_now ? reader.ReadBatch() : PlainBatch(buf, FB_BUFSIZE);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (!ok) state.SkipWithError("read failed");
      (ours_now ? ours : plain) += ns;
    }
    batches++;
  }
  if (batches == 0) return;
  state.counters["ct_ns_per_frame"] = ours / (batches * kBatch);
  state.counters["read_ns_per_frame"] = plain / (batches * kBatch);
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}

}  // namespace

BENCHMARK(BM_CtReadNeeded);
BENCHMARK(BM_PlainRead)->Arg(kFrame)->Arg(FB_BUFSIZE);
BENCHMARK(BM_Interleaved);
