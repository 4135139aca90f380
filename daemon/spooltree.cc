// The spool tree index: the roots, the search for a leaf with room, file paths and counts.
//
// The roots array is written only by dirinfo_init and dirinfo_clear (main thread, no other user);
// everything below a root is guarded node by node as spooltree.h says.
#include "daemon/spooltree.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/text/util.h"
#include "base/containers/xmalloc.h"

namespace {

// Indexed by the DIRINFO_BASE_ numbers, so the order must follow theirs.
const char *const kStoreDirs[DIRINFO_NBASES] = {"qe", "dlr", "sat", "kwsession", "trans"};

dirinfo_t *roots[DIRINFO_NBASES];

// Frees a whole subtree: the children list was set up with this same function, so destroying it
// comes back here for each child. The node's own lock and name go afterwards.
void dirinfo_free(void *item) {
  dirinfo_t *node = static_cast<dirinfo_t *>(item);
  pbuf_destroy(&node->children);
  mutex_destroy(&node->lock);
  free(node->name);
  free(node);
}

dirinfo_t *dirinfo_create(dirinfo_t *parent, int index, const char *name) {
  // The zeroed memory gives the node its starting count of 0.
  dirinfo_t *node = static_cast<dirinfo_t *>(log_calloc(1, sizeof(dirinfo_t), "dirinfo_create"));
  node->index = index;
  node->name = name != nullptr ? strdup(name) : nullptr;
  node->parent = parent;
  mutex_init(&node->lock);
  pbuf_init(&node->children, 8, 0, dirinfo_free);
  return node;
}

// The numbered child at index, created when missing. REQUIRES: node->lock held.
dirinfo_t *numbered_child_locked(dirinfo_t *node, int index, const char *name) {
  // Lookup and insertion happen under one hold of the lock, so two threads cannot both create a
  // child for the same slot.
  dirinfo_t *child = static_cast<dirinfo_t *>(pbuf_getat(&node->children, index));
  if (child != nullptr) return child;
  child = dirinfo_create(node, index, name);
  pbuf_putat(&node->children, index, child);
  xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n",
       "dirinfo_findchild", static_cast<void *>(node), static_cast<void *>(node->children.ptr),
       static_cast<void *>(child), index);
  return child;
}

// Depth-first search below node (at depth level) for a leaf with room.
dirinfo_t *dirinfo_findchild(dirinfo_t *node, int level) {
  // The root is level 0, so level 3 is the c directory of a/b/c, the only kind that holds files.
  // The leaf is returned without reserving a place; its count rises later, in dirinfo_addchild.
  if (level == 3) {
    MutexGuard guard(&node->lock);
    if (node->count >= DIRINFO_FANOUT) return nullptr;
    xlog(XLOG_DEBUG2, "%s: Found a free spot in %p, %d elements so far.\n", "dirinfo_findchild",
         static_cast<void *>(node), node->count);
    return node;
  }
  for (int i = 0; i < DIRINFO_FANOUT; i++) {
    dirinfo_t *child;
    {
      // The guard ends with this block, before the recursion, so a thread never holds a parent's
      // lock while it waits for a child's. The child pointer stays usable because nodes are freed
      // only by dirinfo_clear.
      MutexGuard guard(&node->lock);
      child = numbered_child_locked(node, i, nullptr);
    }
    // Full subtrees return null and the loop moves on to the next index. As each search starts
    // from 0 again, room freed in an early leaf is used before later ones.
    if (dirinfo_t *leaf = dirinfo_findchild(child, level + 1)) return leaf;
  }
  return nullptr;
}

// The directory name of a node: as found on disk, else its index in three digits.
std::string node_dirname(const dirinfo_t *node) {
  if (node->name != nullptr) return node->name;
  char digits[16];
  // Index 7 becomes "007"; a node read from disk as "7" keeps that name instead, so the path leads
  // to the existing directory.
  snprintf(digits, sizeof(digits), "%03d", node->index);
  return digits;
}

// Make sure path is a directory: created (0700) with makedir, else it must exist.
bool ensure_dir(const std::string &path, int makedir) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT || !makedir) return false;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST means that someone else made the entry between the stat and the mkdir. That is fine as
  // long as it is a directory, hence the second look.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole decimal number 0-255, else -1.
int numbered_name(const char *name) {
  // Three digits at most keep n at 999 or below, so it cannot overflow. "007" gives 7, while
  // "0007" and "300" give -1.
  if (*name == 0 || strlen(name) > 3) return -1;
  int n = 0;
  for (const char *p = name; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return n < DIRINFO_FANOUT ? n : -1;
}

}  // namespace

void dirinfo_init(void) {
  for (int base = 0; base < DIRINFO_NBASES; base++)
    if (roots[base] == nullptr) roots[base] = dirinfo_create(nullptr, 0, nullptr);
}

void dirinfo_clear(void) {
  // The loop variable is a reference to the array element, so the null below lands in roots itself
  // and lets dirinfo_init create a fresh root.
  for (dirinfo_t *&root : roots) {
    if (root != nullptr) dirinfo_free(root);
    root = nullptr;
  }
}

