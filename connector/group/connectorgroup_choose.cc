// Choosing a group member for a message, and resolving a route name to a connector or a group.
//
// LB groups go by interleaved weighted round robin: each pass over the members lowers the weight
// threshold `current_weight` by the weights' gcd (starting again at the largest weight), and a
// member takes part while its weight reaches the threshold; weights 3 and 1 thus give 1, 1, 1, 2.
// FAILOVER groups take the first usable member in configuration order and give the message the
// members before it as preferred routes, so that it moves back once the first one recovers.
//
// The whole choice runs under the group's lock. A member's flags2 word and its instances' state
// are read with single atomic loads (connector_peekflags, the state summary): a choice takes no
// lock besides the group's. A member at its soft queue limit is chosen, but the thread is slowed
// down only after the lock is released, so other routing threads using the group do not wait
// behind it.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/core/flags.h"
#include "connector/connectorgroup.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "message/queuetype.h"

namespace {

void clear_routing_marks(QE *qe) {
  if (qe == nullptr) return;
  if (qe->more != nullptr) pbuf_clear(&qe->more->preferredroute);
  qe_option_delete(qe, OZM_KEY_GROUP);
}

// Failed or dead by its instances, held or not: the hold bit (0x10) and the forced-closed mark
// (0x1000) ride above the state itself.
bool state_unusable(int state) {
  int base = state & 0xF;
  return base == ZRTTHREADSTATE_ERROR || base == ZRTTHREADSTATE_DEAD;
}

// The instances' state from the summary, inline; counted under the connector's locks only when
// the summary cannot be used.
int instances_state(connector_t *c) {
  int state = connector_summary_state(c);
  return state >= 0 ? state : connector_instances_state(c);
}

}  // namespace

connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err) {
  if (group == nullptr) return nullptr;
  clear_routing_marks(qe);
  const int n = pbuf_size(&group->items);
  const bool lb = group->type == CONNECTORGROUP_TYPE_LB;
  int index = lb ? group->current : -1;
  int weight = group->current_weight;  // the group's, written back below
  connector_t *fallback = nullptr;
  connector_t *chosen = nullptr;
  int chosen_index = -1;
  bool slow_down = false;
  time_t now = 0;  // one clock reading for every member of this choice
  if (index >= n) index %= n;  // the steps below wrap by comparison, without a division
  for (int probe = 0; probe < n && chosen == nullptr; probe++) {
    index = index + 1 < n ? index + 1 : 0;
    const connectoritem_t *item =
        static_cast<const connectoritem_t *>(pbuf_getat(&group->items, index));
    connector_t *c = item->connector;
    if (lb) {
      if (index == 0) {
        weight -= group->gcd;
        if (weight <= 0) weight = group->max_weight;
      }
      if (item->weight < weight) continue;
    }
    const int flags2 = connector_peekflags(c, CONNECTOR_FLAGS_WORD1);
    if (flags2 & CONNECTOR_FLAG2_REMOVED) continue;
    if (fallback == nullptr) fallback = c;
    // Not forced closed, so the instances' state is what connector_getstate shows below its marks.
    if ((flags2 & CONNECTOR_FLAG2_FORCED_CLOSED) || state_unusable(instances_state(c))) continue;
    const int limit = connector_maxqueuesize_reached(c, &now);
    if (limit == CONNECTOR_QUEUE_FULL) {
      if (err != nullptr) *err = 17;
      continue;
    }
    slow_down = limit == CONNECTOR_QUEUE_SLOW_DOWN;
    chosen = c;
    chosen_index = index;
  }
  group->current_weight = weight;
  if (lb && n > 0) group->current = index;

  if (chosen != nullptr && group->type == CONNECTORGROUP_TYPE_FAILOVER && qe != nullptr &&
      chosen_index > 0) {
    qe_more_t *more = qe_more(qe);
    for (int i = 0; more != nullptr && i < chosen_index; i++) {
      connector_t *before =
          static_cast<const connectoritem_t *>(pbuf_getat(&group->items, i))->connector;
      xlog(XLOG_DEBUG2, "%s: adding `%s' to preferred list of targets\n",
           "connectorgroup_get_next_target_locked", connector_name(before));
      pbuf_append(&more->preferredroute, before);
    }
  }
  if (chosen == nullptr && fallback != nullptr) {
    xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n",
         "connectorgroup_get_next_target_locked", connector_name(fallback));
    chosen = fallback;
    slow_down = false;
  }
  const char *id = qe != nullptr ? qe_id_s(qe) : "";
  if (chosen != nullptr) {
    if (qe != nullptr) qe_option_replace_vbuf(qe, OZM_KEY_GROUP, &group->name);
    if (err != nullptr) *err = 0;
    xlog_group(&group->name, "Routing message %s to %s\n", id, connector_name(chosen));
  } else {
    xlog_group(&group->name, "Found no valid route for message %s\n", id);
  }
  mutex_unlock(&group->lock);
  if (slow_down) connector_queue_pause();
  return chosen;
}

connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err) {
  if (group == nullptr) return nullptr;
  mutex_lock(&group->lock);
  return connectorgroup_get_next_target_locked(group, qe, err);
}

connector_t *connector_get_routing_target(slice_t name, QE *qe, int *err) {
  clear_routing_marks(qe);
  const int len = static_cast<int>(name.len);
  connector_t *c = connector_get_by_name_and_len(len, name.ptr, 0);
  if (c != nullptr) {
    xlog(XLOG_DEBUG2, "%s: found connector `%.*s'\n", "connector_get_routing_target", len,
         name.ptr);
    return c;
  }
  connectorgroup_t *g = connectorgroup_get(len, name.ptr);
  if (g == nullptr) return nullptr;
  xlog(XLOG_DEBUG2, "%s: found group `%.*s' at %p\n", "connector_get_routing_target", len,
       name.ptr, (void *)g);
  return connectorgroup_get_next_target(g, qe, err);
}
