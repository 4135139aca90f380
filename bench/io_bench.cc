// Line reads through the connection handle beside raw read(2) of the same bytes, over a loopback
// TCP connection. Goal: the handle within 1.5x of raw reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback connection whose writing end puts one block into the socket before each timed
// iteration, so both readers find the same bytes waiting and only the reading is measured.
class Feed {
 public:
  Feed() : block_(make_block()) {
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
  // One block into the connection, outside the timed part.
  void refill(benchmark::State &state) {
    state.PauseTiming();
    size_t done = 0;
    while (done < block_.size()) {
      ssize_t n = send(writer_, block_.data() + done, block_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
    usleep(20);  // let the loopback deliver it
    state.ResumeTiming();
  }
  size_t block_size() const { return block_.size(); }
  int reader = -1;

 private:
  std::string block_;
  int writer_ = -1;
};

void BM_RawRead(benchmark::State &state) {
  Feed feed;
  char buf[FB_BUFSIZE];
  for (auto _ : state) {
    feed.refill(state);
    size_t left = feed.block_size();
    while (left > 0) {
      ssize_t n = read(feed.reader, buf, left < sizeof buf ? left : sizeof buf);
      if (n <= 0) break;
      left -= n;
    }
    benchmark::DoNotOptimize(buf[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * feed.block_size());
  close(feed.reader);
}
BENCHMARK(BM_RawRead);

void BM_HandleLineRead(benchmark::State &state) {
  Feed feed;
  FaxData *handle = fd_create();
  fd_fb_create(handle, feed.reader);
  KIVSocket *ref = fd_fb_get(handle);
  char line[256];
  for (auto _ : state) {
    feed.refill(state);
    deadline_t deadline;
    deadline_init(50, &deadline);
    for (int i = 0; i < kLines; i++)
      if (nread_linet(ref, line, sizeof line, &deadline) != kLineLength)
        state.SkipWithError("short line");
    benchmark::DoNotOptimize(line[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * feed.block_size());
  fd_fb_release(ref);
  fd_fb_release(reinterpret_cast<KIVSocket *>(handle));  // closes the reading end
  fd_free(handle);
}
BENCHMARK(BM_HandleLineRead);

}  // namespace
