// The connector choice of a route target and the settings a target gives a routed message.
//
// A target with a group leaves the choice to the group (under the group's own lock). Otherwise
// the choice runs under the target's lock, which guards only `indexlastout`: failover takes the
// first usable connector of the list, load balancing the first usable one after the connector
// chosen last. The connectors' state and queue limits come through the hooks the framework
// installs (routetarget_names); the soft queue limit is only noted under the lock and its
// pause is taken after the lock is released, so threads routing through one line never wait
// behind a slowed one.
//
// `indexlastout` stays within the list (or -1 before the first choice), so a start index is
// always a valid position whatever happened to the list's last choices. A choice allocates
// nothing (a message's first preferred route gives it its rarely used part).
#include "base/log.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/routelist.h"
#include "policy/routelisttype.h"

namespace {

const char kGetnext[] = "rle_getnext";
const char kApply[] = "routelist_apply_target";

// The state checks with the hooks the framework installed; without them every connector counts
// as usable and with room.
bool removed(const routetarget_names_t *h, const connector_t *c) {
  return h->connector_removed != nullptr && h->connector_removed(c) != 0;
}

bool usable_by_state(const routetarget_names_t *h, connector_t *c) {
  return h->connector_usable == nullptr || h->connector_usable(c) != 0;
}

int queue_limit(const routetarget_names_t *h, connector_t *c, time_t *now) {
  return h->queue_limit != nullptr ? h->queue_limit(c, now) : ROUTETARGET_QUEUE_ROOM;
}

slice_t name_of(const routetarget_names_t *h, const connector_t *c) {
  slice_t s = h->connector_name != nullptr ? h->connector_name(c) : slice_t{};
  return s.ptr != nullptr ? s : slice_t{0, ""};
}

const char *nameno(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

}  // namespace

connector_t *rle_getnext(connectorchild_t * /*cc*/, routetarget_t *target, QE *qe, int *error) {
  if (target == nullptr) return nullptr;
  const routetarget_names_t *h = routetarget_names();
  if (target->group != nullptr)
    return h->group_next != nullptr ? h->group_next(target->group, qe, error) : nullptr;

  connector_t *chosen = nullptr;
  bool slow_down = false;
  {
    MutexGuard guard(&target->lock);
    const int n = pbuf_size(&target->outs);
    // A line whose names all failed routes nothing (its load warned about it).
    if (n == 0) return nullptr;
    if (qe != nullptr && qe->more != nullptr) pbuf_clear(&qe->more->preferredroute);

    int start = 0;
    if (target->lb) {
      int last = target->indexlastout;
      start = last >= 0 && last < n - 1 ? last + 1 : 0;
    }
    bool full = false;
    int chosen_index = -1;
    time_t now = 0;  // one clock reading for the whole choice
    for (int tried = 0; tried < n; tried++) {
      const int index = start + tried < n ? start + tried : start + tried - n;
      connector_t *c = static_cast<connector_t *>(pbuf_getat(&target->outs, index));
      if (c == nullptr || !usable_by_state(h, c)) continue;
      const int limit = queue_limit(h, c, &now);
      if (limit == ROUTETARGET_QUEUE_FULL) {
        full = true;
        continue;
      }
      slow_down = limit == ROUTETARGET_QUEUE_SLOW_DOWN;
      chosen = c;
      chosen_index = index;
      break;
    }
    // With nothing chosen every connector was tried: the next choice starts after this start.
    target->indexlastout = chosen != nullptr ? chosen_index : start;

    if (chosen != nullptr && !target->lb && chosen_index > 0 && qe != nullptr) {
      qe_more_t *more = qe_more(qe);
      for (int i = 0; more != nullptr && i < chosen_index; i++) {
        connector_t *ahead = static_cast<connector_t *>(pbuf_getat(&target->outs, i));
        if (thread_loglevel >= XLOG_DEBUG2) {
          const slice_t name = name_of(h, ahead);
          xlog(XLOG_DEBUG2, "%s: Sending qe to connector %d, adding %.*s to the preferred list.\n",
               kGetnext, chosen_index, static_cast<int>(name.len), name.ptr);
        }
        pbuf_append(&more->preferredroute, ahead);
      }
    }
    if (chosen == nullptr) {
      if (full) {
        if (error != nullptr) *error = 17;
        return nullptr;
      }
      // Messages then wait in the queue of a connector that is down.
      connector_t *first = static_cast<connector_t *>(pbuf_getat(&target->outs, 0));
      if (!removed(h, first)) chosen = first;
    }
  }
  if (slow_down && h->queue_pause != nullptr) h->queue_pause();
  return chosen;
}

void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target) {
  if (qe == nullptr || target == nullptr) return;
  if (vbuf_length(&target->username) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_XUSERNAME, &target->username);
  if (target->url != nullptr) {
    qe_more_t *more = qe_more(qe);
    if (more != nullptr) {
      url_free(more->url);
      more->url = url_dup(target->url);
      if (thread_loglevel >= XLOG_DEBUG) {
        vbuf_t shown;  // never the URL's password
        vbuf_init0(&shown);
        url_print_safe(target->url, &shown);
        xlog(XLOG_DEBUG, "%s: %s Message using URL %s\n", kApply, nameno(cc), vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
      }
    }
  }
  if (vbuf_length(&target->pluginarg) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_PLUGINARG, &target->pluginarg);

  // Every option the line sets is cleared first, so two settings of one option leave both values.
  const int n = pbuf_size(&target->options);
  for (int i = 0; i < n; i++) {
    auto *opt = static_cast<const ozm_option_t *>(pbuf_getat(&target->options, i));
    if (opt != nullptr) qe_option_delete(qe, opt->key);
  }
  for (int i = 0; i < n; i++) {
    auto *opt = static_cast<const ozm_option_t *>(pbuf_getat(&target->options, i));
    if (opt == nullptr) continue;
    if (thread_loglevel >= XLOG_DEBUG2)
      xlog(XLOG_DEBUG2, "%s: add option %d = `%.*s'\n", kApply, opt->key,
           static_cast<int>(vbuf_length(&opt->vbuf)), vbuf_notnull(&opt->vbuf));
    qe_option_add0(qe, ozm_option_dup(opt));
  }
}
