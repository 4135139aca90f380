// Repeated messages of the network layer (resolver failures, TLS errors, paused addresses).
#include "base/net/io_int.h"
#include "base/log/repeat.h"

void net_log_repeated(int level, const std::string &text) {
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append2(&v, text.data(), static_cast<int>(text.size()));
  periodic_entry(nullptr, level, &v);
  vbuf_freeptr(&v);
}
