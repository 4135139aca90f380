// The MySQL/MariaDB driver of the SQL layer, on MariaDB Connector/C: opening connections (with the
// utf8mb4 character set and, when TLS is used, verification of the server's certificate),
// statements with a fixed retry and reconnect policy, result sets as rows, and quoting with the
// server's escaping.
//
// Retry policy: a statement that certainly did not run (the connection was found gone before it
// was sent, error 2006) is re-run on a new connection unless a transaction was open; a statement
// that may have run (2013, 4031, 1047) is re-run only when it reads nothing but data (SELECT, SHOW,
// ...) outside a transaction, else the error goes to the caller; a deadlock (1213) is retried at
// once outside a transaction and returned to the caller inside one (the server rolled the whole
// transaction back). Every other error fails at once. At most 60 attempts.
//
// A connection that cannot be reopened within the reopen limit (15 seconds) calls the panic
// function, which flushes the logs and ends the process with exit code 1; tests install their own.
//
// Locks: DBH.lock is held from making sure of the connection until the statement's result has
// been read; the profile lock is taken inside it (open, charset), never the other way round.
#ifndef KIV_MESSAGE_MYSQL_H
#define KIV_MESSAGE_MYSQL_H

#include "base/url.h"
#include "message/sql/dbtype.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_res MYSQL_RES;

// The registrar of TYPE "MYSQL" (type 0). Nothing for a null profile.
void db_mysql_register(dbprofile_t *profile);

int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const char *sql, int charset, int *err);
int db_mysql_appendquoted(DBH *dbh, vbuf_t *text, const ozm_option_t *option, ozm_type_t type);

// The open connection with DBH.lock held; null (lock released) when it could not be reopened and
// the panic function returned.
MYSQL *db_mysql_ensured_connection(DBH *dbh);
// Run sql with the retry policy; *err the error number of the last failure. 0 or -1; on -1 the
// connection may have been closed.
int db_mysql_do_query(DBH *dbh, MYSQL *connection, const char *sql, int *err);
// Connect to url with port; the connection or null. REQUIRES: the profile's lock is held.
MYSQL *db_mysql_initprofile(dbprofile_t *profile, const url_t *url, int port);
// Connect to url on the port written in it, else on the profile's PORT (a number, or a TCP service
// name looked up; "mysql" falls back to 3306). REQUIRES: the profile's lock is held.
MYSQL *db_mysql_init_with_url(dbprofile_t *profile, const url_t *url);
// The per-address operation of url_perform: 0 when connected (DBH.dbh set), else -1.
int db_mysql_init_url(url_t *url, void *dbh);
// Whether the connection's character set is UTF-8 (and the client option was set before).
int db_mysql4_useutf8(MYSQL *connection);
void db_mysql_getcolnames(dbresult_t *result, MYSQL_RES *res);
void db_mysql_free_result_ptr(MYSQL_RES **resp);

// The function called when a connection cannot be reopened in time, and that time in seconds.
// Null restores the default (log, flush, exit 1); secs <= 0 restores 15.
typedef void (*db_mysql_panic_t)(const char *profile);
void db_mysql_set_panic(db_mysql_panic_t panic, int reopen_secs);

#endif  // KIV_MESSAGE_MYSQL_H
