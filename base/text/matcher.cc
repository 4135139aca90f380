// The program-wide pattern matcher over PCRE2 and its built-in line patterns.
//
// Each matcher owns its compiled pattern and one match data block that every match reuses, so a
// match allocates nothing once the result buffers have grown to the sizes of their groups.
// A matcher belongs to one thread at a time; there is no lock.
//
// Match subjects are logged at DEBUG2 only while password hiding is off, and never for the user
// list and access list patterns, whose lines carry passwords.
#include "base/matcher.h"

#include <stdint.h>
#include <string.h>

#include "base/log.h"
#include "config/confmask.h"

namespace {

// The texts of the built-in patterns, by regexp_matcher_pattern_t. In the first, the character
// excluded from the entry is a tab character.
const char *const kPatterns[REGEXP_MATCHER_PATTERN_COUNT] = {
    ("([^\t" R"(]+)(\s+(OK|LOG|REJECT)(\s+([^\s]+))?)?|\s*$)"),
    R"((\[([^]]+)\]|([^:]+))(:([0-9a-z-+]+))?)",
    R"(([^\s]+)\s+([^\s]+)\s*|^>\s*|\s*$)",
    R"(([%><])?\s*([^\s]+)|\s*$)",
    R"(((!)([^\s]+)\s*(.*))|(([%><@?])?\s*([^\s!]+)\s+([^\s]+)\s*(.*))|\s*$)",
    R"(([^\s]+)\s+([^\s]+)\s*(.*)|\s*$)",
    R"(([^\s]+)\s+([^\s]+)|\s*$)",
    R"(([^\s]+)\s+(.+)|\s*$)",
    R"(\s*([^\s]+)\s*=\s*([^\s]+)\s*|\s*$)",
    R"(\s*([^\s]+)\s*=\s*([^;\s]+)\s*(;\s*(.+)?)?)",
    R"(\s*([^,\s]+)[,\s]*)",
    R"(([^;\s]+)\s*(;\s*(.+)?)?)",
};

constexpr int kOffsetPairs = 30;

int compile(regexp_matcher_t *matcher, const char *text) {
  matcher->regexp = nullptr;
  matcher->match_data = nullptr;
  int errorcode = 0;
  PCRE2_SIZE erroroffset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0,
                                   &errorcode, &erroroffset, nullptr);
  pcre2_match_data *md = code ? pcre2_match_data_create(kOffsetPairs, nullptr) : nullptr;
  if (!md) {
    PCRE2_UCHAR message[1024] = {0};
    if (!code) pcre2_get_error_message(errorcode, message, sizeof(message));
    xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", "matcher_init_regexp",
         static_cast<void *>(code), static_cast<long>(erroroffset),
         reinterpret_cast<const char *>(message));
    pcre2_code_free(code);
    return -1;
  }
  matcher->regexp = code;
  matcher->match_data = md;
  matcher->filled = 0;
  for (auto &result : matcher->results) vbuf_init0(&result);
  return 0;
}

// Empty and unset every result buffer (vbuf_init, inlined). Only those that the last match may
// have filled are touched: a match usually fills a few of the sixteen.
inline void reset_results(regexp_matcher_t *matcher) {
  vbuf_t *result = matcher->results, *end = result + matcher->filled;
  matcher->filled = 0;
  for (; result < end; result++) {
    if (!(result->flags & VBUF_SET) && !result->len) continue;
    result->flags &= ~VBUF_SET;
    result->len = 0;
    if (result->ptr) result->ptr[0] = 0;
  }
}

// Copy n > 0 bytes with fixed-size moves that stay inside both ranges (overlapping for the
// sizes between two powers of two), so that short groups cost no library call.
inline void copy_group(char *dst, const char *src, size_t n) {
  if (n >= 8) {
    if (n > 32) {
      memcpy(dst, src, n);
      return;
    }
    if (n > 16) {
      char head[16], tail[16];
      memcpy(head, src, 16);
      memcpy(tail, src + n - 16, 16);
      memcpy(dst, head, 16);
      memcpy(dst + n - 16, tail, 16);
      return;
    }
    uint64_t head, tail;
    memcpy(&head, src, 8);
    memcpy(&tail, src + n - 8, 8);
    memcpy(dst, &head, 8);
    memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, src, 4);
    memcpy(&tail, src + n - 4, 4);
    memcpy(dst, &head, 4);
    memcpy(dst + n - 4, &tail, 4);
  } else {
    dst[0] = src[0];
    if (n > 1) dst[1] = src[1];
    if (n > 2) dst[2] = src[2];
  }
}

