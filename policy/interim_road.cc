// Stand-in until throttling, flood control, the route log and mappings land: all let messages pass.
//
// The least behaviour of the policy calls on the message road. Every definition is weak, so a
// test program scripts one by defining it.
//
// Throttles and flood control let every message pass, the route log writes nothing, and mappings
// never apply.
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/mapping.h"
#include "policy/routelist.h"
#include "policy/throttling.h"

#define KIV_WEAK __attribute__((weak))

// ---- throttles and flood control ----

KIV_WEAK void throttle_control(throttle_t * /*throttle*/, int /*type*/,
                               const char * /*connectorname*/) {}
KIV_WEAK void throttle_control_cc(connectorchild_t * /*cc*/) {}
KIV_WEAK int flood_isok(connectorchild_t * /*cc*/, QE * /*qe*/, time_t /*now*/) { return 0; }

// ---- the route log ----

KIV_WEAK void routelog_add(QE * /*qe*/, int /*status*/, const char * /*outconnector*/,
                           int /*withbody*/, int /*withoptions*/) {}
KIV_WEAK void routelog_update(QE * /*qe*/, int /*status*/, const char * /*outconnector*/,
                              int /*withbody*/, int /*withoptions*/) {}
KIV_WEAK void routelog_updatestatus(const vbuf_t * /*id*/, const dlrinfo_t * /*info*/,
                                    int /*withbody*/, int /*withoptions*/) {}

// ---- mappings ----

KIV_WEAK int mapping_apply(const mapping_t * /*mapping*/, int /*direction*/,
                           const vbuf_t * /*text*/, vbuf_t * /*output*/) {
  return -1;
}
