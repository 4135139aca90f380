// Database users: the connector's profile, reading an account from `kivuser` (with the
// `kivuseraccess` address rows), re-reading a loaded one, and the bearer-token fallback.
//
// Every value that enters a statement is quoted by the database layer; numbers are formatted
// here. Nothing here runs under a set's lock; a re-read updates the account under its own lock.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/repeat.h"
#include "base/mutex.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "message/db.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"
#include "policy/ipaccess.h"
#include "policy/mapping.h"
#include "policy/routelist.h"
#include "policy/throttling.h"
#include "services/sat.h"

namespace {

// Result positions of the account statement.
enum Col {
  // These positions must follow the select list in accessuser_read_db. Columns 0 to 17 are fixed,
  // the 12 reloadable ones start at 18, and the address columns of the join follow at 18 + 12 =
  // 30. A column added before them shifts kIpaddress too.
  kUserid = 0, kUsername, kPassword, kCreditssend, kUsergroup, kRouting, kClientconfig,
  kMd5password, kCreditssenddec, kCharges, kChargeBalance, kMode, kCertFingerprint, kMinVp,
  kMaxVp, kDlrDelay, kExpired, kCryptPassword, kReloadable,  // 18 .. 29
  kIpaddress = 30, kIpwidth, kIpstr,
};
// Offsets within the reloadable columns.
enum Rel {
  // The order is that of append_reloadable_columns. The same offsets serve two statements:
  // accessuser_read_db applies them from base 18, accessuser_reload from base 2. kReloadableCount
  // is 12 and tells accessuser_reload where its password columns begin.
  rSatpool = 0, rRoute, rRoutedlr, rRoutesat, rForcesource, rThroughput, rMaxsessions,
  rIdletimeout, rLockeduntil, rFailedlogins, rValidSources, rThrottle, kReloadableCount,
};

const char *conn_name(const connector_t *c) {
  return c != nullptr && c->name != nullptr ? c->name : "";
}

const char *text_or_empty(const dbrow_t *row, int n) { return vbuf_notnull(dbrow_field(row, n)); }

bool field_set(const dbrow_t *row, int n) { return vbuf_length(dbrow_field(row, n)) > 0; }

// The holder's database name (appended to dbname) and profile, read under its lock.
dbprofile_t *holder_database(accessuserholder_t *auh, vbuf_t *dbname) {
  // The name is copied because connector_set_userdb may replace it once the lock is dropped.
  // Callers need both values: an empty name means a connector without a database, while a name
  // with a null profile means that the profile was not found.
  MutexGuard guard(&auh->lock);
  vbuf_appendbuf(dbname, &auh->dbname);
  return auh->dbprofile;
}

void append_reloadable_columns(vbuf_t *sql, const char *u) {
  const int schema = globalprofile_schema;
  std::string p(u);
  std::string cols = p + "satpoolcreate, " + p + "route, " + p + "routedlr, " + p + "routesat, " +
                     p + "forcesourceaddr, " + p + "throughput, " + p + "maxsessions, " + p +
                     "idletimeout, " + p + "lockeduntil, " + p + "failedlogins, ";
  // A column that the schema lacks is selected as NULL, so the positions after it do not move.
  // Schema 46 yields valid_sources and NULL, schema 45 yields NULL twice. The list ends without a
  // comma, and callers start their next column with one.
  cols += schema >= 46 ? p + "valid_sources, " : "NULL, ";
  cols += schema >= 47 ? p + "throttle" : "NULL";
  vbuf_append(sql, cols.c_str());
}

int profile_charset(dbprofile_t *profile) {
  dbprofile_lock(profile);
  const int charset = profile->charset;
  dbprofile_unlock(profile);
  return charset;
}

// Apply the reloadable columns starting at position base (under the account's lock).
void apply_reloadable(accessuser_t *au, const dbrow_t *row, int base) {
  // The field is emptied before the copy, since on a re-read it still holds the previous text and
  // the new one would be appended to it.
  auto set = [&](vbuf_t *field, int n) {
    vbuf_init(field);
    vbuf_appendbuf(field, dbrow_field(row, base + n));
  };
  const char *pool = text_or_empty(row, base + rSatpool);
  au->satpool_create = pool[0] != '\0' ? satpool_find(pool) : nullptr;
  set(&au->route, rRoute);
  set(&au->routedlr, rRoutedlr);
  set(&au->routesat, rRoutesat);
  set(&au->forcesourceaddr, rForcesource);
  if (field_set(row, base + rThroughput)) {
    const int speed = dbrow_int(row, base + rThroughput, 0);
    au->throttle = throttle_update(au->throttle, speed, speed);  // a kept rate keeps its history
  }
  au->maxsessions = dbrow_int(row, base + rMaxsessions, 0);
  au->idletimeout = dbrow_int(row, base + rIdletimeout, 0);
  // The lock-out state of the row replaces the one in memory. That is how a lock written by
  // access_lock_user reaches a loaded account, and why accessuser_write_login has to store the
  // counters: a failure not written there would be lost at the next re-read.
  au->lockeduntil = accessuser_parse_localtime(dbrow_field(row, base + rLockeduntil));
  au->failedlogins = dbrow_int(row, base + rFailedlogins, 0);
  if (field_set(row, base + rValidSources))
    accessuser_parse_sources(&au->valid_source_addresses,
                             slice_from_vbuf(dbrow_field(row, base + rValidSources)));
  set(&au->throttleName, rThrottle);
}

// The user's address rows as ranges (DNS for host names: never under a lock).
pbuf_t *build_access(dbresult_t *result, int first) {
  pbuf_t *list = nullptr;
  for (int r = 0; r < result->nrows; r++) {
    const dbrow_t *row = dbresult_get_row(result, r);
    // The list exists from the first row on, even if that row adds no range. An empty list still
    // makes access_validate3 run its address check, whereas a null one skips it.
    if (list == nullptr) list = pbuf_create(8, 8, nullptr);
    std::string host = text_or_empty(row, first + 2);
    if (host.empty()) {
      // Without host text the address comes from the number, held in host byte order and turned to
      // network order for inet_ntop. It is read as 64 bits because addresses with a first octet of
      // 192 start at 3221225472, above the int limit of 2147483647.
      struct in_addr in;
      in.s_addr = htonl(static_cast<uint32_t>(dbrow_int64(row, first, 0)));
      char buf[INET_ADDRSTRLEN];
      host = inet_ntop(AF_INET, &in, buf, sizeof buf) != nullptr ? buf : "";
    }
    const int width = field_set(row, first + 1) ? dbrow_int(row, first + 1, -1) : -1;
    if (!host.empty()) ipaccess_add(list, host.c_str(), width);
  }
  return list;
}

// Whether the peer is a local address admitted by PERMIT_LOCALHOST (no address join then).
bool peer_is_permitted_local(connectorchild_t *cc) {
  // Without a session, or with no peer address known yet, the answer is false, so a read that asks
  // for the address check keeps its join. The list passed below has no ranges, so no configured
  // range of the user can influence the result.
  if (cc == nullptr || cc->remoteaddr.addrlen == 0) return false;
  pbuf_t empty;
  pbuf_init(&empty, 8, 8, nullptr);
  const bool ok = ipaccess_isok(&empty, &cc->remoteaddr);
  pbuf_destroy(&empty);
  return ok;
}

// The password check of a row; sets the stored password form on the account.
bool row_password_ok(const char *name, accessuser_t *au, const dbrow_t *row,
                     const vbuf_t *password, bool check) {
  const char *fn = "au_password_is_ok";
  const vbuf_t *cryptcol = dbrow_field(row, kCryptPassword);
  slice_t given = slice_from_vbuf(password);
  // An empty password matches no stored form, whatever the callers checked before.
  const bool empty = vbuf_length(password) == 0;
  // The first filled column decides: crypt_password, then md5password, then password. A mismatch
  // in one form never falls through to the next, so an old plain password stops working once a
  // crypt value is set.
  if (vbuf_length(cryptcol) > 0) {
    vbuf_init(&au->crypt_password);
    vbuf_appendbuf(&au->crypt_password, cryptcol);
    // The stored form is set before this exit. An account read without a check, as for
    // impersonation, can still enter the set of current accounts, where later logins are compared
    // with what it holds.
    if (!check) return true;
    if (empty) return false;
    if (!accessuser_crypt_form_ok(cryptcol)) {
      xlog(XLOG_WARNING,
           "%s: %s crypt_password has incorrect format for user `%s', please see 'man 3 crypt' "
           "for details.\n",
           fn, name, au->user);
      return false;
    }
    if (accessuser_crypt_matches(fn, name, au->user, given, cryptcol)) return true;
    xlog(XLOG_DEBUG2, "%s: %s given password does not match the contents in the crypt_password "
         "column\n", fn, name);
    return false;
  }
  const vbuf_t *md5col = dbrow_field(row, kMd5password);
  if (vbuf_length(md5col) > 0) {
    // The flag tells later comparisons that the password field holds a digest and not the plain
    // text, so the two must change together.
    au->flags |= ACCESSUSER_FLAG_MD5;
    vbuf_init(&au->password);
    vbuf_appendbuf(&au->password, md5col);
    if (!check) return true;
    return !empty && accessuser_md5_matches(given, md5col) != 0;
  }
  vbuf_init(&au->password);
  vbuf_appendbuf(&au->password, dbrow_field(row, kPassword));
  if (!check) return true;
  if (empty) return false;
  xlog(XLOG_DEBUG2, "%s: %s provided password `%s', database has `%s'\n", fn, name, "*", "*");
  return accessuser_plain_matches(given, &au->password) != 0;
}

// The group name is matched without regard to case. An empty or unknown group gets the ordinary
// user mask, not an error, so a misspelt ADMIN row logs in with user rights.
int usergroup_mask(const char *group) {
  if (strcasecmp(group, "GUEST") == 0) return ACCESS_PERM_GUEST;
  if (strcasecmp(group, "ADMIN") == 0) return ACCESS_PERM_ADMIN;
  if (strcasecmp(group, "INTERNAL") == 0) return ACCESS_PERM_INTERNAL;
  return ACCESS_PERM_USER;
}

}  // namespace

