// Stand-in until the orphan service lands: messages without route wait in arrival order, unbounded.
//
// There is no size limit, no re-routing and no expiry. A message is saved to the message store
// (with no connector name) before it joins when its caller asks for it. Every definition is weak,
// so a test program scripts one by defining it.
//
// `orphans_lock` guards `orphans`; orphans_foreach may leave it held for its caller.
#include <deque>

#include "base/mutex.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "services/orphans.h"

#define KIV_WEAK __attribute__((weak))

namespace {

mutex_t orphans_lock = MUTEX_INITIALIZER;
std::deque<QE *> *orphans = nullptr;  // owned QEs, oldest first; created on first use

}  // namespace

KIV_WEAK void orphan_add(QE *qe, int save) {
  if (qe == nullptr) return;
  if (save) qe_db_save(nullptr, qe, nullptr);  // a failed save still keeps it in memory
  MutexGuard guard(&orphans_lock);
  if (orphans == nullptr) orphans = new std::deque<QE *>;
  orphans->push_back(qe);
}

KIV_WEAK QE *orphans_extract(orphans_match_t match, void *arg) {
  if (match == nullptr) return nullptr;
  MutexGuard guard(&orphans_lock);
  if (orphans == nullptr) return nullptr;
  for (auto it = orphans->begin(); it != orphans->end(); ++it) {
    if (match(*it, arg) == 0) continue;
    QE *qe = *it;
    orphans->erase(it);
    return qe;
  }
  return nullptr;
}

KIV_WEAK void orphans_flush(int flush) {
  std::deque<QE *> taken;
  {
    MutexGuard guard(&orphans_lock);
    if (orphans != nullptr) taken.swap(*orphans);
  }
  // The stored copies stay: a restart loads them as orphans again.
  for (QE *qe : taken) {
    if (flush) qe_db_save(nullptr, qe, nullptr);
    qe_free2(qe, 0);
  }
}

KIV_WEAK void orphans_foreach(orphans_func_t func, void *arg, int do_unlock) {
  mutex_lock(&orphans_lock);
  if (func != nullptr && orphans != nullptr)
    for (QE *qe : *orphans) func(qe, arg);
  if (do_unlock) mutex_unlock(&orphans_lock);
}

KIV_WEAK void orphans_unlock(void) { mutex_unlock(&orphans_lock); }

// No hold times are kept: nothing is routed again.
KIV_WEAK void orphans_reroute(void) {}
