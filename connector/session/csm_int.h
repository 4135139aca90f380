// Shared by the machine's own files: the wake, the pipe drain, hook merging, the posted-event
// record and the flag text of log lines. Every *_locked function REQUIRES the machine's lock.
#ifndef KIV_CONNECTOR_CSM_INT_H
#define KIV_CONNECTOR_CSM_INT_H

#include "connector/csm.h"

// Wake the instance thread: a byte on the self-pipe in the event loop (none while one is pending,
// none from inside the loop itself, which is ended directly), else the condition.
void csm_wake_locked(csm_t *csm);
// Read the pipe's read end until it is empty.
void csm_drain_pipe(int fd);
// The machine whose event loop the calling thread runs now; null outside csm_run_loop.
extern thread_local const csm_t *csm_running_loop;
// Copy the non-null entries of from (null: none) over *into.
void csm_hooks_merge(csm_hooks_t *into, const csm_hooks_t *from);
// Fill the null entries of *hooks with the defaults (done by the first pass, so that a machine
// that never runs links none of the actions).
void csm_hooks_fill(csm_hooks_t *hooks);
// Call the post observer of the tests, then (locked) record the event.
void csm_note_posted(int event);
void csm_record_locked(csm_t *csm, int event);
// The names of flags in csm->flagbuf, for log lines.
const char *csm_flags_text_locked(csm_t *csm, int flags);
// Append the names of flags to out ("-" when none).
void csm_flag_text(vbuf_t *out, int flags);

// The instance thread's reading: start the read event on the instance's connection (a reference
// kept while it exists; -1 without a usable connection), stop it, and run the loop once.
int csm_start_reading_locked(csm_t *csm, connectorthread_t *ct);
void csm_stop_reading(csm_t *csm, connectorthread_t *ct);
void csm_run_loop(csm_t *csm, connectorthread_t *ct);

#endif  // KIV_CONNECTOR_CSM_INT_H
