// tcdriver: Tokyo Cabinet maps and files of the message layer.
//
// This header holds two independent parts: the number maps (integer codes translated into
// integers, pairs of integers or texts, mostly read from small files named by the configuration,
// implemented in numbermap.cc) with the walk over in-memory maps whose values are pointers; and the
// store files (the part after the number maps).
//
// Number maps hold no lock: a map is filled once (at start or while a connector is set up) and then
// only read, or it is guarded by its owner's lock.
#ifndef KIV_MESSAGE_TCDRIVER_H
#define KIV_MESSAGE_TCDRIVER_H

#include <stdint.h>
#include <tcutil.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

// ==== number maps ==================================================================================

typedef enum maptype_e {
  MAP_INT = 0,         // key to one integer
  MAP_INT_INT = 1,     // key to two integers
  MAP_STRING = 2,      // key to a text
  MAP_INT_STRING = 3,  // key to an integer and an optional text
} maptype_t;

typedef struct two_ints_s {
  int32_t i1;
  int32_t i2;
} two_ints_t;

// Keys are the 4 bytes of a 32-bit integer in host order; adding a present key replaces its value.
typedef struct map_s {
  maptype_t maptype;
  TCMAP *map;
} map_t;

map_t *map_create(maptype_t maptype);
void map_free(map_t *map);

void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int first, int second);
// Key to a text (MAP_STRING).
void map_add_string(map_t *map, int key, slice_t text);
// Key to an integer and a text (MAP_INT_STRING); an empty text stores the integer alone.
void map_add_int_string(map_t *map, int key, int value, slice_t text);

// The first integer of the key's value; defval when the map is none or the key absent.
int map_get(const map_t *map, int key, int defval);
// Both integers of a MAP_INT_INT key into the outputs given; 1 when found, else 0 (outputs untouched).
int map_get_values(const map_t *map, int key, int *first, int *second);
// Appends the key's text to out (not emptied first); 1 when found.
int map_get_string(const map_t *map, int key, vbuf_t *out);
// When found: out (if given) is emptied and takes the text, the integer is returned; else defval
// and out untouched.
int map_get_int_string(const map_t *map, int key, int defval, vbuf_t *out);

// Fill the map from a file (relative to KIVDIR unless it begins with "/"); lines are "<key> <value>"
// by the map's type, comments cut at "#". Returns 0, or -1 for an unknown type, a missing file or a
// bad line (reported with its row; a number outside the 32-bit range is a bad line). Entries of the
// lines before a bad one stay in the map.
int map_read(map_t *map, slice_t filename);

// For a map whose values are 8-byte pointers: func(pointer, arg) in insertion order. The walk uses
// the map's iterator, so concurrent walks over one map need the owner's lock.
void tcmap_foreach(TCMAP *map, pbuf_func_foreach_t func, void *arg);
void tcmap_foreach_ro(TCMAP *map, pbuf_func_foreach_ro_t func, const void *arg);

// ==== end of number maps ===========================================================================

// ==== store files ==================================================================================
//
// Every Tokyo Cabinet store of the daemon opens, closes and removes its files here, so naming,
// tuning and the handling of a damaged file are the same for all of them. A hash database is
// "<spooldir>/<name>.hdb", a B+ tree "<spooldir>/<name>.bdb" (the name alone without a spool
// directory). Databases are opened thread-safe (the library's own locking) and lock their file
// without blocking, so a second process on the same store fails at once instead of waiting.
//
// A file is moved aside as "<path>.broken" only when the library reports it damaged (invalid meta
// data or record header); a lock held by another process, a permission error or a full disk fails
// the open with the reason and leaves the file where it is. Files are renamed, never deleted, unless
// a store removes its own emptied file.

#include <tcbdb.h>
#include <tchdb.h>
#include <tctdb.h>

#include "base/mutex.h"

#define TC_INIT_EXISTING 1     // open an existing file only; a missing one is not an error
#define TC_INIT_KEEP_BROKEN 2  // never move a file that fails to open

// Empties out and writes the hash (".hdb") or B+ tree (".bdb") path of the store name into it.
void tc_getdbpath(const char *name, vbuf_t *out);
void tc_getdbpath_b(const char *name, vbuf_t *out);

// True for the library's error codes that mean a damaged file.
int tc_iscorrupt(int ecode);

// Opens or creates the hash database of name into *db (none on failure, and with
// TC_INIT_EXISTING for a missing file, where the result is 0). xmsiz > 0 sets the extra mapped
// memory. Returns 0 or -1.
int tc_init2(const char *name, TCHDB **db, int64_t xmsiz, int flags);
int tc_init(const char *name, TCHDB **db, int64_t xmsiz);
// The same for a B+ tree with the caller's key order; *db is written only on success. Only
// TC_INIT_EXISTING is used from flags.
int tc_init_b(const char *name, TCBDB **db, int64_t xmsiz, TCCMP cmp, int flags);
// Opens an existing hash file for writing, untuned and without creating it. 0 or -1.
int tc_open(const char *name, TCHDB **db);

// Close and delete the object; none accepted.
void tc_close(TCHDB *db);
void tc_close_b(TCBDB *db);
void tc_close_table(TCTDB *db);
// Deletes the hash file of name.
void tc_remove(const char *name);
// When *db holds no records (counted under *lock): closes it, frees the lock, sets both to none
// and deletes the file. A database with records stays open.
void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name);
void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name);
// Closes *db, moves its file aside as "<path>.broken" and creates it anew (tc_init's result).
int tc_recreate(const char *name, TCHDB **db);

// ==== end of store files ===========================================================================

#endif  // KIV_MESSAGE_TCDRIVER_H
