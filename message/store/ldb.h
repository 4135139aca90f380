// ldb: the LevelDB databases of the stores, in "<spooldir>/leveldb/<name>" (the name alone without
// a spool directory).
//
// Module state: the number of open databases and one shared set of read options and two of write
// options (plain, and synced to disk for stores that must survive a power loss), created when the
// first database opens and destroyed when the last one closes. The count is kept under a module
// lock; databases are opened and closed at start and shutdown. LevelDB handles are thread-safe.
//
// A database that the library reports corrupt at open is moved aside as "<path>.broken" and the
// open fails (the next open creates a fresh one); any other failure (a lock held by another
// process, a permission error, a full disk) fails the open with the library's reason and leaves the
// database where it is.
#ifndef KIV_MESSAGE_LDB_H
#define KIV_MESSAGE_LDB_H

#include <leveldb/c.h>
#include <time.h>

#include "base/vbuftype.h"

// Walk callback: key, value, the time of the walk (wall clock plus offset) and the argument; true
// to go on, false to stop.
typedef bool (*ldb_foreach_func_t)(const char *key, size_t keylen, const char *value,
                                   size_t valuelen, time_t now, void *arg);

// Empties out and writes the database path of name into it, creating "<spooldir>/leveldb" (0770).
void ldb_build_path(vbuf_t *out, const char *name);

// Opens the database of name; none on failure. Without create a missing database gives none
// silently.
leveldb_t *ldb_open2(const char *name, const leveldb_comparator_t *cmp, int create);
leveldb_t *ldb_open(const char *name);
// Closes the database; none accepted.
void ldb_close(leveldb_t *db);

// The value of the key (keylen < 0: NUL-terminated) into target (emptied; left empty when the key
// is absent). No database, no key or an empty key: 0 and the target untouched. 0 or -1.
int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target);

// Puts the value under the key; a value length of 0 or less deletes the key. No database or an
// empty key: 0 and nothing written. 0 or -1.
int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *value, int valuelen);
int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value);
// As ldb_update_record3; with sync set the write reaches the disk before the call returns.
int ldb_update_record4(leveldb_t *db, const char *key, int keylen, const char *value, int valuelen,
                       int sync);

// Calls func for every record in key order (counting only, without func); returns the number of
// records visited (the one on which func returned false included).
int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg);

// The number of open databases (for tests and diagnostics).
int ldb_open_count(void);

#endif  // KIV_MESSAGE_LDB_H
