// Stand-in until throttling and the route log land: all let messages pass.
//
// The least behaviour of the policy calls on the message road. Every definition is weak, so a
// test program scripts one by defining it.
//
// The route log writes nothing.
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/routelist.h"
#include "policy/throttling.h"

#define KIV_WEAK __attribute__((weak))

// ---- the route log ----

KIV_WEAK void routelog_add(QE * /*qe*/, int /*status*/, const char * /*outconnector*/,
                           int /*withbody*/, int /*withoptions*/) {}
KIV_WEAK void routelog_update(QE * /*qe*/, int /*status*/, const char * /*outconnector*/,
                              int /*withbody*/, int /*withoptions*/) {}
KIV_WEAK void routelog_updatestatus(const vbuf_t * /*id*/, const dlrinfo_t * /*info*/,
                                    int /*withbody*/, int /*withoptions*/) {}
