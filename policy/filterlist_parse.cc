// The condition list grammar: KEY, optional blanks, an operator character, optional blanks and a
// VALUE up to the next comma or the end, the conditions separated by commas.
//
// A key is letters, digits and "_", optionally after one "*" (a named custom option); otherwise
// an option keyword or an option number. A value runs to the next comma, its inner and trailing
// blanks kept; a backslash is an ordinary byte, so no value holds a comma. Regular expressions
// are compiled here, once, and shared read-only by every match.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/text/numparse.h"
#include "message/ozm.h"
#include "message/option/ozmkeys.h"
#include "policy/filterlist.h"

namespace {

const char kParse[] = "conditions_parse";

// Where a condition list comes from, for its messages: ", file=F, row N", or nothing.
struct ParseContext {
  slice_t line;
  const char *file;
  int row;
  std::string where() const {
    if (file == nullptr) return "";
    return std::string(", file=") + file + ", row " + std::to_string(row);
  }
};

struct OperatorChar {
  char ch;
  condition_op_t op;
};

const OperatorChar kOperators[] = {
    {'=', CONDITION_OP_EQUAL},  {'<', CONDITION_OP_LESS}, {'>', CONDITION_OP_GREATER},
    {'^', CONDITION_OP_BEGINS}, {'$', CONDITION_OP_ENDS}, {'~', CONDITION_OP_REGEXP},
};

bool is_key_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void condition_free(void *item) {
  condition_t *c = static_cast<condition_t *>(item);
  if (c == nullptr) return;
  ozm_option_free(c->value);
  pcre2_code_free(c->re);
  vbuf_freeptr(&c->custom_name);
  delete c;
}

condition_t *condition_new(int op, int key) {
  condition_t *c = new condition_t();
  c->op = op;
  c->key = key;
  vbuf_init0(&c->custom_name);
  return c;
}

// The key at text[pos..]: the option number, the custom name (for "*name") and the end of the
// key; -1 (logged) when it is empty or a number out of range.
int parse_key(const ParseContext &ctx, uint32_t *pos, int *key, slice_t *custom) {
  const slice_t text = ctx.line;
  uint32_t p = *pos;
  const bool named = p < text.len && text.ptr[p] == '*';
  if (named) p++;
  const uint32_t start = p;
  while (p < text.len && is_key_char(text.ptr[p])) p++;
  if (p == start) {
    xlog(XLOG_ERROR, "%s: parse error at pos %d: %.*s%s\n", kParse, static_cast<int>(*pos),
         static_cast<int>(text.len), text.ptr, ctx.where().c_str());
    return -1;
  }
  const char *word = text.ptr + start;
  const int len = static_cast<int>(p - start);
  *custom = slice_t{0, nullptr};
  if (named) {
    *key = OZM_KEY_CUSTOM_OPTION;
    *custom = slice_t{static_cast<uint32_t>(len), word};
    xlog(XLOG_DEBUG2, "%s: using custom key %.*s\n", kParse, len, word);
  } else {
    *key = ozm_getkey(len, word);
    if (*key < 0) {
      xlog(XLOG_ERROR, "%s: parse error at pos %d: %.*s%s\n", kParse, static_cast<int>(start),
           static_cast<int>(text.len), text.ptr, ctx.where().c_str());
      return -1;
    }
    // A word that names no option tests option 0, which no message carries: "=" then holds for
    // every message, which is seldom what the line's author meant.
    if (*key == 0 && !isdigit(static_cast<unsigned char>(word[0])))
      xlog(XLOG_WARNING,
           "%s: unknown key word `%.*s' tests option 0, which no message carries%s\n", kParse,
           len, word, ctx.where().c_str());
  }
  *pos = p;
  return 0;
}

// The condition's value: a compiled pattern for "~", else a STRING option with its number.
int set_value(const ParseContext &ctx, condition_t *c, slice_t value) {
  if (c->op == CONDITION_OP_REGEXP) {
    char errtext[256];
    long erroffset = 0;
    c->re = matcher_pattern_compile(value, errtext, sizeof errtext, &erroffset);
    if (c->re == nullptr) {
      xlog(XLOG_ERROR, "%s: regexp `%.*s' error at %ld: `%s'%s\n", kParse,
           static_cast<int>(value.len), value.ptr, erroffset, errtext, ctx.where().c_str());
      return -1;
    }
    return 0;
  }
  c->value = ozm_option_create_string(c->key, value.ptr, static_cast<int>(value.len));
  int64_t number = 0;
  num_parse(value.ptr, value.len, 10, INT64_MIN, INT64_MAX, &number, nullptr);
  c->number = number;
  return 0;
}

pbuf_t *parse(const ParseContext &ctx) {
  const slice_t text = ctx.line;
  pbuf_t *list = pbuf_create(8, 8, condition_free);
  uint32_t pos = 0;
  while (pos < text.len) {
    int key = 0;
    slice_t custom;
    if (parse_key(ctx, &pos, &key, &custom) != 0) {
      pbuf_free(list);
      return nullptr;
    }
    while (pos < text.len && is_blank(text.ptr[pos])) pos++;
    if (pos == text.len) break;  // a key without operator or value at the end is dropped
    int op = -1;
    for (const OperatorChar &o : kOperators)
      if (o.ch == text.ptr[pos]) op = o.op;
    if (op < 0) {
      xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %.*s%s\n", kParse,
           static_cast<int>(pos), static_cast<int>(text.len), text.ptr, ctx.where().c_str());
      pbuf_free(list);
      return nullptr;
    }
    pos++;
    while (pos < text.len && is_blank(text.ptr[pos])) pos++;
    const uint32_t start = pos;
    while (pos < text.len && text.ptr[pos] != ',') pos++;
    if (pos == start && pos == text.len) break;  // a key and operator without value at the end
    condition_t *c = condition_new(op, key);
    vbuf_set_slice(&c->custom_name, custom);
    pbuf_append(list, c);
    if (set_value(ctx, c, slice_t{pos - start, text.ptr + start}) != 0) {
      pbuf_free(list);
      return nullptr;
    }
    if (pos < text.len) pos++;  // the comma
    while (pos < text.len && is_blank(text.ptr[pos])) pos++;
  }
  return list;
}

}  // namespace

pbuf_t *conditions_parse_at(const slice_t line, const char *file, int row) {
  static const char kEmpty[] = "";
  ParseContext ctx{line, file, row};
  if (ctx.line.ptr == nullptr) ctx.line = slice_t{0, kEmpty};
  return parse(ctx);
}

pbuf_t *conditions_parse(const slice_t line) { return conditions_parse_at(line, nullptr, 0); }

void conditions_free(pbuf_t *conditions) { pbuf_free(conditions); }
