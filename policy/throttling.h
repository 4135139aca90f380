// Traffic policy on the message road: throttling rules (pass, reject, drop, reroute), rate
// throttles that block the calling thread, and flood control.
#ifndef KIV_POLICY_THROTTLING_H
#define KIV_POLICY_THROTTLING_H

#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct throttle_s throttle_t;
typedef struct flood_s flood_t;

typedef enum throttling_verdict_e {
  THROTTLING_PASS = 0,
  THROTTLING_REJECT = 1,
  THROTTLING_DROP = 2,
  THROTTLING_REROUTE = 3,
} throttling_verdict_t;

typedef struct throttling_result_s {
  int delay;                // seconds a passing message waits; 0 none
  vbuf_t status_info_text;  // the status text of a reject
  vbuf_t reroute_to;        // the target connector of a reroute
} throttling_result_t;

// A throttle definition; its first member is its name.
typedef struct throttling_config_s {
  vbuf_t name;
} throttling_config_t;

void throttling_result_init(throttling_result_t *result);
void throttling_result_cleanup(throttling_result_t *result);
// The verdict of one named rule (empty: the general THROTTLE_IN / THROTTLE_OUT list; unknown
// passes); a passing message is counted in the rule's window.
throttling_verdict_t throttling_check(slice_t name, QE *qe, int incoming, time_t now,
                                      throttling_result_t *result);
// The first verdict other than PASS of the rules in order; PASS for a null or empty list.
throttling_verdict_t throttling_check_list(const pbuf_t *names, QE *qe, int incoming, time_t now,
                                           throttling_result_t *result);
typedef void (*throttling_foreach_func_t)(const throttling_config_t *config, void *arg);
// Call func for every throttle definition in table order; nothing without throttles.
void throttling_foreach(throttling_foreach_func_t func, void *arg);

// ---- rate throttles: a connector's or a user's messages per second, by delaying ----

typedef enum throttle_type_e { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 } throttle_type_t;
typedef enum throttle_state_e {
  THROTTLE_NOT = 0,     // not delaying
  THROTTLE_ACTIVE = 1,  // delaying since the period began
  THROTTLE_LOGGED = 2,  // delaying for long enough to have been reported
} throttle_state_t;
typedef struct throttle1_s throttle1_t;  // one direction's pacing ring

// Null for a rate below 0 or of 2000 or more (unlimited); 0 is one message per two seconds.
throttle1_t *throttle1_create(int mps);
// Null when both rates are -1; a direction given as -1 or refused by throttle1_create is unlimited.
throttle_t *throttle_create(int speed_in, int speed_out);
// Create when null, then replace the ring of the send (0) or receive (1) direction (a negative
// speed leaves it unchanged); the throttle.
throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed);
// For a reloaded user: create when null, else replace each direction's ring only when it is absent
// or its rate differs (a kept rate keeps its pacing history).
throttle_t *throttle_update(throttle_t *obj, int speed_in, int speed_out);
// The direction's rate; -1 for no throttle or an unlimited direction.
int throttle_getspeed(const throttle_t *throttle, int type);
// Block until the throttle lets one more message of the direction pass; nothing without a throttle
// or a ring for the direction. connectorname labels the log lines.
void throttle_control(throttle_t *throttle, int type, const char *connectorname);
// The receive-side step of a server instance: the logged-in user's throttle, then the connector's.
void throttle_control_cc(connectorchild_t *cc);
// Free a throttle, writing the reset line of a reported delaying period. Accepts null.
void throttle_destroy(throttle_t *throttle);

// "interval:count" (interval with a time unit); null when it does not parse.
flood_t *flood_from_string(const vbuf_t *value);
// 0 when the message may pass the connector's FLOOD rules, 8 for a flood repeat.
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
void flood_free(flood_t *flood);

typedef struct dynconf3_s dynconf3_t;
// (Re)configure every THROTTLE rule and rebuild the incoming and outgoing rule lists (every
// refresh, with the connectors paused); 0 on success.
int throttling_init(dynconf3_t *conf);
// One trimming pass over every rule (main loop, about once a second).
void throttling_trim(void);

#endif  // KIV_POLICY_THROTTLING_H
