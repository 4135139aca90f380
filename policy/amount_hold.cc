// The reservations sessions hold between a message's credit check and its charge: counted per
// session, taken by the charge of an accepted message, given back when the message is refused
// after its check or when the session ends with some still held.
//
// `holds_lock` guards the map; a give-back queues its change after the lock is released.
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/access.h"
#include "policy/amount_int.h"
#include "policy/userops.h"

namespace {

std::mutex holds_lock;
std::map<const connectorchild_t *, std::vector<ChargingHold>> &holds() {
  static auto *m = new std::map<const connectorchild_t *, std::vector<ChargingHold>>();
  return *m;  // lives to the end of the process
}

// Queue what the hold gives back; written at once when flush is set and the hold is not batched.
void give_back(const ChargingHold &hold, bool flush) {
  userinfo_t info;
  userinfo_init(&info);
  info.userid = hold.userid;
  info.flags = hold.flags;
  vbuf_set_slice(&info.username,
                 slice_t{static_cast<uint32_t>(hold.username.size()), hold.username.data()});
  const std::string adds = " + " + hold.each;
  user_add_op(hold.profile, &info, hold.col,
              slice_t{static_cast<uint32_t>(adds.size()), adds.data()}, slice_t{0, nullptr});
  userinfo_destroy(&info);
  if (flush && !hold.batched) user_ops_flush(0);
}

}  // namespace

void charging_hold_add(const connectorchild_t *cc, const ChargingHold &hold, int n) {
  if (cc == nullptr || n <= 0) return;
  std::lock_guard<std::mutex> guard(holds_lock);
  std::vector<ChargingHold> &mine = holds()[cc];
  mine.insert(mine.end(), static_cast<size_t>(n), hold);
}

bool charging_hold_take(const connectorchild_t *cc) {
  std::lock_guard<std::mutex> guard(holds_lock);
  const auto it = holds().find(cc);
  if (it == holds().end() || it->second.empty()) return false;
  it->second.pop_back();
  if (it->second.empty()) holds().erase(it);
  return true;
}

int charging_holds(const connectorchild_t *cc) {
  std::lock_guard<std::mutex> guard(holds_lock);
  const auto it = holds().find(cc);
  return it != holds().end() ? static_cast<int>(it->second.size()) : 0;
}

void access_charge_giveback(connectorchild_t *cc) {
  ChargingHold hold;
  {
    std::lock_guard<std::mutex> guard(holds_lock);
    const auto it = holds().find(cc);
    if (it == holds().end() || it->second.empty()) return;
    hold = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) holds().erase(it);
  }
  cc_log(cc, XLOG_DEBUG,
         "%s: %s message refused after its credit check: %s goes back to user `%s'\n",
         "access_charge_giveback", connector_ccname(cc), hold.each.c_str(), hold.username.c_str());
  give_back(hold, true);
}

void access_charge_giveback_all(connectorchild_t *cc) {
  std::vector<ChargingHold> mine;
  {
    std::lock_guard<std::mutex> guard(holds_lock);
    const auto it = holds().find(cc);
    if (it == holds().end()) return;
    mine.swap(it->second);
    holds().erase(it);
  }
  if (!mine.empty())
    cc_log(cc, XLOG_DEBUG,
           "%s: %s session ends holding %d reservation%s of user `%s': given back\n",
           "access_charge_giveback_all", connector_ccname(cc), static_cast<int>(mine.size()),
           mine.size() == 1 ? "" : "s", mine.front().username.c_str());
  for (const ChargingHold &hold : mine) give_back(hold, false);
}