dirinfo_t *dirinfo_find(int base) {
  return base >= 0 && base < DIRINFO_NBASES ? roots[base] : nullptr;
}

const char *dirinfo_dirname(int base) {
  return base >= 0 && base < DIRINFO_NBASES ? kStoreDirs[base] : nullptr;
}

dirinfo_t *dirinfo_findslot(int base) {
  dirinfo_t *root = dirinfo_find(base);
  return root != nullptr ? dirinfo_findchild(root, 0) : nullptr;
}

dirinfo_t *dirinfo_getfilename2(const char *basedir, int base, const char *basepart, int id,
                                const char *idbuf, vbuf_t *filename, int makedir) {
  static const char op[] = "dirinfo_getfilename2";
  const char *storedir = dirinfo_dirname(base);
  if (storedir == nullptr || basedir == nullptr) return nullptr;
  std::string path = std::string(basedir) + "/" + storedir;
  // The store directory is checked before a slot is sought, so a failure here creates no nodes.
  if (!ensure_dir(path, makedir)) return nullptr;
  dirinfo_t *leaf = dirinfo_findslot(base);
  if (leaf == nullptr || leaf->parent == nullptr || leaf->parent->parent == nullptr) return nullptr;
  // The root is left out because its directory is the store name already in path.
  const dirinfo_t *levels[3] = {leaf->parent->parent, leaf->parent, leaf};
  for (const dirinfo_t *node : levels) {
    path += '/';
    path += node_dirname(node);
    // mkdir makes one level only, so each directory must be in place before the next name is
    // added.
    if (!ensure_dir(path, makedir)) return nullptr;
  }
  char number[16];
  // The id 42 gives "00000042", and with the base part "m" the file is "m-00000042.dat". number
  // stays unset when idbuf is given and is not read then.
  if (idbuf == nullptr) snprintf(number, sizeof(number), "%08d", id);
  path += std::string("/") + (basepart != nullptr ? basepart : "") + "-" +
          (idbuf != nullptr ? idbuf : number) + ".dat";
  struct stat st;
  // The file is counted here, before the caller has written it. A path that already exists is not
  // counted again, so rewriting a file leaves the count right.
  if (makedir && lstat(path.c_str(), &st) != 0 && errno == ENOENT) dirinfo_addchild(leaf);
  xlog(XLOG_DEBUG, "%s: type %d, base %s, id %s, file %s, dir %p\n", op, base,
       basepart != nullptr ? basepart : "", idbuf != nullptr ? idbuf : number, path.c_str(),
       static_cast<void *>(leaf));
  vbuf_set_slice(filename, slice_t{static_cast<uint32_t>(path.size()), path.data()});
  return leaf;
}

void dirinfo_addchild(dirinfo_t *dir) {
  if (dir == nullptr) return;
  int count;
  {
    MutexGuard guard(&dir->lock);
    // The new count is copied under the lock so that the message can be logged after its release.
    count = ++dir->count;
  }
  xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", "dirinfo_addchild",
       static_cast<void *>(dir), count);
}

// The file is removed first and the count lowered after, so a failed removal leaves the count as
// it was. With a null node the file is still removed, yet the result is -1.
int dirinfo_unlink2(dirinfo_t *node, const char *path, int force) {
  if (!force) {
    if (path == nullptr) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) {
      // A file that is already gone is not logged, but it still returns -1 and leaves the count
      // alone.
      if (errno != ENOENT)
        xlog(XLOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", "dirinfo_unlink2", path,
             -1, errno);
      return -1;
    }
    if (zrt_unlink(path) != 0) return -1;
  }
  if (node == nullptr) return -1;
  MutexGuard guard(&node->lock);
  if (node->count > 0) node->count--;
  return 0;
}

int dirinfo_unlink(dirinfo_t *node, const char *path) { return dirinfo_unlink2(node, path, 0); }

dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name) {
  if (node == nullptr || name == nullptr) return nullptr;
  // Held over both the search and the insertion, so that two threads asking for the same new name
  // get one node.
  MutexGuard guard(&node->lock);
  int index = numbered_name(name);
  if (index >= 0) return numbered_child_locked(node, index, name);
  // Slots below DIRINFO_FANOUT belong to numbered children, so named ones are sought only from 256
  // on.
  for (int i = DIRINFO_FANOUT; i < pbuf_size(&node->children); i++) {
    dirinfo_t *child = static_cast<dirinfo_t *>(pbuf_getat(&node->children, i));
    if (child != nullptr && child->name != nullptr && strcmp(child->name, name) == 0) return child;
  }
  // Index -1 marks a child without a number; its path component comes from the name.
  dirinfo_t *child = dirinfo_create(node, -1, name);
  // The first named child goes to slot 256 even when the list is shorter, and later ones to the
  // end: size 10 gives 256, size 258 gives 258. dirinfo_findchild stops before 256 and so never
  // reaches them.
  int at =
      pbuf_size(&node->children) > DIRINFO_FANOUT ? pbuf_size(&node->children) : DIRINFO_FANOUT;
  pbuf_putat(&node->children, at, child);
  return child;
}
