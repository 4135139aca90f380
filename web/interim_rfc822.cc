// INTERIM header fields, dates, addresses and cookie jar until that code lands: just enough for
// the HTTP layers to build and run. Header blocks are split at the first colon; cookies are
// neither parsed nor written.
#include <stdio.h>
#include <strings.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/xmalloc.h"
#include "web/cookie.h"
#include "web/rfc822.h"

// Indexed directly by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order must stay.
// Four bytes hold three letters and the terminator.
const char wdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

rfc822_headerfield_t *rfc822_headerfield_create(slice_t key, slice_t value) {
  auto *f = static_cast<rfc822_headerfield_t *>(log_calloc(1, sizeof(rfc822_headerfield_t), "rfc822"));
  vbuf_init_slice(&f->key, key);
  vbuf_init_slice(&f->value, value);
  return f;
}

// Has the void pointer signature of a list destructor; the two buffers go before the record that
// contains them.
void rfc822_headerfield_free(void *item) {
  auto *f = static_cast<rfc822_headerfield_t *>(item);
  if (f == nullptr) return;
  vbuf_freeptr(&f->key);
  vbuf_freeptr(&f->value);
  zrt_free(f);
}

void rfc822_addfield(pbuf_t *list, slice_t key, slice_t value) {
  // The list is tested before the field is created, so a null list leaves no field without an
  // owner.
  if (list != nullptr) pbuf_append(list, rfc822_headerfield_create(key, value));
}

// Returns 0 when a field was added or the line is empty, and -1 when there is no colon, no name
// before it or nothing after it. For "Host: a" the colon is at 4, at starts at 5 and moves past
// the blank to 6, which gives key "Host" and the one-byte value "a".
int rfc822_addline(pbuf_t *list, slice_t line) {
  if (line.len == 0) return 0;
  const char *colon = static_cast<const char *>(memchr(line.ptr, ':', line.len));
  if (colon == nullptr || colon == line.ptr) return -1;
  uint32_t at = static_cast<uint32_t>(colon - line.ptr) + 1;
  while (at + 1 < line.len && (line.ptr[at] == ' ' || line.ptr[at] == '\t')) ++at;
  if (at >= line.len) return -1;
  rfc822_addfield(list, slice_t{static_cast<uint32_t>(colon - line.ptr), line.ptr},
                  slice_t{line.len - at, line.ptr + at});
  return 0;
}

int rfc822_splitandadd(pbuf_t *list, const vbuf_t *line, regexp_matcher_t *) {
  return rfc822_addline(list, slice_from_vbuf(line));
}

// The list is emptied first, so fields of an earlier message never mix with the new ones. A line
// result below 2 ends the loop: 0 or 1 counts as the end of the block, a negative one as a failed
// read.
int rfc822_readheaders_bounded(pbuf_t *list, KIVSocket *conn, deadline_t *deadline, int,
                               int) {
  pbuf_clear(list);
  vbuf_t line;
  vbuf_init0(&line);
  int rc;
  while ((rc = vbuf_readline(&line, conn, deadline)) >= 2) rfc822_addline(list, slice_from_vbuf(&line));
  vbuf_freeptr(&line);
  if (rc < 0) {
    // After a failed read the fields gathered so far are dropped, so the caller sees an empty list
    // and the reader's error code, never half a block.
    pbuf_clear(list);
    return rc;
  }
  return 0;
}

int rfc822_readheaders(pbuf_t *list, KIVSocket *conn, deadline_t *deadline) {
  return rfc822_readheaders_bounded(list, conn, deadline, 0, 0);
}

int rfc822_headerfield_cmp(const rfc822_headerfield_t *f, const char *name) {
  return f != nullptr && name != nullptr && strcmp(vbuf_notnull(&f->key), name) == 0;
}

// A null or empty name matches every field that is not null; otherwise the names are compared
// without regard to case.
int rfc822_headerfield_cmpornull(const rfc822_headerfield_t *f, const char *name) {
  return f != nullptr && (name == nullptr || *name == 0 || strcasecmp(vbuf_notnull(&f->key), name) == 0);
}

// Returns the first match in list order. The field still belongs to the list, so the caller must
// not free it or use it after the list is cleared.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name) {
  for (int i = 0; i < pbuf_size(list); ++i) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
    if (rfc822_headerfield_cmp(f, name)) return f;
  }
  return nullptr;
}

// With a null or empty name this gives the first field of the list that is not null.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name) {
  for (int i = 0; i < pbuf_size(list); ++i) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
    if (rfc822_headerfield_cmpornull(f, name)) return f;
  }
  return nullptr;
}

// The text ends in a fixed GMT, so the time must be broken down with gmtime_r and not as local
// time. The names come from the tables above, which keeps them English in every locale. A time of
// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
void rfc822_append_date_at(vbuf_t *buffer, time_t when) {
  struct tm tm;
  gmtime_r(&when, &tm);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", wdays[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  vbuf_append(buffer, text);
}

void smtp_append_date(vbuf_t *buffer, int) { rfc822_append_date_at(buffer, time(nullptr)); }

address_t *address_create(void) {
  auto *a = static_cast<address_t *>(log_calloc(1, sizeof(address_t), "address"));
  // The allocation is zeroed; msgtype, addrtype and dlr are set explicitly to their starting
  // values.
  a->msgtype = -1;
  a->addrtype = OZM_ADDRTYPE_PN;
  a->dlr = -1;
  vbuf_init0(&a->orig);
  vbuf_init0(&a->formatted);
  return a;
}

void address_free(void *item) {
  auto *a = static_cast<address_t *>(item);
  if (a == nullptr) return;
  vbuf_freeptr(&a->orig);
  vbuf_freeptr(&a->formatted);
  zrt_free(a);
}

cookiejar_t *cookiejar_create(void) {
  auto *jar = static_cast<cookiejar_t *>(log_calloc(1, sizeof(cookiejar_t), "cookiejar"));
  jar->cookies = pbuf_create(4, 0, nullptr);
  return jar;
}

void cookiejar_free(cookiejar_t *jar) {
  if (jar == nullptr) return;
  // The list is reachable only through the jar, so it has to be freed first.
  pbuf_free(jar->cookies);
  zrt_free(jar);
}

void cookieparse(cookiejar_t *, slice_t, slice_t, slice_t) {}
void cookiejar_expire(cookiejar_t *) {}
void cookie_appendformatted(cookiejar_t *, const http_request_t *, vbuf_t *) {}
void cookie_appendformattedreply(cookiejar_t *, const http_request_t *, vbuf_t *) {}
