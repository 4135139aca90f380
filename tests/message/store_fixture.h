// Test support for the stores: a spool directory under a mkdtemp directory (the process-wide
// spooldir points at it while it lives), the logger writing into it, and a capture of the WARNING
// and worse lines written meanwhile; and the store's hooks for tests that pass a connector's name
// as the connector.
#ifndef KIV_TESTS_MESSAGE_STORE_FIXTURE_H
#define KIV_TESTS_MESSAGE_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/text/util.h"
#include "message/store/qe-db.h"

class SpoolDir {
 public:
  SpoolDir() {
    char tmpl[] = "/tmp/kivspool.XXXXXX";
    const char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
    std::filesystem::create_directory(dir_ + "/log");
    setenv("KIVLOGDIR", (dir_ + "/log").c_str(), 1);
    saved_spool_ = spooldir;
    saved_kivdir_ = kivdir;
    spooldir = strdup(dir_.c_str());
    kivdir = strdup(dir_.c_str());
    logserver_alloc();
    log_capture();
  }
  ~SpoolDir() {
    pbuf_free(log_get_captured());
    logserver_free();
    free(spooldir);
    free(kivdir);
    spooldir = saved_spool_;
    kivdir = saved_kivdir_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unsetenv("KIVLOGDIR");
  }
  SpoolDir(const SpoolDir &) = delete;
  SpoolDir &operator=(const SpoolDir &) = delete;

  const std::string &path() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  bool exists(const std::string &name) const { return std::filesystem::exists(path(name)); }
  void write(const std::string &name, const std::string &bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The WARNING and worse lines since the last call (the capture goes on).
  std::vector<std::string> warnings() {
    pbuf_t *got = log_get_captured();
    std::vector<std::string> lines;
    for (int i = 0; i < pbuf_size(got); i++)
      lines.emplace_back(static_cast<const char *>(pbuf_getat(got, i)));
    pbuf_free(got);
    log_capture();
    return lines;
  }
  // True when one of the captured lines contains the text (the capture goes on).
  bool warned(const std::string &needle) {
    for (const std::string &l : warnings())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::string dir_;
  char *saved_spool_ = nullptr;
  char *saved_kivdir_ = nullptr;
};

// The store's name of a connector in tests whose connectors are their names (a C string).
inline slice_t store_name_hook(const connector_t *c) {
  return slice_from_str(reinterpret_cast<const char *>(c));
}

// Installs the store's hooks with only store_name_hook.
inline void store_use_name_hooks() {
  qe_db_hooks_t h = {};
  h.connector_name = store_name_hook;
  qe_db_set_hooks(&h);
}

#endif  // KIV_TESTS_MESSAGE_STORE_FIXTURE_H
