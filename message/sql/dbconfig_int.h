// Internals shared by the files of the DBCONFIG export, reader and import.
#ifndef KIV_MESSAGE_DBCONFIG_INT_H
#define KIV_MESSAGE_DBCONFIG_INT_H

#include <string>

#include "message/sql/dbtype.h"

// Mode of "dbconfig" and of every export directory.
#define DBCONFIG_DIR_MODE 0750

// KIVDIR (the daemon's base directory, else the environment's, else "/etc/kiv").
std::string dbconfig_kivdir();
// KIVDIR + "/dbconfig".
std::string dbconfig_path();
// True when the directory exists, belongs to this process's user and neither group nor others may
// write it; logs why not otherwise.
bool dbconfig_dir_is_safe(const std::string &path, const char *op);
// Names that may stand in a section header or keyword position of a .cfg line.
bool dbconfig_safe_name(const std::string &name);
// Values that may stand after "=" on a .cfg line: no CR, LF or NUL.
bool dbconfig_safe_value(const std::string &value);
// The global profile and its schema version (the daemon's, when linked).
dbprofile_t *dbconfig_globalprofile();
int dbconfig_schema();

#endif  // KIV_MESSAGE_DBCONFIG_INT_H
