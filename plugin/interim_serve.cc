// Stand-in serving loop of outgoing DLL instances until the loadable-driver loop lands.
//
// It only says that the protocol cannot be served yet.
//
// It pauses a second first, so that an instance thread calling it again and again does not spin.
// Creation refuses a connector that would run it (connector/config/binding.cc); a test program or
// the real loop replaces it by defining it.
#include "connector/session/interim_serve.h"
#include "plugin/plugintype.h"

CONNECTOR_INTERIM_LOOP(dll_serve, true);
