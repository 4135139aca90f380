// Stand-in until the SAT pool registry lands: every SAT pool name a connector gives is unknown.
#include "services/sat.h"

satpool_t *satpool_find(const char * /*name*/) { return nullptr; }
