// The queue of credit changes: one entry per (profile, userid) with the pending addition and
// subtraction texts of each column, merged until a flush takes them out and writes them.
//
// `queue_lock` guards the map; it is held only while changes are appended or collected, never
// while a statement runs. Entries stay in the map once made (emptied by each flush) until
// shutdown. A failed change is merged back into its entry, so the next flush tries it again.
// Each entry's `unwritten` amounts grow when a change is queued and shrink only when its
// statement succeeded (or it is lost at shutdown): a change being written still counts.
//
// The per-user reservation locks live in a map of their own (never shrinking, so a lock's
// address stays valid) under `user_locks_lock`, which is held only to find a lock.
#include "policy/userops.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "message/db.h"

namespace {

constexpr const char *kFlush = "user_ops_flush";
// Pending texts of one column longer than this are written without waiting for the main loop.
constexpr size_t kEarlyFlushBytes = 1024;

struct UserOps {
  std::string username;
  std::string adds[COL_COUNT];
  std::string subs[COL_COUNT];
  amount_t unwritten[COL_COUNT] = {};  // subtractions less additions not yet in the table
};

using Key = std::pair<const dbprofile_t *, int>;

// One change taken out of the queue for writing.
struct SqlUpdate {
  const dbprofile_t *profile;
  int userid;
  std::string username;
  user_column_t col;
  std::string adds, subs;
  amount_t delta;  // what it subtracts, net
};

std::mutex queue_lock;
std::map<Key, UserOps> &queue() {
  static auto *q = new std::map<Key, UserOps>();  // lives to the end of the process
  return *q;
}

std::mutex user_locks_lock;
std::map<Key, std::mutex> &user_locks() {
  static auto *m = new std::map<Key, std::mutex>();  // lives to the end of the process
  return *m;
}

std::string text(slice_t s) { return s.len > 0 ? std::string(s.ptr, s.len) : std::string(); }
slice_t slice_of(const std::string &s) {
  return slice_t{static_cast<uint32_t>(s.size()), s.data()};
}

// subs - adds of a change.
amount_t net_delta(const std::string &adds, const std::string &subs) {
  amount_t delta{0, 0}, added{0, 0};
  user_ops_text_sum(slice_of(subs), &delta);
  user_ops_text_sum(slice_of(adds), &added);
  amount_neg(&added);
  amount_add(&delta, &added);
  return delta;
}

// Append a change to its entry, counting its amount as unwritten (a change that went back after
// a failed statement is still counted). REQUIRES: queue_lock. Returns the column's pending length.
size_t append_locked(const dbprofile_t *profile, int userid, const std::string &username,
                     user_column_t col, const std::string &adds, const std::string &subs,
                     bool count) {
  UserOps &ops = queue()[Key{profile, userid}];
  if (ops.username.empty()) ops.username = username;
  ops.adds[col] += adds;
  ops.subs[col] += subs;
  if (count) {
    const amount_t delta = net_delta(adds, subs);
    amount_add(&ops.unwritten[col], &delta);
  }
  return ops.adds[col].size() + ops.subs[col].size();
}

// The change is in the table (or lost): it no longer counts.
void written(const SqlUpdate &u) {
  std::lock_guard<std::mutex> guard(queue_lock);
  amount_t minus = u.delta;
  amount_neg(&minus);
  amount_add(&queue()[Key{u.profile, u.userid}].unwritten[u.col], &minus);
}

// One term of a change text at *p: " + " amount or " + " n " * " amount.
bool read_term(const char **p, const char *end, amount_t *value) {
  const char *q = *p;
  while (q < end && *q == ' ') q++;
  if (q >= end || *q != '+') return false;
  q++;
  while (q < end && *q == ' ') q++;
  const char *first = q;
  while (q < end && *q != ' ') q++;
  amount_t a{0, 0};
  if (amount_parse_exact(&a, slice_t{static_cast<uint32_t>(q - first), first}) != 0) return false;
  const char *r = q;
  while (r < end && *r == ' ') r++;
  if (r < end && *r == '*') {
    r++;
    while (r < end && *r == ' ') r++;
    const char *second = r;
    while (r < end && *r != ' ') r++;
    amount_t each{0, 0};
    const slice_t text{static_cast<uint32_t>(r - second), second};
    if (a.d != 0 || amount_parse_exact(&each, text) != 0) return false;
    amount_multiply(&each, a.i, &a);
    q = r;
  }
  *value = a;
  *p = q;
  return true;
}

std::vector<SqlUpdate> collect(void) {
  std::vector<SqlUpdate> updates;
  std::lock_guard<std::mutex> guard(queue_lock);
  for (auto &[key, ops] : queue()) {
    for (int c = 0; c < COL_COUNT; c++) {
      if (ops.adds[c].empty() && ops.subs[c].empty()) continue;
      const amount_t delta = net_delta(ops.adds[c], ops.subs[c]);
      updates.push_back(SqlUpdate{key.first, key.second, ops.username, static_cast<user_column_t>(c),
                                  std::move(ops.adds[c]), std::move(ops.subs[c]), delta});
      ops.adds[c].clear();
      ops.subs[c].clear();
    }
  }
  return updates;
}

// Write the collected changes. A profile whose statement fails gets no further statement in this
// flush (its database is likely away; every fetch would wait again). With keep_failed the changes
// not written go back into the queue; without it they are lost, each logged with its statement.
void write_all(std::vector<SqlUpdate> &updates, bool keep_failed) {
  std::vector<const dbprofile_t *> failed;
  vbuf_t sql;
  vbuf_init0(&sql);
  for (SqlUpdate &u : updates) {
    bool skip = false;
    for (const dbprofile_t *p : failed) skip = skip || p == u.profile;
    vbuf_init(&sql);
    user_ops_build_update(u.userid, u.col, slice_t{static_cast<uint32_t>(u.adds.size()), u.adds.data()},
                          slice_t{static_cast<uint32_t>(u.subs.size()), u.subs.data()}, &sql);
    if (!skip && db_run_sql(const_cast<dbprofile_t *>(u.profile), vbuf_tostring(&sql)) == 0) {
      written(u);
      continue;
    }
    if (!skip) failed.push_back(u.profile);
    if (keep_failed) {
      if (!skip)
        xlog(XLOG_ERROR, "%s: credit change of user `%s' not written, kept for the next flush: %s\n",
             kFlush, u.username.c_str(), vbuf_tostring(&sql));
      std::lock_guard<std::mutex> guard(queue_lock);
      append_locked(u.profile, u.userid, u.username, u.col, u.adds, u.subs, false);
    } else {
      xlog(XLOG_ERROR, "%s: credit change of user `%s' lost at shutdown: %s\n", kFlush,
           u.username.c_str(), vbuf_tostring(&sql));
      written(u);
    }
  }
  vbuf_freeptr(&sql);
}

void flush(bool keep_failed) {
  std::vector<SqlUpdate> updates = collect();
  if (updates.empty()) return;
  xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", kFlush, static_cast<int>(updates.size()),
       updates.size() == 1 ? "" : "s");
  write_all(updates, keep_failed);
}

}  // namespace

