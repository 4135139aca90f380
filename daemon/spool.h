// The walk over the spool directory: loading the files an earlier run left at start-up and the
// daily clean-up of forgotten files and empty directories.
//
// A walk visits a directory's entries, then each subdirectory in turn ("kwsession" first, the
// others in the order read, "leveldb" never); symbolic links are never followed. Regular files
// lying in the walk's own root are not handed on. Both walks run on the main thread; persist_last
// is only touched there.
#ifndef KIV_DAEMON_SPOOL_H
#define KIV_DAEMON_SPOOL_H

#include <sys/stat.h>
#include <time.h>

#include "daemon/spooltree.h"

typedef struct satpool_s satpool_t;

// The store of the subtree being walked.
typedef enum persist_file_e {
  PI_NONE = -1,
  PI_QE = 0,
  PI_DLR = 1,
  PI_SAT = 2,
  PI_KWSESSION = 3,
  PI_LEVELDB = 4,
} persist_file_t;

#define PERSIST_PATH_MAX 4096

typedef struct persistinfo_s persistinfo_t;
struct persistinfo_s {
  persist_file_t filetype;  // store of the current subtree, PI_NONE outside one
  int level;                // depth below the store directory (1 in the store directory)
  int nentries;             // messages loaded
  time_t now;               // wall-clock time when the walk was prepared
  time_t stalefileage;      // the clean-up removes files older than this (seconds)
  satpool_t *satpool;       // the pool whose directory below "sat" is being walked
  dirinfo_t *dirinfo;  // the tree node of the current directory; null outside the indexed stores
  struct stat stbuf;   // status of the entry being looked at (never of a link's target)
  // Entering a directory; the result is the directory's context, handed to entryfunc and postfunc.
  void *(*prefunc)(persistinfo_t *info, const char *path);
  // Every entry of the directory but "." and "..".
  void (*entryfunc)(void *context);
  // Every regular file below the walk's root (stbuf holds its status).
  void (*filefunc)(const char *path, const char *name, persistinfo_t *info);
  // Leaving a directory.
  void (*postfunc)(const char *path, persistinfo_t *info, void *context);
  char name[PERSIST_PATH_MAX];  // the spool directory (or the product directory and "/spool")
};

// When the last clean-up finished; 0 until the first.
extern time_t persist_last;

// Prepare a walk: the current time, no store, no callbacks, the spool directory as root.
void persist_info_init(persistinfo_t *info);
// Walk the directory at path with info's callbacks. -1 when it cannot be opened, else 0.
int persist_recurse(const char *path, persistinfo_t *info);

// Load every spool file left by an earlier run into its store; the number of messages loaded.
int persist_load(void);
// With PERSISTFILES on and at most once a day: remove spool files and empty directories that are
// older than their store keeps them.
void persist_cleanup(void);

// The walk callbacks that keep the store, level and tree node of the current directory, shared by
// the load and the clean-up.
void persist_enterdir(persistinfo_t *info, const char *path);
void persist_leavedir(persistinfo_t *info, const char *path);

#endif  // KIV_DAEMON_SPOOL_H
