// Loading the spool files left by an earlier run: each file goes to the reader of its store.
//
// Every file found in a store is counted in its tree node. Message files are read and deleted by
// the queue file reader; one it deleted is counted out again with the messages the reader counted
// for it, one it could not take over stays.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base/log.h"
#include "daemon/spool.h"
#include "message/store/queuefile.h"
#include "services/spoolfiles.h"

namespace {

bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void *load_enter(persistinfo_t *info, const char *path) {
  persist_enterdir(info, path);
  return nullptr;
}

void load_leave(const char *path, persistinfo_t *info, void * /*context*/) {
  persist_leavedir(info, path);
}

int counted(dirinfo_t *node) {
  if (node == nullptr) return 0;
  MutexGuard guard(&node->lock);
  return node->count;
}

void load_message(persistinfo_t *info, const std::string &path, const char *name) {
  if (starts_with(name, "body-")) return;
  int before = counted(info->dirinfo);
  int n = queues_loadfile(nullptr, path.c_str(), info->dirinfo);
  if (n > 0) info->nentries += n;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The file is gone, so neither it nor the messages the queue reader counted for it (one each,
    // through its hook) stay counted; no other thread runs yet.
    int added = counted(info->dirinfo) - before;
    for (int i = 0; i <= (added > 0 ? added : 0); i++) dirinfo_unlink2(info->dirinfo, nullptr, 1);
  }
}

void load_file(const char *dir, const char *name, persistinfo_t *info) {
  persist_file_t type = info->filetype;
  if (type == PI_NONE) {
    if (starts_with(name, "qe-"))
      type = PI_QE;
    else if (starts_with(name, "dlr-"))
      type = PI_DLR;
  }
  std::string path = std::string(dir) + "/" + name;
  if (type != PI_NONE) dirinfo_addchild(info->dirinfo);
  switch (type) {
    case PI_QE:
      load_message(info, path, name);
      break;
    case PI_DLR:
      dlr_load(path.c_str(), info->dirinfo);
      break;
    case PI_SAT:
      satentry_load(info->satpool, path.c_str(), info->now);
      break;
    case PI_KWSESSION:
      kwsession_load(path.c_str(), info->dirinfo);
      break;
    case PI_NONE:
    case PI_LEVELDB:
      break;
  }
}

}  // namespace

int persist_load(void) {
  static const char op[] = "persist_load";
  xlog(XLOG_DEBUG, "%s: start\n", op);
  persistinfo_t info;
  persist_info_init(&info);
  info.prefunc = load_enter;
  info.filefunc = load_file;
  info.postfunc = load_leave;
  persist_recurse(info.name, &info);
  xlog(XLOG_INFO, "%s: done\n", op);
  return info.nentries;
}
