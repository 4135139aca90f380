// Message status store: the record operations and the front that selects a backend.
//
// The table is set once at start, before threads use the store, and only read afterwards.
#include <string.h>

#include "message/store/qeinfo_db.h"

namespace {

// One backend's entry points. The qeinfo_db_ functions forward to the active table and test each
// entry for null first, so a backend may leave one out.
struct QeinfoBackend {
  int (*init)(void);
  void (*shutdown)(void);
  void (*update)(QE *qe, ozm_status_t status);
  void (*set_status)(const char *id, ozm_status_t status);
  int (*find)(const char *id, qeinfo_t *info);
  void (*trim)(int maxsize, time_t now);
};

const QeinfoBackend tc_table = {qeinfo_tc_init, qeinfo_tc_shutdown,   qeinfo_tc_update,
                                qeinfo_tc_set_status, qeinfo_tc_find, qeinfo_tc_trim};
const QeinfoBackend leveldb_table = {qeinfo_leveldb_init,       qeinfo_leveldb_shutdown,
                                     qeinfo_leveldb_update,     qeinfo_leveldb_set_status,
                                     qeinfo_leveldb_find,       qeinfo_leveldb_trim};

QeinfoBackend table = tc_table;

}  // namespace

void qeinfo_update(qeinfo_t *info, ozm_status_t status, const struct qe_s *qe) {
  if (!info) return;
  info->status = status;
  if (!qe) return;
  // A start time already in the record is kept; only 0 (unknown) is filled in.
  if (info->startsecs == 0) info->startsecs = qe_int_get(&qe->startsecs, 0);
  slice_t user = qe_xusername(qe);
  if (user.len == 0 && qe_text_live(&qe->username)) user = qe_text_slice(&qe->username);
  // A live but empty username still gets here and replaces the stored user with an empty one;
  // without any source the earlier user stays.
  if (user.len > 0 || qe_text_live(&qe->username)) {
    vbuf_init(&info->username);
    vbuf_append2(&info->username, user.ptr ? user.ptr : "", (int)user.len);
  }
}

// Length decides first, bytes only between equal lengths: "99" sorts before "100", though plain
// byte order would put it after.
int qeinfo_compare(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return alen < blen ? -1 : 1;
  return memcmp(a, b, (size_t)alen);
}

// Copies the whole table, so call it before qeinfo_db_init; a later switch would send the shutdown
// to a different backend than the one initialised.
void qeinfo_db_setbackend(int backend) {
  if (backend == BACKEND_TC) table = tc_table;
  if (backend == BACKEND_LEVELDB) table = leveldb_table;
}

int qeinfo_db_init(void) { return table.init ? table.init() : 0; }

void qeinfo_db_shutdown(void) {
  if (table.shutdown) table.shutdown();
}

void qeinfo_db_update(QE *qe, ozm_status_t status) {
  if (table.update && qe) table.update(qe, status);
}

void qeinfo_db_set_status(const char *id, ozm_status_t status) {
  if (table.set_status && id) table.set_status(id, status);
}

// Null arguments give 0, like a missing record, and leave info untouched.
int qeinfo_db_find(const char *id, qeinfo_t *info) {
  return (table.find && id && info) ? table.find(id, info) : 0;
}

void qeinfo_db_trim(int maxsize, time_t now) {
  if (table.trim) table.trim(maxsize, now);
}
