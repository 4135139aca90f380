// Retry scheme files (RETRYSCHEME) and the matching of their rules. A line reads
//
//   [C|M]<operation> <error> <retrytime> [<connects> [<maxsleep> [<holddelay> [<flags>]]]]
//
// where the operation and the error are "*", N or N-M (numbers decimal, 0x hexadecimal or
// 0-prefixed octal), the holddelay is seconds with an optional fraction, the rest are decimal
// digits ("010" is ten). A level letter C is a connection failure, M or none a message failure.
// The whole line must read so and every number must be whole: "M* 88 60 junk" is refused, not
// taken as "M* 88 60". A refused line ends its file (the line reader reports it with its row);
// the rules before it stay.
//
// A rule list belongs to its connector and is rebuilt with it; the parse context belongs to the
// reading thread.
#include <stdlib.h>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/matcher.h"
#include "config/configreader.h"
#include "connector/connector.h"
#include "connector/send/send.h"
#include "connector/session/session.h"

namespace {

// The fields of a line, each group matched whole by the surrounding ones.
constexpr const char *kPattern =
    "^\\s*([MC]?)([^-\\s]+)(?:-([^\\s]+))?\\s+([^-\\s]+)(?:-([^\\s]+))?\\s+([0-9]+)"
    "(?:\\s+([0-9]+)(?:\\s+([0-9]+)(?:\\s+([^\\s]+)(?:\\s+([0-9]+))?)?)?)?$";

// A whole non-negative number: in C notation (decimal, 0x hexadecimal, leading 0 octal) for the
// ranges (base 0), in decimal for the fields written as plain digits (base 10).
bool whole_number(const char *text, int *out, int base = 0) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  const long value = strtol(text, &end, base);
  if (end == text || *end != 0 || value < 0 || value > 0x7fffffff) return false;
  *out = static_cast<int>(value);
  return true;
}

int rule_line(void *ctx, vbuf_t *line, int row) {
  return connector_retryscheme_load_line(static_cast<retryscheme_parse_t *>(ctx), line, row);
}

}  // namespace

int retryscheme_parse_range(int *flags, int *low, int *high, const char *lowtext,
                            const char *hightext, int anyflag) {
  if (lowtext != nullptr && lowtext[0] == '*' && lowtext[1] == 0 &&
      (hightext == nullptr || hightext[0] == 0)) {
    *flags |= anyflag;
    *low = *high = 0;
    return 0;
  }
  if (!whole_number(lowtext, low)) return -1;
  if (hightext == nullptr || hightext[0] == 0) {
    *high = *low;
    return 0;
  }
  return whole_number(hightext, high) ? 0 : -1;
}

int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key) {
  if (rule == nullptr || key == nullptr || rule->level != key->level) return 0;
  if ((rule->flags & RETRYINFO_ANY_COMMAND) == 0 &&
      (key->command_low < rule->command_low || key->command_low > rule->command_high))
    return 0;
  return (rule->flags & RETRYINFO_ANY_ERROR) != 0 ||
         (rule->error_low <= key->error_low && key->error_low <= rule->error_high);
}

int connector_retryscheme_load_line(retryscheme_parse_t *ctx, vbuf_t *line, int row) {
  if (ctx == nullptr || line == nullptr) return -1;
  regexp_matcher_t *m = &ctx->matcher;
  const int args = matcher_match2(m, vbuf_notnull(line), static_cast<int>(vbuf_length(line)));
  if (args < 7) return -1;
  retryinfo_t r{};
  r.level = matcher_result(m, 1)[0] == 'C' ? CONNECTOR_LEVEL_CONNECTION : CONNECTOR_LEVEL_MESSAGE;
  if (retryscheme_parse_range(&r.flags, &r.command_low, &r.command_high, matcher_result(m, 2),
                              matcher_result(m, 3), RETRYINFO_ANY_COMMAND) != 0 ||
      retryscheme_parse_range(&r.flags, &r.error_low, &r.error_high, matcher_result(m, 4),
                              matcher_result(m, 5), RETRYINFO_ANY_ERROR) != 0 ||
      !whole_number(matcher_result(m, 6), &r.retrytime, 10))
    return -1;
  // The optional fields: absent gives 0, present must read whole.
  int *const optional[] = {&r.connects, &r.maxsleep};
  for (int i = 0; i < 2; i++) {
    const char *text = matcher_result(m, 7 + i);
    if (text[0] != 0 && !whole_number(text, optional[i], 10)) return -1;
  }
  const char *delay = matcher_result(m, 9);
  if (delay[0] != 0 && tv_parse(&r.holddelay, delay) != 1) return -1;
  int flags = 0;
  const char *flagtext = matcher_result(m, 10);
  if (flagtext[0] != 0 && !whole_number(flagtext, &flags, 10)) return -1;
  r.flags |= flags;

  auto *rule = static_cast<retryinfo_t *>(malloc(sizeof(retryinfo_t)));
  if (rule == nullptr) return -1;
  *rule = r;
  list_insertx(ctx->rules, rule);
  xlog(XLOG_DEBUG,
       "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
       "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n",
       "connector_retryscheme_load_line", args, r.level, r.command_low, r.command_high, r.error_low,
       r.error_high, r.retrytime, r.connects, r.maxsleep, static_cast<long>(r.holddelay.tv_sec),
       static_cast<long>(r.holddelay.tv_usec), r.flags);
  (void)row;  // the reader reports a refused line with its row
  return 0;
}

int connector_retryscheme_load(const char *filename, retryscheme_parse_t *ctx) {
  if (filename == nullptr || ctx == nullptr) return -1;
  const int status = config_read_with_row(slice_from_str(filename), ctx, rule_line);
  xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", "connector_retryscheme_loadlist",
       filename, status);
  return status;
}

list_t *connector_retryscheme_loadlist(pbuf_t *files) {
  list_t *rules = list_create(LISTTYPE_LL, nullptr, nullptr);
  if (pbuf_size(files) == 0) return rules;
  retryscheme_parse_t ctx;
  ctx.rules = rules;
  if (matcher_init_regexp(&ctx.matcher, kPattern) != 0) return rules;
  for (int i = 0; i < pbuf_size(files); i++) {
    const vbuf_t *name = static_cast<const vbuf_t *>(pbuf_getat(files, i));
    if (name != nullptr && vbuf_length(name) > 0)
      connector_retryscheme_load(vbuf_tostring(name), &ctx);
  }
  matcher_destroy(&ctx.matcher);
  return rules;
}
