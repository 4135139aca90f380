// The PERSISTFILES flag of the running process (see persistfiles.h).
#include "daemon/persistfiles.h"

int persistfiles = 1;
