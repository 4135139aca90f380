// MySQL/MariaDB driver, connections: registration, opening over the profile's addresses, closing
// and making sure of a connection before a statement.
//
// The client character set utf8mb4 is a client option set before connecting, so the connection
// speaks UTF-8 from its first byte; the profile's charset then reads 32. The server certificate is
// verified whenever TLS is used, unless the profile turned verification off explicitly.
#include <mysql.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "message/db.h"
#include "message/sql/db_int.h"
#include "message/sql/mysql.h"

namespace {

constexpr int kDefaultReopenSecs = 15;

void default_panic(const char *) {
  logserver_flush();
  exit(1);
}

std::atomic<db_mysql_panic_t> panic_func{default_panic};
std::atomic<int> reopen_secs{kDefaultReopenSecs};

std::string text_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

const char *nonempty(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// The text as a port number, 0 when it is not one.
int port_number(const std::string &text) {
  int64_t number = 0;
  return num_parse(text.data(), text.size(), 10, 1, 65535, &number, nullptr) == NUM_OK
             ? static_cast<int>(number)
             : 0;
}

}  // namespace

void db_mysql_set_panic(db_mysql_panic_t panic, int secs) {
  panic_func = panic ? panic : default_panic;
  reopen_secs = secs > 0 ? secs : kDefaultReopenSecs;
}

void db_mysql_register(dbprofile_t *profile) {
  if (!profile) return;
  profile->func_init = db_mysql_init;
  profile->func_close = db_mysql_close;
  profile->func_exec = db_mysql_exec;
  profile->func_appendquoted = db_mysql_appendquoted;
  profile->func_appendsql = nullptr;
  profile->func_appendid = nullptr;
}

int db_mysql4_useutf8(MYSQL *connection) {
  if (!connection) return 0;
  const char *name = mysql_character_set_name(connection);
  return name && strncmp(name, "utf8", 4) == 0;
}

MYSQL *db_mysql_initprofile(dbprofile_t *profile, const url_t *url, int port) {
  const char *op = "db_mysql_initprofile";
  MYSQL *connection = mysql_init(nullptr);
  if (!connection) {
    xlog(XLOG_ERROR, "%s: can't initialize mysql\n", op);
    return nullptr;
  }
  // The client library takes the verification option as a request for TLS, so it is set only
  // together with TLS.
  if (profile->tls) {
    my_bool enforce = 1;
    my_bool verify = profile->tls_verify ? 1 : 0;
    mysql_optionsv(connection, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(connection, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // A CA given to the client library always checks the chain, so it is given only with
    // verification; without a CA file the system's trust store is used.
    if (profile->tls_verify && vbuf_length(&profile->tls_cafile) > 0)
      mysql_optionsv(connection, MYSQL_OPT_SSL_CA, vbuf_tostring(&profile->tls_cafile));
  }
  bool utf8 = mysql_optionsv(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0;

  std::string host = url ? text_of(&url->host) : std::string();
  std::string user = url && vbuf_length(&url->username) > 0 ? text_of(&url->username)
                                                             : text_of(&profile->username);
  std::string password = url && vbuf_length(&url->password) > 0 ? text_of(&url->password)
                                                                 : text_of(&profile->password);
  std::string dbname;
  if (url) {
    dbname = text_of(&url->path);
    if (!dbname.empty() && dbname[0] == '/') dbname.erase(0, 1);
  }
  if (dbname.empty()) dbname = text_of(&profile->dbname);
  std::string socket = text_of(&profile->socket);
  if (!socket.empty()) host = "localhost";  // the client library takes the socket only for it

  xlog(XLOG_DEBUG, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", op, dbname.c_str(),
       host.c_str(), port, user.c_str(), "*", socket.c_str());
  if (!mysql_real_connect(connection, nonempty(host), nonempty(user), password.c_str(),
                          nonempty(dbname), static_cast<unsigned>(port), nonempty(socket), 0)) {
    xlog(XLOG_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", op,
         db_profile_name(profile), static_cast<int>(mysql_errno(connection)),
         mysql_error(connection));
    mysql_close(connection);
    return nullptr;
  }
  profile->charset = utf8 && db_mysql4_useutf8(connection) ? 32 : 3;
  vbuf_set_slice(&profile->host, slice_t{static_cast<uint32_t>(host.size()), host.data()});
  vbuf_init(&profile->port);
  char buf[16];
  snprintf(buf, sizeof buf, "%d", port);
  vbuf_append(&profile->port, buf);
  vbuf_set_slice(&profile->username, slice_t{static_cast<uint32_t>(user.size()), user.data()});
  vbuf_set_slice(&profile->password,
                 slice_t{static_cast<uint32_t>(password.size()), password.data()});
  vbuf_set_slice(&profile->dbname, slice_t{static_cast<uint32_t>(dbname.size()), dbname.data()});
  return connection;
}

MYSQL *db_mysql_init_with_url(dbprofile_t *profile, const url_t *url) {
  const char *op = "db_mysql_init_with_url";
  // A port written in the address is that server's; the profile's PORT serves addresses without.
  if (int own = url ? port_number(text_of(&url->port)) : 0)
    return db_mysql_initprofile(profile, url, own);
  std::string port = text_of(&profile->port);
  if (int number = port_number(port)) return db_mysql_initprofile(profile, url, number);

  std::string service = port.empty() ? "mysql" : port;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(nullptr, service.c_str(), &hints, &found);
  if (rc != 0) {
    xlog(XLOG_ERROR, "%s: Service lookup failure: %s\n", op, gai_strerror(rc));
    return service == "mysql" ? db_mysql_initprofile(profile, url, 3306) : nullptr;
  }
  MYSQL *connection = nullptr;
  for (struct addrinfo *ai = found; ai && !connection; ai = ai->ai_next) {
    int p = 0;
    if (ai->ai_family == AF_INET)
      p = ntohs(reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_port);
    else if (ai->ai_family == AF_INET6)
      p = ntohs(reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_port);
    if (p > 0) connection = db_mysql_initprofile(profile, url, p);
  }
  freeaddrinfo(found);
  return connection;
}

int db_mysql_init_url(url_t *url, void *arg) {
  DBH *dbh = static_cast<DBH *>(arg);
  MYSQL *connection = db_mysql_init_with_url(dbh->profile, url);
  if (!connection) return -1;
  dbh->dbh = connection;
  return 0;
}

int db_mysql_init(DBH *dbh) {
  const char *op = "db_mysql_init";
  if (!dbh || !dbh->profile) {
    xlog(XLOG_ERROR, "%s: No database handle\n", op);
    return -1;
  }
  dbprofile_t *profile = dbh->profile;
  if (dbh->dbh) db_mysql_close(dbh);
  dbprofile_lock(profile);
  url_t *first = static_cast<url_t *>(pbuf_getat(&profile->addresses, 0));
  if (vbuf_length(&profile->socket) > 0) {
    // A local socket: one attempt, the address only names the host (or none: localhost).
    dbh->dbh = db_mysql_initprofile(profile, first, 0);
  } else {
    for (int i = 0; i < pbuf_size(&profile->addresses) && !dbh->dbh; i++) {
      url_t *url = static_cast<url_t *>(pbuf_getat(&profile->addresses, i));
      if (url) url_perform(url, db_mysql_init_url, dbh);
    }
  }
  dbprofile_unlock(profile);
  if (!dbh->dbh) return -1;
  dbh->opened_at = get_timing_secs(nullptr);
  xlog(XLOG_DEBUG, "%s profile %s ok\n", op, db_profile_name(profile));
  return 0;
}

void db_mysql_close(DBH *dbh) {
  if (!dbh) return;
  if (dbh->profile && vbuf_length(&dbh->profile->name) > 0)
    xlog(XLOG_DEBUG, "%s: profile %s\n", "db_mysql_close", db_profile_name(dbh->profile));
  if (dbh->dbh) mysql_close(static_cast<MYSQL *>(dbh->dbh));
  dbh->dbh = nullptr;
}

MYSQL *db_mysql_ensured_connection(DBH *dbh) {
  const char *op = "db_mysql_ensured_connection";
  mutex_lock(&dbh->lock);
  int level = XLOG_WARNING;
  if (dbh->flags & DBH_FLAG_RECONNECT) {
    dbh->flags &= ~DBH_FLAG_RECONNECT;
    db_mysql_close(dbh);
    level = XLOG_DEBUG;
  }
  if (dbh->dbh) return static_cast<MYSQL *>(dbh->dbh);
  xlog(level, "%s: NULL database handle, trying to reopen\n", op);
  time_t first = get_timing_secs(nullptr);
  for (;;) {
    if (db_mysql_init(dbh) == 0) {
      dbh->state = DB_STATE_BOUND;
      return static_cast<MYSQL *>(dbh->dbh);
    }
    if (get_timing_secs(nullptr) - first > reopen_secs.load()) {
      xlog(XLOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", op,
           db_profile_name(dbh->profile));
      dbh->state = DB_STATE_ERROR;
      mutex_unlock(&dbh->lock);
      panic_func.load()(db_profile_name(dbh->profile));
      return nullptr;
    }
    xpause(1000);
  }
}
