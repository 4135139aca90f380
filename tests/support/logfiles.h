// Test helper: every log line written while it lives, read back from the files of a private log
// directory (KIVLOGDIR), which it removes at the end.
#ifndef KIV_TESTS_SUPPORT_LOGFILES_H
#define KIV_TESTS_SUPPORT_LOGFILES_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"

class LogFiles {
 public:
  LogFiles() {
    char templ[] = "/tmp/kivlogfilesXXXXXX";
    dir_ = mkdtemp(templ) ? templ : "";
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
  }
  ~LogFiles() {
    logserver_free();
    std::filesystem::remove_all(dir_);
    unsetenv("KIVLOGDIR");
  }
  LogFiles(const LogFiles &) = delete;
  LogFiles &operator=(const LogFiles &) = delete;

  // The text of every file written so far, in directory order.
  std::string Text() const {
    std::string out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }

 private:
  std::string dir_;
};

#endif  // KIV_TESTS_SUPPORT_LOGFILES_H
