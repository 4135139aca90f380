// Substitution lists: sed-like commands ("s/pattern/replacement/flags", also with "," or ":" as
// the delimiter) applied in order to an address, a keyword or a message text.
//
// A list owns its commands, each with its compiled pattern; it is built when its connector is
// created and only read afterwards, by many instance threads at once without a lock. A command
// that is not of the command form, or whose pattern does not compile, is never appended, so every
// command of a list has a compiled pattern. The flags are "g" (every match) and "i" (without
// regard to case); other letters are ignored. The replacement uses PCRE2's substitution syntax.
//
// Applying a command asks PCRE2 for the length the result needs when the first buffer is too
// small and substitutes once more into a buffer of that size, so a long text costs two passes at
// most. The buffers and the match block belong to the calling thread and are reused.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/matcher.h"
#include "policy/mapping.h"

namespace {

struct CodeFree {
  void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

// The command form: groups 1 pattern, 2 replacement, 3 flags (absent without a third delimiter).
const char kCommandPattern[] =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))|"
    "(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

struct Command {
  std::unique_ptr<pcre2_code, CodeFree> code;
  uint32_t options = 0;  // PCRE2_SUBSTITUTE_GLOBAL for "g"
  std::string cmd;       // as configured, for the log
  std::string replacement;
  uint32_t groups = 0;   // capture groups of the pattern
};

// Per thread: the match block (grown to the largest pattern seen) and the two result buffers.
struct Scratch {
  std::unique_ptr<pcre2_match_data, MatchDataFree> md;
  uint32_t pairs = 0;
  std::string buf[2];
};

Scratch &scratch() {
  thread_local Scratch s;
  return s;
}

pcre2_match_data *match_block(uint32_t groups) {
  Scratch &s = scratch();
  if (!s.md || s.pairs < groups + 1) {
    s.md.reset(pcre2_match_data_create(groups + 1, nullptr));
    s.pairs = s.md ? groups + 1 : 0;
  }
  return s.md.get();
}

// Bounds of one match, so that a pattern that backtracks without end on some text fails on it
// (the text stays as it was) instead of holding the instance. A global substitution runs one
// match per place in the text, so the bound of one match is kept small: 10,000 steps serve any
// pattern a rewrite of an address or a message text needs. Shared read-only by every thread.
const pcre2_match_context *match_limits() {
  static const std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context *)> ctx = [] {
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context *)> c(
        pcre2_match_context_create(nullptr), pcre2_match_context_free);
    if (c) {
      pcre2_set_match_limit(c.get(), 10000);
      pcre2_set_depth_limit(c.get(), 1000);
    }
    return c;
  }();
  return ctx.get();
}

// The compiled command form, shared read-only by every thread.
const pcre2_code *command_form() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeFree>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCommandPattern), PCRE2_ZERO_TERMINATED, 0,
                      &err, &offset, nullptr));
  }();
  return code.get();
}

// Split a command text into pattern, replacement and flags; false when it is no command.
bool split_command(const std::string &text, std::string *pattern, std::string *replacement,
                   std::string *flags) {
  const pcre2_code *form = command_form();
  if (form == nullptr) return false;
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create_from_pattern(form, nullptr));
  if (!md) return false;
  int rc = pcre2_match(form, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_ANCHORED, md.get(), nullptr);
  if (rc < 3) return false;
  PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
  auto take = [&](int i) {
    if (i >= rc || ov[2 * i] == PCRE2_UNSET) return std::string();
    return text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  };
  *pattern = take(1);
  *replacement = take(2);
  *flags = take(3);
  return true;
}

// Substitute one command into out. The result of pcre2_substitute: the number of replacements
// (0 for none, out then holds the subject), or a negative PCRE2 error.
int substitute(const Command &c, const char *subject, size_t len, std::string *out) {
  pcre2_match_data *md = match_block(c.groups);
  if (md == nullptr) return PCRE2_ERROR_NOMEMORY;
  const uint32_t options = c.options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  PCRE2_SIZE room = len + 16;
  int rc = PCRE2_ERROR_NOMEMORY;
  for (int pass = 0; pass < 2 && rc == PCRE2_ERROR_NOMEMORY; pass++) {
    out->resize(room);
    PCRE2_SIZE outlen = room;
    rc = pcre2_substitute(c.code.get(), reinterpret_cast<PCRE2_SPTR>(subject), len, 0, options,
                          md, const_cast<pcre2_match_context *>(match_limits()),
                          reinterpret_cast<PCRE2_SPTR>(c.replacement.data()),
                          c.replacement.size(), reinterpret_cast<PCRE2_UCHAR *>(out->data()),
                          &outlen);
    // On overflow outlen is the size the result needs, its terminating zero included.
    room = outlen;
    if (rc >= 0) out->resize(outlen);
  }
  return rc;
}

}  // namespace

struct sublist_s {
  std::vector<Command> subs;  // in configuration order
};

void sublist_append(sublist_t **listp, const char *text) {
  if (listp == nullptr || text == nullptr) return;
  std::string pattern, replacement, flags;
  if (!split_command(text, &pattern, &replacement, &flags)) {
    xlog(XLOG_WARNING, "%s: `%s' is no substitution command, dropped\n", "sublist_append", text);
    return;
  }
  uint32_t compile = 0;
  Command c;
  for (char f : flags) {
    if (f == 'g') c.options |= PCRE2_SUBSTITUTE_GLOBAL;
    if (f == 'i') compile |= PCRE2_CASELESS;
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  c.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             compile, &err, &offset, nullptr));
  if (!c.code) {
    PCRE2_UCHAR msg[120];
    pcre2_get_error_message(err, msg, sizeof(msg));
    xlog(XLOG_ERROR, "%s: pattern of `%s' does not compile at offset %d: %s\n", "sublist_append",
         text, static_cast<int>(offset), reinterpret_cast<const char *>(msg));
    return;
  }
  pcre2_pattern_info(c.code.get(), PCRE2_INFO_CAPTURECOUNT, &c.groups);
  c.cmd = text;
  c.replacement = std::move(replacement);
  if (*listp == nullptr) *listp = new sublist_t;
  (*listp)->subs.push_back(std::move(c));
}

// Weak, so a test program scripts a substitution by defining its own.
__attribute__((weak)) int sublist_exec(const sublist_t *list, const vbuf_t *text,
                                       vbuf_t *result) {
  if (list == nullptr || list->subs.empty()) return 0;
  Scratch &s = scratch();
  const char *cur = text != nullptr ? vbuf_notnull(text) : "";
  size_t curlen = vbuf_length(text);
  int ok = 0, which = 0;
  for (const Command &c : list->subs) {
    std::string &out = s.buf[which];
    int rc = substitute(c, cur, curlen, &out);
    xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%.*s' for command `%s'\n",
         "sublist_exec", rc, static_cast<int>(curlen), cur, c.cmd.c_str());
    if (rc < 0) continue;  // the text stays as it was, the command does not count
    ok++;
    xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%.*s' output `%s' with len %d\n",
         "sublist_exec", rc, static_cast<int>(curlen), cur, out.c_str(),
         static_cast<int>(out.size()));
    cur = out.data();
    curlen = out.size();
    which = 1 - which;
  }
  if (result != nullptr && !(ok == 0 && result == text)) {
    vbuf_init(result);
    vbuf_set_slice(result, slice_t{static_cast<uint32_t>(curlen), cur});
  }
  return ok;
}

void sublist_free(sublist_t *list) { delete list; }
