// INTERIM: satpool_find knows no pool until the SAT pool registry exists, so every SAT pool name
// a connector gives is reported as unknown.
#include "services/sat.h"

satpool_t *satpool_find(const char * /*name*/) { return nullptr; }
