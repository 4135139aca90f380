// The sessions of the instances: reading the connection, the connection policy each instance
// thread applies on every pass, failure handling, connecting outgoing instances (TCP, modem,
// TLS), the instance threads, serving loops and the reader thread, accepting incoming
// connections with the peer check, and closing and disconnecting.
//
// Everything runs on the instance's own threads (its instance thread and, in the two-thread
// model, its reader), but for connector_start_threads and connector_wait_threads_gone, which the
// main thread calls. Instance flags and states are read and changed under the instance's
// threadlock, the remote address texts and the logged-in user under its userlock, the
// connector's hold time under its reroutelock; the connector's accept lock (connector_t.lock) is
// held by the one incoming instance that listens. No lock of an instance is held while the
// framework calls into the state machine.
#ifndef KIV_CONNECTOR_SESSION_SESSION_H
#define KIV_CONNECTOR_SESSION_SESSION_H

#include <stdbool.h>
#include <sys/time.h>

#include "base/net/dnstype.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/thread/deadline.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/csm.h"

// ---- reads (0 complete, -1 nothing more yet, -2 closed or past a limit) ----

// Read limits: a line may hold at most CC_LINE_LIMIT bytes; a frame at most the connector's
// `read_frame_limit` (a driver sets it; 0 means CC_FRAME_LIMIT_DEFAULT).
#define CC_LINE_LIMIT 65536
#define CC_FRAME_LIMIT_DEFAULT (1024 * 1024)

int ct_read_needed(connectorthread_t *ct, int needed);
int ct_read_line(connectorthread_t *ct);
// Returns 0, -2, or the count still missing when the deadline passed or the instance ends.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline);
int cc_socket_closed(connectorchild_t *cc);

// ---- connection policy (session/policy_*.cc, session/early.cc, session/blocked.cc,
// session/readok.cc) ----
//
// The decisions an instance thread takes on each pass about its connection: connecting, idle
// time-outs, keep-alives and receive polls, logging out and disconnecting, expired operations,
// the pause after repeated failures, the mail domain of an MX instance, the connector's hold and
// leaving early. All run on the instance's own thread with its context; "now" is the context's
// monotonic clock (refreshed by ct_update2). The hold time is read under the connector's
// reroutelock, the user's idle time-out under the instance's userlock and the user's lock, list
// sizes under each list's lock, instance flags and states under threadlock.

// Send a keep-alive (func_keepalive) when the instance is BOUND, not aborting nor terminating,
// KEEPALIVE seconds have passed since its last operation and its number is below
// PERSISTENT_INSTANCES; the last operation becomes now.
void ct_keepalive(connectorthread_t *ct);
// A receive poll (func_pollreceive with arg) when POLLRECEIVE seconds have passed since the last
// one: 1 when one was made on a BOUND instance, or with checkonly when one is due; else 0.
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
// Whether an outgoing instance should connect now. *qep is cleared and receives the message found
// for it (taken from the queue, the caller's now); *domaininfop the mail domain to switch to.
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop);
// Connect an idle outgoing instance when it should (or wait on its condition until the next due
// time): 1 when it acted; *dobreak set when the instance must leave its loop.
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
// Whether the session has timed out: abort or bounce asked, forced closed, IDLETIMEOUT or the
// logged-in user's idle time-out passed since the last operation.
int connector_timedout(connectorthread_t *ct);
// Whether an idle BOUND or CONNECTED session should end now (never while paused for a reload).
int connector_should_disconnect(connectorthread_t *ct);
// Log out or close the session when it should end: 1 when it acted; *dobreak set when the
// instance must leave its loop.
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
// The protocol loops' idle close: 1 when a timed-out session was logged out and disconnected.
int connector_checktimeout(connectorthread_t *ct);
// Log out a BOUND outgoing instance: 1 when a logout was handled, 0 when there is none to send
// (the instance is then CONNECTED and the caller disconnects).
int connector_logout_outgoing(connectorthread_t *ct);
// In ERROR: 1 while the failure pause lasts (sleeps a second); at its end the last failure is
// forgotten, the instance becomes IDLE and 0 is returned. 0 in any other state.
int connector_maxfailsleep(connectorthread_t *ct);
// Expire overdue sent operations; 1 when some expired (the session closed gently at the
// OPS_MAXEXPIRED-th, or the first with 0, unless NO_DISCONNECT_ON_EXPIRE).
int connector_handle_expired(connectorthread_t *ct);
// The mail domain an MX instance serves (the connection policy, session/policy_domain.cc; weak,
// so a test program may replace it): 0 to go on (switching to domaininfo when it is another one:
// a connected instance logs out and closes gently first), -1 when the instance has no domain to
// serve, its current message then failed with 501 "Domain Missing".
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domaininfo);

