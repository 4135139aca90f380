// Types of the SQL database layer: profiles (one per DB section), pooled connections (DBH), query
// results as rows of text, and the registry entries of the drivers.
//
// A profile's behaviour comes from the driver hooks filled by its registrar; the layer itself never
// talks to a database product. Locks: `dbprofile_t.lock` guards the reloadable fields (addresses,
// host, port, credentials, database, socket, credit service, flags, charset); `DBH.lock` belongs to
// the driver and is taken before the profile lock, never after it.
#ifndef KIV_MESSAGE_DBTYPE_H
#define KIV_MESSAGE_DBTYPE_H

#include <stdint.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/pool.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

typedef enum db_type_e {
  DB_TYPE_MYSQL = 0,
} db_type_t;

typedef enum db_state_e {
  DB_STATE_CLOSED = 0,
  DB_STATE_BOUND = 1,
  DB_STATE_ERROR = 2,
} db_state_t;

// Profile flags (from the DB section).
#define DBPROFILE_CACHE_USER_READS 0x1
#define DBPROFILE_BATCH_USER_UPDATES 0x2

// DBH flags.
#define DBH_FLAG_RECONNECT 0x1  // reconnect before the next statement (set by a reload)

// Driver words of db_appendsql.
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

typedef struct dbprofile_s dbprofile_t;
typedef struct dbh_s DBH;

typedef struct dbrow_s {
  pbuf_t fields;  // vbuf_t *, one slot per column; empty for SQL NULL and for an empty text
} dbrow_t;

typedef struct dbresult_s {
  int64_t lastid;   // insert id of an INSERT, else 0
  int64_t affected; // rows a statement without a result set changed (UPDATE, INSERT, DELETE)
  int currow;       // fetch cursor
  int err;          // the statement's error code
  int nfields;
  int nrows;
  pbuf_t rows;      // dbrow_t *, freed with dbrow_free
  pbuf_t colnames;  // vbuf_t *, freed with vbuf_destroy
  void *rs;         // the driver's result object; not valid after the statement returned
} dbresult_t;

struct dbh_s {
  dbprofile_t *profile;
  int instance;        // the pool's size when this connection was created: 0, 1, ...
  int flags;           // DBH_FLAG_RECONNECT
  db_state_t state;
  void *dbh;           // the driver's connection object
  dbresult_t *dbresult;  // result of the last statement; not owned
  mutex_t lock;        // the driver's
  time_t opened_at;    // monotonic second of the last successful (re)open
};

typedef int (*db_func_init_t)(DBH *dbh);
// Returns 0, or -1 when the value could not be quoted (nothing appended).
typedef int (*db_func_appendquoted_t)(DBH *dbh, vbuf_t *text, const ozm_option_t *option,
                                      ozm_type_t type);
typedef int (*db_func_appendsql_t)(DBH *dbh, vbuf_t *text, int word);
typedef void (*db_func_appendid_t)(DBH *dbh, vbuf_t *text, const char *table);
typedef void (*db_func_close_t)(DBH *dbh);
typedef int (*db_func_exec_t)(DBH *dbh, const char *sql, int charset, int *err);

struct dbprofile_s {
  db_type_t type;
  int instances;       // INSTANCES: the pool's size
  int charset;         // charcode of the connection's text: 0 none, 3 Latin-1, 32 UTF-8
  int write_concern;   // not used by this layer
  int schema_version;  // filled by the schema check
  int flags;           // DBPROFILE_CACHE_USER_READS, DBPROFILE_BATCH_USER_UPDATES
  vbuf_t dbtype;       // TYPE text
  vbuf_t name;         // section name
  vbuf_t host, dbname, username, password, socket;
  vbuf_t pluginname;
  mutex_t lock;        // guards the reloadable fields
  pbuf_t addresses;    // url_t *, freed with url_free
  vbuf_t port;         // decimal text (a service name is allowed by the driver)
  pool_t *dbhs;        // the connections, the pool named after the profile
  db_func_init_t func_init;
  db_func_appendquoted_t func_appendquoted;
  db_func_appendsql_t func_appendsql;
  db_func_appendid_t func_appendid;
  db_func_close_t func_close;
  db_func_exec_t func_exec;
  vbuf_t credit_service_name;  // CREDIT_SERVICE
  // TLS towards the server: used when tls is set; the server's certificate is then verified
  // (against tls_cafile, else the system's trust store) unless tls_verify was turned off
  // explicitly (default on).
  int tls;
  int tls_verify;
  vbuf_t tls_cafile;
  int pool_maxsize;  // the maximum the pool was created with or last resized to
};

typedef void (*db_registrar_t)(dbprofile_t *profile);

typedef struct db_registrar_entry_s {
  int type;
  vbuf_t dbtype;  // the TYPE name
  db_registrar_t registrar;  // fills a profile's hooks; called with null when the registry goes
} db_registrar_entry_t;

#endif  // KIV_MESSAGE_DBTYPE_H
