// The shape of the source tree, which every later change keeps: small files, folders a reader can
// take in (a library folder past about 60 files is split by concept), a README in every library
// folder, and layering (base < config < message < the rest: a lower layer never includes a higher
// one's headers; base may read the configuration getters, and the log-rotation walk at the top of
// base/ alone reaches the database profiles and plug-in pools).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const kLibraries[] = {"base",   "config",   "message", "connector", "daemon", "plugin",
                                  "protocol", "policy", "services", "web",      "mms"};
// Folders that grow by file name for now and stay flat.
const char *const kFlatAllowed[] = {"policy", "services"};
constexpr size_t kFolderFiles = 60;
constexpr size_t kSourceLines = 800;
constexpr size_t kHeaderLines = 500;

fs::path root() {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return src != nullptr ? fs::path(src) : fs::current_path();
}

bool skipped_dir(const fs::path &p) {
  const std::string name = p.filename().string();
  return name == "build" || name == "node_modules" || name == "seeds" || name == "data" ||
         (!name.empty() && name[0] == '.');
}

// Every file below dir, skipping build output, installed packages, fuzz seeds and test data.
std::vector<fs::path> walk(const fs::path &dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && skipped_dir(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> library_dirs() {
  std::vector<fs::path> dirs;
  for (const char *lib : kLibraries) {
    const fs::path top = root() / lib;
    if (!fs::is_directory(top)) continue;
    dirs.push_back(top);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory()) dirs.push_back(it->path());
    }
  }
  return dirs;
}

size_t line_count(const fs::path &p) {
  std::ifstream in(p);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

std::string rel(const fs::path &p) { return fs::relative(p, root()).string(); }

TEST(Tree, SourceFilesAndHeadersStaySmall) {
  const char *const tops[] = {"base", "config", "message", "connector", "daemon", "plugin",
                              "protocol", "policy", "services", "web", "mms", "tools", "tests",
                              "bench"};
  size_t seen = 0;
  for (const char *top : tops) {
    for (const fs::path &p : walk(root() / top)) {
      const std::string ext = p.extension().string();
      const bool header = ext == ".h";
      if (!header && ext != ".cc" && ext != ".c" && ext != ".js") continue;
      ++seen;
      const size_t limit = header ? kHeaderLines : kSourceLines;
      EXPECT_LE(line_count(p), limit) << rel(p);
    }
  }
  EXPECT_GT(seen, 500u) << "the walk found the tree at " << root();
}

TEST(Tree, LibraryFoldersAreSplitByConceptPastSixtyFiles) {
  for (const fs::path &dir : library_dirs()) {
    const std::string name = rel(dir);
    bool flat_allowed = false;
    for (const char *f : kFlatAllowed) flat_allowed |= name == f;
    if (flat_allowed) continue;
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_LE(files, kFolderFiles) << name;
  }
}

TEST(Tree, EveryLibraryFolderHasAReadme) {
  std::vector<fs::path> dirs = library_dirs();
  dirs.push_back(root() / "tools");
  for (const fs::path &dir : dirs) {
    const fs::path readme = dir / "README.md";
    EXPECT_TRUE(fs::is_regular_file(readme)) << rel(dir);
    if (fs::is_regular_file(readme)) {
      EXPECT_GE(line_count(readme), 3u) << rel(readme);
    }
  }
}

TEST(Tree, LowerLayersIncludeNoHigherHeaders) {
  const std::map<std::string, int> rank = {{"base", 0}, {"config", 1}, {"message", 2}};
  const std::regex include(R"re(^\s*#\s*include\s*"([a-z_]+)/[^"]+")re");
  size_t checked = 0;
  for (const auto &[top, r] : rank) {
    for (const fs::path &p : walk(root() / top)) {
      const std::string ext = p.extension().string();
      if (ext != ".cc" && ext != ".h" && ext != ".c") continue;
      const std::string name = rel(p);
      const bool rotation_walk = name.rfind("base/logwalk.", 0) == 0;
      std::ifstream in(p);
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        ++checked;
        const std::string to = m[1].str();
        auto it = rank.find(to);
        const int to_rank = it != rank.end() ? it->second : 3;
        if (to_rank <= r) continue;
        if (top == "base" && to == "config") continue;
        if (rotation_walk) continue;
        ADD_FAILURE() << name << ":" << n << " includes a " << to << "/ header";
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
