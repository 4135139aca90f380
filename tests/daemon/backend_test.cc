// The store backends chosen from the configuration keys, and the start-up report of a choice
// that names nothing a store can use.
#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "daemon/startup.h"
#include "message/backend.h"
#include "tests/config/conf_fixture.h"

namespace {

int chosen = -1;
void set_backend(int backend) { chosen = backend; }

int used = 0;
int use_service(service_t *) {
  used++;
  return 0;
}

using BackendTest = ConfTest;

constexpr char kDb[] = "DB db1 <\nTYPE=MYSQL\n>\n";
constexpr char kService[] = "SERVICE svc <\nURL=http://127.0.0.1:1/\n>\n";

}  // namespace

// kiv_backend_set for the message store (which may name a service) and for the SAT store (which
// may not): the number handed to the store, the result, and what the start-up report says.
TEST_F(BackendTest, KeyThenGeneralKeyThenDefault) {
  struct Case {
    std::string cfg;
    conf_name_t key;
    int default_backend;
    bool service_ok;
    int result;
    int backend;       // handed to the store; -1: nothing handed
    const char *text;  // in the report; null: nothing reported
  } cases[] = {
      {"LOGLEVEL=4\n", CONF_BACKEND_QE, BACKEND_LEVELDB, true, 0, BACKEND_LEVELDB, nullptr},
      {"LOGLEVEL=4\n", CONF_BACKEND_SCTS, BACKEND_TC, false, 0, BACKEND_TC, nullptr},
      {"BACKEND=TC\n", CONF_BACKEND_QE, BACKEND_LEVELDB, true, 0, BACKEND_TC, nullptr},
      {"BACKEND=TC\nBACKEND_QE=LEVELDB\n", CONF_BACKEND_QE, BACKEND_LEVELDB, true, 0,
       BACKEND_LEVELDB, nullptr},
      {"BACKEND=LEVELDB\n", CONF_BACKEND_KWSTORE, BACKEND_TC, false, 0, BACKEND_LEVELDB, nullptr},
      {"BACKEND_DLR=FILE\n", CONF_BACKEND_DLR, BACKEND_LEVELDB, false, 0, BACKEND_TC, nullptr},
      // The comparison is exact: anything else is a name.
      {"BACKEND_QE=leveldb\n", CONF_BACKEND_QE, BACKEND_LEVELDB, true, -1, -1,
       "kivd: Can't find storage profile `leveldb'\n"},
      {"BACKEND_QE=nosuch\n", CONF_BACKEND_QE, BACKEND_LEVELDB, true, -1, -1,
       "kivd: Can't find storage profile `nosuch'\n"},
      {"BACKEND=nosuch\nBACKEND_SEQNO=TC\n", CONF_BACKEND_SEQNO, BACKEND_LEVELDB, false, 0,
       BACKEND_TC, nullptr},
      // SQL profiles hold no store.
      {std::string("BACKEND_DLR=db1\n") + kDb, CONF_BACKEND_DLR, BACKEND_LEVELDB, false, -1, -1,
       "kivd: DB type MYSQL as storage backend is not supported\n"},
      // A store that cannot hold a service says so, with its key's number.
      {std::string("BACKEND_SAT=svc\n") + kService, CONF_BACKEND_SAT, BACKEND_LEVELDB, false, -1,
       -1, "kivd: BACKEND 359 does not support services\n"},
      // The message store on a service: the use-service function gets it, the store no number.
      {std::string("BACKEND_QE=svc\n") + kService, CONF_BACKEND_QE, BACKEND_LEVELDB, true, 0, -1,
       nullptr},
  };
  for (const Case &c : cases) {
    ASSERT_NE(build(c.cfg), nullptr) << c.cfg;
    chosen = -1;
    used = 0;
    LogLines log;
    EXPECT_EQ(kiv_backend_set(conf_, c.key, c.default_backend, c.service_ok ? use_service : nullptr,
                              set_backend),
              c.result)
        << c.cfg;
    EXPECT_EQ(chosen, c.backend) << c.cfg;
    EXPECT_EQ(used, c.result == 0 && c.backend == -1 ? 1 : 0) << c.cfg;
    const int reported = log.count(c.text != nullptr ? c.text : "kivd: ");
    EXPECT_EQ(reported, c.text != nullptr ? 1 : 0) << c.cfg << log.text();
  }
}

// backend_from_key looks a name up only as what the caller asks for, and clears its outputs.
TEST_F(BackendTest, NamesAreLookedUpOnlyAsAsked) {
  struct Case {
    std::string cfg;
    bool ask_profile, ask_service;
    const char *text;
  } cases[] = {
      {std::string("BACKEND_QE=db1\n") + kDb, true, true,
       "kivd: DB type MYSQL as storage backend is not supported\n"},
      {std::string("BACKEND_QE=db1\n") + kDb, false, true, "kivd: Can't find storage profile `db1'\n"},
      {std::string("BACKEND_QE=svc\n") + kService, true, false,
       "kivd: Can't find storage profile `svc'\n"},
  };
  for (const Case &c : cases) {
    ASSERT_NE(build(c.cfg), nullptr) << c.cfg;
    dbprofile_t *profile = reinterpret_cast<dbprofile_t *>(1);
    service_t *service = reinterpret_cast<service_t *>(1);
    LogLines log;
    EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB,
                               c.ask_profile ? &profile : nullptr,
                               c.ask_service ? &service : nullptr),
              0)
        << c.cfg;
    if (c.ask_profile) {
      EXPECT_EQ(profile, nullptr) << c.cfg;  // no profile was created
    }
    if (c.ask_service) {
      EXPECT_EQ(service, nullptr) << c.cfg;
    }
    EXPECT_EQ(log.count(c.text), 1) << c.cfg << log.text();
  }
  ASSERT_NE(build("BACKEND=TC\n"), nullptr);
  EXPECT_EQ(backend_from_key(conf_, CONF_BACKEND_SCTS, BACKEND_LEVELDB, nullptr, nullptr),
            BACKEND_TC);
}
