// Tokyo Cabinet store files: paths in the spool directory, opening with the common tuning, moving
// damaged files aside, closing and removing emptied files.
//
// Nothing here holds state or a lock of its own; tc_close_and_remove_empty takes the store's lock
// for the count-then-remove.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/text/util.h"
#include "message/store/tcdriver.h"

namespace {

// 2^20 buckets. With the 64-bit offsets that HDBTLARGE selects, the bucket array of a new hash
// file alone takes 1048576 * 8 bytes = 8 MiB.
constexpr int64_t kBuckets = 1048576;
constexpr int32_t kDefragUnit = 256;

// The callers here run vbuf_init0 on out first and release it with vbuf_freeptr. With spooldir
// "/a", name "seqno" and suffix ".hdb" the result is "/a/seqno.hdb"; a null or empty spooldir
// leaves "seqno.hdb", relative to the working directory.
void build_path(const char *name, const char *suffix, vbuf_t *out) {
  vbuf_init(out);
  if (spooldir && *spooldir) {
    vbuf_append(out, spooldir);
    vbuf_appendbyte(out, '/');
  }
  vbuf_append(out, name);
  vbuf_append(out, suffix);
}

bool file_exists(const char *path) { return access(path, F_OK) == 0; }

// Moves path to path + ".broken" (replacing an older one).
void move_aside(const char *path) {
  std::string to = std::string(path) + ".broken";
  xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", "tc_move", path, to.c_str());
  // rename replaces an existing target, so only the latest damaged copy of a store is kept.
  if (rename(path, to.c_str()) != 0)
    xlog(XLOG_ERROR, "%s: could not rename `%s': %s\n", "tc_move", path, strerror(errno));
}

// After a failed open: the library's reason, and what happens to the file.
void report_open_failure(const char *op, const char *name, const char *path, int ecode,
                         const char *errmsg, int saved_errno, bool may_move) {
  xlog(XLOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", op, name, path,
       ecode);
  // Only damage reaches move_aside; any other error, such as a lock held by another process, falls
  // through to the message that the file stays.
  if (tc_iscorrupt(ecode)) {
    xlog(XLOG_ERROR, "%s: `%s' is damaged: %s\n", op, path, errmsg);
    if (may_move) move_aside(path);
    return;
  }
  xlog(XLOG_ERROR, "%s: `%s' stays in place: %s%s%s\n", op, path, errmsg,
       saved_errno ? ", " : "", saved_errno ? strerror(saved_errno) : "");
}

}  // namespace

void tc_getdbpath(const char *name, vbuf_t *out) { build_path(name ? name : "", ".hdb", out); }

void tc_getdbpath_b(const char *name, vbuf_t *out) { build_path(name ? name : "", ".bdb", out); }

int tc_iscorrupt(int ecode) { return ecode == TCEMETA || ecode == TCERHEAD; }

// The mutex, tuning, mapped memory and defragmentation unit are set between tchdbnew and tchdbopen
// because the library accepts them only on a database that is not open. A result of 0 does not
// promise a database: with TC_INIT_EXISTING and no file, *db is null, so callers must test it too.
int tc_init2(const char *name, TCHDB **db, int64_t xmsiz, int flags) {
  static const char op[] = "tc_init2";
  if (!db) return -1;
  *db = nullptr;
  if (!name) return -1;
  xlog(XLOG_DEBUG, "%s: open %s\n", op, name);
  TCHDB *h = tchdbnew();
  if (!tchdbsetmutex(h)) {
    xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", op, name);
    tchdbdel(h);
    return -1;
  }
  // A failed tune is logged and the open goes on with the library's defaults, while a failed mutex
  // setup above ends the call.
  if (!tchdbtune(h, kBuckets, -1, -1, HDBTLARGE))
    xlog(XLOG_ERROR, "%s: could not tune %s database\n", op, name);
  if (xmsiz > 0) tchdbsetxmsiz(h, xmsiz);
  tchdbsetdfunit(h, kDefragUnit);

  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath(name, &path);
  int mode = HDBOWRITER | HDBOLCKNB | ((flags & TC_INIT_EXISTING) ? 0 : HDBOCREAT);
  // Checked before the open so that a missing file is reported as 0 without an error in the log.
  if ((flags & TC_INIT_EXISTING) && !file_exists(path.ptr)) {
    tchdbdel(h);
    vbuf_freeptr(&path);
    return 0;
  }
  // Cleared so that a stale value from an earlier call is not logged as the reason for this
  // failure.
  errno = 0;
  if (tchdbopen(h, path.ptr, mode)) {
    *db = h;
    vbuf_freeptr(&path);
    return 0;
  }
  // Taken at once, since the calls that follow may change errno.
  int saved_errno = errno;
  int ecode = tchdbecode(h);
  // Covers a file that vanished between the check above and the open; the outcome is the same as
  // for one missing from the start.
  if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE) {
    tchdbdel(h);
    vbuf_freeptr(&path);
    return 0;
  }
  report_open_failure(op, name, path.ptr, ecode, tchdberrmsg(ecode), saved_errno,
                      !(flags & TC_INIT_KEEP_BROKEN));
  tchdbdel(h);
  vbuf_freeptr(&path);
  return -1;
}

int tc_init(const char *name, TCHDB **db, int64_t xmsiz) { return tc_init2(name, db, xmsiz, 0); }