time_t accessuser_parse_localtime(const vbuf_t *text) {
  // A full timestamp such as `2030-07-01 12:00:00` has 19 characters. A bare date has 10 and gives
  // 0, which for lockeduntil means not locked. Text that strptime cannot parse ends in 0 as well.
  if (vbuf_length(text) <= 17) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char *end = strptime(vbuf_tostring(text), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr) return 0;
  // With -1 mktime works out itself whether daylight saving time applies on that date. The zero
  // left by memset would claim standard time and shift summer timestamps by an hour in zones that
  // have it.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // The error value -1 and times before 1970 become 0, so callers never see a negative time.
  return t < 0 ? 0 : t;
}

// Counterpart of accessuser_parse_localtime: both use the process's local time zone, so a lock end
// written to the database reads back as the same second, except in the hour that repeats when
// clocks go back.
void accessuser_format_localtime(time_t t, vbuf_t *out) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  vbuf_init(out);
  vbuf_append(out, buf);
}

void connector_set_userdb(connector_t *connector, const slice_t dbname) {
  if (connector == nullptr) return;
  const char *fn = "connector_set_userdb";
  std::string name(dbname.ptr != nullptr ? dbname.ptr : "", dbname.len);
  xlog(XLOG_DEBUG2, "%s: %s enter, will use dbprofile %s\n", fn, conn_name(connector),
       name.c_str());
  // The profile is looked up before the set's lock is taken. If none is found, the name is still
  // stored with a null profile: reads then find no user and accessuser_reload refuses with 10, so
  // the connector is not mistaken for one without a database.
  dbprofile_t *profile = db_findprofile(static_cast<int>(name.size()), name.c_str());
  accessuserholder_clear(&connector->auh);
  {
    MutexGuard guard(&connector->auh->lock);
    vbuf_set_slice(&connector->auh->dbname, dbname);
    connector->auh->dbprofile = profile;
  }
  xlog(XLOG_DEBUG, "%s: %s done\n", fn, conn_name(connector));
}

