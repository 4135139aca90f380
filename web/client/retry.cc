// The retry rule of HTTP connectors, for a failure that no RETRYSCHEME entry matched (the
// framework has cleared the instance's retry flags and calls this hook).
//
// At the connection level (0) nothing is added. Otherwise, from the attempt's status (an HTTP
// status, or an OZM result such as 13 for a request that could not be written):
// - 13 or any status above 100: the message is tried again;
// - 0, or 400 and above: the instance handles the attempt as a failed connection;
// - 400 to 499: the message is not tried again (the peer refused it);
// - with MESSAGES_PER_REQUEST above 1, a message of a batch is tried again only when the reply
//   itself succeeded (2xx) and the batch was refused in its body.
// So 500 and 503 retry and count a failed connection, 404 fails the message and counts one.
#include "connector/connector.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "web/httpclient.h"

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

void http_update_retries(connectorchild_t *cc, int level, int /*command*/, int status) {
  if (cc == nullptr || level == CONNECTOR_LEVEL_CONNECTION) return;
  const connector_t *c = cc->connector;
  int flags = cc->retryflags;
  if (status == HTTP_RESULT_WRITE_FAILED || status > 100) flags |= CC_RETRY_REQUEUE;
  if (status == 0 || status >= 400) flags |= CC_RETRY_FAILED;
  if (status >= 400 && status <= 499) flags &= ~CC_RETRY_REQUEUE;
  if (c != nullptr && c->messages_per_request > 1 && !is_success(status))
    flags &= ~CC_RETRY_REQUEUE;
  cc->retryflags = flags;
}
