// Valid senders of an account (VALID_SOURCES, column `valid_sources`): parsing the list and
// replacing a sender that is not on it by the list's first address.
#include <string.h>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"

int accessuser_parse_sources(pbuf_t *list, slice_t text) {
  if (list == nullptr) return -1;
  pbuf_t parsed;
  pbuf_init(&parsed, 8, 8, nullptr);
  const char *p = text.ptr != nullptr ? text.ptr : "";
  const char *end = p + text.len;
  int rc = 0;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    const char *start = p;
    while (p < end && *p != '|' && *p != ' ' && *p != '\t') p++;
    if (p == start) {
      rc = -1;  // an empty address (also a trailing "|")
      break;
    }
    pbuf_append(&parsed, strndup(start, p - start));
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (p == end) break;
    if (*p != '|') {
      rc = -1;  // two addresses without a "|" between them
      break;
    }
    p++;
  }
  if (rc == 0) {
    // The new list replaces the old one: a user read twice has it once.
    pbuf_clear(list);
    for (int i = 0; i < pbuf_size(&parsed); i++) pbuf_append(list, pbuf_getat(&parsed, i));
    parsed.func_free = PBUF_NOFREE;  // the items are the list's now
  }
  pbuf_destroy(&parsed);
  return rc;
}

void au_validate_source(const accessuser_t *au, vbuf_t *sourceaddr) {
  if (au == nullptr || sourceaddr == nullptr || pbuf_size(&au->valid_source_addresses) == 0)
    return;
  xlog(XLOG_DEBUG2, "%s: KIV user `%s' address `%s'\n", "au_validate_source", au->user,
       vbuf_notnull(sourceaddr));
  const pbuf_t *list = &au->valid_source_addresses;
  for (int i = 0; i < pbuf_size(list); i++) {
    const char *addr = static_cast<const char *>(pbuf_getat(list, i));
    if (addr != nullptr && vbuf_cmp(sourceaddr, slice_from_str(addr)) == 0) return;
  }
  vbuf_init(sourceaddr);
  vbuf_append(sourceaddr, static_cast<const char *>(pbuf_getat(list, 0)));
}