// Reads one user with a single statement and builds a new account that the caller owns. Null
// covers every refusal alike: no profile or connection, no row, an expired user, a wrong password.
// The caller cannot tell them apart, and permitted_db turns them all into 10.
accessuser_t *accessuser_read_db(connector_t *connector, connectorchild_t *cc,
                                 const vbuf_t *username, const vbuf_t *password, int checkip,
                                 int check_password) {
  if (connector == nullptr || connector->auh == nullptr || vbuf_length(username) == 0)
    return nullptr;
  dbprofile_t *profile;
  {
    MutexGuard guard(&connector->auh->lock);
    profile = connector->auh->dbprofile;
  }
  if (profile == nullptr) return nullptr;
  const char *name = cc != nullptr && cc->nameno != nullptr ? cc->nameno : conn_name(connector);
  // With the join, a user who has no address row for this connector or for `*` yields no row at
  // all and is refused like an unknown one. A user with three such rows yields three, with the
  // same account columns in each, so row 0 serves for the account.
  const bool join = checkip && !peer_is_permitted_local(cc);
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) return nullptr;
  const int schema = globalprofile_schema;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql,
              "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup, u.routing, "
              "u.clientconfig, u.md5password, u.creditssenddec, u.charges, u.charge_balance>0, "
              "u.mode, u.cert_fingerprint, u.min_vp, u.max_vp, u.dlr_delay, ");
  vbuf_append(&sql, schema >= 41 ? "(u.expires_at < NOW()) AS expired, " : "NULL, ");
  vbuf_append(&sql, schema >= 42 ? "u.crypt_password, " : "NULL, ");
  append_reloadable_columns(&sql, "u.");
  if (join) vbuf_append(&sql, ", ua.ipaddress, ua.ipwidth, ua.ipstr");
  vbuf_append(&sql, " FROM ");
  db_appendtablename(&sql, "kivuser");
  vbuf_append(&sql, " u");
  if (join) {
    vbuf_append(&sql, ", ");
    db_appendtablename(&sql, "kivuseraccess");
    vbuf_append(&sql, " ua");
  }
  vbuf_append(&sql, " WHERE u.username = ");
  // Quoting results are gathered in rc, and the statement is sent only if all succeeded. Otherwise
  // a condition could go out with its value missing.
  int rc = db_append_vbuf(dbh, &sql, username);
  if (join) {
    vbuf_append(&sql, " AND ua.userid = u.userid AND (ua.connector = ");
    rc |= db_appendstring(dbh, &sql, conn_name(connector));
    vbuf_append(&sql, " OR ua.connector = '*')");
  }
  dbresult_t *result = rc == 0 ? dbh_fetch_sql(dbh, vbuf_notnull(&sql), profile_charset(profile))
                               : nullptr;
  // The result is detached from the handle before the handle is released, because the rows are
  // read afterwards and freed here by dbresult_free.
  dbh->dbresult = nullptr;
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  const dbrow_t *row = result != nullptr ? dbresult_get_row(result, 0) : nullptr;
  // The name is compared again because a database collation may ignore case: a query for `Bob` can
  // return the row of `bob`. The account is created under the given name, which is also its key in
  // the set, so the two have to agree.
  if (row == nullptr || vbuf_compare(dbrow_field(row, kUsername), username) != 0 ||
      dbrow_int(row, kExpired, 0) > 0) {
    dbresult_free(result);
    return nullptr;
  }
  accessuser_t *au = accessuser_create(username, slice_t{0, nullptr}, ACCESS_PERM_USER);
  if (!row_password_ok(name, au, row, password, check_password != 0)) {
    accessuser_free(au);
    dbresult_free(result);
    return nullptr;
  }
  // What counts is whether the column holds a value, not which one. It is the comparison
  // charge_balance>0, so a balance of zero comes back as `0`, is set, and still selects balance
  // charging; without a balance the user is charged by credits.
  if (field_set(row, kChargeBalance)) {
    au->flags |= ACCESSUSER_FLAG_BALANCE;
  } else {
    au->flags |= ACCESSUSER_FLAG_CREDITS;
    au->creditssend.i = dbrow_int(row, kCreditssend, 0);
    au->creditssend.d = dbrow_int(row, kCreditssenddec, 0);
  }
  au->userid = dbrow_int(row, kUserid, 0);
  // No lock is needed here, as no other thread can reach the new account until the caller enters
  // it in the set.
  apply_reloadable(au, row, kReloadable);
  au->perms = usergroup_mask(text_or_empty(row, kUsergroup));
  if (field_set(row, kRouting))
    au->routelist = routelist_load(nullptr, slice_from_vbuf(dbrow_field(row, kRouting)));
  vbuf_appendbuf(&au->clientconfig, dbrow_field(row, kClientconfig));
  const char *charges = text_or_empty(row, kCharges);
  au->charges = filterlist_findbyname(slice_from_str(charges));
  if (strcmp(text_or_empty(row, kMode), "RX") == 0) au->flags |= ACCESSUSER_FLAG_RECEIVEONLY;
  vbuf_appendbuf(&au->cert_fp, dbrow_field(row, kCertFingerprint));
  au->min_vp = dbrow_int(row, kMinVp, 0);
  au->max_vp = dbrow_int(row, kMaxVp, 0);
  if (field_set(row, kDlrDelay))
    accessuser_parse_dlr_delay(slice_from_vbuf(dbrow_field(row, kDlrDelay)), &au->dlr_delay);
  xlog(XLOG_DEBUG2,
       "%s: %s user %s userid %d flags 0x%02x perms 0x%x route `%s' routedlr `%s' routesat `%s' "
       "maxsessions %d min_vp %d max_vp %d\n",
       "au_get_from_kivuser", name, au->user, au->userid, au->flags, au->perms,
       vbuf_notnull(&au->route), vbuf_notnull(&au->routedlr), vbuf_notnull(&au->routesat),
       au->maxsessions, au->min_vp, au->max_vp);
  if (join) {
    // The ranges come from the rows already fetched, and the load time keeps access_validate3 from
    // reading them again within the same second. Without the join the time stays 0 from creation,
    // so that check loads the list itself when it needs one.
    au->access = build_access(result, kIpaddress);
    au->access_loaded_at = get_timing_secs(nullptr);
  }
  dbresult_free(result);
  return au;
}

