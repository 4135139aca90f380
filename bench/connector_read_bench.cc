// Frames of 100 bytes read through a thread context (ct_read_needed on the instance's connection
// handle) beside plain read(2) of the same bytes from the same kind of socket pair: one read per
// frame, and reads of 4 KiB blocks as the buffered ideal. The frames are written outside the
// timed part, a batch at a time; the logger runs at its default level, as in the daemon.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "connector/connector.h"

namespace {

constexpr int kFrame = 100;
constexpr int kBatch = 512;  // frames written per batch: 51200 bytes fit in the socket buffer

const std::string &Batch() {
  static const std::string bytes(static_cast<size_t>(kFrame) * kBatch, 'f');
  return bytes;
}

void WriteBatch(int fd) {
  const std::string &b = Batch();
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = write(fd, b.data() + off, b.size() - off);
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

void BM_CtReadNeeded(benchmark::State &state) {
  Logger logger;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  connector_t *c = connector_create("bench");
  connectorchild_t *cc = connector_createchild(c);
  cc_new_connection(cc, fds[0]);
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_READER);
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteBatch(fds[1]);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; i++) {
      vbuf_init(&ct.data_read);
      int rc = ct_read_needed(&ct, kFrame);
      if (rc != 0) state.SkipWithError("short read");
      benchmark::DoNotOptimize(ct.data_read.ptr);
    }
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kFrame);
  ct_destroy(&ct);
  connector_free(c);
  close(fds[1]);
}

// Plain read(2): state.range(0) bytes asked per call (100: one frame, 4096: a block).
void BM_PlainRead(benchmark::State &state) {
  const int ask = static_cast<int>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  char buf[4096];
  long frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteBatch(fds[1]);
    state.ResumeTiming();
    long want = static_cast<long>(kFrame) * kBatch;
    while (want > 0) {
      ssize_t n = read(fds[0], buf, static_cast<size_t>(std::min<long>(ask, want)));
      if (n <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      want -= n;
      benchmark::DoNotOptimize(buf);
    }
    frames += kBatch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * kFrame);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

BENCHMARK(BM_CtReadNeeded);
BENCHMARK(BM_PlainRead)->Arg(kFrame)->Arg(4096);
