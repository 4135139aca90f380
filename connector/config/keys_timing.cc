// Session timing, window and limit keys of a connector section: time-outs and keep-alives, the
// operation window, connect retries, the error limit, throughput and throttling rules, the queue
// limits, the first-request deadline of incoming connections, and the per-peer connection cap
// of the HTTP loop.
#include <string.h>

#include "base/text/numparse.h"
#include "config/dynconf3.h"
#include "connector/config/keys_int.h"
#include "policy/throttling.h"

namespace {

// The protocols served by the HTTP loop, one instance thread per connection.
constexpr int kHttpLoopProtocols = PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_MM1) |
                                   PROTOMASK(PROTOCOL_EAIF) | PROTOMASK(PROTOCOL_MM7) |
                                   PROTOMASK(PROTOCOL_PAP) | PROTOMASK(PROTOCOL_CMG);

// These rows overwrite the defaults that connector_keys_timing assigns beforehand. The window
// sizes are missing here because read_window has to check them and store each in two fields.
const keys_int_row_t kInts[] = {
    {CONF_CONNECTOR_POLLRECEIVE, 0, 0, &connector_t::pollreceive},
    {CONF_CONNECTOR_DELAYFIRSTMESSAGE, 0, 0, &connector_t::delayfirstmessage},
    {CONF_CONNECTOR_OPS_MAXEXPIRED, 0, KEYS_WINDOW_PROTOCOLS, &connector_t::opsmaxexpired},
    {CONF_CONNECTOR_OPSENTEXPIRES, 0, 0, &connector_t::opsentexpires},
    {CONF_CONNECTOR_MAXFAILEDCONNECTS, 0, 0, &connector_t::maxfailedconnects},
    {CONF_CONNECTOR_MAXFAILEDSLEEP, 0, 0, &connector_t::maxfailedsleep},
    {CONF_CONNECTOR_RETRYTIME, 0, 0, &connector_t::retrytime},
    {CONF_CONNECTOR_MAXTRIES, 0, 0, &connector_t::qemaxtries},
    {CONF_CONNECTOR_FIRST_TRN, 0, 0, &connector_t::first_trn},
    {CONF_CONNECTOR_MESSAGES_PER_REQUEST, CONNECTOR_INOUT_OUT, PROTOMASK(PROTOCOL_HTTP),
     &connector_t::messages_per_request},
    {CONF_CONNECTOR_MAXQUEUESIZE, 0, 0, &connector_t::maxqueuesize},
    {CONF_CONNECTOR_MAXQUEUESIZE_SOFT, 0, 0, &connector_t::maxqueuesize_soft},
    {CONF_CONNECTOR_MAXCONNECTIONSPERIP, CONNECTOR_INOUT_IN, kHttpLoopProtocols,
     &connector_t::maxconnectionsperip},
    {CONF_CONNECTOR_FIRSTREQUESTTIMEOUT, CONNECTOR_INOUT_IN, 0,
     &connector_t::firstrequesttimeout},
};

const keys_flag_row_t kFlags[] = {
    {CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, 0, 0, CONNECTOR_FLAGS_WORD2,
     CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE},
    {CONF_CONNECTOR_REROUTE_ON_FAIL, 0, 0, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REROUTE_ON_FAIL},
    {CONF_CONNECTOR_FORCECLOSE, 0, PROTOMASK(PROTOCOL_HTTP) | PROTOMASK(PROTOCOL_DLL),
     CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_FORCECLOSE},
    {CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, 0, 0, CONNECTOR_FLAGS_WORD0,
     CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE},
};

