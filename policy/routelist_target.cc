// Route targets: their lifetimes, adding connectors and groups by name, and the lookups through
// which policy/ reaches the connector framework's objects.
//
// The name lookups are installed once at start-up (before worker threads run) and only read
// afterwards.
#include <stdlib.h>

#include "base/log.h"
#include "base/url.h"
#include "base/containers/xmalloc.h"
#include "message/ozm.h"
#include "message/record/recordtypes.h"
#include "policy/routelist_int.h"
#include "policy/routelisttype.h"

namespace {

// Held by value, so the caller's table need not outlive the installation. Reads take no lock,
// which is why installation has to come before the worker threads; each lookup pointer is tested
// for null before it is called here.
routetarget_names_t names;  // all null until the connector framework installs its lookups

// One refusal of rle_addout: the message without a file, and the one with the file (whose
// arguments come in the order file, name or name, file).
struct addout_message {
  const char *plain;
  // Unlike `plain`, this text has no newline: refuse() first adds the row, when there is one, and
  // then ends the line.
  const char *withfile;
  bool file_first;
};

// `file_first` is false here because the text names the connector before the file; the other three
// name the file first.
const addout_message kNotFound = {
    "%s: route target connector `%s' not found, ignored\n",
    "%s: route target connector `%s' not found in file `%s', ignored", false};
const addout_message kConnectorAfterGroup = {
    "%s: route target already contains a group, can't add individual connector `%s'\n",
    "%s: route target in file `%s' already contains a group, can't add individual connector `%s'",
    true};
const addout_message kGroupAfterConnectors = {
    "%s: route target already contains individual connectors, can't add connector group `%s'\n",
    "%s: route target in file `%s' already contains individual connectors, can't add connector "
    "group `%s'",
    true};
const addout_message kSecondGroup = {
    "%s: route target already contains a group, can't add additional group `%s'\n",
    "%s: route target in file `%s' already contains a group, can't add additional group `%s'",
    true};

// Logs one WARNING and leaves the target alone. The format is chosen by whether a file name is
// given; without one, the row is dropped too.
void refuse(const addout_message &msg, const char *name, const vbuf_t *filename, int row) {
  const char *fn = "rle_addout";
  if (filename == nullptr || vbuf_length(filename) == 0) {
    xlog(XLOG_WARNING, msg.plain, fn, name);
    return;
  }
  const char *file = vbuf_tostring(filename);
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, msg.withfile);
  // With row 12 the line ends in ", row 12"; with row 0 the format has no %d, and the row passed
  // to xlog below is a surplus argument that goes unused.
  vbuf_append(&text, row > 0 ? ", row %d\n" : "\n");
  // Both arguments are strings, so a wrong order would not be noticed by the compiler, only swap
  // the names in the log.
  const char *a = msg.file_first ? file : name;
  const char *b = msg.file_first ? name : file;
  xlog(XLOG_WARNING, vbuf_tostring(&text), fn, a, b, row);
  vbuf_freeptr(&text);
}

}  // namespace

// The zeroed allocation supplies the null `url` and `group` and the failover mode (`lb` 0); only
// the lock, the lists and the texts need their own set-up.
routetarget_t *routetarget_create(void) {
  routetarget_t *t =
      static_cast<routetarget_t *>(log_calloc(1, sizeof(routetarget_t), "routetarget_create"));
  mutex_init(&t->lock);
  // PBUF_NOFREE because connectors are only referenced: freeing a target must leave them alive.
  pbuf_init(&t->outs, 4, 4, PBUF_NOFREE);
  pbuf_init(&t->options, 4, 4, ozm_option_free);
  vbuf_init0(&t->username);
  vbuf_init0(&t->pluginarg);
  return t;
}

routetarget_t *routetarget_dup(const routetarget_t *orig) {
  routetarget_t *t = routetarget_create();
  if (orig == nullptr) return t;
  // Copies pointers only, so both targets refer to the same connectors, in the same order.
  for (int i = 0; i < pbuf_size(&orig->outs); i++) pbuf_append(&t->outs, pbuf_getat(&orig->outs, i));
  t->group = orig->group;
  vbuf_appendbuf(&t->username, &orig->username);
  vbuf_appendbuf(&t->pluginarg, &orig->pluginarg);
  for (int i = 0; i < pbuf_size(&orig->options); i++) {
    // Options are duplicated, not shared, since each target frees its own list; a shared option
    // would be freed twice.
    auto *opt = static_cast<const ozm_option_t *>(pbuf_getat(&orig->options, i));
    if (opt != nullptr) pbuf_append(&t->options, ozm_option_dup(opt));
  }
  return t;
}

