// Configuration refresh and reload.
#include "daemon/refresh.h"

#include "connector/connector.h"

int kivd_refresh(int, connectorchild_t *) { return 0; }

int server_refresh(dynconf3_t *conf, int first, int closeall, connectorchild_t *initiator) {
  const int rc = server_refresh2(conf, first, closeall, initiator, nullptr);
  connector_start_threads();
  return rc;
}

int server_refresh2(dynconf3_t *, int, int, connectorchild_t *, pbuf_t *) { return 0; }
