// The set-up the receive tests share: server.cfg written into the spool directory, built, its
// connectors created and made current, the message ids and the LevelDB message store opened there,
// and no gateway-wide queue limit. A failed step ends the calling SetUp with a fatal failure.
#ifndef KIV_TESTS_CONNECTOR_RECEIVE_FIXTURE_H
#define KIV_TESTS_CONNECTOR_RECEIVE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/dynconf3.h"
#include "connector/config/creation.h"
#include "connector/receive/route.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/store/seqno.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

inline void receive_stores_setup(SpoolDir &spool, const char *config) {
  setenv("KIVDIR", spool.path().c_str(), 1);
  dynconf3_init();
  ozm_init_options();
  spool.write("server.cfg", config);
  use_process_environment();
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
  ASSERT_EQ(connector_createall(conf, 0, 0), 0);
  dynconf3_use(conf);
  connector_totalqueuesize_init();
  connector_totalqueuesize_setlimits(-1, -1);
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
}

#endif  // KIV_TESTS_CONNECTOR_RECEIVE_FIXTURE_H
