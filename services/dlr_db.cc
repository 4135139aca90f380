// The delivery-report store's backend slots: filled once at start (dlr_db_setbackend, before any
// other thread runs) and only read afterwards. Empty slots keep the records in memory only.
#include "services/dlr_db.h"

#include <atomic>

#include "base/log.h"
#include "message/backend.h"
#include "services/dlr_records.h"

namespace {

// Sends the store's calls to one backend through a table of function pointers. dlr_db_setbackend
// points slots at one of three constant tables, and the dlr_db_ functions test the slot they need,
// so an empty one gives a fixed result. A batch takes two steps: dlr_db_save_batch writes packed
// copies, then dlr_db_saved updates each record's storage flags.
struct Backend {
  int (*init)(void);
  void (*shutdown)(void);
  int (*save)(dlr_t *dlr);
  int (*save_unsynced)(dlr_t *dlr);
  int (*remove)(dlr_t *dlr);
  int (*loadall)(int readonly);
  int (*save_batch)(const dlr_db_write_t *writes, int n);
  void (*saved)(dlr_t *dlr);
};

// Gives the void dlr_tc_remove the int result that the slot's type needs.
int tc_remove(dlr_t *dlr) {
  dlr_tc_remove(dlr);
  return 0;
}

void tc_saved(dlr_t *dlr) { dlr_change_flags(dlr, DLR_FLAG_TC, 0); }

void leveldb_saved(dlr_t *dlr) {
  // The batch has already put the record in LevelDB, so its copy in the old hash file can go.
  if ((dlr_change_flags(dlr, DLR_FLAG_LEVELDB, 0) & DLR_FLAG_TC) != 0) dlr_leveldb_tc_remove(dlr);
}

const Backend kTc = {dlr_tc_init,    dlr_tc_shutdown, dlr_tc_save,       dlr_tc_save_unsynced,
                     tc_remove,      dlr_tc_loadall,  dlr_tc_save_batch, tc_saved};
const Backend kLevelDb = {dlr_leveldb_init,       dlr_leveldb_shutdown,   dlr_leveldb_save,
                          dlr_leveldb_save_unsynced, dlr_leveldb_remove, dlr_leveldb_loadall,
                          dlr_leveldb_save_batch, leveldb_saved};
const Backend kNone = {};

const Backend *slots = &kNone;
std::atomic<long> batches{0};

}  // namespace

void dlr_db_setbackend(int backend) {
  slots = backend == BACKEND_TC ? &kTc : backend == BACKEND_LEVELDB ? &kLevelDb : &kNone;
  xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: backend %d\n", __func__, backend);
}

int dlr_db_init(void) { return slots->init != nullptr ? slots->init() : 0; }

void dlr_db_shutdown(void) {
  if (slots->shutdown != nullptr) slots->shutdown();
}

// Weak, so a test program scripts the backend by defining these three.
__attribute__((weak)) int dlr_db_save(dlr_t *dlr) {
  // Without a backend the answer is 0, so a record kept in memory only counts as saved.
  return slots->save != nullptr && dlr != nullptr ? slots->save(dlr) : 0;
}

__attribute__((weak)) int dlr_db_save_unsynced(dlr_t *dlr) {
  return slots->save_unsynced != nullptr && dlr != nullptr ? slots->save_unsynced(dlr) : 0;
}

int dlr_db_can_batch(void) { return slots->save_batch != nullptr; }

int dlr_db_save_batch(const dlr_db_write_t *writes, int n) {
  // Unlike the single saves, an empty slot fails here; dlr_add_async asks dlr_db_can_batch first.
  if (slots->save_batch == nullptr || writes == nullptr || n <= 0) return -1;
  // Counted before the write, so a failed batch counts too.
  batches++;
  return slots->save_batch(writes, n);
}

void dlr_db_saved(dlr_t *dlr) {
  if (slots->saved != nullptr && dlr != nullptr) slots->saved(dlr);
}

long dlr_db_batches(void) { return batches.load(); }

__attribute__((weak)) void dlr_db_remove(dlr_t *dlr) {
  if (slots->remove != nullptr && dlr != nullptr) slots->remove(dlr);
}

int dlr_db_loadall(int readonly) {
  // An empty slot means nothing to load, which is success.
  return slots->loadall != nullptr ? slots->loadall(readonly) : 0;
}
