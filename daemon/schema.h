// The SQL schema of the global database profile: the version check at every start and the
// upgrade of the --upgradedb and --upgradesql modes.
#ifndef KIV_DAEMON_SCHEMA_H
#define KIV_DAEMON_SCHEMA_H

// Check the schema version of the global profile's database (none: nothing to check). 0 to run,
// -1 when the daemon must not run on it (reported through the start-up report).
int kiv_versioncheck(void);
// Bring the schema up to the current version: executed with forreal, else printed. *any is set to
// 1 when the schema was not current. 0 or an error code.
int kiv_upgradeschema(int forreal, int *any);

#endif  // KIV_DAEMON_SCHEMA_H
