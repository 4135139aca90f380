// Fuzz target: server.cfg as an operator (or a DBCONFIG export) writes it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "config/dynconf3.h"

namespace {

std::string *cfg_path;
std::string *cfg_dir;

// The product directory goes when the fuzzer ends.
void remove_dir() {
  std::error_code ec;
  if (cfg_dir != nullptr) std::filesystem::remove_all(*cfg_dir, ec);
}

// The product directory is in memory where the machine has a tmpfs: a disk file system writes
// back a file truncated and closed, and that write-back would be most of every input's time.
void setup() {
  char shm[] = "/dev/shm/kivfuzz.XXXXXX", tmp[] = "/tmp/kivfuzz.XXXXXX";
  const char *dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr) abort();
  cfg_dir = new std::string(dir);
  atexit(remove_dir);
  setenv("KIVDIR", dir, 1);
  setenv("KIVLOGDIR", dir, 1);
  cfg_path = new std::string(std::string(dir) + "/server.cfg");
  thread_loglevel = XLOG_CRITICAL;  // rejected lines are expected by the thousand
  dynconf3_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (cfg_path == nullptr) setup();
  thread_loglevel = XLOG_CRITICAL;
  FILE *f = fopen(cfg_path->c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  dynconf3_discard(dynconf3_new());
  return 0;
}
