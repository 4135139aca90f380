// The SQL database layer: database profiles from the DB sections of the configuration, each with
// a pool of connections, statements through the profile's driver, portable SQL building and
// results as rows of text.
//
// Module state: the list of profiles, the list of driver registrars and the table prefix, all
// changed only on the main thread (start-up, reload, shutdown); any thread may fetch a connection
// and run SQL. A connection is used by one thread at a time (pool lending). Every statement is
// written to the profile's log "db.<profile>" at DEBUG, with password literals masked while
// password hiding is on.
#ifndef KIV_MESSAGE_DB_H
#define KIV_MESSAGE_DB_H

#include <stdint.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/sql/dbtype.h"
#include "message/ozm.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct service_s service_t;

// The DB section named by DBPROFILE; null when unset or unknown. Set on the main thread.
extern dbprofile_t *globalprofile;
// The schema version of the global profile's database; -1 until checked or without one.
extern int globalprofile_schema;

// ---- module ----

void db_init(void);
// Frees every profile (their pools and connections) and the registrars.
void db_destroy(void);
// Register a driver under a TYPE name (compared without regard to case).
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);

// What profiles need of the plug-in and service layers, installed by them at start-up (before
// any profile is created). Without a plug-in registrar a profile with a PLUGIN name gets no
// driver and is refused; without a service lookup no profile has a credit service.
typedef struct db_hooks_s {
  // Serve the profile through the database functions of its plug-in (sets its driver).
  void (*plugin_register)(dbprofile_t *profile);
  // The service of that name; null when unknown.
  service_t *(*service_find)(slice_t name);
} db_hooks_t;

void db_set_plugin_register(void (*plugin_register)(dbprofile_t *profile));
void db_set_service_find(service_t *(*service_find)(slice_t name));

// Read TABLE_PREFIX and create a profile for every DB section. 0, or -1 when a section is invalid.
int db_createall(const dynconf3_t *dc3);
// Apply a new configuration's DB sections to the existing profiles and create new ones.
void db_reloadall(const dynconf3_t *dc3);

// The profile of that name; null for an empty name or none.
dbprofile_t *db_findprofile(int len, const char *name);
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg);
// func(handle, arg) for every connection: idle ones now, busy ones as they are released.
void dbprofile_foreach_instance(dbprofile_t *profile, void (*func)(void *dbh, void *arg),
                                void *arg);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
// Free a profile that is not (or no longer) in the list.
void dbprofile_free(void *profile);
// The TLS setting of a profile (off by default; verification on unless turned off; the CA file,
// null or empty for the system's trust store). The DB section's TLS, TLS_VERIFY and TLS_CAFILE
// set the same at creation and reload.
void dbprofile_set_tls(dbprofile_t *profile, int use_tls, int verify_server_cert,
                       const char *cafile);

// ---- connections ----

// A connection of the profile, waiting while all are lent; null for a null profile or when none
// could be had in time.
DBH *dbh_fetch(dbprofile_t *profile);
void dbh_release(DBH *dbh);
void dbh_release_ptr(DBH **dbhp);

// ---- statements ----

// Run one statement; the driver's result (0 or -1), *err the driver's error code (may be null).
int db_exec(DBH *dbh, const char *sql, int charset, int *err);
// The statement's result (the caller frees it) or null. SQL in another charcode than the
// connection's is converted first.
dbresult_t *dbh_fetch_sql(DBH *dbh, const char *sql, int charset);
// Latin-1 SQL; the result is freed. 0 when the statement produced a result, else -1.
int dbh_run_sql(DBH *dbh, const char *sql);
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const char *sql, int charset);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const char *sql);
int db_run_sql(dbprofile_t *profile, const char *sql);

// ---- SQL building ----

// An option value as an SQL literal (absent or deleted: NULL for strings, 0 otherwise).
// 0, or -1 when the value cannot be written as a literal (nothing appended).
int db_appendquoted(DBH *dbh, vbuf_t *text, const ozm_option_t *option, ozm_type_t type);
int db_appendstring2(DBH *dbh, vbuf_t *text, const char *str, int len);
int db_appendstring(DBH *dbh, vbuf_t *text, const char *str);
int db_append_vbuf(DBH *dbh, vbuf_t *text, const vbuf_t *value);
int db_append_slice(DBH *dbh, vbuf_t *text, slice_t value);
// The quoting used where a driver has none: "'" doubled; a text holding a NUL byte or a
// backslash is refused (-1, nothing appended).
int db_append_quoted_option(vbuf_t *text, const ozm_option_t *option, ozm_type_t type);
// A driver-specific word (DB_SQL_DESCRIBE, DB_SQL_DATETIME, DB_SQL_VARCHAR).
void db_appendsql(DBH *dbh, vbuf_t *text, int word);
// The key value of a new row, for drivers without automatic keys; nothing otherwise.
void db_appendid(DBH *dbh, vbuf_t *text, const char *table);
// TABLE_PREFIX and the name, unquoted.
void db_appendtablename(vbuf_t *text, const char *name);
// The table prefix in use (empty before db_createall).
const char *db_tableprefix(void);

// The credit service named by the profile's CREDIT_SERVICE, or null.
service_t *db_get_credit_service(dbprofile_t *profile);

// out = sql with the literals of password columns replaced by '*' while password hiding is on
// (a plain copy otherwise). Returns out's text.
const char *db_mask_sql(const char *sql, vbuf_t *out);

// ---- results ----

dbresult_t *dbresult_create(int nfields);
void dbresult_free(dbresult_t *result);
void dbresult_free_ptr(dbresult_t **resultp);
// The next row by the cursor; null after the last.
dbrow_t *dbresult_fetchrow(dbresult_t *result);
dbrow_t *dbresult_get_row(const dbresult_t *result, int n);
dbrow_t *dbrow_create(int nfields);
void dbrow_free(void *row);
// The field's text or null.
vbuf_t *dbrow_field(const dbrow_t *row, int n);
// The field as a number; def when absent or not a number.
int dbrow_int(const dbrow_t *row, int n, int def);
int64_t dbrow_int64(const dbrow_t *row, int n, int64_t def);
// def only for a null row; an absent field reads as 0.
double dbrow_double(const dbrow_t *row, int n, double def);

#endif  // KIV_MESSAGE_DB_H
