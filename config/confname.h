// Keyword ids, value types, section types and importance of the configuration.
//
// Every keyword that server.cfg, the database export or the environment may set has one id, in
// config/confkeys.h (included here); within a section type the ids follow the order of the registry
// table in config/confentries.cc, which is also the order in which a section's values are walked.
#ifndef KIV_CONFIG_CONFNAME_H
#define KIV_CONFIG_CONFNAME_H

// Section types. Type 0 is the context outside every section.
typedef enum conf_section_no_e {
  CONF_SECTION_GENERAL = 0,
  CONF_SECTION_CONNECTOR = 1,
  CONF_SECTION_CONNECTORGROUP = 2,
  CONF_SECTION_DB = 3,
  CONF_SECTION_DOMAIN = 4,
  CONF_SECTION_PLUGIN = 5,
  CONF_SECTION_SATPOOL = 6,
  CONF_SECTION_SERVICE = 7,
  CONF_SECTION_THROTTLE = 8,
  CONF_SECTION_COUNT = 9
} conf_section_no_t;

// Value types: how a value is converted and checked when it is set.
typedef enum conf_type_e {
  CONF_TYPE_ADDRESS = 0,
  CONF_TYPE_BOOLEAN = 1,
  CONF_TYPE_CHARCODE = 2,
  CONF_TYPE_DATABASE_PROFILE = 3,
  CONF_TYPE_DIRECTORY_NAME = 4,
  CONF_TYPE_EXECUTABLE_FILE = 5,
  CONF_TYPE_FILE_NAME = 6,
  CONF_TYPE_FLOAT = 7,
  CONF_TYPE_INTEGER = 8,
  CONF_TYPE_LOGLEVEL = 9,
  CONF_TYPE_NON_NEGATIVE_INTEGER = 10,
  CONF_TYPE_NON_ZERO_INTEGER = 11,
  CONF_TYPE_PORT = 12,
  CONF_TYPE_SSL_VERSION = 13,
  CONF_TYPE_STATUS = 14,
  CONF_TYPE_OPTIONAL_STRING = 15,
  CONF_TYPE_STRING = 16,
  CONF_TYPE_CONNECTOR_NAME = 17,
  CONF_TYPE_TON = 18,
  CONF_TYPE_NPI = 19
} conf_type_t;

typedef enum conf_importance_e {
  CONF_MANDATORY = 0,  // a section that lacks the keyword fails the build
  CONF_OPTIONAL = 1,
  CONF_REPLACED = 2,   // given to no keyword
  CONF_UNUSED = 3      // accepted and ignored with a notice
} conf_importance_t;

#include "config/confkeys.h"  // conf_name_t: the keyword ids

#endif
