// The retry rule of HTTP connectors as one table: the attempt's status against single messages
// and batches, and the connection level, which adds nothing.
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "web/httpclient.h"

namespace {

constexpr int R = CC_RETRY_REQUEUE;
constexpr int F = CC_RETRY_FAILED;

TEST(HttpRetryRule, StatusAgainstMessagesPerRequest) {
  struct Case {
    int status;
    int single;  // retry flags with MESSAGES_PER_REQUEST 1
    int batch;   // and with 3
  };
  const Case cases[] = {
      {0, F, F},          // no reply: the connection failed, the message is not retried
      {13, R, 0},         // not written: retried, but a batch message only after a 2xx
      {200, R, R},        // a 2xx that the dialect refused
      {404, F, F},        // refused by the peer: fails, connection counted as failed
      {500, R | F, F},    // the peer's trouble: retried
      {503, R | F, F},
  };
  connector_t *c = connector_create("web1");
  connectorchild_t *cc = connector_createchild(c);
  for (const Case &k : cases) {
    for (int mpr : {1, 3}) {
      SCOPED_TRACE("status " + std::to_string(k.status) + " messages per request " +
                   std::to_string(mpr));
      c->messages_per_request = mpr;
      cc->retryflags = 0;
      http_update_retries(cc, CONNECTOR_LEVEL_MESSAGE, OZM_SMSCOP_SEND, k.status);
      EXPECT_EQ(cc->retryflags, mpr == 1 ? k.single : k.batch);
      // The connection level keeps what the framework set.
      cc->retryflags = R | F;
      http_update_retries(cc, CONNECTOR_LEVEL_CONNECTION, OZM_SMSCOP_SEND, k.status);
      EXPECT_EQ(cc->retryflags, R | F);
    }
  }
  connector_free(c);
}

}  // namespace