// The writer's reload pause point, then the connector's hold: 1 (after pausing the thread 1000 ms,
// or the milliseconds left when less than a second is) while holduntil lies after now (monotonic;
// null reads the clock). Without a hold an instance in ERROR becomes IDLE, the last failure is
// forgotten and 0 is returned.
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
// Whether the instance thread must leave (terminate flag, connector removed, or, when idle, its
// number no longer below INSTANCES).
int connector_early_exit(connectorchild_t *cc, int isidle);
// Whether the thread must stop at once, from its context: terminate flag, connector removed, or
// (a reader) its socket closed.
int ct_is_terminating(connectorthread_t *ct);
// The thread-context form of connector_early_exit: also a surplus instance with nothing
// outstanding and no operation for more than 5 seconds, and an idle incoming instance with
// nothing outstanding or a dead reader.
int ct_early_exit(connectorthread_t *ct, int isidle);
// The first successful read of a connection: the just-connected flag and the failed connects are
// cleared (once).
void connector_readok(connectorchild_t *cc);
// Forget the instance's last failure (level -1, command none, error 0).
void cc_clear_error(connectorchild_t *cc);

// ---- failure handling (session/failed.cc) ----
//
// A failure is handled on the instance's own thread; a failure seen on the reader thread is
// parked (connector_mark_fail, connector/core/core.h) instead. The connector's holduntil is
// raised under its reroutelock; the current message is taken under the instance's queuelock.

// Event flag of a failure that must not count as a failed connect.
#define CONNECTOR_FAIL_NOCOUNT 0x2000000

// Failure levels.
#define CONNECTOR_LEVEL_CONNECTION 0
#define CONNECTOR_LEVEL_MESSAGE 1

// A failure not caused by the message: the scheme applied, the message (or else the instance's
// current one) put back with retryornotbusy, then the instance side of the failure.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                               int event_flags, int status);
// A failed connect, login or send on the instance (level 0); parked when called on the reader.
void connector_connect_error(connectorchild_t *cc, QE *qe, connector_event_t event,
                             int event_flags, int status);
// The same for the messages of list (QE *), which are all taken; the list is left empty.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, connector_event_t event,
                                  int event_flags, int status);
// The instance side of a failure: event line, error limit, proxy partner, close, failed connects.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int errorcode);
// The instance failed maxfailedconnects times: disconnect, re-route the queue, long sleep.
void connector_handle_maxfailed(connectorchild_t *cc);
// Put back a message whose failure was not its own: counted as a retry for a paused mail domain,
// a proxied message or one with its own URL, else back into the queue untouched. Takes the QE.
void retryornotbusy(QE *qe, connectorchild_t *cc);
// retryornotbusy for every message of list (QE *); the list is left empty.
void message_retryornotbusy(pbuf_t *list, connectorchild_t *cc);

// ---- connecting outgoing instances (session/connect.cc, session/connect_make.cc,
// session/connect_tls.cc) ----
//
// Runs on the instance's own thread. Every failure is handed to the failure handling at the
// level the caller gives (0 the connector's address, 1 a message's own URL) with the instance's
// current message, which is given back exactly once there; a -1 without that (the ERROR pause,
// termination during the walk of a mail domain) leaves the current message where it was. The
// remote address texts are written under the instance's userlock.

