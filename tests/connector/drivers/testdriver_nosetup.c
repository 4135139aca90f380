/* A library that is not a driver: it lacks driver_setup. */
#include <stddef.h>

#include "driver.h"

int driver_encodemessage(connectorchild_t *cc, void *arg) {
  (void)cc;
  (void)arg;
  return 0;
}
