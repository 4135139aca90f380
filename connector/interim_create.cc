// INTERIM stand-ins for the connector work that creation calls before it is built: the retry
// scheme loader (it reports whether each named file is there; the rules are not read yet, so the
// list stays empty) and the retry update (the instance's retry state is reset to the connector's
// defaults).
#include <sys/stat.h>

#include "connector/connector_int.h"

list_t *connector_retryscheme_loadlist(pbuf_t *files) {
  list_t *rules = list_create(LISTTYPE_LL, nullptr, nullptr);
  for (int i = 0; files != nullptr && i < pbuf_size(files); i++) {
    const vbuf_t *name = static_cast<const vbuf_t *>(pbuf_getat(files, i));
    if (name == nullptr) continue;
    struct stat st;
    int status = stat(vbuf_tostring(name), &st) == 0 ? 0 : -1;
    xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", "connector_retryscheme_loadlist",
         vbuf_tostring(name), status);
  }
  return rules;
}

void connector_update_retries(connectorchild_t *cc, int level, int command, int error) {
  if (cc == nullptr || cc->connector == nullptr) return;
  connector_t *c = cc->connector;
  cc->retryflags = 0;
  cc->holddelay = timeval{0, 0};
  cc->lastlevel = level;
  cc->lastcommand = (ozm_operation_t)command;
  cc->lasterror = error;
  cc->retrytime = c->retrytime;
  cc->maxfailedconnects = c->maxfailedconnects;
  cc->maxfailedsleep = c->maxfailedsleep;
  cc->holddelay.tv_sec = c->retrytime;
}