// The whole sequence: where to connect (url, else the instance's mail domain), TCP or modem, TLS,
// WAITFOR, CONNECTED, then the driver's login. 0 connected and logged in (or SIMULATE 2), else -1.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
// To the connector's address for the current message; on failure the mail domain is released.
int connector_connect_ct(connectorthread_t *ct);
// connector_connect_ct on a temporary context.
int connector_connect(connectorchild_t *cc);
// To the message's own URL (a message-level failure), else to the connector's address.
int connector_connectqe(connectorthread_t *ct, QE *qe);
// To url (a message-level failure), else to the connector's address.
int connector_connecturl(connectorthread_t *ct, url_t *url);
// Open the connection (TCP over the URL's alternatives or the mail domain's addresses, or the
// modem): the descriptor (0 for a modem), or -1 with the failure handled. host and port get the
// peer that answered (may be null).
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message);
// One attempt on one address of a URL: url_perform's operation, arg a ct_connect_attempt_t *
// (connector/session/connect_int.h). 0 connected.
int ct_make_connection_url(url_t *url, void *arg);
// TLS on the instance's new connection when the address asks for it: true when the connection
// may be used; false after a failed handshake or when TLS is asked for without a client context
// (OZM error 13: handled, the connection closed). version gets the session's protocol.
bool cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *version,
                  int url_from_message);
// True when the thread's cached instance state is IDLE or ERROR.
bool ct_should_connect(connectorthread_t *ct);
// The state machine's connect hook: the sequence without the login step, to the connector's
// address, for the machine's message. 0 connected, the message left in the machine; -1 not, the
// message handed back once through the failure path (or left in the machine when nothing failed).
int ct_csm_connect(csm_t *csm, connectorthread_t *ct);

// ---- threads, serving loops and reader (session/threads.cc, session/threads_work.cc,
// session/serve.cc, session/serve_sms.cc, session/reader.cc) ----
//
// Every instance runs on a thread of its own, started by connector_start_threads after each
// configuration run; a session of the two-thread model adds a reader thread. An instance is
// retired only by its own thread: its slot is cleared, it goes to `deathrow` and is shown DEAD in
// one step under the connector's childlock, after which the thread no longer touches it. Threads
// stop cooperatively (terminate flag, wake, socket shutdown), never by cancellation.

// Start what is missing for every connector (main thread, after each configuration run).
void connector_start_threads(void);
// Listener and instance threads of an incoming connector: 0, or -1 when the instances could not
// start (a listener that cannot be opened yet is retried by them: connector_open_listener).
int connector_register_incoming(connector_t *connector);
// The listening sockets of an incoming TCP connector, opened when they are not yet: 0 when the
// connector listens (or has no TCP listener to open), -1 while they cannot be opened (logged with
// repeat suppression). REQUIRES the connector's accept lock (connector_t.lock).
int connector_open_listener(connector_t *connector);
// Instance threads of an outgoing connector: 0 or -1.
int connector_register_outgoing(connector_t *connector);
// Thread bodies (zrtthread_create form: the instance, the thread's handle); return 1.
int connector_work_incoming(void *cc, void *thread);
int connector_work_outgoing(void *cc, void *thread);
// The outer loops of an instance thread.
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);
// The actions given to every state machine created from now on (null entries and a null table:
// the defaults); the table must outlive those machines. For tests.
void connector_set_csm_hooks(const csm_hooks_t *hooks);
// Set the modem device of the instance's connection handle to "/dev/" and MODEM.
void cc_set_line(connectorchild_t *cc);
// Wait up to msecs for every slot of the connector to be empty (its instance threads retired):
// 0 when they are, -1 otherwise. For shutdown paths and tests.
int connector_wait_threads_gone(connector_t *connector, int msecs);

// Take the connector's accept lock for an incoming instance: 1 unless the instance terminates.
int cc_lock_connector(connectorchild_t *cc);
// One pass of an incoming instance holding the accept lock: 1 when the lock was released during
// the pass (a connection was admitted), else 0 (the caller still holds it).
int connector_check(connectorchild_t *cc);
// Serve one accepted incoming connection to its end, on the calling thread.
void protocol_server(connectorchild_t *cc);
// One session of the instance (both directions), or the protocol's own loop.
void connector_sms_serve(connectorthread_t *ct);
// Start the reader thread when none runs and the instance is BOUND or CONNECTED.
void connector_start_reader(connectorthread_t *ct);
// Reader thread body (zrtthread_create form); returns 1.
int connector_reader(void *cc, void *thread);
// Steps of the loops: an unbind received (1 while one is pending), the per-session operation
// limit (1 when it closed), the refresh pause for the writer or the reader, a failure parked by
// the reader (1 when one was processed).
int ct_handle_unbind(connectorthread_t *ct);
int connector_check_max_ops(connectorthread_t *ct);
void ct_checkrefresh(connectorthread_t *ct, int isreader);
int connector_reader_has_failed(connectorthread_t *ct);
// The per-pass check of the protocol loops of other modules: 1 when *dobreak or *docontinue was
// set (the loop must leave, or start its next pass), else 0.
int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);

