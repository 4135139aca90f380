// The SQL statements that create the user tables `kivuser` and `kivuseraccess` (schema 48), with
// the table prefix in their names.
#include <string>

#include "base/vbuftype.h"
#include "message/db.h"
#include "policy/access.h"

namespace {

// Column lists; "%s" stands for the table name.
const char *const kStatements[] = {
    "CREATE TABLE IF NOT EXISTS %s ("
    "userid INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "username VARCHAR(64) NOT NULL, "
    "password VARCHAR(64) NULL, "
    "md5password VARCHAR(32) NULL, "
    "crypt_password VARCHAR(255) NULL, "
    "usergroup VARCHAR(16) NULL, "
    "creditssend INT NULL DEFAULT 0, "
    "creditssenddec INT NULL DEFAULT 0, "
    "creditslookup INT NULL DEFAULT 0, "
    "charge_balance DECIMAL(20,9) NULL, "
    "charge_balance_postpaid_limit DECIMAL(20,9) NULL, "
    "allowpostpaid TINYINT NULL DEFAULT 0, "
    "charges VARCHAR(255) NULL, "
    "routing VARCHAR(255) NULL, "
    "clientconfig TEXT NULL, "
    "mode VARCHAR(8) NULL, "
    "cert_fingerprint VARCHAR(40) NULL, "
    "min_vp INT NULL, "
    "max_vp INT NULL, "
    "dlr_delay VARCHAR(32) NULL, "
    "expires_at DATETIME NULL, "
    "satpoolcreate VARCHAR(64) NULL, "
    "route VARCHAR(64) NULL, "
    "routedlr VARCHAR(64) NULL, "
    "routesat VARCHAR(64) NULL, "
    "forcesourceaddr VARCHAR(32) NULL, "
    "throughput VARCHAR(16) NULL, "
    "maxsessions INT NULL, "
    "idletimeout INT NULL, "
    "lockeduntil DATETIME NULL, "
    "failedlogins INT NULL DEFAULT 0, "
    "lastlogin DATETIME NULL, "
    "lastfailedlogin DATETIME NULL, "
    "lastipstr VARCHAR(64) NULL, "
    "valid_sources VARCHAR(1024) NULL, "
    "throttle VARCHAR(64) NULL, "
    "UNIQUE KEY username (username))",
    "CREATE TABLE IF NOT EXISTS %s ("
    "id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "userid INT NOT NULL, "
    "ipaddress INT UNSIGNED NULL, "
    "ipwidth INT NULL, "
    "ipstr VARCHAR(255) NULL, "
    "connector VARCHAR(64) NOT NULL DEFAULT '*', "
    "KEY userid (userid))",
};
// Runs parallel to kStatements: one index picks both the name and the statement, so a new table
// needs an entry at the same position in both arrays. The range check in accessuser_table_sql
// counts this array alone.
const char *const kTables[] = {"kivuser", "kivuseraccess"};

}  // namespace

// Puts the statement for table n into out, replacing what it held: 0, or -1 with out unchanged
// when out is null or n is out of range. With the two tables here, n = 0 gives `kivuser`, 1 gives
// `kivuseraccess` and 2 gives -1, so a caller can count up until -1.
int accessuser_table_sql(int n, vbuf_t *out) {
  if (out == nullptr || n < 0 || n >= static_cast<int>(sizeof kTables / sizeof kTables[0]))
    return -1;
  vbuf_t name;
  vbuf_init0(&name);
  db_appendtablename(&name, kTables[n]);
  std::string text = kStatements[n];
  // Replaces the first "%s" only, which is enough because each statement names its table once. A
  // statement without the marker would make find return npos and replace throw std::out_of_range.
  text.replace(text.find("%s"), 2, vbuf_notnull(&name));
  // The statement now has its own copy of the name, so the buffer can go.
  vbuf_freeptr(&name);
  vbuf_init(out);
  vbuf_append(out, text.c_str());
  return 0;
}
