// The TON and NPI of a message's addresses on a connector: forced value, then the message's own,
// then the default, or for a source address under AUTOMATICTONNPI the value of its class.
//
// addressinfo is indexed [default 0 / forced 1][source 0 / destination 1][incoming 0 / outgoing 1];
// -1 there means "not set".
#include "base/log.h"
#include "connector/connector.h"
#include "connector/receive/convert_int.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"

namespace {

// Resolves and stores address properties through two shared helpers, get_value and set_value; the
// four public functions pick the property and pass their arguments on. Both helpers select a
// configured value by address side and direction, while qe_key picks the message option by side
// alone, so direction changes which setting applies but not where the message keeps its own. The
// getter leaves the message untouched. A value stored by the setter is what a later getter call
// finds as the message's own, unless a forced value overrides it.
enum Field { kTon, kNpi };

int value_of(const typed_address_t &a, Field f) { return f == kTon ? (int)a.ton : (int)a.npi; }

int qe_key(int destination, Field f) {
  if (destination) return f == kTon ? OZM_KEY_DESTADDRTON : OZM_KEY_DESTADDRNPI;
  return f == kTon ? OZM_KEY_SOURCEADDRTON : OZM_KEY_SOURCEADDRNPI;
}

int get_value(connector_t *c, const QE *qe, int destination, int outgoing, slice_t address,
              Field f, const char *fn) {
  // Callers may pass any nonzero value as true; these become array indexes and must be 0 or 1.
  const int d = destination ? 1 : 0, o = outgoing ? 1 : 0;
  conv_log(c, XLOG_DEBUG2, "%s: %s %s %s address `%.*s'\n", fn, c != nullptr ? c->name : "",
           o ? "outgoing" : "incoming", d ? "dest" : "source", (int)address.len,
           address.ptr != nullptr ? (const char *)address.ptr : "");
  if (c == nullptr) return qe_option_getint(qe, qe_key(d, f), -1);
  int forced = value_of(c->addressinfo[1][d][o], f);
  if (forced != -1) return forced;
  int own = qe_option_getint(qe, qe_key(d, f), -1);
  if (own != -1) return own;
  // A destination stops at its default even with the flag set. A source with the flag set skips
  // the configured default altogether.
  if (d || !(connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_AUTOMATICTONNPI))
    return value_of(c->addressinfo[0][d][o], f);
  // One call yields both properties; starting at -1 means one the call leaves alone comes out as
  // not set.
  int ton = -1, npi = -1;
  connector_automatic_tonnpi(c, (const char *)address.ptr, (int)address.len, &ton, &npi);
  return f == kTon ? ton : npi;
}

void set_value(connector_t *c, QE *qe, int destination, int outgoing, int value, Field f) {
  if (qe == nullptr) return;
  const int d = destination ? 1 : 0, o = outgoing ? 1 : 0;
  int forced = c != nullptr ? value_of(c->addressinfo[1][d][o], f) : -1;
  int def = c != nullptr ? value_of(c->addressinfo[0][d][o], f) : -1;
  // With forced -1, value 1 and default 0 the result is 1; with value -1 it is 0; a forced 5 beats
  // both.
  int newval = forced != -1 ? forced : value != -1 ? value : def;
  if (f == kTon)
    conv_log(c, XLOG_DEBUG, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n",
             "connector_setaddrton", c != nullptr ? c->name : "", d ? "dest" : "source",
             o ? "out" : "in", forced, def, value, newval);
  // A result of -1 keeps whatever option the message already holds; nothing is deleted.
  if (newval != -1) qe_option_replaceint(qe, qe_key(d, f), newval);
}

}  // namespace

int connector_getaddrton(connector_t *connector, const QE *qe, int destination, int outgoing,
                         slice_t address) {
  return get_value(connector, qe, destination, outgoing, address, kTon, "connector_getaddrton");
}

int connector_getaddrnpi(connector_t *connector, const QE *qe, int destination, int outgoing,
                         slice_t address) {
  return get_value(connector, qe, destination, outgoing, address, kNpi, "connector_getaddrnpi");
}

void connector_setaddrton(connector_t *connector, QE *qe, int destination, int outgoing,
                          int value) {
  set_value(connector, qe, destination, outgoing, value, kTon);
}

void connector_setaddrnpi(connector_t *connector, QE *qe, int destination, int outgoing,
                          int value) {
  set_value(connector, qe, destination, outgoing, value, kNpi);
}