// ---- accepting connections (session/checknet.cc, session/poll.cc) ----
//
// An incoming instance that holds the connector's accept lock (connector_t.lock) accepts one
// connection, checks the peer's address, and releases the lock as soon as the peer is admitted,
// so that the next instance listens while this one serves. A refused peer is closed before any
// byte is written. An incoming connector with neither users (USERS, USERDB) nor an ACCESS list
// admits loopback peers only.

// The instance flag CC_FLAG_GLOBALLY_ALLOWED (connector.h) marks a peer in the general allow list.

// Accept on the listening socket fd (or answer the modem line) and prepare the instance for the
// session: 1 admitted, else 0. Sets *unlocked to 1 once it released the accept lock (only when
// the peer was admitted). REQUIRES: the accept lock.
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
// 1 when the instance's peer (remoteaddr) may connect; a refusal's log level goes to *level_p
// (set to DEBUG for a globally denied peer, ERROR for a non-loopback peer of a connector with no
// access control at all, otherwise left as the caller set it).
int cc_is_remote_address_ok(connectorchild_t *cc, int *level_p);
// Log a refused connection at severity_level: the PDU-log line, the CONNECT event with error 10
// and "Connection from ... rejected.".
void cc_log_no_access(connectorchild_t *cc, int severity_level, slice_t remoteip,
                      const char *remoteport);
// Wait up to timeout_ms for a connection on the listening sockets and admit it; 0 admitted (the
// accept lock released, with *unlocked set), -1 otherwise.
int cc_poll(connectorchild_t *cc, int timeout_ms, int *unlocked);
// The state machine's accept hook: take the accept lock, wait 1000 + 10 x instance ms for a
// connection (cc_poll), release the lock unless the accept did; 1 when a peer was admitted.
int ct_csm_accept(csm_t *csm, connectorthread_t *ct);

// ---- a busy incoming SMPP connector (session/busy.cc) ----

// An instance starts (enter) or ends (leave) serving a session of an incoming SMPP connector.
// While every instance serves, an answerer thread refuses further binds with ESME_RBINDFAIL and
// closes those connections; the first leave stops it and waits for it. Idempotent per instance;
// nothing for other connectors.
void connector_busy_enter(connectorchild_t *cc);
void connector_busy_leave(connectorchild_t *cc);
// A caller the answerer accepted but had not refused when it stopped (its bytes unread), or -1.
int connector_busy_take_handed(const connector_t *c);
// connector_checknet for such a caller: the same checks and start, on the descriptor given.
int connector_checknet_handed(int newfd, connectorchild_t *cc, int *unlocked);
// For the busy answerers of incoming connectors (session/busy_caller.cc): a caller taken from the
// listening socket fd, checked as the accept checks it (a refused one closed and logged as the
// accept logs it, in cc's log); its descriptor, or -1. REQUIRES: the accept lock.
int connector_busy_accept(connectorchild_t *cc, int fd);
// The answer of len bytes written to a caller without waiting, then the close.
void connector_busy_answer(int fd, const void *bytes, size_t len);

// ---- closing and disconnecting (session/closereader.cc, session/bounce.cc,
// session/gentleclose.cc, session/disconnect.cc) ----

// Stop the instance's reader thread cooperatively and wait until it is DEAD (an overrun is
// logged, never cancelled); then the reader reference is cleared.
void cc_closereader(connectorchild_t *cc);
// Ask the instance to drop its session (flag 0x4); the old flags.
int cc_bounce(connectorchild_t *cc);
// the reader finish first; both leave the instance IDLE with its in-flight messages given back.
void connector_gentleclose(connectorchild_t *cc);
void connector_disconnect(connectorchild_t *cc);
// Raise the connector's hold to until (monotonic), never lowering it; takes the reroutelock.
void connector_raise_hold(connector_t *connector, const struct timeval *until);
// Release the owner's reference of the handle's connection (the one fd_fb_create gives) unless
// it went already, and mark the handle closing; the mark is cleared by the next fd_fb_create. 1
// when it was released now. Other references are left to their takers. Null gives 0.
int connector_release_owner_ref(FaxData *handle);

#endif  // KIV_CONNECTOR_SESSION_SESSION_H
