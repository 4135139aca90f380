// The thread-count measurement: threads that each block on a mutex of their own are created until
// the system refuses one; then all are released and joined.
#include <pthread.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "daemon/options.h"

namespace {

struct Blocked {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_t thread{};
};

void *wait_for_release(void *arg) {
  auto *blocked = static_cast<Blocked *>(arg);
  pthread_mutex_lock(&blocked->mutex);
  pthread_mutex_unlock(&blocked->mutex);
  return nullptr;
}

}  // namespace

void kiv_countthreads(void) {
  std::vector<std::unique_ptr<Blocked>> list;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 0;
  if (pthread_attr_getstacksize(&attr, &stack) == 0) pthread_attr_setstacksize(&attr, 524288);
  for (;;) {
    auto blocked = std::make_unique<Blocked>();
    pthread_mutex_lock(&blocked->mutex);
    if (pthread_create(&blocked->thread, &attr, wait_for_release, blocked.get()) != 0) {
      pthread_mutex_unlock(&blocked->mutex);
      break;
    }
    list.push_back(std::move(blocked));
  }
  pthread_attr_destroy(&attr);
  fprintf(stderr, "%s: Successfully created %d threads.\n", "kiv_countthreads",
          static_cast<int>(list.size()));
  for (auto &blocked : list) {
    pthread_mutex_unlock(&blocked->mutex);
    pthread_join(blocked->thread, nullptr);
  }
}
