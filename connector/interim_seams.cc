// INTERIM version of the incoming throttling check that the receiving road calls, until the
// throttling work lands. The definition is weak, so a test program scripts it by defining it.
//
// - Incoming throttling asks the three rule sets and never waits.
//
// Locks: the user lock guards the user's throttle name while it is read.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/msgbody.h"
#include "connector/seams.h"
#include "message/qeops.h"
#include "policy/accesstype.h"

#define KIV_WEAK __attribute__((weak))
