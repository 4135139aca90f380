// Conditional-result files and their registry.
//
// A file's lines are "result TAB condition-list" (the result may be empty), read with the
// configuration line reader: "#" comments, trailing blanks removed, blank lines skipped. The first
// line without a TAB or with a list that does not parse stops the load. A file is loaded on its
// first use after registration or a refresh, under its write lock; matches read its lines under
// the read lock. A failed load keeps what it read but gives no result; it is tried again at the
// next refresh, or at a use a minute or more after the failure, and not before: a missing or bad
// charge file is not read, nor its error logged, for every message.
//
// The registry maps each configured name to its object for the process's life; registry_lock
// guards the map, each object's lock its lines and state.
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/configreader.h"
#include "policy/filterlist.h"

namespace {

// How long a failed load stands before a use reads the file again.
constexpr time_t kRetrySeconds = 60;

void result_free(void *item) {
  conditional_result_t *r = static_cast<conditional_result_t *>(item);
  if (r == nullptr) return;
  conditions_free(r->conditions);
  vbuf_freeptr(&r->result);
  delete r;
}

}  // namespace

struct filterlist_s {
  int flags = 0;       // FILTERLIST_LOADED
  pbuf_t condlist;     // conditional_result_t, owned, in file order
  vbuf_t filename;     // as configured
  rwlock_t lock;       // guards everything above and failed_at; writers first
  time_t failed_at = 0;  // when the last load failed; 0 after a success or a refresh

  explicit filterlist_s(slice_t name) {
    pbuf_init(&condlist, 8, 0, result_free);
    vbuf_init_slice(&filename, name);
    rwlock_init_writer_first(&lock);  // a refresh is not held off by a stream of matches
  }
  ~filterlist_s() {
    pbuf_destroy(&condlist);
    vbuf_freeptr(&filename);
    rwlock_destroy(&lock);
  }
  filterlist_s(const filterlist_s &) = delete;
  filterlist_s &operator=(const filterlist_s &) = delete;
};

namespace {

constexpr int FILTERLIST_LOADED = 1;

const char kLoad[] = "filterlist_load";

// The registry: built before main, freed at exit, never shrinking.
struct Registry {
  mutex_t lock = MUTEX_INITIALIZER;
  std::unordered_map<std::string, std::unique_ptr<filterlist_t>> files;
};

Registry registry;

struct LoadContext {
  filterlist_t *list;
  const char *file;
};

int read_line(void *arg, vbuf_t *line, int row) {
  LoadContext *ctx = static_cast<LoadContext *>(arg);
  const slice_t text = slice_from_vbuf(line);
  const char *tab =
      text.len > 0 ? static_cast<const char *>(memchr(text.ptr, '\t', text.len)) : nullptr;
  if (tab == nullptr) {
    xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", kLoad, row, ctx->file);
    return -1;
  }
  const uint32_t head = static_cast<uint32_t>(tab - text.ptr);
  pbuf_t *conditions = conditions_parse_at(cut_head(text, head + 1), ctx->file, row);
  if (conditions == nullptr) return -1;
  conditional_result_t *r = new conditional_result_t();
  r->conditions = conditions;
  vbuf_init_slice(&r->result, slice_t{head, text.ptr});
  pbuf_append(&ctx->list->condlist, r);
  return 0;
}

// REQUIRES: the list's write lock. 0 when the list is loaded (now or before), -1 when not.
int load_locked(filterlist_t *list) {
  if (list->flags & FILTERLIST_LOADED) return 0;
  const time_t now = xgetsecs2(kLoad);
  if (list->failed_at != 0 && now >= list->failed_at && now - list->failed_at < kRetrySeconds)
    return -1;
  pbuf_clear(&list->condlist);
  LoadContext ctx{list, vbuf_notnull(&list->filename)};
  const int rc = config_read_with_row(slice_from_vbuf(&list->filename), &ctx, read_line);
  if (rc != 0) {
    if (rc == -1 && pbuf_size(&list->condlist) == 0)
      xlog(XLOG_ERROR, "%s: cannot read conditional results from %s\n", kLoad, ctx.file);
    list->failed_at = now != 0 ? now : 1;
    return -1;
  }
  list->flags |= FILTERLIST_LOADED;
  list->failed_at = 0;
  xlog(XLOG_DEBUG2, "%s: found %d conditional results in %s\n", kLoad,
       pbuf_size(&list->condlist), ctx.file);
  return 0;
}

// REQUIRES: the list's lock (read or write). 1 with the first result that holds, else 0.
int scan_locked(const filterlist_t *list, const QE *qe, vbuf_t *result) {
  const int n = pbuf_size(&list->condlist);
  for (int i = 0; i < n; i++) {
    const conditional_result_t *r =
        static_cast<const conditional_result_t *>(pbuf_getat(&list->condlist, i));
    if (r == nullptr || conditions_match(r->conditions, qe) != 1) continue;
    vbuf_set_slice(result, slice_from_vbuf(&r->result));
    xlog(XLOG_DEBUG, "%s: return %s\n", "filterlist_match", vbuf_notnull(&r->result));
    return 1;
  }
  return 0;
}

}  // namespace

filterlist_t *filterlist_findbyname(const slice_t name) {
  if (name.len == 0 || name.ptr == nullptr) return nullptr;
  const std::string key(name.ptr, name.len);
  xlog(XLOG_DEBUG, "%s: Finding/adding filterlist %s\n", "filterlist_findbyname", key.c_str());
  mutex_lock(&registry.lock);
  std::unique_ptr<filterlist_t> &slot = registry.files[key];
  if (slot == nullptr) slot.reset(new filterlist_t(name));
  filterlist_t *list = slot.get();
  mutex_unlock(&registry.lock);
  return list;
}

int filterlist_match(filterlist_t *filterlist, const QE *qe, vbuf_t *result) {
  if (filterlist == nullptr || qe == nullptr) return 0;
  rwlock_readlock(&filterlist->lock);
  if (filterlist->flags & FILTERLIST_LOADED) {
    const int found = scan_locked(filterlist, qe, result);
    rwlock_unlock_reader(&filterlist->lock);
    return found;
  }
  rwlock_unlock_reader(&filterlist->lock);
  // Not loaded: load under the write lock and search under it too, so that a refresh coming
  // after the load cannot leave this use without the lines it just read.
  rwlock_writelock(&filterlist->lock);
  const int found = load_locked(filterlist) == 0 ? scan_locked(filterlist, qe, result) : 0;
  rwlock_unlock_writer(&filterlist->lock);
  return found;
}

void filterlists_refresh(void) {
  mutex_lock(&registry.lock);
  for (auto &entry : registry.files) {
    filterlist_t *list = entry.second.get();
    rwlock_writelock(&list->lock);
    list->flags &= ~FILTERLIST_LOADED;
    list->failed_at = 0;
    rwlock_unlock_writer(&list->lock);
  }
  mutex_unlock(&registry.lock);
}
