// Masking of password literals in SQL statements bound for a log.
//
// The statement is split into tokens (names, quoted literals, single characters). A literal is
// masked when it is compared with or assigned to a column whose name holds PASSWORD or PASSWD
// ("password = 'x'", "SET md5password='x'", "password LIKE 'x'"), when it is the argument of a
// function of such a name ("PASSWORD('x')"), or when it stands in a VALUES tuple at the position
// of such a column in the column list of an INSERT or REPLACE, or when it follows a literal that
// names a password keyword in a tuple ("('PASSWORD', 'x')", the rows of the configuration
// tables). The value of such a pair of any keyword that holds an address with user information
// ("ADDRESS", "URL": "user:password@host") is written with the user information hidden. No state.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "config/confmask.h"
#include "message/db.h"

namespace {

enum class Tok { kName, kLiteral, kChar };

struct Token {
  Tok kind;
  size_t begin, end;  // byte range in the statement (a name without its backquotes)
};

bool is_name_char(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (isspace(c)) {
      i++;
    } else if (c == '\'' || c == '"') {
      size_t start = i++;
      while (i < sql.size()) {
        if (sql[i] == '\\' && i + 1 < sql.size()) {
          i += 2;
        } else if (sql[i] == static_cast<char>(c)) {
          if (i + 1 < sql.size() && sql[i + 1] == static_cast<char>(c)) {
            i += 2;  // a doubled quote inside the literal
          } else {
            i++;
            break;
          }
        } else {
          i++;
        }
      }
      out.push_back({Tok::kLiteral, start, i});
    } else if (c == '`') {
      size_t start = ++i;
      while (i < sql.size() && sql[i] != '`') i++;
      out.push_back({Tok::kName, start, i});
      if (i < sql.size()) i++;
    } else if (is_name_char(c)) {
      size_t start = i;
      while (i < sql.size() && is_name_char(static_cast<unsigned char>(sql[i]))) i++;
      out.push_back({Tok::kName, start, i});
    } else {
      out.push_back({Tok::kChar, i, i + 1});
      i++;
    }
  }
  return out;
}

std::string_view text_of(std::string_view sql, const Token &t) {
  return sql.substr(t.begin, t.end - t.begin);
}

bool is_password_name(std::string_view sql, const Token &t) {
  if (t.kind != Tok::kName) return false;
  std::string_view name = text_of(sql, t);
  return conf_is_password_keyword(slice_t{static_cast<uint32_t>(name.size()), name.data()});
}

bool is_word(std::string_view sql, const Token &t, const char *word) {
  std::string_view s = text_of(sql, t);
  return t.kind == Tok::kName && s.size() == strlen(word) && strncasecmp(s.data(), word, s.size()) == 0;
}

bool is_char(std::string_view sql, const Token &t, char c) {
  return t.kind == Tok::kChar && sql[t.begin] == c;
}

// The operator tokens after a password name that take the next literal: "=", "<>", "!=", ":=",
// "LIKE", or "(" of a function call. Returns the index after the operator, or 0 when none.
size_t after_operator(std::string_view sql, const std::vector<Token> &toks, size_t k) {
  if (k >= toks.size()) return 0;
  if (is_char(sql, toks[k], '=') || is_char(sql, toks[k], '(') || is_word(sql, toks[k], "LIKE"))
    return k + 1;
  if (k + 1 < toks.size() && is_char(sql, toks[k + 1], '=') &&
      (is_char(sql, toks[k], '!') || is_char(sql, toks[k], ':') || is_char(sql, toks[k], '<') ||
       is_char(sql, toks[k], '>')))
    return k + 2;
  if (k + 1 < toks.size() && is_char(sql, toks[k], '<') && is_char(sql, toks[k + 1], '>'))
    return k + 2;
  return 0;
}

// Mark literals compared with, assigned to or passed to a password name.
void mark_comparisons(std::string_view sql, const std::vector<Token> &toks, std::vector<bool> &mask) {
  for (size_t k = 0; k < toks.size(); k++) {
    if (!is_password_name(sql, toks[k])) continue;
    size_t next = after_operator(sql, toks, k + 1);
    if (next == 0) continue;
    // "password = MD5('x')": the argument of a function on the right-hand side.
    if (next + 2 < toks.size() && toks[next].kind == Tok::kName && is_char(sql, toks[next + 1], '('))
      next += 2;
    if (next < toks.size() && toks[next].kind == Tok::kLiteral) mask[next] = true;
  }
}

