// Names of the machine's states, events and flags for log lines and reports.
#include "base/vbuftype.h"
#include "connector/csm.h"
#include "connector/session/csm_int.h"

namespace {

// Turns the machine's numeric states, events and flag bits into text for log lines. States are
// looked up by value and events by position, and a number without an entry gives "unknown". Flag
// text is built by one shared appending routine, csm_flag_text, behind two wrappers that differ in
// whose buffer holds the result: the calling thread's or the machine's own.
struct named_t {
  int value;
  const char *name;
};

const named_t state_names[] = {
    {CSM_STATE_IDLE, "IDLE"},
    {CSM_STATE_LISTENING, "LISTENING"},
    {CSM_STATE_FAILED, "FAILED"},
    {CSM_STATE_ERROR, "ERROR"},
    {CSM_STATE_CONNECTING, "CONNECTING"},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT"},
    {CSM_STATE_BIND_OUT, "BIND_OUT"},
    {CSM_STATE_BIND_SENT, "BIND_SENT"},
    {CSM_STATE_SET_BOUND, "SET_BOUND"},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN"},
    {CSM_STATE_BOUND, "BOUND"},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY"},
    {CSM_STATE_ACTIVE, "ACTIVE"},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS"},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL"},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT"},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED"},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN"},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND"},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING"},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND"},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT"},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT"},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND"},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY"},
    {CSM_STATE_TERMINATED, "TERMINATED"},
};

// Indexed directly by event number, so the order here must follow the event values; an entry put
// in the middle shifts every later name.
const char *const event_names[] = {
    "NONE",           "ENTRY_IN_QUEUE",     "CONNECTED",          "GOT_BIND_REQUEST",
    "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE", "TIMEOUT_ETC",
    "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",     "GOT_FAILED_RESPONSE",
    "BIND",           "UNBIND",             "UNBIND_SENT",        "OK_TO_CONNECT",
    "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",   "DATA_TO_SEND",       "WINDOW_IS_FULL",
    "TERMINATE",      "CAN_RECEIVE"};

// Position is the bit number: entry 0 names 0x1, entry 3 names 0x8.
const char *const flag_names[] = {"TERMINATE",        "PROXY",   "PROXY_CAN_BIND",
                                  "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE", "RUN_EVENT_LOOP",
                                  "UNBIND",           "ADD_SESSION", "SESSION_OK",
                                  "MORE_TO_SEND"};
const int nflags = (int)(sizeof flag_names / sizeof flag_names[0]);

}  // namespace

const char *csm_state_name(int state) {
  for (const named_t &n : state_names)
    if (n.value == state) return n.name;
  return "unknown";
}

const char *csm_event_name(int event) {
  if (event < 0 || event >= (int)(sizeof event_names / sizeof event_names[0])) return "unknown";
  return event_names[event];
}

// Appends to out without clearing it, so callers reset the buffer first. With ten names, 0x3 gives
// "TERMINATE | PROXY", 0x401 gives "TERMINATE | unknown", and 0 gives "-".
void csm_flag_text(vbuf_t *out, int flags) {
  bool any = false;
  auto add = [&](const char *name) {
    if (any) vbuf_append(out, " | ");
    vbuf_append(out, name);
    any = true;
  };
  for (int i = 0; i < nflags; i++)
    if (flags & (1 << i)) add(flag_names[i]);
  // All bits above the named ones share a single "unknown", however many are set.
  if ((unsigned)flags >> nflags) add("unknown");
  if (!any) vbuf_append(out, "-");
}

namespace {
struct flag_text_t {
  vbuf_t text;
  flag_text_t() { vbuf_init0(&text); }
  ~flag_text_t() { vbuf_freeptr(&text); }
};
}  // namespace

// The text lasts until the same thread calls again, so two calls in one log statement would both
// show the later flags.
const char *csm_flag_name(int flags) {
  static thread_local flag_text_t buf;
  vbuf_init(&buf.text);
  csm_flag_text(&buf.text, flags);
  return vbuf_tostring(&buf.text);
}

// Writes into the machine's one buffer, so the lock must be held until the returned text has been
// used.
const char *csm_flags_text_locked(csm_t *csm, int flags) {
  vbuf_init(csm->flagbuf);
  csm_flag_text(csm->flagbuf, flags);
  return vbuf_tostring(csm->flagbuf);
}