// Give an empty result buffer the n > 0 bytes of a group, as vbuf_append2 does: written directly
// when the store has room and no length limit applies.
inline void set_group(vbuf_t *result, const char *src, uint32_t n) {
  char *dst = result->ptr;
  if (__builtin_expect(result->maxlen == 0 && dst && n + 1 < result->size, 1)) {
    result->flags |= VBUF_SET;
    copy_group(dst, src, n);
    dst[n] = 0;
    result->len = n;
    return;
  }
  vbuf_append2_full(result, src, static_cast<int>(n));
}

inline bool valid_index(const regexp_matcher_t *matcher, int i) {
  return matcher && i >= 0 && i < MATCHER_RESULTS;
}

}  // namespace

int matcher_init_regexp(regexp_matcher_t *matcher, const char *text) {
  if (!matcher) return -1;
  matcher->quiet = 0;
  if (!text) {
    matcher->regexp = nullptr;
    matcher->match_data = nullptr;
    return -1;
  }
  return compile(matcher, text);
}

int matcher_init(regexp_matcher_t *matcher, int pattern) {
  if (!matcher) return -1;
  if (pattern < 0 || pattern >= REGEXP_MATCHER_PATTERN_COUNT) {
    matcher->regexp = nullptr;
    matcher->match_data = nullptr;
    matcher->quiet = 0;
    return -1;
  }
  int rc = matcher_init_regexp(matcher, kPatterns[pattern]);
  matcher->quiet = (pattern == REGEXP_MATCHER_USERLIST || pattern == REGEXP_MATCHER_ACLENTRY);
  return rc;
}

void matcher_destroy(regexp_matcher_t *matcher) {
  if (!matcher || !matcher->regexp) return;
  pcre2_match_data_free(matcher->match_data);
  pcre2_code_free(matcher->regexp);
  matcher->match_data = nullptr;
  matcher->regexp = nullptr;
  for (auto &result : matcher->results) vbuf_freeptr(&result);
}

int matcher_match2(regexp_matcher_t *matcher, const char *subject, int len) {
  if (!matcher || !matcher->regexp) return PCRE2_ERROR_NOMATCH;
  reset_results(matcher);
  if (!subject || len < 0) return PCRE2_ERROR_NOMATCH;

  int n = pcre2_match(matcher->regexp, reinterpret_cast<PCRE2_SPTR>(subject),
                      static_cast<PCRE2_SIZE>(len), 0, PCRE2_ANCHORED, matcher->match_data,
                      nullptr);
  if (thread_loglevel >= XLOG_DEBUG2 && !matcher->quiet && !conf_hide_passwords())
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", "matcher_match2", n, len,
         subject);
  if (n < 0) return n;
  if (n > MATCHER_RESULTS) {
    xlog(XLOG_WARNING, "%s: got %d results, only using the first %d\n", "matcher_match2", n,
         MATCHER_RESULTS);
    n = MATCHER_RESULTS;
  }
  // The buffers below n are empty now: those below the last filled were reset, the others have
  // not been written since.
  matcher->filled = n;
  const PCRE2_SIZE *pair = pcre2_get_ovector_pointer(matcher->match_data);
  const PCRE2_SIZE *const last = pair + 2 * n;
  for (vbuf_t *result = matcher->results; pair < last; pair += 2, result++) {
    // Lengths 1 to len only: a group that did not take part has both offsets unset, so its
    // length is 0 like that of a group that matched "", and both leave their buffer alone.
    PCRE2_SIZE group_len = pair[1] - pair[0];
    if (group_len - 1 >= static_cast<PCRE2_SIZE>(len)) continue;
    set_group(result, subject + pair[0], static_cast<uint32_t>(group_len));
  }
  return n;
}