// Follows the steps of tc_init2, but leaves *db alone unless the open succeeds. As a missing file
// with TC_INIT_EXISTING also gives 0, the caller should set *db to null beforehand to tell the two
// apart.
int tc_init_b(const char *name, TCBDB **db, int64_t xmsiz, TCCMP cmp, int flags) {
  static const char op[] = "tc_init_b";
  if (!db || !name) return -1;
  xlog(XLOG_DEBUG, "%s: open %s\n", op, name);
  TCBDB *b = tcbdbnew();
  if (!tcbdbsetmutex(b)) {
    xlog(XLOG_ERROR, "%s: could not set %s database for multi threading\n", op, name);
    tcbdbdel(b);
    return -1;
  }
  if (!tcbdbtune(b, 0, 0, kBuckets, -1, -1, BDBTLARGE))
    xlog(XLOG_ERROR, "%s: could not tune %s database\n", op, name);
  if (xmsiz > 0) tcbdbsetxmsiz(b, xmsiz);
  tcbdbsetdfunit(b, kDefragUnit);
  // Must come before the open and be the same function each time, because the records are stored
  // in its order and lookups depend on it. Hence a failure here ends the call, unlike one in
  // tuning.
  if (cmp && !tcbdbsetcmpfunc(b, cmp, nullptr)) {
    xlog(XLOG_ERROR, "%s: could not set compare function for database %s\n", op, name);
    tcbdbdel(b);
    return -1;
  }
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath_b(name, &path);
  if ((flags & TC_INIT_EXISTING) && !file_exists(path.ptr)) {
    tcbdbdel(b);
    vbuf_freeptr(&path);
    return 0;
  }
  int mode = BDBOWRITER | BDBOLCKNB | ((flags & TC_INIT_EXISTING) ? 0 : BDBOCREAT);
  errno = 0;
  if (tcbdbopen(b, path.ptr, mode)) {
    *db = b;
    vbuf_freeptr(&path);
    return 0;
  }
  int saved_errno = errno;
  int ecode = tcbdbecode(b);
  int rc = -1;
  if ((flags & TC_INIT_EXISTING) && ecode == TCENOFILE)
    rc = 0;
  else
    report_open_failure(op, name, path.ptr, ecode, tcbdberrmsg(ecode), saved_errno, true);
  tcbdbdel(b);
  vbuf_freeptr(&path);
  return rc;
}

// Needs no tuning, as an existing file carries its own bucket count. A damaged file is not moved
// aside here.
int tc_open(const char *name, TCHDB **db) {
  if (!db || !name) return -1;
  *db = nullptr;
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath(name, &path);
  TCHDB *h = tchdbnew();
  int rc = 0;
  if (tchdbopen(h, path.ptr, HDBOWRITER | HDBOLCKNB)) {
    *db = h;
  } else {
    xlog(XLOG_ERROR, "%s: could not open %s database\n", "tc_open", name);
    tchdbdel(h);
    rc = -1;
  }
  vbuf_freeptr(&path);
  return rc;
}

void tc_close(TCHDB *db) {
  if (!db) return;
  tchdbclose(db);
  tchdbdel(db);
}

void tc_close_b(TCBDB *db) {
  if (!db) return;
  tcbdbclose(db);
  tcbdbdel(db);
}

void tc_close_table(TCTDB *db) {
  if (!db) return;
  tctdbclose(db);
  tctdbdel(db);
}

void tc_remove(const char *name) {
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath(name, &path);
  xlog(XLOG_DEBUG, "%s: removing `%s'\n", "tc_remove", path.ptr);
  unlink(path.ptr);
  vbuf_freeptr(&path);
}

void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name) {
  if (!db || !*db) return;
  uint64_t n;
  if (lock && *lock) {
    // The guard's block ends before mutex_free below, so the mutex is no longer held when it is
    // destroyed.
    MutexGuard g(*lock);
    n = tchdbrnum(*db);
  } else {
    n = tchdbrnum(*db);
  }
  if (n > 0) return;
  tc_close(*db);
  *db = nullptr;
  if (lock && *lock) {
    mutex_free(*lock);
    *lock = nullptr;
  }
  // The path is rebuilt from name, which must therefore be the one the database was opened with.
  tc_remove(name);
}

void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name) {
  if (!db || !*db) return;
  uint64_t n;
  if (lock && *lock) {
    MutexGuard g(*lock);
    n = tcbdbrnum(*db);
  } else {
    n = tcbdbrnum(*db);
  }
  if (n > 0) return;
  tc_close_b(*db);
  *db = nullptr;
  if (lock && *lock) {
    mutex_free(*lock);
    *lock = nullptr;
  }
  // tc_remove builds only ".hdb" paths, so the ".bdb" file is removed here directly.
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath_b(name, &path);
  xlog(XLOG_DEBUG, "%s: removing `%s'\n", "tc_remove", path.ptr);
  unlink(path.ptr);
  vbuf_freeptr(&path);
}

int tc_recreate(const char *name, TCHDB **db) {
  xlog(XLOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
       "tc_recreate", name ? name : "");
  if (!db || !name) return -1;
  // Closed before the rename, which also gives up the file lock; *db may be null but must be
  // initialised.
  tc_close(*db);
  *db = nullptr;
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath(name, &path);
  if (file_exists(path.ptr)) move_aside(path.ptr);
  vbuf_freeptr(&path);
  // With the old file moved away, HDBOCREAT makes an empty one. The 0 keeps the library's default
  // mapped memory, whatever size the store was first opened with.
  return tc_init(name, db, 0);
}
