// The in-memory index of the spool tree: one node per directory below a store's spool
// subdirectory, counting the files of each leaf so that new files go where there is room.
//
// A store's files live in <basedir>/<store dir>/a/b/c/<base>-<id>.dat, where a, b and c are
// numbered directories "000".."255" (or a name found on disk). A directory holds at most 256
// numbered children and a leaf is full at 256 files; 256 is where new files go elsewhere, not a
// hard limit (two threads looking at once may both pick the same leaf).
//
// Each node's `lock` guards its `count` and `children`; it is never held while descending into a
// child. `index`, `name` and `parent` are fixed when the node is made and read without the lock.
// Nodes are owned by their parent's children list; the roots (one per store) are created by
// dirinfo_init and freed by dirinfo_clear on the main thread while no other thread uses the tree.
#ifndef KIV_DAEMON_SPOOLTREE_H
#define KIV_DAEMON_SPOOLTREE_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"

// The stores with files in the tree, and the subdirectory each uses.
#define DIRINFO_BASE_QE 0           // "qe"
#define DIRINFO_BASE_DLR 1          // "dlr"
#define DIRINFO_BASE_SAT 2          // "sat"
#define DIRINFO_BASE_KWSESSION 3    // "kwsession"
#define DIRINFO_BASE_TRANSACTION 4  // "trans"
#define DIRINFO_NBASES 5

#define DIRINFO_FANOUT 256  // numbered children of a directory, and files of a full leaf

typedef struct dirinfo_s {
  int count;                 // files counted in this directory
  int index;                 // position among the parent's numbered children (0-255)
  char *name;                // the directory name on disk; null when named by its index
  mutex_t lock;              // guards count and children
  struct dirinfo_s *parent;  // null for a root
  pbuf_t children;           // slots 0-255 by index, named children after them; the list frees them
} dirinfo_t;

// Create the roots of every store (again after dirinfo_clear), and free them with all children.
void dirinfo_init(void);
void dirinfo_clear(void);

// The root of a store; null for an unknown base or before dirinfo_init.
dirinfo_t *dirinfo_find(int base);
// The subdirectory name of a store ("qe", ...); null for an unknown base.
const char *dirinfo_dirname(int base);
// The first leaf with fewer than 256 files, in depth-first index order (000/000/000, then
// 000/000/001, ...), creating the numbered nodes on the way; null when every leaf is full.
dirinfo_t *dirinfo_findslot(int base);

// Build into filename the path of a new file of the store,
// basedir/<store dir>/a/b/c/basepart-ID.dat, with ID idbuf, or id as eight digits when idbuf is
// null. Missing directories are created (0700) with makedir; with makedir a file not there yet is
// counted in its leaf. Returns the leaf, or null (unknown base, no room, a directory missing
// without makedir or not creatable).
dirinfo_t *dirinfo_getfilename2(const char *basedir, int base, const char *basepart, int id,
                                const char *idbuf, vbuf_t *filename, int makedir);

// Count one more file in the node; null ignored.
void dirinfo_addchild(dirinfo_t *dir);
// Remove the file at path (or an empty directory) and count one file out of node (never below 0).
// Without force, a null path, a path that cannot be looked at or a failed removal changes nothing;
// with force only the count goes down. 0 when counted out, else -1.
int dirinfo_unlink2(dirinfo_t *node, const char *path, int force);
// dirinfo_unlink2 without force.
int dirinfo_unlink(dirinfo_t *node, const char *path);

// The child of node for a directory name found on disk: a decimal number 0-255 is the numbered
// child of that index (created with that name when missing), any other name a named child after
// the numbered slots, which is never chosen for new files. Null for a null node or name.
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);
// The parent of node; null for a root or a null node.
static inline dirinfo_t *dirinfo_get_parent(const dirinfo_t *node) {
  return node != nullptr ? node->parent : nullptr;
}

#endif  // KIV_DAEMON_SPOOLTREE_H