// Mark the literals at the positions of password columns in "(<columns>) VALUES (...), (...)".
void mark_insert_values(std::string_view sql, const std::vector<Token> &toks,
                        std::vector<bool> &mask) {
  for (size_t k = 0; k < toks.size(); k++) {
    if (!is_word(sql, toks[k], "VALUES") && !is_word(sql, toks[k], "VALUE")) continue;
    // The column list ends right before VALUES.
    if (k == 0 || !is_char(sql, toks[k - 1], ')')) continue;
    size_t open = k - 1;
    while (open > 0 && !is_char(sql, toks[open], '(')) open--;
    if (!is_char(sql, toks[open], '(')) continue;
    std::vector<bool> secret;
    bool current = false;
    for (size_t c = open + 1; c < k - 1; c++) {
      if (is_char(sql, toks[c], ',')) {
        secret.push_back(current);
        current = false;
      } else if (is_password_name(sql, toks[c])) {
        current = true;
      }
    }
    secret.push_back(current);
    // Walk the tuples: depth 1 commas count the column.
    int depth = 0;
    size_t column = 0;
    for (size_t v = k + 1; v < toks.size(); v++) {
      if (is_char(sql, toks[v], '(')) {
        if (depth++ == 0) column = 0;
      } else if (is_char(sql, toks[v], ')')) {
        if (--depth < 0) break;
      } else if (depth == 1 && is_char(sql, toks[v], ',')) {
        column++;
      } else if (depth == 0 && !is_char(sql, toks[v], ',')) {
        break;  // the end of the VALUES list (ON DUPLICATE KEY ... is handled as comparisons)
      } else if (depth >= 1 && toks[v].kind == Tok::kLiteral && column < secret.size() &&
                 secret[column]) {
        mask[v] = true;
      }
    }
  }
}

// Mark a literal that follows a literal naming a password keyword inside one tuple, as in the
// (keyname, value) rows of the configuration tables: ('PASSWORD', 'x').
void mark_keyword_pairs(std::string_view sql, const std::vector<Token> &toks,
                        std::vector<bool> &mask) {
  for (size_t k = 0; k + 2 < toks.size(); k++) {
    if (toks[k].kind != Tok::kLiteral || !is_char(sql, toks[k + 1], ',') ||
        toks[k + 2].kind != Tok::kLiteral)
      continue;
    std::string_view inner = text_of(sql, toks[k]);
    if (inner.size() < 2) continue;
    inner = inner.substr(1, inner.size() - 2);
    if (conf_is_password_keyword(slice_t{static_cast<uint32_t>(inner.size()), inner.data()}))
      mask[k + 2] = true;
  }
}

// The value literals of ('KEYWORD', value) pairs (the rows of the configuration tables) that hold
// an address with user information, as they are to be written (the user information hidden);
// empty for the others.
void mark_address_pairs(std::string_view sql, const std::vector<Token> &toks,
                        std::vector<std::string> &rewrite) {
  for (size_t k = 0; k + 2 < toks.size(); k++) {
    if (toks[k].kind != Tok::kLiteral || !is_char(sql, toks[k + 1], ',') ||
        toks[k + 2].kind != Tok::kLiteral)
      continue;
    std::string_view keyword = text_of(sql, toks[k]);
    keyword = keyword.substr(1, keyword.size() >= 2 ? keyword.size() - 2 : 0);
    bool is_keyword = !keyword.empty();
    for (char c : keyword)
      is_keyword &= isupper(static_cast<unsigned char>(c)) || isdigit(c) || c == '_';
    std::string_view value = text_of(sql, toks[k + 2]);
    if (!is_keyword || value.size() < 2 || value.find('@') == std::string_view::npos) continue;
    vbuf_t shown;
    vbuf_init0(&shown);
    vbuf_appendbyte(&shown, value[0]);
    value = value.substr(1, value.size() - 2);
    if (url_mask_userinfo(slice_t{static_cast<uint32_t>(value.size()), value.data()}, &shown) > 0) {
      vbuf_appendbyte(&shown, sql[toks[k + 2].begin]);
      rewrite[k + 2].assign(vbuf_notnull(&shown), vbuf_length(&shown));
    }
    vbuf_freeptr(&shown);
  }
}

}  // namespace

const char *db_mask_sql(const char *sql, vbuf_t *out) {
  if (!out) return nullptr;
  vbuf_init(out);
  if (!sql) return vbuf_notnull(out);
  std::string_view text(sql);
  if (!conf_hide_passwords()) {
    vbuf_append2(out, text.data(), static_cast<int>(text.size()));
    return vbuf_notnull(out);
  }
  std::vector<Token> toks = tokenize(text);
  std::vector<bool> mask(toks.size(), false);
  mark_comparisons(text, toks, mask);
  mark_insert_values(text, toks, mask);
  mark_keyword_pairs(text, toks, mask);
  std::vector<std::string> rewrite(toks.size());
  mark_address_pairs(text, toks, rewrite);
  size_t copied = 0;
  for (size_t k = 0; k < toks.size(); k++) {
    if (!mask[k] && rewrite[k].empty()) continue;
    vbuf_append2(out, text.data() + copied, static_cast<int>(toks[k].begin - copied));
    if (mask[k])
      vbuf_append(out, "'*'");
    else
      vbuf_append2(out, rewrite[k].data(), static_cast<int>(rewrite[k].size()));
    copied = toks[k].end;
  }
  vbuf_append2(out, text.data() + copied, static_cast<int>(text.size() - copied));
  return vbuf_notnull(out);
}
