// The HTTP reply reader beside the least a client does, in the same run: a kept-alive connection
// (a socket pair) that carries one reply per iteration. Reply/Read writes the reply and reads it
// with http_read_reqresponse (status line, five header fields, the body by Content-Length or
// chunked); Reply/Recv writes the same bytes and takes them back with read(2), the harness
// ceiling. Both report replies a second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"

namespace {

const std::string kBody = "46700000001 0 OK 1f3a9c2e-7d41-4b8e-9e55-0c2d8a6b1e07\r\n";

std::string Reply(bool chunked) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Date: Tue, 05 Mar 2024 09:07:03 GMT\r\n"
      "Server: smsc-sim/2.1\r\n"
      "Content-Type: text/plain\r\n"
      "Cache-Control: no-cache\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  char size[16];
  snprintf(size, sizeof size, "%zX", kBody.size());
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kBody + "\r\n0\r\n\r\n";
}

struct Pair {
  int sv[2] = {-1, -1};
  FaxData *handle = nullptr;
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    handle = fd_create();
    fd_fb_create(handle, sv[0]);
  }
  ~Pair() {
    fd_fb_release(reinterpret_cast<KIVSocket *>(handle));
    fd_free(handle);
    close(sv[1]);
  }
};

void Read(benchmark::State &state) {
  const std::string reply = Reply(state.range(0) != 0);
  connector_t *c = connector_create("bench");
  c->protocol = PROTOCOL_HTTP;
  connectorchild_t *cc = connectorchild_create(c, 0);
  Pair pair;
  http_response_t resp;
  http_response_init(&resp);
  int bad = 0;
  for (auto _ : state) {
    if (write(pair.sv[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) bad++;
    http_response_clear(&resp);
    deadline_t deadline;
    deadline_init(50, &deadline);
    http_read_reqresponse(cc, reinterpret_cast<KIVSocket *>(pair.handle), &resp, &deadline,
                          nullptr);
    if (resp.status != 200 || resp.data.len != kBody.size()) bad++;
    benchmark::DoNotOptimize(resp.data_slice);
  }
  state.counters["bad"] = bad;
  state.SetItemsProcessed(state.iterations());
  http_response_destroy(&resp);
  connectorchild_destroy(cc);
  connector_free(c);
}

void Recv(benchmark::State &state) {
  const std::string reply = Reply(state.range(0) != 0);
  Pair pair;
  char buf[4096];
  int bad = 0;
  for (auto _ : state) {
    if (write(pair.sv[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) bad++;
    size_t got = 0;
    while (got < reply.size()) {
      ssize_t n = read(pair.sv[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != reply.size()) bad++;
    benchmark::DoNotOptimize(buf);
  }
  state.counters["bad"] = bad;
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Read)->Name("Reply/Read")->ArgName("chunked")->Arg(0)->Arg(1);
BENCHMARK(Recv)->Name("Reply/Recv")->ArgName("chunked")->Arg(0)->Arg(1);
