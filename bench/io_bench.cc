// Line reads through the connection handle beside raw read(2) of the same bytes, over loopback
// TCP connections. Goal: the handle within 1.5x of raw reads.
//
// Both readers do the same work on the same block: take every line of it into a line buffer,
// NUL-terminated, and check its length. The raw reader is the least a caller could write by
// hand: read(2) into a 4096-byte buffer, memchr for each line feed, memcpy of the line. Each
// iteration puts one block into each of two connections (not timed), then times the raw reader
// and the handle one after the other (taking turns at going first), so both see the same machine
// state. The reported time is
// the handle's; the counters raw_ns and ours_ns give both per block side by side and ratio their
// quotient.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/io.h"

namespace {

constexpr int kLines = 1024;
constexpr int kLineLength = 63;  // plus the line feed: 64 KiB per block

std::string make_block() {
  std::string block;
  for (int i = 0; i < kLines; i++) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(kLineLength, 'x');
    block += line + "\n";
  }
  return block;
}

// A loopback connection whose writing end puts a whole block into the socket before it is read.
class Feed {
 public:
  Feed() {
    signal(SIGPIPE, SIG_IGN);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(lfd, reinterpret_cast<struct sockaddr *>(&sin), len);
    listen(lfd, 1);
    getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    reader = socket(AF_INET, SOCK_STREAM, 0);
    int size = 1 << 20;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    connect(reader, reinterpret_cast<struct sockaddr *>(&sin), len);
    writer_ = accept(lfd, nullptr, nullptr);
    setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    close(lfd);
  }
  ~Feed() { close(writer_); }
  void put(const std::string &block) {
    size_t done = 0;
    while (done < block.size()) {
      ssize_t n = send(writer_, block.data() + done, block.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
  }
  int reader = -1;

 private:
  int writer_ = -1;
};

// The hand-written reader: lines split out of read(2) chunks. Returns the number of lines of
// the expected length.
int raw_read_lines(int fd, char *line, size_t line_size) {
  char buf[FB_BUFSIZE];
  size_t have = 0;  // characters of the current line already in `line`
  int good = 0;
  int lines = 0;
  while (lines < kLines) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const char *p = buf;
    const char *end = buf + n;
    while (p < end) {
      const char *lf = static_cast<const char *>(memchr(p, '\n', end - p));
      size_t run = (lf ? lf : end) - p;
      if (have + run >= line_size) return -1;
      memcpy(line + have, p, run);
      have += run;
      if (!lf) break;
      line[have] = 0;
      if (have == kLineLength) good++;
      lines++;
      have = 0;
      p = lf + 1;
    }
  }
  return good;
}

int handle_read_lines(KIVSocket *ref, char *line, int line_size) {
  deadline_t deadline;
  deadline_init(50, &deadline);
  int good = 0;
  for (int i = 0; i < kLines; i++)
    if (nread_linet(ref, line, line_size, &deadline) == kLineLength) good++;
  return good;
}

void BM_LineRead(benchmark::State &state) {
  const std::string block = make_block();
  Feed raw_feed;
  Feed our_feed;
  FaxData *handle = fd_create();
  fd_fb_create(handle, our_feed.reader);
  KIVSocket *ref = fd_fb_get(handle);
  char line[256];
  using clock = std::chrono::steady_clock;
  double raw_total = 0;
  double our_total = 0;
  bool raw_first = true;
  for (auto _ : state) {
    raw_feed.put(block);
    our_feed.put(block);
    usleep(20);  // let the loopback deliver both blocks

    // Who goes first alternates, so neither gains from the other warming the caches.
    double raw_s = 0;
    double our_s = 0;
    int raw_good = 0;
    int our_good = 0;
    for (int turn = 0; turn < 2; turn++) {
      auto start = clock::now();
      if ((turn == 0) == raw_first) {
        raw_good = raw_read_lines(raw_feed.reader, line, sizeof line);
        raw_s = std::chrono::duration<double>(clock::now() - start).count();
      } else {
        our_good = handle_read_lines(ref, line, sizeof line);
        our_s = std::chrono::duration<double>(clock::now() - start).count();
      }
    }
    raw_first = !raw_first;
    benchmark::DoNotOptimize(line[0]);
    if (raw_good != kLines || our_good != kLines) {
      state.SkipWithError("short line");
      break;
    }
    raw_total += raw_s;
    our_total += our_s;
    state.SetIterationTime(our_s);
  }
  double iterations = static_cast<double>(state.iterations());
  if (iterations > 0 && raw_total > 0) {
    state.counters["raw_ns"] = raw_total * 1e9 / iterations;
    state.counters["ours_ns"] = our_total * 1e9 / iterations;
    state.counters["ratio"] = our_total / raw_total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block.size());
  fd_fb_release(ref);
  fd_fb_release(reinterpret_cast<KIVSocket *>(handle));  // closes the handle's reading end
  fd_free(handle);
  close(raw_feed.reader);
}
BENCHMARK(BM_LineRead)->UseManualTime();

}  // namespace
