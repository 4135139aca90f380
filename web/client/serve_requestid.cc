// The request ids of keyword batches on the blocking road: "-" seconds "-" milliseconds "-" the
// instance's number "-" the process's batch counter.
//
// An instance's number is kept per instance name for the whole process, so it stays the same
// when the instance's thread starts again and differs between instances; the map is guarded by
// its own mutex and consulted once per start of a serving loop. The batch counter is atomic.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/vbuftype.h"
#include "web/client/serve_int.h"

namespace {

std::mutex numbers_lock;
std::map<std::string, int> *numbers = nullptr;  // under numbers_lock; lives as long as the process
std::atomic<long> batches{0};

}  // namespace

int http_instance_number(const char *nameno) {
  std::lock_guard<std::mutex> guard(numbers_lock);
  if (numbers == nullptr) numbers = new std::map<std::string, int>();
  auto [at, added] = numbers->emplace(nameno != nullptr ? nameno : "", 0);
  if (added) at->second = static_cast<int>(numbers->size());
  return at->second;
}

long http_next_batch_number(void) { return batches.fetch_add(1, std::memory_order_relaxed) + 1; }

void http_batch_requestid(vbuf_t *out, const struct timeval *now, int instance, long batch) {
  if (out == nullptr || now == nullptr) return;
  vbuf_init(out);
  vbuf_append_s_i_s_i_s(out, "-", static_cast<long>(now->tv_sec), "-",
                        static_cast<long>(now->tv_usec / 1000), "-");
  vbuf_append_s_i_s_i_s(out, "", instance, "-", batch, "");
}
