// The daily clean-up of the spool tree: files older than their store keeps them and directories
// left empty for an hour are removed. A store directory itself and the files lying in it are never
// touched.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "daemon/persistfiles.h"
#include "daemon/spool.h"
#include "services/spoolfiles.h"

namespace {

const time_t kCleanupInterval = 86400;
const time_t kEmptyDirAge = 3600;
const time_t kStaleAge = 864000;           // ten days
const time_t kStaleIncomingDlr = 2678400;  // 31 days
const time_t kSatMargin = 259200;          // three days past the longest pool expiry

// One per directory being walked.
typedef struct cleanup_s {
  int isempty;  // 1 until an entry is seen
} cleanup_t;

// The store directory being walked: emptied of files, it stays (main thread only).
std::string walk_root;

void *cleanup_enter(persistinfo_t *info, const char *path) {
  cleanup_t *c = static_cast<cleanup_t *>(log_malloc(sizeof(cleanup_t), "cleanup_enter"));
  c->isempty = 1;
  persist_enterdir(info, path);
  return c;
}

void cleanup_entry(void *context) { static_cast<cleanup_t *>(context)->isempty = 0; }

void cleanup_file(const char *dir, const char *name, persistinfo_t *info) {
  if (info->stbuf.st_mtime + info->stalefileage >= info->now) return;
  std::string path = std::string(dir) + "/" + name;
  xlog(XLOG_DEBUG, "%s: removing forgotten spool file %s\n", "persist_cleanup", path.c_str());
  dirinfo_unlink(info->dirinfo, path.c_str());
}

void cleanup_leave(const char *path, persistinfo_t *info, void *context) {
  cleanup_t *c = static_cast<cleanup_t *>(context);
  struct stat st;
  if (c->isempty && walk_root != path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_mtime + kEmptyDirAge < info->now) {
    xlog(XLOG_DEBUG, "%s: removing empty spool dir %s\n", "persist_cleanup", path);
    dirinfo_unlink(info->dirinfo, path);
  }
  persist_leavedir(info, path);
  free(c);
}

}  // namespace

void persist_cleanup(void) {
  static const char op[] = "persist_cleanup";
  if (!persistfiles) return;
  if (time(nullptr) - persist_last < kCleanupInterval) return;
  const struct {
    const char *dir;
    time_t age;
  } stores[] = {
      {"qe", kStaleAge},
      {"dlr", kStaleAge},
      {"dlr_in", kStaleIncomingDlr},
      {"trans", kStaleAge},
      {"sat", static_cast<time_t>(satpool_maxexpire) + kSatMargin},
  };
  for (const auto &store : stores) {
    persistinfo_t info;
    persist_info_init(&info);
    info.stalefileage = store.age;
    info.prefunc = cleanup_enter;
    info.entryfunc = cleanup_entry;
    info.filefunc = cleanup_file;
    info.postfunc = cleanup_leave;
    std::string path = std::string(info.name) + "/" + store.dir;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The load never follows it either; its files lie outside the spool tree.
      xlog(XLOG_DEBUG, "%s: skipping symbolic link %s\n", op, path.c_str());
      continue;
    }
    xlog(XLOG_DEBUG, "%s: checking %s\n", op, path.c_str());
    walk_root = path;
    persist_recurse(path.c_str(), &info);
  }
  persist_last = time(nullptr);
}
