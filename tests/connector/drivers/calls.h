/* Call counting shared by the test drivers (each library gets its own copy). */
#ifndef KIV_TESTS_DRIVER_CALLS_H
#define KIV_TESTS_DRIVER_CALLS_H

#include <string.h>

/* Each value indexes both the name table and the counters: drivers bump a slot, tests read it back
   by function name. CALL_COUNT stays last to size both arrays. */
enum { CALL_SETUP, CALL_SHUTDOWN, CALL_INIT, CALL_FREE, CALL_WRITE, CALL_READ, CALL_COUNT };
static const char *const call_names[CALL_COUNT] = {"setup", "shutdown", "transport_init",
                                                   "transport_free", "transport_write",
                                                   "transport_read"};
static int calls[CALL_COUNT];
static char config_text[256];

static void record_setup(const char *config) {
  calls[CALL_SETUP]++;
  /* Copies at most 255 bytes, so the zero-initialised last byte still terminates a longer text. */
  strncpy(config_text, config != NULL ? config : "", sizeof config_text - 1);
}

const char *testdriver_config(void) { return config_text; }

int testdriver_calls(const char *function) {
  for (int i = 0; i < CALL_COUNT; i++)
    if (strcmp(call_names[i], function) == 0) return calls[i];
  return -1;
}

#endif
