// The charging settings of the whole gateway, replaced at every configuration refresh and read
// by the connector threads; `settings_lock` guards both.
#include <mutex>
#include <string>

#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "policy/amount.h"
#include "policy/charging.h"

namespace {

// Stands in when DEFAULT_CHARGE is unset or does not parse. A value that is set but empty is kept
// empty instead, and then counts as 1 per message.
constexpr const char *kAbsentCharge = "0.0001";

std::mutex settings_lock;
int credits_disabled = 0;
std::string default_charge = kAbsentCharge;

}  // namespace

void access_charging_configure(const dynconf3_t *conf) {
  const int disabled = dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0) > 0 ? 1 : 0;
  vbuf_t value;
  vbuf_init0(&value);
  dynconf3_get_vbuf(conf, CONF_DEFAULT_CHARGE, &value);
  std::string charge = kAbsentCharge;
  if (vbuf_value_set(&value)) {
    const slice_t text = slice_from_vbuf(&value);
    // The null destination makes this a check only; the text itself is kept, because it is pasted
    // unquoted into the credit SQL: "0.0003" for 3 messages becomes "3 * 0.0003".
    if (text.len == 0 || amount_parse_exact(nullptr, text) == 0) {
      charge.assign(text.len > 0 ? text.ptr : "", text.len);
    } else {
      xlog(XLOG_ERROR, "%s: DEFAULT_CHARGE `%s' is not an amount; using %s\n",
           "access_charging_configure", vbuf_tostring(&value), kAbsentCharge);
    }
  }
  vbuf_freeptr(&value);
  // Taken after parsing and logging, so readers wait only for the two stores.
  std::lock_guard<std::mutex> guard(settings_lock);
  credits_disabled = disabled;
  default_charge = charge;
}

int access_credits_disabled(void) {
  std::lock_guard<std::mutex> guard(settings_lock);
  return credits_disabled;
}

// Copies under the lock, as a refresh may reassign the string meanwhile; the caller frees `out`.
void access_default_charge(vbuf_t *out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> guard(settings_lock);
  vbuf_init(out);
  vbuf_append2(out, default_charge.data(), static_cast<int>(default_charge.size()));
}
