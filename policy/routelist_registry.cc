// The registry of routing files: every file ever named, by name, until shutdown; loading and
// refreshing them; the general ROUTING file.
//
// `routelist_lock` guards the registry, every file's `loaded` and every parse. A parse builds a
// new snapshot and publishes it with one atomic swap of the file's `current`; decisions read
// `current` without the lock and keep the snapshot they took alive until they end. Marking a file
// stale (routelist_load's clear, a refresh) leaves its snapshot in force until the file is parsed
// again.
#include <atomic>
#include <map>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "policy/routelist.h"
#include "policy/routelist_int.h"
#include "services/kwsession.h"

namespace {

mutex_t routelist_lock = MUTEX_INITIALIZER;
std::map<std::string, routelist_t *> *routelists = nullptr;  // guarded by routelist_lock
routelist_t *globalroutelist = nullptr;                      // guarded by routelist_lock
// Set (under routelist_lock) whenever a file is registered or marked stale, so that the hand-off,
// which brings all files up to date for every message with a user's routing file, takes no lock
// when nothing is to be parsed.
std::atomic<bool> pending{false};

// REQUIRES: routelist_lock held.
std::map<std::string, routelist_t *> &registry() {
  if (routelists == nullptr) routelists = new std::map<std::string, routelist_t *>;
  return *routelists;
}

// REQUIRES: routelist_lock held.
int parse_locked(routelist_t *list) {
  if (list->loaded) return 1;
  list->loaded = 1;
  int allok = 1;
  routelist_pin_t snap = routelist_parse(slice_from_vbuf(&list->filename), &allok);
  list->current.store(snap);
  return allok;
}

// REQUIRES: routelist_lock held.
routelist_t *register_locked(slice_t filename) {
  auto &reg = registry();
  std::string name(filename.ptr, filename.len);
  auto it = reg.find(name);
  if (it != reg.end()) return it->second;
  auto *list = new routelist_t;
  vbuf_init0(&list->filename);
  vbuf_set_slice(&list->filename, filename);
  reg.emplace(name, list);
  pending = true;
  return list;
}

}  // namespace

int routelist_init(int init_kwsessions) {
  {
    MutexGuard guard(&routelist_lock);
    registry();
  }
  return init_kwsessions ? kwsessions_init() : 0;
}

void routelist_shutdown(void) {
  MutexGuard guard(&routelist_lock);
  if (routelists == nullptr) return;
  for (auto &entry : *routelists) {
    vbuf_freeptr(&entry.second->filename);
    delete entry.second;
  }
  delete routelists;
  routelists = nullptr;
  globalroutelist = nullptr;
}

const vbuf_t *routelist_filename(const routelist_t *list) {
  return list != nullptr ? &list->filename : nullptr;
}

routelist_t *routelist_load(routelist_t *oldlist, slice_t filename) {
  MutexGuard guard(&routelist_lock);
  if (oldlist != nullptr) {
    oldlist->loaded = 0;
    pending = true;
  }
  if (filename.len == 0) return oldlist;
  return register_locked(filename);
}

int routelist_loadall(void) {
  if (!pending) return 1;
  MutexGuard guard(&routelist_lock);
  pending = false;
  int allok = 1;
  if (routelists == nullptr) return allok;
  for (auto &entry : *routelists)
    if (!parse_locked(entry.second)) allok = 0;
  return allok;
}

int routelist_loadit(routelist_t *list) {
  if (list == nullptr) return 1;
  MutexGuard guard(&routelist_lock);
  return parse_locked(list);
}

void routelist_refresh(dynconf3_t *conf) {
  vbuf_t file;
  vbuf_init0(&file);
  if (conf != nullptr) dynconf3_get_vbuf(conf, CONF_ROUTING, &file);
  {
    MutexGuard guard(&routelist_lock);
    for (auto &entry : registry()) entry.second->loaded = 0;
    pending = true;
    globalroutelist = vbuf_length(&file) > 0 ? register_locked(slice_from_vbuf(&file)) : nullptr;
  }
  vbuf_freeptr(&file);
  routelist_loadall();
}

routelist_t *routelist_global(void) {
  MutexGuard guard(&routelist_lock);
  return globalroutelist;
}

routelist_pin_t routelist_pin(const routelist_t *list) {
  return list != nullptr ? list->current.load() : routelist_pin_t();
}
