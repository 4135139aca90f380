/* A driver that brings its own byte transport (write and read on a buffer) and reports its sends
 * itself. */
#include <stddef.h>

#include "calls.h"
#include "driver.h"

int driver_setup(const char *config, connector_t *connector) {
  (void)connector;
  record_setup(config);
  return DRIVER_OWN_TRANSPORT | DRIVER_REPORTS_SENDS;
}

int driver_encodemessage(connectorchild_t *cc, void *arg) {
  (void)cc;
  (void)arg;
  return 1;
}

int driver_encodepoll(connectorchild_t *cc, void *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

void transport_init(connectorchild_t *cc) {
  (void)cc;
  calls[CALL_INIT]++;
}

void transport_free(connectorchild_t *cc) {
  (void)cc;
  calls[CALL_FREE]++;
}

int transport_write(connectorchild_t *cc, vbuf_t *data) {
  (void)cc;
  (void)data;
  calls[CALL_WRITE]++;
  return 0;
}

int transport_read(connectorchild_t *cc, vbuf_t *data, int *forceclose, int *error) {
  (void)cc;
  (void)data;
  calls[CALL_READ]++;
  *forceclose = 0;
  *error = 0;
  return 0;
}