// Reads both time-outs before comparing them, since either key may be missing and the earlier
// value then takes part in the check.
void read_timeouts(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  connector_update_if_set(section, CONF_CONNECTOR_IDLETIMEOUT, &c->idletimeout);
  connector_update_if_set(section, CONF_CONNECTOR_KEEPALIVE, &c->keepalive);
  // An idletimeout of 0 or less is exempt. Otherwise it must be strictly higher than keepalive:
  // with 30 and 60 it is raised to 70, and equal values are adjusted too. The log call comes first
  // so that it can still print the old value.
  if (c->idletimeout > 0 && c->keepalive >= c->idletimeout) {
    keys_log(info, XLOG_WARNING,
             "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), "
             "idletimeout will be changed to %d\n",
             KEYS_OP, c->name, c->idletimeout, c->keepalive, c->keepalive + 10);
    keys_fail_in_test(info);
    c->idletimeout = c->keepalive + 10;
  }
  // Starting from 0 means that a section without MSGDELAY resets the delay. A value of 5 is stored
  // as 500.
  int msgdelay = 0;
  connector_update_if_set(section, CONF_CONNECTOR_MSGDELAY, &msgdelay);
  c->msgdelay = msgdelay * 100;  // tenths of a second, kept in milliseconds
}

// Keeps the two limits equal, whichever key the size came from.
void set_window(connector_t *c, int size) {
  c->opsmaxpending = size;
  c->opsmaxoutstanding = size;
}

// Settles the window size from three keys, where a later one overrides an earlier one. Wrong
// values are logged, reported through keys_fail_in_test and, except for a UCP size that is too
// high, not stored.
void read_window(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  struct Obsolete {
    conf_name_t key;
    const char *text;
  };
  const Obsolete obsolete[] = {
      {CONF_CONNECTOR_OPS_MAXPENDING,
       "%s: %s OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.\n"},
      {CONF_CONNECTOR_OPS_MAXOUTSTANDING,
       "%s: %s OPS_MAXOUTSTANDING is obsolete. Please use WINDOWSIZE instead.\n"},
  };
  // Either obsolete key sets both limits. With OPS_MAXPENDING=5 and OPS_MAXOUTSTANDING=10 both end
  // up as 10, and a valid WINDOWSIZE number read below replaces them again.
  for (const Obsolete &o : obsolete) {
    int size = 0;
    if (!connector_set_int2(section, info, o.key, 0, KEYS_WINDOW_PROTOCOLS, &size)) continue;
    keys_log(info, XLOG_WARNING, o.text, KEYS_OP, c->name);
    set_window(c, size);
  }

  if (!keys_text(section, info, CONF_CONNECTOR_WINDOWSIZE)) return;
  const char *text = vbuf_notnull(info->vbuf);
  bool is_auto = strcmp(text, "auto") == 0;
  // On another protocol the key has no effect: "auto" is reported at a lower level than a
  // number, but both fail the check.
  if ((KEYS_WINDOW_PROTOCOLS & PROTOMASK(c->protocol)) == 0) {
    keys_log(info, is_auto ? XLOG_DEBUG : XLOG_WARNING,
             "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n", KEYS_OP,
             c->name);
    keys_fail_in_test(info);
    return;
  }
  if (is_auto) {
    // Only the flag changes, so the two limits keep the values they have at this point.
    c->flags2 |= CONNECTOR_FLAG2_ADAPTIVE_WINDOW;
    return;
  }
  int64_t size = 0;
  // A negative number or one above INT32_MAX also takes this branch, which makes the later cast to
  // int lossless. Zero is accepted.
  if (num_parse(text, strlen(text), 10, 0, INT32_MAX, &size, nullptr) != NUM_OK) {
    keys_log(info, XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n",
             KEYS_OP, c->name, "WINDOWSIZE", text);
    keys_fail_in_test(info);
    return;
  }
  // UCP numbers its operations with two decimal digits. A size of 150 is stored as 99 instead of
  // being dropped.
  if (keys_is(info, PROTOCOL_UCP) && size > 99) {
    keys_log(info, XLOG_WARNING,
             "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n",
             KEYS_OP, c->name);
    keys_fail_in_test(info);
    size = 99;
  }
  set_window(c, (int)size);
}

