// Test helper: the configuration tables (DBCONFIG) as the daemon reads them, dropped and created
// afresh, empty, in the private MariaDB server's test database.
#ifndef KIV_TESTS_SUPPORT_DBCONFIG_TABLES_H
#define KIV_TESTS_SUPPORT_DBCONFIG_TABLES_H

#include "tests/support/mariadb_fixture.h"

// Drops and creates every configuration table; false (the failing statement already reported
// to the test) when one statement fails.
inline bool dbconfig_create_tables() {
  // The DROP has to come first: the CREATE statements have no IF NOT EXISTS, so a table left by an
  // earlier test would make them fail. A table added here must also go into the DROP list, or the
  // second call fails on it. No foreign keys are declared, so rows can be inserted in any order,
  // and ids in cfg_connectorgroups must be given because that column does not count up by itself.
  static const char *const schema[] = {
      "DROP TABLE IF EXISTS cfg_general, cfg_connectors, cfg_connectoroptions, cfg_plugins, "
      "cfg_satpools, cfg_connectorgroups, cfg_connectorgroup_entries, cfg_throttles, kivsystem",
      "CREATE TABLE cfg_general (keyname VARCHAR(64), value VARCHAR(255), keyorder INT, updated "
      "DATETIME)",
      "CREATE TABLE cfg_connectors (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note TEXT, "
      "disabled INT DEFAULT 0, connector_order INT, updated DATETIME)",
      "CREATE TABLE cfg_connectoroptions (connectorid INT, keyname VARCHAR(64), value VARCHAR(40), "
      "note TEXT, disabled INT DEFAULT 0, keyorder INT, updated DATETIME)",
      "CREATE TABLE cfg_plugins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), instances INT "
      "DEFAULT 0, `offset` INT DEFAULT 0, library VARCHAR(255), config VARCHAR(255), note TEXT, "
      "dbprofile VARCHAR(64), disabled INT DEFAULT 0, updated DATETIME)",
      "CREATE TABLE cfg_satpools (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), threaded INT "
      "DEFAULT 0, quoted_reply INT DEFAULT 0, ignore_destaddr INT DEFAULT 0, `random` INT DEFAULT "
      "0, expire INT DEFAULT 0, addressrange VARCHAR(255), note TEXT, softfail INT DEFAULT 0, "
      "disabled INT DEFAULT 0, updated DATETIME)",
      "CREATE TABLE cfg_connectorgroups (id INT PRIMARY KEY, name VARCHAR(64), group_type INT, "
      "disabled INT DEFAULT 0, updated DATETIME)",
      "CREATE TABLE cfg_connectorgroup_entries (group_id INT, connector_name VARCHAR(64), weight "
      "INT, order_no INT)",
      "CREATE TABLE cfg_throttles (name VARCHAR(64), `limit` INT, timespan VARCHAR(32), `keys` "
      "VARCHAR(64), `mode` VARCHAR(32), reroute_target VARCHAR(64), reason VARCHAR(64), disabled "
      "INT DEFAULT 0, updated DATETIME)",
      "CREATE TABLE kivsystem (keyname VARCHAR(64) PRIMARY KEY, value VARCHAR(255))",
  };
  // Stops at the first failure. MariaDB commits each DROP and CREATE at once, so nothing is rolled
  // back: if the third statement fails, cfg_general exists, empty, and the other tables are gone.
  // Calling again starts over from the DROP.
  for (const char *sql : schema)
    if (!testdb_exec(sql)) return false;
  // The AUTO_INCREMENT ids start afresh too, since the tables are new.
  return true;
}

#endif  // KIV_TESTS_SUPPORT_DBCONFIG_TABLES_H