accessuser_t *au_get_from_kivuser(connectorchild_t *cc, const vbuf_t *username,
                                  const vbuf_t *password, int checkip, int check_password) {
  if (cc == nullptr) return nullptr;
  return accessuser_read_db(cc->connector, cc, username, password, checkip, check_password);
}

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const vbuf_t *username,
                                  const vbuf_t *password, int checkip, int check_password) {
  // Bearer-token users have no lookup yet: only `kivuser` rows are found.
  return au_get_from_kivuser(cc, username, password, checkip, check_password);
}

// Called by access_validate3 when the list was loaded before the current second. A failure returns
// -1 before the account is touched, so the previous list stays in force.
int accessuser_reload_access(connectorchild_t *cc, accessuser_t *au) {
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr || au == nullptr)
    return -1;
  dbprofile_t *profile;
  {
    MutexGuard guard(&cc->connector->auh->lock);
    profile = cc->connector->auh->dbprofile;
  }
  if (profile == nullptr) return -1;
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) return -1;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ipaddress, ipwidth, ipstr FROM ");
  db_appendtablename(&sql, "kivuseraccess");
  char buf[64];
  snprintf(buf, sizeof buf, " WHERE userid = %d AND (connector = ", au->userid);
  vbuf_append(&sql, buf);
  int rc = db_appendstring(dbh, &sql, conn_name(cc->connector));
  vbuf_append(&sql, " OR connector = '*')");
  dbresult_t *result = rc == 0 ? dbh_fetch_sql(dbh, vbuf_notnull(&sql), profile_charset(profile))
                               : nullptr;
  dbh->dbresult = nullptr;
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  if (result == nullptr) return -1;
  pbuf_t *list = build_access(result, 0);
  dbresult_free(result);
  // The list is complete before the lock is taken, since building it may wait for DNS. The swap
  // needs the lock because access_validate3 tests the peer against this list while holding it.
  MutexGuard guard(&au->lock);
  pbuf_free_ptr(&au->access);
  au->access = list;
  au->access_loaded_at = get_timing_secs(nullptr);
  return 0;
}

