// The per-connector address lists of the user database: the `kivuseraccess` rows for a connector
// and the rows for "*", each list read again once it is IP_ACCESS_TIMEOUT seconds old, answering
// whether any user at all may connect to a connector from an address.
//
// Store: one list per database profile and list name, created on first use and kept until
// ipaccess_userlists_cleanup. `all_ips_lock` guards the store and every list in it; it is held to
// find, match and swap only. The thread that finds a list due takes the reading on itself (marks
// it, sets its time) and runs the SELECT and the host-name lookups with the lock released; other
// threads meanwhile answer from the rows read before, or wait when the list was never read. So
// one slow database or DNS trip never stalls the accepts of other connectors, and each list is
// read at most once per time-out.
#include <arpa/inet.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "message/db.h"
#include "policy/ipaccess.h"
#include "policy/ipaccess_int.h"

namespace {

struct ListFree {
  void operator()(pbuf_t *list) const { pbuf_free(list); }
};
using Ranges = std::unique_ptr<pbuf_t, ListFree>;

struct UserList {
  time_t updated_at = 0;   // monotonic second of the last reading
  bool read_once = false;  // a reading has ended (a failed one too: the list is then empty)
  bool reading = false;    // a thread reads the rows now, outside the lock
  Ranges ips;              // ipaccess_t ranges
};

std::mutex all_ips_lock;
std::condition_variable reading_done;     // with all_ips_lock, broadcast after every reading
std::map<std::string, UserList> all_ips;  // guarded by all_ips_lock

std::string store_key(const dbprofile_t *profile, const std::string &name) {
  std::string key = profile != nullptr ? vbuf_notnull(&profile->name) : "";
  key.push_back('\0');
  return key + name;
}

// The ranges of the rows whose connector column is name. An unreadable table gives an empty
// list (logged), so that only the other list can admit until the next reading.
Ranges read_rows(dbprofile_t *profile, const std::string &name) {
  static const char fn[] = "ipaccess_ok_for_anybody";
  Ranges ips(pbuf_create(4, 4, nullptr));
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) {
    xlog(XLOG_WARNING, "%s: no database connection to read the addresses of connector %s\n", fn,
         name.c_str());
    return ips;
  }
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT INET_NTOA(IFNULL(ipaddress, 0)), ipwidth, ipstr FROM ");
  db_appendtablename(&sql, "kivuseraccess");
  vbuf_append(&sql, " WHERE connector=");
  dbresult_t *result = nullptr;
  if (db_appendstring2(dbh, &sql, name.data(), static_cast<int>(name.size())) == 0)
    result = dbh_fetch_sql(dbh, vbuf_tostring(&sql), 3);
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  if (result == nullptr) {
    xlog(XLOG_WARNING, "%s: cannot read the addresses of connector %s\n", fn, name.c_str());
    return ips;
  }
  // Host names are resolved with the connection back in the pool.
  while (const dbrow_t *row = dbresult_fetchrow(result)) {
    const vbuf_t *ipstr = dbrow_field(row, 2);
    const vbuf_t *dotted = dbrow_field(row, 0);
    const char *host = vbuf_length(ipstr) > 0 ? vbuf_tostring(ipstr) : vbuf_notnull(dotted);
    ipaccess_add(ips.get(), host, dbrow_int(row, 1, 0));
  }
  dbresult_free(result);
  return ips;
}

// Whether the list (read again when due) holds the peer.
bool list_admits(dbprofile_t *profile, const std::string &name, const ipaccess_peer_t &peer,
                 int timeout) {
  const std::string key = store_key(profile, name);
  const time_t now = get_timing_secs(nullptr);
  std::unique_lock<std::mutex> lock(all_ips_lock);
  UserList *list = &all_ips[key];
  // A list read before answers from its rows, also while another thread reads it again.
  if (list->read_once && (list->reading || now < list->updated_at + timeout))
    return ipaccess_list_matches(list->ips.get(), &peer);
  if (list->reading) {
    // Its first reading is in flight: wait for those rows.
    reading_done.wait(lock, [&] {
      list = &all_ips[key];
      return !list->reading;
    });
    if (list->read_once) return ipaccess_list_matches(list->ips.get(), &peer);
  }
  list->reading = true;
  list->updated_at = now;
  lock.unlock();
  Ranges fresh = read_rows(profile, name);
  lock.lock();
  list = &all_ips[key];  // looked up again: a clean-up may have emptied the store
  std::swap(list->ips, fresh);
  list->reading = false;
  list->read_once = true;
  list->updated_at = now;
  const bool ok = ipaccess_list_matches(list->ips.get(), &peer);
  reading_done.notify_all();
  lock.unlock();
  return ok;  // the previous rows go with fresh, outside the lock
}

}  // namespace

bool ipaccess_ok_for_anybody(dbprofile_t *profile, const kiv_ipaddr_t *addr,
                             const vbuf_t *connector_name) {
  static const char fn[] = "ipaccess_ok_for_anybody";
  const int timeout = ipaccess_access_timeout();
  if (timeout <= 0) return true;
  ipaccess_peer_t peer;
  ipaccess_peer_bytes(addr, &peer);
  const std::string name = vbuf_notnull(connector_name);
  if (list_admits(profile, name, peer, timeout)) return true;
  if (list_admits(profile, "*", peer, timeout)) return true;

  char numeric[INET6_ADDRSTRLEN] = "";
  if (addr != nullptr)
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr->addr), numeric, sizeof numeric);
  std::string text = "cannot find any user who is allowed to connect to connector " + name +
                     " from " + numeric;
  const char *host = addr != nullptr ? vbuf_notnull(&addr->name) : "";
  if (*host != '\0' && strcmp(host, ".") != 0 && strcmp(host, numeric) != 0)
    text += std::string(" (") + host + ")";
  xlog(XLOG_INFO, "%s: %s\n", fn, text.c_str());
  return false;
}

void ipaccess_userlists_cleanup(void) {
  std::map<std::string, UserList> gone;
  {
    std::lock_guard<std::mutex> hold(all_ips_lock);
    gone.swap(all_ips);
    // A reading in flight finds its list again (empty) and finishes on it.
    for (auto &entry : gone)
      if (entry.second.reading) all_ips[entry.first].reading = true;
  }
}  // the lists go with gone, outside the lock