const char *user_column_name(user_column_t col) {
  static const char *const kNames[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec",
                                                "charge_balance"};
  return col >= 0 && col < COL_COUNT ? kNames[col] : nullptr;
}

void user_add_op(const dbprofile_t *profile, const userinfo_t *info, user_column_t col,
                 const slice_t adds, const slice_t subs) {
  if (profile == nullptr || info == nullptr || user_column_name(col) == nullptr) return;
  size_t pending;
  {
    std::lock_guard<std::mutex> guard(queue_lock);
    pending = append_locked(profile, info->userid, text(slice_from_vbuf(&info->username)), col,
                            text(adds), text(subs), true);
  }
  if (pending > kEarlyFlushBytes) user_ops_flush(0);
}

void user_ops_flush(int /*summarize*/) { flush(true); }

int user_ops_pending(void) {
  std::lock_guard<std::mutex> guard(queue_lock);
  int n = 0;
  for (const auto &[key, ops] : queue())
    for (int c = 0; c < COL_COUNT; c++) n += !ops.adds[c].empty() || !ops.subs[c].empty();
  return n;
}

amount_t user_ops_unwritten(const dbprofile_t *profile, int userid, user_column_t col) {
  amount_t none{0, 0};
  if (user_column_name(col) == nullptr) return none;
  std::lock_guard<std::mutex> guard(queue_lock);
  const auto it = queue().find(Key{profile, userid});
  return it != queue().end() ? it->second.unwritten[col] : none;
}

void user_ops_lock_user(const dbprofile_t *profile, int userid) {
  std::mutex *lock;
  {
    std::lock_guard<std::mutex> guard(user_locks_lock);
    lock = &user_locks()[Key{profile, userid}];
  }
  lock->lock();
}

void user_ops_unlock_user(const dbprofile_t *profile, int userid) {
  std::mutex *lock;
  {
    std::lock_guard<std::mutex> guard(user_locks_lock);
    lock = &user_locks()[Key{profile, userid}];
  }
  lock->unlock();
}

int user_ops_text_sum(slice_t text, amount_t *sum) {
  amount_t total{0, 0};
  const char *p = text.len > 0 ? text.ptr : "";
  const char *end = p + text.len;
  bool ok = true;
  while (ok) {
    while (p < end && *p == ' ') p++;
    if (p >= end) break;
    amount_t term{0, 0};
    ok = read_term(&p, end, &term);
    amount_add(&total, &term);
  }
  if (sum != nullptr) *sum = ok ? total : amount_t{0, 0};
  return ok ? 0 : -1;
}

void user_ops_init(dynconf3_t * /*conf*/) { (void)queue(); }

void user_ops_reload(void) {}

void user_ops_shutdown(void) {
  flush(false);
  std::lock_guard<std::mutex> guard(queue_lock);
  queue().clear();
}