// Serves two callers' needs: with a null creditsql it refreshes a loaded account before a login,
// otherwise it also evaluates the credit expression. It returns 0 when the account may go on, 16
// when the credit check refuses, and 10 when the row cannot be read, is gone or has expired.
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const vbuf_t *creditsql,
                      time_t now) {
  const char *fn = "accessuser_reload";
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr || au == nullptr)
    return 10;
  accessuserholder_t *auh = cc->connector->auh;
  vbuf_t dbname;
  vbuf_init0(&dbname);
  dbprofile_t *profile = holder_database(auh, &dbname);
  const char *name = cc->nameno != nullptr ? cc->nameno : "";
  xlog(XLOG_DEBUG2, "%s: %s enter, db profile `%s', user %s\n", fn, name, vbuf_notnull(&dbname),
       au->user);
  if (vbuf_length(&dbname) == 0) {
    vbuf_freeptr(&dbname);
    return 0;
  }
  if (profile == nullptr) {
    xlog(XLOG_WARNING, "%s: %s Can't find db profile `%s'!\n", fn, name, vbuf_notnull(&dbname));
    vbuf_freeptr(&dbname);
    return 10;
  }
  vbuf_freeptr(&dbname);
  dbprofile_lock(profile);
  const bool cache = (profile->flags & DBPROFILE_CACHE_USER_READS) != 0 ||
                     (cc->connector->flags3 & CONNECTOR_FLAG3_CACHE_USER_READS) != 0;
  dbprofile_unlock(profile);
  {
    MutexGuard guard(&au->lock);
    // Only credit results are reused, and only within the second in which they were obtained. A
    // login passes no creditsql and therefore reads the row each time, so password and lock-out
    // changes are not delayed by the cache setting.
    if (cache && creditsql != nullptr && au->credit_check_at == now) {
      xlog(XLOG_DEBUG2, "%s: %s using cached credit result %d for user %d (`%s')\n", fn, name,
           au->credit_check_result, au->userid, au->user);
      return au->credit_check_result;
    }
  }
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) return 10;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ");
  if (vbuf_length(creditsql) > 0)
    vbuf_appendbuf(&sql, creditsql);  // a validated expression of the credit check
  else
    vbuf_append(&sql, "1");
  vbuf_append(&sql, globalprofile_schema >= 41 ? ", (expires_at < NOW()) AS expired, "
                                               : ", NULL, ");
  append_reloadable_columns(&sql, "");
  // The password columns too: a changed password applies to the next login of a loaded user.
  vbuf_append(&sql, ", password, md5password, ");
  vbuf_append(&sql, globalprofile_schema >= 42 ? "crypt_password" : "NULL");
  vbuf_append(&sql, " FROM ");
  db_appendtablename(&sql, "kivuser");
  char buf[64];
  snprintf(buf, sizeof buf, " WHERE userid = %d", au->userid);
  vbuf_append(&sql, buf);
  dbresult_t *result = dbh_fetch_sql(dbh, vbuf_notnull(&sql), profile_charset(profile));
  dbh->dbresult = nullptr;
  dbh_release(dbh);
  const dbrow_t *row = result != nullptr ? dbresult_get_row(result, 0) : nullptr;
  // This value stands when the query fails, the user was deleted or the row has expired. The
  // account then keeps its earlier fields, and the caller must refuse on the result.
  int ret = 10;
  if (row != nullptr && dbrow_int(row, 1, 0) <= 0) {
    MutexGuard guard(&au->lock);
    apply_reloadable(au, row, 2);
    // Position 0 is the credit expression or the constant 1, position 1 the expiry, and 2 to 13
    // the reloadable columns. That puts password at 14, md5password at 15 and crypt_password at
    // 16.
    const int pw = 2 + kReloadableCount;
    vbuf_init(&au->crypt_password);
    vbuf_appendbuf(&au->crypt_password, dbrow_field(row, pw + 2));
    vbuf_init(&au->password);
    // The flag is cleared first because the user may have moved from a digest to a plain password
    // since the last read. Left set, it would make the new plain text be taken for a digest.
    au->flags &= ~ACCESSUSER_FLAG_MD5;
    if (field_set(row, pw + 1)) {
      au->flags |= ACCESSUSER_FLAG_MD5;
      vbuf_appendbuf(&au->password, dbrow_field(row, pw + 1));
    } else if (vbuf_length(&au->crypt_password) == 0) {
      vbuf_appendbuf(&au->password, dbrow_field(row, pw));
    }
    vbuf_t until;
    vbuf_init0(&until);
    if (au->lockeduntil > 0) accessuser_format_localtime(au->lockeduntil, &until);
    vbuf_append(&until, "\n");
    xlog(XLOG_DEBUG, "%s: %s fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s",
         fn, name, au->failedlogins, au->idletimeout, au->maxsessions,
         dbrow_int(row, 2 + rThroughput, 0), vbuf_notnull(&until));
    vbuf_freeptr(&until);
    ret = 0;
    if (creditsql != nullptr) {
      const char *value = text_or_empty(row, 0);
      const int v = dbrow_int(row, 0, 0);
      xlog(XLOG_DEBUG, "%s: %s user %s returns `%s' (%d) for query `%s'\n", fn, name, au->user,
           value, v, vbuf_notnull(creditsql));
      // The expression passes only with a value of 1 or more: `1` gives 0, while `0` or a negative
      // number gives 16.
      if (v <= 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "query `");
        vbuf_appendbuf(&text, creditsql);
        vbuf_append(&text, "' returns `");
        vbuf_append(&text, value);
        vbuf_append(&text, "' instead of `1' on connector ");
        vbuf_append(&text, conn_name(cc->connector));
        vbuf_append(&text, " for user ");
        vbuf_append(&text, au->user);
        vbuf_append(&text, ", so the message is rejected");
        periodic_entry(cc, 0, &text);
        vbuf_freeptr(&text);
        ret = 16;
      }
      // Time and result are stored together under the account's lock, so a cached read of the same
      // second gets the matching result, refusals included.
      au->credit_check_at = now;
      au->credit_check_result = ret;
    }
  }
  dbresult_free(result);
  vbuf_freeptr(&sql);
  return ret;
}

