// The in-memory index of the spool tree: one node per directory, counting the files below it.
//
// `lock` guards `count` and `children`; nodes are owned by their parent's children list.
#ifndef KIV_DAEMON_SPOOLTREE_H
#define KIV_DAEMON_SPOOLTREE_H

#include "base/mutex.h"
#include "base/pbuf.h"

typedef struct dirinfo_s {
  int count;                 // files counted in this directory
  int index;                 // position among the parent's numbered children (0-255)
  char *name;                // the directory name on disk; null when named by its index
  mutex_t lock;              // guards count and children
  struct dirinfo_s *parent;  // null for a root
  pbuf_t children;           // child nodes; the list frees them
} dirinfo_t;

// Count one more file in the node; null ignored.
void dirinfo_addchild(dirinfo_t *dir);

#endif  // KIV_DAEMON_SPOOLTREE_H
