// Repeated messages of the network layer (resolver failures, TLS errors, paused addresses).
#include "base/io_int.h"
#include "base/log.h"

void net_log_repeated(int level, const std::string &text) {
  xlog(level, "%s\n", text.c_str());
}