// Runs at the end of access_validate3, after it has dropped the account's lock, and stores the
// outcome in the user's row. Errors are at most logged: the login result is already decided and
// does not depend on this write.
void accessuser_write_login(connectorchild_t *cc, accessuser_t *au, bool success, time_t now,
                            const char *remoteip) {
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr || au == nullptr)
    return;
  const char *fn = "smsc_updateuser_login";
  accessuserholder_t *auh = cc->connector->auh;
  vbuf_t dbname;
  vbuf_init0(&dbname);
  dbprofile_t *profile = holder_database(auh, &dbname);
  const char *name = cc->nameno != nullptr ? cc->nameno : "";
  if (vbuf_length(&dbname) == 0) {
    vbuf_freeptr(&dbname);
    return;
  }
  xlog(XLOG_DEBUG, "%s: %s enter user %s\n", fn, name, au->user);
  if (profile == nullptr) {
    xlog(XLOG_WARNING, "%s: %s Can't find dbqueue `%s'!\n", fn, name, vbuf_notnull(&dbname));
    vbuf_freeptr(&dbname);
    return;
  }
  vbuf_freeptr(&dbname);
  int failed, userid;
  time_t until;
  {
    MutexGuard guard(&au->lock);
    // The counters are copied so that the update runs without the lock. They are the values left
    // by access_validate3, for example 3 failures and a lock end 60 seconds ahead after the third
    // refusal.
    failed = au->failedlogins;
    until = au->lockeduntil;
    userid = au->userid;
  }
  DBH *dbh = dbh_fetch(profile);
  if (dbh == nullptr) return;
  vbuf_t sql, when;
  vbuf_init0(&sql);
  vbuf_init0(&when);
  vbuf_append(&sql, "UPDATE ");
  db_appendtablename(&sql, "kivuser");
  vbuf_append(&sql, success ? " SET lastlogin = " : " SET lastfailedlogin = ");
  accessuser_format_localtime(now, &when);
  int rc = db_append_vbuf(dbh, &sql, &when);
  vbuf_append(&sql, ", lastipstr = ");
  rc |= db_appendstring(dbh, &sql, remoteip != nullptr ? remoteip : "");
  char buf[64];
  snprintf(buf, sizeof buf, ", failedlogins = %d", failed);
  vbuf_append(&sql, buf);
  // Without a lock-out the column is left out of the update, so whatever the row holds there
  // stays.
  if (until > 0) {
    vbuf_append(&sql, ", lockeduntil = ");
    accessuser_format_localtime(until, &when);
    rc |= db_append_vbuf(dbh, &sql, &when);
  }
  snprintf(buf, sizeof buf, " WHERE userid = %d", userid);
  vbuf_append(&sql, buf);
  const int ret = rc == 0 ? dbh_run_sql(dbh, vbuf_notnull(&sql)) : -1;
  dbh_release(dbh);
  vbuf_freeptr(&sql);
  vbuf_freeptr(&when);
  xlog(XLOG_DEBUG, "%s: %s exit, ret=%d\n", fn, name, ret);
}

