// The name an instance goes by in log lines: its numbered name, "" for none (or no instance).
// A pure read of the instance; no lock.
#ifndef KIV_CONNECTOR_CCNAME_H
#define KIV_CONNECTOR_CCNAME_H

#include "connector/connector.h"

inline const char *connector_ccname(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

#endif  // KIV_CONNECTOR_CCNAME_H
