// Test support: the connector tests' log files (the spool directory's log/), read back whole,
// by file or one after the other, and what was added to them since an earlier look.
#ifndef KIV_TESTS_CONNECTOR_LOG_TEXTS_H
#define KIV_TESTS_CONNECTOR_LOG_TEXTS_H

#include <filesystem>
#include <map>
#include <string>

#include "tests/message/store_fixture.h"

namespace logtexts {

// Every log file's text so far (event logs, PDU logs and the debug lines), by file name.
inline std::map<std::string, std::string> ByFile(const SpoolDir &spool) {
  std::map<std::string, std::string> all;
  for (const auto &e : std::filesystem::directory_iterator(spool.path("log")))
    if (e.is_regular_file())
      all[e.path().filename()] = spool.read("log/" + e.path().filename().string());
  return all;
}

// What was written to the log files since before (ByFile then); a new file counts whole.
inline std::string Since(const SpoolDir &spool, const std::map<std::string, std::string> &before) {
  std::string added;
  for (const auto &[name, text] : ByFile(spool)) {
    auto it = before.find(name);
    added += it == before.end() ? text : text.substr(it->second.size());
  }
  return added;
}

// Every log file's text, one after the other.
inline std::string All(const SpoolDir &spool) {
  std::string all;
  for (const auto &e : std::filesystem::recursive_directory_iterator(spool.path("log")))
    if (e.is_regular_file()) all += spool.read("log/" + e.path().filename().string());
  return all;
}

}  // namespace logtexts

#endif  // KIV_TESTS_CONNECTOR_LOG_TEXTS_H
