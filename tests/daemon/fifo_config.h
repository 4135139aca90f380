// Test support for the refresh tests: server.cfg as a FIFO, so that a refresh blocks in reading
// it until the test hands it its text, which lets a test act at a known point inside a refresh.
//
// The destructor keeps offering an empty file (about 20 seconds at most) until no reader waits,
// so a failed test never leaves a refresh blocked on the FIFO.
#ifndef KIV_TESTS_DAEMON_FIFO_CONFIG_H
#define KIV_TESTS_DAEMON_FIFO_CONFIG_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/thread/deadline.h"

class FifoConfig {
 public:
  explicit FifoConfig(std::string path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
  }
  ~FifoConfig() {
    for (int i = 0; i < 2000 && readers_ > 0; i++) {
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
        readers_--;
      } else {
        xpause(10);
      }
    }
    std::filesystem::remove(path_);
  }
  FifoConfig(const FifoConfig &) = delete;
  FifoConfig &operator=(const FifoConfig &) = delete;

  // Say that one more reader (a refresh) will come.
  void expect_reader() { readers_++; }
  // The writer end once a reader waits; -1 when none came within about 5 seconds.
  int wait_reader() const {
    for (int i = 0; i < 500; i++) {
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return fd;
      xpause(10);
    }
    return -1;
  }
  // Hand the waiting reader its text through the writer end from wait_reader.
  bool feed(int fd, const char *text) {
    bool ok = fd >= 0 && write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    if (fd >= 0) {
      close(fd);
      readers_--;
    }
    return ok;
  }

 private:
  std::string path_;
  int readers_ = 0;
};

#endif  // KIV_TESTS_DAEMON_FIFO_CONFIG_H
