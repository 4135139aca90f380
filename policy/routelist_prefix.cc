// Address prefixes of routing lines: compiling a prefix text once at load, testing it against a
// message, and the literal head the index files it under.
//
// Expressions match with one match-data block per thread, created on the thread's first match,
// so a test allocates nothing.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/log.h"
#include "base/text/wildcard.h"
#include "base/containers/xmalloc.h"
#include "message/option/ozmkeys.h"
#include "policy/routelist_int.h"
#include "policy/routelist_prefix.h"

namespace {

struct match_data_free {
  void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

pcre2_match_data *thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, match_data_free> md(
      pcre2_match_data_create(1, nullptr));
  return md.get();
}

// Every byte value once, so that a head of one byte need not point into the prefix text.
struct byte_table {
  char bytes[256];
  byte_table() {
    for (int i = 0; i < 256; i++) bytes[i] = static_cast<char>(i);
  }
};
const byte_table kBytes;

// What the compiled expression knows of the first byte of any match: one byte, a set of bytes,
// or nothing (ANY).
routeprefix_head_t first_of(const pcre2_code *re) {
  routeprefix_head_t h = {ROUTEPREFIX_HEAD_ANY, {0, nullptr}, nullptr};
  uint32_t type = 0;
  if (pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &type) != 0) return h;
  if (type == 1) {
    uint32_t unit = 0;
    if (pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODEUNIT, &unit) != 0 || unit > 255) return h;
    h.kind = ROUTEPREFIX_HEAD_PREFIX;  // the index ignores case, so a caseless unit is covered
    h.text = slice_t{1, &kBytes.bytes[unit]};
    return h;
  }
  const uint8_t *bitmap = nullptr;
  if (type == 0 && pcre2_pattern_info(re, PCRE2_INFO_FIRSTBITMAP, &bitmap) == 0 &&
      bitmap != nullptr) {
    h.kind = ROUTEPREFIX_HEAD_FIRSTSET;
    h.firstset = bitmap;
  }
  return h;
}

bool has_wildcard(slice_t s) {
  for (uint32_t i = 0; i < s.len; i++)
    if (strchr("*?[]", s.ptr[i]) != nullptr) return true;
  return false;
}

}  // namespace

pcre2_code *routelist_compile(const vbuf_t *pattern, uint32_t options, size_t *erroroffset,
                              vbuf_t *error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(vbuf_notnull(pattern)),
                                 vbuf_length(pattern), options, &code, &offset, nullptr);
  if (re == nullptr) {
    if (erroroffset != nullptr) *erroroffset = offset;
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(code, text, sizeof text);
    if (error != nullptr) vbuf_append(error, reinterpret_cast<const char *>(text));
    return nullptr;
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // a pattern JIT refuses is matched without it
  return re;
}

int routelist_rematch(const pcre2_code *re, slice_t subject) {
  if (re == nullptr) return 0;
  return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.ptr != nullptr ? subject.ptr : ""),
                     subject.len, 0, PCRE2_ANCHORED, thread_match_data(), nullptr) >= 0;
}

routeprefix_t *routeprefix_create(int option, slice_t text, const vbuf_t *filename, int row) {
  auto *p = static_cast<routeprefix_t *>(log_calloc(1, sizeof(routeprefix_t), "routeprefix"));
  p->option = option;
  vbuf_init0(&p->prefix);
  if (text.len > 0 && text.ptr[0] == '/') {
    p->isregexp = 1;
    slice_t body = cut_head(text, 1);
    if (body.len == 0 || body.ptr[0] != '^') vbuf_append(&p->prefix, "^");
    vbuf_append_slice(&p->prefix, body);
    size_t offset = 0;
    vbuf_t error;
    vbuf_init0(&error);
    p->re = routelist_compile(&p->prefix, 0, &offset, &error);
    if (p->re == nullptr)
      xlog(XLOG_INFO, "%s: Parse error of routing regexp %s at %ld: %s, file=%s, row %d\n",
           "routeprefix_create", vbuf_tostring(&p->prefix), static_cast<long>(offset),
           vbuf_tostring(&error), vbuf_notnull(filename), row);
    vbuf_freeptr(&error);
  } else {
    vbuf_set_slice(&p->prefix, text);
    p->usewildcardmatch = has_wildcard(text) ? 1 : 0;
  }
  return p;
}

void routeprefix_free(void *prefix) {
  auto *p = static_cast<routeprefix_t *>(prefix);
  if (p == nullptr) return;
  vbuf_freeptr(&p->prefix);
  if (p->re != nullptr) pcre2_code_free(p->re);
  free(p);
}

int routeprefix_test(const routeprefix_t *p, const rle_matcharg_t *m) {
  if (m->destaddr.len == 0) return 0;
  slice_t addr = p->option == OZM_KEY_SOURCEADDR ? m->sourceaddr : m->destaddr;
  if (addr.len == 0) return 0;
  if (p->isregexp) return routelist_rematch(p->re, addr);
  slice_t text = slice_from_vbuf(&p->prefix);
  if (p->usewildcardmatch) {
    // The address texts of a message end in a NUL; any other slice is not an address.
    if (addr.ptr[addr.len] != '\0') return 0;
    return xstr_wildcardmatch(vbuf_tostring(&p->prefix), addr.ptr);
  }
  if (text.len > 0 && text.ptr[0] == '=')
    return addr.len == text.len - 1 && memcmp(addr.ptr, text.ptr + 1, addr.len) == 0;
  return addr.len >= text.len && routelist_caseeq(addr.ptr, text.ptr, text.len);
}

routeprefix_head_t routeprefix_head(const routeprefix_t *p) {
  routeprefix_head_t h = {ROUTEPREFIX_HEAD_NONE, {0, nullptr}, nullptr};
  slice_t text = slice_from_vbuf(&p->prefix);
  if (p->isregexp) {
    if (p->re == nullptr) return h;  // matches nothing
    // A run of letters and digits after the anchor is required literally, unless a quantifier
    // that allows none follows a character or an alternative may bypass it; else what the
    // expression knows of its first byte.
    if (memchr(text.ptr, '|', text.len) != nullptr) return first_of(p->re);
    uint32_t i = 1;
    while (i < text.len && isalnum(static_cast<unsigned char>(text.ptr[i])) &&
           !(i + 1 < text.len && strchr("?*{", text.ptr[i + 1]) != nullptr))
      i++;
    if (i == 1) return first_of(p->re);
    h.kind = ROUTEPREFIX_HEAD_PREFIX;
    h.text = slice_t{i - 1, text.ptr + 1};
    return h;
  }
  if (p->usewildcardmatch) {
    uint32_t i = 0;
    while (i < text.len && strchr("*?[]", text.ptr[i]) == nullptr) i++;
    h.kind = i > 0 ? ROUTEPREFIX_HEAD_PREFIX : ROUTEPREFIX_HEAD_ANY;
    h.text = slice_t{i, text.ptr};
    return h;
  }
  if (text.len > 0 && text.ptr[0] == '=') {
    h.kind = ROUTEPREFIX_HEAD_EXACT;
    h.text = cut_head(text, 1);
    return h;
  }
  h.kind = ROUTEPREFIX_HEAD_PREFIX;
  h.text = text;
  return h;
}