int matcher_match(regexp_matcher_t *matcher, const char *str) {
  if (!str) {
    if (matcher && matcher->regexp) reset_results(matcher);
    return PCRE2_ERROR_NOMATCH;
  }
  return matcher_match2(matcher, str, static_cast<int>(strlen(str)));
}

int matcher_match_slice(regexp_matcher_t *matcher, slice_t slice) {
  if (slice.len == 0 || !slice.ptr) {
    if (matcher && matcher->regexp) reset_results(matcher);
    return PCRE2_ERROR_NOMATCH;
  }
  return matcher_match2(matcher, slice.ptr, static_cast<int>(slice.len));
}

vbuf_t *matcher_result_vbuf(regexp_matcher_t *matcher, int i) {
  if (!valid_index(matcher, i)) return nullptr;
  // The caller may write to the buffer: the next match must reset it too.
  if (matcher->regexp && matcher->filled <= i) matcher->filled = i + 1;
  return &matcher->results[i];
}

const char *matcher_result(regexp_matcher_t *matcher, int i) {
  return valid_index(matcher, i) ? vbuf_notnull(&matcher->results[i]) : nullptr;
}

int matcher_result_int(regexp_matcher_t *matcher, int i, int def) {
  return valid_index(matcher, i) ? vbuf_atoi(&matcher->results[i], def) : def;
}

const char *matcher_result_host(regexp_matcher_t *matcher) {
  if (!matcher) return nullptr;
  if (vbuf_length(&matcher->results[2])) return vbuf_notnull(&matcher->results[2]);
  return vbuf_notnull(&matcher->results[3]);
}

const char *matcher_result_port(regexp_matcher_t *matcher) {
  if (!matcher || !vbuf_length(&matcher->results[5])) return nullptr;
  return vbuf_notnull(&matcher->results[5]);
}

void matcher_free_match_data_ptr(pcre2_match_data **md) {
  if (!md) return;
  pcre2_match_data_free(*md);
  *md = nullptr;
}

void matcher_pcre2_code_free_ptr(pcre2_code **code) {
  if (!code) return;
  pcre2_code_free(*code);
  *code = nullptr;
}

pcre2_code *matcher_pattern_compile(slice_t text, char *errtext, int errlen, long *erroffset) {
  int errorcode = 0;
  PCRE2_SIZE offset = 0;
  static const char kEmpty[] = "";
  const char *ptr = text.ptr != nullptr ? text.ptr : kEmpty;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(ptr), text.len, 0, &errorcode,
                                   &offset, nullptr);
  if (code == nullptr) {
    if (errtext != nullptr && errlen > 0) {
      errtext[0] = '\0';
      pcre2_get_error_message(errorcode, reinterpret_cast<PCRE2_UCHAR *>(errtext),
                              static_cast<PCRE2_SIZE>(errlen));
    }
    if (erroffset != nullptr) *erroffset = static_cast<long>(offset);
  }
  return code;
}

namespace {

// One match block per thread for the shared patterns; one offset pair is enough to tell a match.
struct ThreadMatchData {
  pcre2_match_data *md = nullptr;
  ~ThreadMatchData() { pcre2_match_data_free(md); }
};

thread_local ThreadMatchData thread_match_data;

}  // namespace

int matcher_pattern_search(const pcre2_code *code, const char *subject, uint32_t len) {
  if (code == nullptr) return PCRE2_ERROR_NULL;
  if (thread_match_data.md == nullptr) {
    thread_match_data.md = pcre2_match_data_create(1, nullptr);
    if (thread_match_data.md == nullptr) return PCRE2_ERROR_NOMEMORY;
  }
  static const char kEmpty[] = "";
  const char *ptr = subject != nullptr ? subject : kEmpty;
  if (subject == nullptr) len = 0;
  const int n = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(ptr), len, 0, 0,
                            thread_match_data.md, nullptr);
  // 0 means the block was too small for the groups, which still is a match.
  if (n >= 0) return 1;
  return n == PCRE2_ERROR_NOMATCH ? 0 : n;
}
