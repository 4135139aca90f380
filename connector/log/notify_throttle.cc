// The throttle notice: a throttling rule refused traffic on an instance. (Its own file, so a test
// program can stand in for it without the other notices.)
#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/notify_int.h"
#include "connector/receive/seams.h"

void notify_throttle(connectorchild_t *cc, int len, const char *status_text) {
  pbuf_t *list = notify_rules(cc, NOTIFIER_THROTTLE);
  if (list == nullptr) return;
  const bool have = status_text != nullptr && len > 0;
  const std::string status(have ? status_text : "", have ? (size_t)len : 0);
  cc_log(cc, XLOG_DEBUG2, "%s: %s throttle `%s' activated\n", "notify_throttle",
         notify_ccname(cc), status.c_str());
  notify_fire(list, cc,
              "Throttling policy " + status + " activated on " + notify_ccname(cc) + ".\n",
              nullptr);
}