// Expects two values, an interval and a count. Both checks come before the assignments, so a bad
// text leaves the two fields as they were.
void read_error_limit(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  if (!keys_text(section, info, CONF_CONNECTOR_ERROR_LIMIT)) return;
  int64_t values[2] = {0, 0};
  int count = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("ERROR_LIMIT", info->vbuf, values, &count, &unit) != 0) {
    keys_log(info, XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", KEYS_OP, c->name,
             vbuf_notnull(info->vbuf));
    keys_fail_in_test(info);
    return;
  }
  if (count != 2) {
    keys_log(info, XLOG_ERROR,
             "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n", KEYS_OP,
             c->name, vbuf_notnull(info->vbuf));
    keys_fail_in_test(info);
    return;
  }
  // The unit scales the interval but not the count: an interval of 5 with a unit factor of 60 is
  // stored as 300.
  c->error_limit_interval = (int)(values[0] * dynconf_time_unit(unit));
  c->error_limit_maxcount = (int)values[1];
}

// The order matters. THROUGHPUT builds a new throttle with the same speed both ways, and the other
// two keys then change one direction, so THROUGHPUT=10 with THROUGHPUT_OUT=5 gives 10 in and 5
// out. Read the other way round, the general key would discard the specific ones.
void read_throughput(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  int n = 0;
  if (connector_set_int2(section, info, CONF_CONNECTOR_THROUGHPUT, 0, 0, &n)) {
    throttle_destroy(c->throttle);
    c->throttle = throttle_create(n, n);
    keys_log(info, XLOG_DEBUG, "%s: %s setting THROUGHPUT to %d\n", KEYS_OP, c->name, n);
  }
  if (connector_set_int2(section, info, CONF_CONNECTOR_THROUGHPUT_IN, 0, 0, &n)) {
    // The second argument picks the direction, 1 for incoming and 0 for outgoing. The returned
    // pointer has to be stored back, as the field may have had no throttle yet.
    c->throttle = throttle_setspeed(c->throttle, 1, n);
    keys_log(info, XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %d\n", KEYS_OP, c->name, n);
  }
  if (connector_set_int2(section, info, CONF_CONNECTOR_THROUGHPUT_OUT, 0, 0, &n)) {
    c->throttle = throttle_setspeed(c->throttle, 0, n);
    keys_log(info, XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %d\n", KEYS_OP, c->name, n);
  }
  // The old rule lists are freed whether or not the keys are there; without a key the field
  // becomes null, so rules from an earlier run do not stay.
  pbuf_free_ptr(&c->throttle_in);
  c->throttle_in = keys_values(section, CONF_CONNECTOR_THROTTLE_IN);
  pbuf_free_ptr(&c->throttle_out);
  c->throttle_out = keys_values(section, CONF_CONNECTOR_THROTTLE_OUT);
}

}  // namespace

void connector_keys_timing(const conf_section_t *section, creation_t *info) {
  connector_t *c = info->connector;
  // Defaults that the creation run's reset does not give.
  c->opsentexpires = 30;
  c->maxfailedconnects = 3;
  c->maxfailedsleep = 60;
  c->retrytime = 30;
  c->qemaxtries = 0;
  c->first_trn = 1;
  // Repairs only a value left from before. It runs ahead of the integer table, so a configured
  // number is stored later without this check.
  if (c->messages_per_request <= 0) c->messages_per_request = 1;
  c->maxconnectionsperip = -1;  // unset: one fewer than INSTANCES (web/httpserver_peers.cc)
  c->firstrequesttimeout = 5;
  read_timeouts(section, info);
  read_window(section, info);
  // Follows the default assignments above, which would otherwise wipe out configured values such
  // as RETRYTIME.
  keys_apply_ints(section, info, kInts, KEYS_N(kInts));
  keys_apply_flags(section, info, kFlags, KEYS_N(kFlags));
  read_error_limit(section, info);
  read_throughput(section, info);
}
