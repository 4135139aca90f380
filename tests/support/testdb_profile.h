// The private test database as database profile "kiv", configured the way the daemon reads it:
// a server.cfg with the general keys given and the database section, its databases created.
#ifndef KIV_TESTS_SUPPORT_TESTDB_PROFILE_H
#define KIV_TESTS_SUPPORT_TESTDB_PROFILE_H

#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "message/db.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/mariadb_fixture.h"

// Writes dir's server.cfg, reads it into *conf and creates its databases: the profile, or null
// with the failure recorded.
inline dbprofile_t *testdb_profile(KivDir &dir, const std::string &general, dynconf3_t **conf) {
  dir.write("server.cfg", general + testdb_section());
  use_process_environment();
  *conf = dynconf3_new();
  if (*conf == nullptr) {
    ADD_FAILURE() << "server.cfg not read";
    return nullptr;
  }
  if (db_createall(*conf) != 0) {
    ADD_FAILURE() << "databases not created";
    return nullptr;
  }
  dbprofile_t *profile = db_findprofile(3, "kiv");
  EXPECT_NE(profile, nullptr);
  return profile;
}

#endif  // KIV_TESTS_SUPPORT_TESTDB_PROFILE_H
