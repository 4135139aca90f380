/* A driver without a transport of its own: it logs in and encodes messages, polls and logs out
 * nothing, and leaves the bytes to the gateway's HTTP transport. */
#include <stddef.h>

#include "calls.h"
#include "driver.h"

int driver_setup(const char *config, connector_t *connector) {
  (void)connector;
  record_setup(config);
  return 0;
}

void driver_shutdown(connector_t *connector) {
  (void)connector;
  calls[CALL_SHUTDOWN]++;
}

int driver_encodelogin(connectorchild_t *cc, void *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

int driver_encodemessage(connectorchild_t *cc, void *arg) {
  (void)cc;
  (void)arg;
  return 0;
}