// Changes the row and not the account in memory. A loaded account learns of the lock when
// accessuser_reload next applies the row, which au_load does before its checks.
void access_lock_user(connectorchild_t *cc, int seconds) {
  accessuser_t *au = nullptr;
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr) return;
  dbprofile_t *profile;
  {
    MutexGuard guard(&cc->connector->auh->lock);
    profile = cc->connector->auh->dbprofile;
  }
  int userid = 0;
  {
    // The set's lock was released above because the session's user lock comes before it in the
    // lock order. The user id is copied while both locks are held, as the session may drop the
    // account afterwards; later code only compares the pointer with null.
    MutexGuard guard(&cc->userlock);
    au = cc->au;
    if (au != nullptr) {
      MutexGuard account(&au->lock);
      userid = au->userid;
    }
  }
  // A user id of 0 marks an account from a file, which has no row to update.
  if (profile == nullptr || au == nullptr || userid == 0) return;
  // The end of the lock on the daemon's clock, as the login checks read it.
  vbuf_t when, sql;
  vbuf_init0(&when);
  vbuf_init0(&sql);
  accessuser_format_localtime(xgetsecs2("access_lock_user") + seconds, &when);
  DBH *dbh = dbh_fetch(profile);
  if (dbh != nullptr) {
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "kivuser");
    vbuf_append(&sql, " SET lockeduntil = ");
    int rc = db_append_vbuf(dbh, &sql, &when);
    char buf[64];
    snprintf(buf, sizeof buf, " WHERE userid = %d", userid);
    vbuf_append(&sql, buf);
    if (rc == 0) dbh_run_sql(dbh, vbuf_notnull(&sql));
    dbh_release(dbh);
  }
  vbuf_freeptr(&when);
  vbuf_freeptr(&sql);
}
