// PROXY and PROXYRAW values: the partner connectors a connector forwards through, and how it
// picks among them ("a, b" several without load balancing, "a,b/LB" load balanced, "a/MULTI").
//
// The result belongs to the staging connector and is freed with proxy_clear; its lock guards the
// round-robin position once instances pick partners. The partners are resolved later, by the
// reference check of the creation run.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

void add_entry(proxyconfig_t *config, const std::string &name, const char *line) {
  xlog(XLOG_DEBUG2, line, "proxy_parse", name.c_str());
  pbuf_append(&config->entries,
              proxyentry_create(slice_t{static_cast<uint32_t>(name.size()), name.data()}));
}

}  // namespace

proxyentry_t *proxyentry_create(slice_t name) {
  auto *entry = static_cast<proxyentry_t *>(calloc(1, sizeof(proxyentry_t)));
  vbuf_init0(&entry->name);
  vbuf_set_slice(&entry->name, name);
  return entry;
}

void proxyentry_free(void *item) {
  auto *entry = static_cast<proxyentry_t *>(item);
  if (entry == nullptr) return;
  vbuf_freeptr(&entry->name);
  free(entry);
}

proxyconfig_t *proxy_parse(vbuf_t *value) {
  if (vbuf_length(value) == 0) {
    xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", "proxy_parse");
    return nullptr;
  }
  const char *text = vbuf_notnull(value);
  xlog(XLOG_DEBUG, "%s: parse `%s'\n", "proxy_parse", text);
  auto *config = static_cast<proxyconfig_t *>(calloc(1, sizeof(proxyconfig_t)));
  mutex_init(&config->lock);
  pbuf_init(&config->entries, 8, 8, proxyentry_free);

  enum { kWaiting, kName, kFlags } state = kWaiting;
  std::string name;
  const char *flags = nullptr;
  for (const char *p = text; *p != '\0' && state != kFlags; p++) {
    char ch = *p;
    if (state == kWaiting) {
      if (ch == ',' || is_blank(ch)) continue;
      name.assign(1, ch);
      state = kName;
    } else if (ch == ',' || ch == '/' || is_blank(ch)) {
      add_entry(config, name, "%s: add entry for %s\n");
      name.clear();
      // What follows the slash is the flags text; the list of partners ends there.
      if (ch == '/') {
        flags = p + 1;
        state = kFlags;
      } else {
        state = kWaiting;
      }
    } else {
      name.push_back(ch);
    }
  }
  if (state == kName) add_entry(config, name, "%s: add final entry for %s\n");
  if (flags != nullptr) {
    if (strcmp(flags, "LB") == 0)
      config->flags |= 2;
    else if (strcmp(flags, "MULTI") == 0)
      config->flags |= 0x10;
  }
  if (pbuf_size(&config->entries) > 1 && (config->flags & 2) == 0) config->flags |= 4;
  // A value of only separators names nobody: no list, as for an empty value.
  if (pbuf_size(&config->entries) == 0) {
    proxy_clear(config);
    return nullptr;
  }
  return config;
}
