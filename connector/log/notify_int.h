// Shared by the notifier event functions: the due-rule walk and the rules of an event.
#ifndef KIV_CONNECTOR_NOTIFY_INT_H
#define KIV_CONNECTOR_NOTIFY_INT_H

#include <string>

#include "connector/log/notifiertype.h"

// The instance's name ("" when it has none).
const char *notify_ccname(const connectorchild_t *cc);
// The rules of that type of the instance's connector; null when there are none or the calling
// thread is routing a notice (a notice never causes another one on its thread).
pbuf_t *notify_rules(connectorchild_t *cc, notifier_type_t type);
// Fire every rule of the list whose time has come, each with text as its notice. With size (not
// null) the rules are queue-size rules: *size (when negative) is counted once on first need as
// the queue size plus the entry about to be inserted, a rule fires only above its threshold, and
// the notice text is made from the size.
void notify_fire(pbuf_t *list, connectorchild_t *cc, const std::string &text, int *size);

#endif  // KIV_CONNECTOR_NOTIFY_INT_H
