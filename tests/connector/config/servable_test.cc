// Creation refuses a connector whose instances would run a serving loop that is still a stand-in:
// one ERROR naming the protocol as written and the direction, no connector left (a reloaded one
// keeps its previous settings), and in test mode a failed run. A connector without instances, one
// on the state machine, one whose protocol runs the framework's loop and one whose loop this
// program defines itself are created as before.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "config/dynconf3.h"
#include "connector/config/creation.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/interim_serve.h"
#include "message/ozm.h"
#include "protocol/drivers.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/config/creation_fixture.h"
#include "web/http.h"

// This program has a loop of its own for outgoing GSM: it replaces the stand-in, so creation
// takes GSM connectors here.
void gsm_serve(connectorthread_t * /*ct*/) {}

namespace {

class Servable : public CreationTest {};

struct Case {
  const char *section;
  const char *text;  // the refusal; null: created
};

const Case kRefused[] = {
    {"PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=MX\nDOMAIN=example.com\n",
     "connector c: protocol SMTP (outgoing) cannot be served yet"},
    {"PROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17925\nACCESS=127.0.0.1\n",
     "connector c: protocol SMTP (incoming) cannot be served yet"},
    {"PROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17900\nACCESS=127.0.0.1\n",
     "connector c: protocol OZM (incoming) cannot be served yet"},
    {"PROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=handler.sh\n",
     "connector c: protocol EBE (outgoing) cannot be served yet"},
    {"PROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18902/mm7\n",
     "connector c: protocol MM7-TMOBILE (outgoing) cannot be served yet"},
    {"PROTOCOL=PAP-PPG\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18903/ppg\n",
     "connector c: protocol PAP-PPG (outgoing) cannot be served yet"},
};

TEST_F(Servable, StandInLoopIsRefusedOnceAndFailsTheCheck) {
  for (const Case &tc : kRefused) {
    SCOPED_TRACE(tc.section);
    const std::string text = std::string("CONNECTOR c <\n") + tc.section + ">\n";
    {
      LogLines log;
      EXPECT_EQ(Run(text), 0);
      EXPECT_EQ(Find("c"), nullptr);
      EXPECT_EQ(log.count(tc.text), 1) << log.text();
      EXPECT_EQ(log.count("cannot be served yet"), 1) << log.text();
      EXPECT_EQ(log.count("removing incorrect connector `c'"), 1);
    }
    connectors_free();
    {
      LogLines log;
      EXPECT_EQ(Run(text, 0, 1), 1);
      EXPECT_EQ(log.count(tc.text), 1) << log.text();
      EXPECT_EQ(log.count("kivd: Not able to create connectors."), 1);
    }
    connectors_free();
  }
}

const Case kCreated[] = {
    {"PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=0\nADDRESS=MX\nDOMAIN=example.com\n",
     nullptr},  // nothing runs
    {"PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n", nullptr},
    {"PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\nCSM=0\n", nullptr},
    {"PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:3010\n", nullptr},
    {"PROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18901/\n", nullptr},
    {"PROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18901/\nCSM=0\n",
     nullptr},
    {"PROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18904/\n"
     "ACCESS=127.0.0.1\n", nullptr},
    {"PROTOCOL=MM7\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18905/mm7\n"
     "ACCESS=127.0.0.1\n", nullptr},
    {"PROTOCOL=ROUTE\nINSTANCES=1\n", nullptr},
    {"PROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=ttyUSB0\n", nullptr},  // this program's loop
};

TEST_F(Servable, ServedProtocolsAndIdleConnectorsAreCreated) {
  for (const Case &tc : kCreated) {
    SCOPED_TRACE(tc.section);
    LogLines log;
    EXPECT_EQ(Run(std::string("CONNECTOR c <\n") + tc.section + ">\n", 0, 1), 0) << log.text();
    connector_t *c = Find("c");
    ASSERT_NE(c, nullptr) << log.text();
    EXPECT_EQ(c->instances, strstr(tc.section, "INSTANCES=0") != nullptr ? 0 : 1);
    EXPECT_EQ(log.count("cannot be served yet"), 0) << log.text();
    connectors_free();
  }
}

// A connector created without instances that a reload gives some is refused then, and keeps
// what it had: no instances.
TEST_F(Servable, ReloadThatAddsInstancesIsRefused) {
  const std::string keys = "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\nDOMAIN=example.com\n";
  ASSERT_EQ(Run("CONNECTOR mail <\n" + keys + ">\n"), 0);
  ASSERT_NE(Find("mail"), nullptr);
  LogLines log;
  EXPECT_EQ(Run("CONNECTOR mail <\n" + keys + "INSTANCES=1\n>\n", 1), 0);
  EXPECT_EQ(log.count("connector mail: protocol SMTP (outgoing) cannot be served yet"), 1)
      << log.text();
  EXPECT_EQ(log.count("connector `mail' keeps its previous settings"), 1);
  connector_t *mail = Find("mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->instances, 0);
}

// The record of stand-ins holds the weak loops this program did not replace, and only those.
TEST_F(Servable, RecordHoldsTheLoopsStillStandingIn) {
  for (connector_loop_t loop : {smtp_serve, smtp_server, ozm_server, ebe_serve})
    EXPECT_TRUE(connector_interim_loop(loop));
  for (connector_loop_t loop : {gsm_serve, http_server, http_serve})
    EXPECT_FALSE(connector_interim_loop(loop));
}

}  // namespace
