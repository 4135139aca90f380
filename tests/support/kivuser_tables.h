// The user tables (kivuser, kivuseraccess) made afresh in the private test database, by the
// gateway's own CREATE TABLE statements.
#ifndef KIV_TESTS_SUPPORT_KIVUSER_TABLES_H
#define KIV_TESTS_SUPPORT_KIVUSER_TABLES_H

#include "base/vbuftype.h"
#include "policy/access.h"
#include "tests/support/mariadb_fixture.h"

// Drop both tables and create them empty; false when a statement failed.
inline bool testdb_user_tables() {
  if (!testdb_exec("DROP TABLE IF EXISTS kivuser, kivuseraccess")) return false;
  vbuf_t sql;
  vbuf_init0(&sql);
  bool ok = true;
  for (int n = 0; ok && accessuser_table_sql(n, &sql) == 0; n++)
    ok = testdb_exec(vbuf_tostring(&sql));
  vbuf_freeptr(&sql);
  return ok;
}

#endif  // KIV_TESTS_SUPPORT_KIVUSER_TABLES_H
