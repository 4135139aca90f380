// INTERIM versions of the routing, access-control and traffic-policy services that the lower layers
// call: the lifetimes of route targets and access users, adding connectors to a target by name, and
// the least behaviour of the checks that lets the base, configuration, message and connector code
// build and be tested. The policy subsystem's own code replaces this file.
//
// The name lookups of route targets are installed once at start-up (before worker threads run) and
// only read afterwards.
#include <stdlib.h>

#include "base/log.h"
#include "base/xmalloc.h"
#include "message/ozm.h"
#include "policy/accesstype.h"
#include "policy/routelisttype.h"

namespace {

routetarget_names_t names;  // all null until the connector framework installs its lookups

// Warning texts with and without the file name.
void rle_warn(const vbuf_t *filename, const char *plain, const char *withfile, const char *name) {
  if (filename != nullptr && vbuf_length(filename) > 0)
    xlog(XLOG_WARNING, withfile, "rle_addout", name, vbuf_tostring(filename));
  else
    xlog(XLOG_WARNING, plain, "rle_addout", name);
}

}  // namespace

// ---- route targets ----

routetarget_t *routetarget_create(void) {
  routetarget_t *t =
      static_cast<routetarget_t *>(log_calloc(1, sizeof(routetarget_t), "routetarget_create"));
  mutex_init(&t->lock);
  pbuf_init(&t->outs, 4, 4, PBUF_NOFREE);
  pbuf_init(&t->options, 4, 4, ozm_option_free);
  vbuf_init0(&t->username);
  vbuf_init0(&t->pluginarg);
  return t;
}

routetarget_t *routetarget_dup(const routetarget_t *orig) {
  routetarget_t *t = routetarget_create();
  if (orig == nullptr) return t;
  for (int i = 0; i < pbuf_size(&orig->outs); i++) pbuf_append(&t->outs, pbuf_getat(&orig->outs, i));
  t->group = orig->group;
  vbuf_appendbuf(&t->username, &orig->username);
  vbuf_appendbuf(&t->pluginarg, &orig->pluginarg);
  for (int i = 0; i < pbuf_size(&orig->options); i++) {
    auto *opt = static_cast<const ozm_option_t *>(pbuf_getat(&orig->options, i));
    if (opt != nullptr) pbuf_append(&t->options, ozm_option_dup(opt));
  }
  return t;
}

void routetarget_free(void *target) {
  auto *t = static_cast<routetarget_t *>(target);
  if (t == nullptr) return;
  pbuf_destroy(&t->outs);
  pbuf_destroy(&t->options);
  vbuf_freeptr(&t->username);
  vbuf_freeptr(&t->pluginarg);
  free(t->url);  // no URL is ever set on an interim target
  mutex_destroy(&t->lock);
  free(t);
}

int rle_addout(routetarget_t *target, int namelen, const char *name, const vbuf_t *filename) {
  if (target == nullptr || name == nullptr || namelen <= 0) return 0;
  slice_t outname;
  slice_set(&outname, name, static_cast<uint32_t>(namelen));
  char *text = log_xstrndup(name, static_cast<size_t>(namelen), "rle_addout");
  connector_t *c = names.find_connector != nullptr ? names.find_connector(outname) : nullptr;
  connectorgroup_t *g =
      c == nullptr && names.find_group != nullptr ? names.find_group(outname) : nullptr;
  if (c != nullptr) {
    if (target->group != nullptr) {
      rle_warn(filename,
               "%s: route target already contains a group, can't add individual connector `%s'\n",
               "%s: route target already contains a group, can't add individual connector `%s' "
               "in file `%s'\n",
               text);
    } else {
      pbuf_append(&target->outs, c);
      xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", "rle_addout", text,
           pbuf_size(&target->outs));
    }
  } else if (g != nullptr) {
    if (pbuf_size(&target->outs) > 0) {
      rle_warn(filename,
               "%s: route target already contains individual connectors, can't add connector "
               "group `%s'\n",
               "%s: route target already contains individual connectors, can't add connector "
               "group `%s' in file `%s'\n",
               text);
    } else if (target->group != nullptr) {
      rle_warn(filename,
               "%s: route target already contains a group, can't add additional group `%s'\n",
               "%s: route target already contains a group, can't add additional group `%s' in "
               "file `%s'\n",
               text);
    } else {
      target->group = g;
    }
  } else {
    rle_warn(filename, "%s: route target connector `%s' not found, ignored\n",
             "%s: route target connector `%s' not found in file `%s', ignored\n", text);
  }
  free(text);
  return 0;
}

slice_t routetarget_outname(const routetarget_t *target, int index) {
  slice_t empty = {0, nullptr};
  if (target == nullptr || names.connector_name == nullptr) return empty;
  auto *c = static_cast<const connector_t *>(pbuf_getat(&target->outs, index));
  return c != nullptr ? names.connector_name(c) : empty;
}

void routetarget_set_names(const routetarget_names_t *lookups) {
  names = lookups != nullptr ? *lookups : routetarget_names_t{};
}

// ---- access users ----

accessuser_t *accessuser_create(const char *name) {
  auto *au = static_cast<accessuser_t *>(log_calloc(1, sizeof(accessuser_t), "accessuser_create"));
  vbuf_t *texts[] = {&au->route, &au->routedlr, &au->routesat, &au->forcesourceaddr, &au->client,
                     &au->username_buf};
  for (vbuf_t *t : texts) vbuf_init0(t);
  vbuf_append(&au->username_buf, name != nullptr ? name : "");
  au->user = vbuf_tostring(&au->username_buf);
  au->perms = ACCESS_PERM_USER;
  au->dlr_delay.tv_sec = -1;
  mutex_init(&au->lock);
  return au;
}

void accessuser_free(accessuser_t *au) {
  if (au == nullptr) return;
  vbuf_t *texts[] = {&au->route, &au->routedlr, &au->routesat, &au->forcesourceaddr, &au->client,
                     &au->username_buf};
  for (vbuf_t *t : texts) vbuf_freeptr(t);
  mutex_destroy(&au->lock);
  free(au);
}