// Takes no lock and destroys the target's own, so no other thread may still be using the target.
void routetarget_free(void *target) {
  auto *t = static_cast<routetarget_t *>(target);
  if (t == nullptr) return;
  pbuf_destroy(&t->outs);
  pbuf_destroy(&t->options);
  vbuf_freeptr(&t->username);
  vbuf_freeptr(&t->pluginarg);
  url_free(t->url);
  mutex_destroy(&t->lock);
  free(t);
}

int routetarget_isempty(const routetarget_t *target) {
  return target == nullptr || (target->group == nullptr && pbuf_size(&target->outs) == 0);
}

// rle_addout with the row of the routing line named in the warnings (0: none).
void rle_addout_row(routetarget_t *target, const slice_t outname, const vbuf_t *filename,
                    int row) {
  if (target == nullptr || outname.ptr == nullptr || outname.len == 0) return;
  // A slice carries a length and need not end in a zero, while the log formats use %s; this copy
  // serves the messages and is freed at the single exit below.
  char *name = log_xstrndup(outname.ptr, outname.len, "rle_addout");
  // A connector wins over a group of the same name, as groups are searched only when no connector
  // was found. Before the lookups are installed both results are null and the name is refused as
  // not found.
  connector_t *c = names.find_connector != nullptr ? names.find_connector(outname) : nullptr;
  connectorgroup_t *g =
      c == nullptr && names.find_group != nullptr ? names.find_group(outname) : nullptr;
  if (c != nullptr) {
    // This check and the ones in the group branch keep a target to either connectors or one group.
    // Whichever kind is added first decides: after connectors A and B, group G is refused and
    // `outs` still holds two.
    if (target->group != nullptr) {
      refuse(kConnectorAfterGroup, name, filename, row);
    } else {
      // No check for duplicates is made here: a name listed twice is appended again.
      pbuf_append(&target->outs, c);
      xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", "rle_addout", name,
           pbuf_size(&target->outs));
    }
  } else if (g != nullptr) {
    if (pbuf_size(&target->outs) > 0)
      refuse(kGroupAfterConnectors, name, filename, row);
    else if (target->group != nullptr)
      refuse(kSecondGroup, name, filename, row);
    else
      target->group = g;
  } else {
    refuse(kNotFound, name, filename, row);
  }
  free(name);
}

void rle_addout(routetarget_t *target, const slice_t outname, const vbuf_t *filename) {
  rle_addout_row(target, outname, filename, 0);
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

// Points at the live table, not a copy, so a later routetarget_set_names shows through a pointer
// obtained earlier.
const routetarget_names_t *routetarget_names(void) { return &names; }

namespace {

// The keyword-session record reaches its route target through these, installed with the routing
// code (before any session is read).
const kwsession_target_ops_t session_target_ops = {
    routetarget_create,
    routetarget_free,
    [](const routetarget_t *t) { return t->lb; },
    [](routetarget_t *t, int lb) { t->lb = lb; },
    [](routetarget_t *t) { return &t->username; },
    [](const routetarget_t *t) { return pbuf_size(&t->outs); },
    routetarget_outname,
    [](routetarget_t *t, slice_t name) { rle_addout(t, name, nullptr); },
    [](const routetarget_t *t) { return pbuf_size(&t->options); },
    [](const routetarget_t *t, int i) {
      return static_cast<const ozm_option_t *>(pbuf_getat(&t->options, i));
    },
    [](routetarget_t *t, ozm_option_t *opt) { return pbuf_append(&t->options, opt); },
};

// The constructor of this static object hands over the table's address during static
// initialisation, so no start-up code has to call it.
struct session_target_hook {
  session_target_hook() { kwsession_set_target_ops(&session_target_ops); }
} session_target_hook_installed;

}  // namespace
