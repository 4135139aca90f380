// The spool directory walk and the bookkeeping of the store, level and tree node it is in.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text/util.h"
#include "daemon/spool.h"
#include "services/sat.h"

namespace {

// The store directories recognised by the ending of a path outside a store.
struct StoreDir {
  // The leading slash makes the ending match a whole last component: "/qe" fits "/spool/qe" but
  // not "/spool/oldqe".
  const char *ending;
  persist_file_t type;
  int base;  // the tree's root, -1 for none
};
const StoreDir kStoreDirs[] = {
    {"/qe", PI_QE, DIRINFO_BASE_QE},
    {"/dlr", PI_DLR, DIRINFO_BASE_DLR},
    {"/kwsession", PI_KWSESSION, DIRINFO_BASE_KWSESSION},
    {"/leveldb", PI_LEVELDB, -1},
};

bool ends_with(const std::string &text, const char *ending) {
  size_t n = strlen(ending);
  // The length is tested first because size() - n would wrap around for a text shorter than the
  // ending.
  return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

// The part of path below the walk's root directory (path itself when it lies elsewhere), so that
// the names of the directories above the spool directory decide nothing.
std::string below_root(const persistinfo_t *info, const char *path) {
  size_t n = strlen(info->name);
  // The byte after the prefix must be a slash or the end. With the root "/data/spool",
  // "/data/spool/qe" becomes "/qe", while "/data/spool2/qe" is returned whole.
  if (n > 0 && strncmp(path, info->name, n) == 0 && (path[n] == '/' || path[n] == 0))
    return path + n;
  return path;
}

const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Handles the directory's own files first and its subdirectories afterwards. prefunc and postfunc
// enclose both and share the context; when the directory cannot be opened neither runs, so the
// calls stay paired.
int walk(const char *path, persistinfo_t *info, bool root) {
  static const char op[] = "persist_recurse";
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    if (errno != ENOENT)
      xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", op, path, errno);
    return -1;
  }
  void *context = info->prefunc != nullptr ? info->prefunc(info, path) : nullptr;
  std::vector<std::string> subdirs;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (info->entryfunc != nullptr) info->entryfunc(context);
    std::string full = std::string(path) + "/" + name;
    // The result stays in info->stbuf, where filefunc finds it. lstat describes a link itself
    // rather than its target, which the link test below depends on.
    if (lstat(full.c_str(), &info->stbuf) != 0) {
      xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", op, full.c_str(), errno);
      continue;
    }
    if (S_ISLNK(info->stbuf.st_mode)) {
      // A link could lead the load or the clean-up out of the spool tree.
      xlog(XLOG_DEBUG, "%s: skipping symbolic link %s\n", op, full.c_str());
    } else if (S_ISDIR(info->stbuf.st_mode)) {
      if (strcmp(name, "leveldb") == 0) continue;
      // Going to the front of the list has kwsession walked before its sibling directories; the
      // others keep the order readdir gave.
      if (strcmp(name, "kwsession") == 0)
        subdirs.insert(subdirs.begin(), full);
      else
        subdirs.push_back(full);
    } else if (S_ISREG(info->stbuf.st_mode) && !root && info->filefunc != nullptr) {
      // root is true only for the directory the walk started in, so plain files lying directly
      // there are not handed over.
      info->filefunc(path, name, info);
    }
  }
  // Closing before the descent keeps one directory handle open at a time, however deep the tree
  // is.
  closedir(dir);
  // The result is dropped on purpose of the loop: a subdirectory that cannot be opened does not
  // end the walk of the others.
  for (const std::string &sub : subdirs) walk(sub.c_str(), info, false);
  if (info->postfunc != nullptr) info->postfunc(path, info, context);
  return 0;
}

}  // namespace

time_t persist_last = 0;

void persist_info_init(persistinfo_t *info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  info->now = time(nullptr);
  info->filetype = PI_NONE;
  std::string root = spooldir != nullptr ? std::string(spooldir)
                                         : std::string(kivdir != nullptr ? kivdir : "") + "/spool";
  snprintf(info->name, sizeof(info->name), "%s", root.c_str());
}

int persist_recurse(const char *path, persistinfo_t *info) {
  if (path == nullptr || info == nullptr) return -1;
  return walk(path, info, true);
}

// Needs a matching persist_leavedir for each call, as level counts the directories entered since
// the store's own, which is level 1. Entering "/qe" and then "/qe/000" gives level 2 and the tree
// node for "000".
void persist_enterdir(persistinfo_t *info, const char *path) {
  if (info->filetype != PI_NONE) {
    info->level++;
    if (info->dirinfo != nullptr)
      info->dirinfo = dirinfo_getchild(info->dirinfo, last_component(path));
    return;
  }
  info->dirinfo = nullptr;
  std::string rel = below_root(info, path);
  size_t sat = rel.rfind("/sat/");
  // Exactly one non-empty component must follow "/sat/": "/sat/p1" opens the pool "p1", but "/sat"
  // alone leaves the type at PI_NONE.
  if (sat != std::string::npos && rel.size() > sat + 5 &&
      rel.find('/', sat + 5) == std::string::npos) {
    info->satpool = satpool_find(rel.c_str() + sat + 5);
    info->filetype = PI_SAT;
    info->level = 1;
    return;
  }
  for (const StoreDir &store : kStoreDirs) {
    if (!ends_with(rel, store.ending)) continue;
    info->filetype = store.type;
    info->dirinfo = dirinfo_find(store.base);
    info->level = 1;
    return;
  }
}

void persist_leavedir(persistinfo_t *info, const char *path) {
  xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_leavedir", path,
       static_cast<int>(info->filetype), info->level);
  if (info->filetype == PI_NONE) return;
  // Leaving level 1 leaves the store, so the type is reset and the next directory is matched
  // against the store endings again.
  if (info->level-- == 1) {
    info->satpool = nullptr;
    info->filetype = PI_NONE;
  }
  // At a store's root the parent is null, which ends the tracking; below it this undoes the step
  // to the child made on entering.
  info->dirinfo = dirinfo_get_parent(info->dirinfo);
}
