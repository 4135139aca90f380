// Rows of the SQL table pdulog (with the table prefix): one per PDU a driver dumps and one per
// connection line, on a pooled handle of the default database profile.
//
// The statement has a fixed shape ("INSERT INTO pdulog (created, msecs, rw, connector, instance,
// operation[, trn][, status], pdu) VALUES (...)"); every text in it, the connector name and the
// direction letter included, is quoted by the database layer, since names may come from
// database-held configuration. The operation and the PDU text reach the row masked whatever the
// password-hiding setting (connector_log_mask_secrets): password fields of any of the dump forms
// the drivers write ("PWD:x", "password=x", "<password>x</password>", "\"password\":\"x\""), the
// credentials of an Authorization header and the user information of URLs. Errors are the
// database layer's to log; a failed row never stops the connection.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "base/thread/deadline.h"
#include "base/text/timefmt.h"
#include "base/url.h"
#include "base/text/vbufcodec.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/log/log.h"
#include "connector/log/logmask.h"
#include "message/db.h"

namespace {

bool word_char(char ch) {
  return isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '-';
}

// Ends an unquoted value.
bool value_end(char ch) {
  return ch == 0 || isspace(static_cast<unsigned char>(ch)) != 0 ||
         strchr("&;,\"'<>}])", ch) != nullptr;
}

// The length of a password word at p (any case), 0 when there is none.
size_t secret_word(const std::string &s, size_t p) {
  for (const char *word : {"password", "passwd", "pwd"}) {
    size_t n = strlen(word);
    if (s.size() - p >= n && strncasecmp(s.data() + p, word, n) == 0) return n;
  }
  return 0;
}

// Hide the values of password fields: the keyword (a word holding a password word), an optional
// closing quote, then "=" or ":" (blanks around it allowed) or the ">" of an XML element, then the
// value, quoted or up to a separator. A value that already reads "*" stays.
void mask_fields(std::string &s) {
  size_t p = 0;
  while (p < s.size()) {
    size_t n = secret_word(s, p);
    if (n == 0) {
      p++;
      continue;
    }
    size_t q = p + n;
    while (q < s.size() && word_char(s[q])) q++;
    if (q < s.size() && (s[q] == '"' || s[q] == '\'')) q++;
    while (q < s.size() && s[q] == ' ') q++;
    if (q >= s.size() || (s[q] != '=' && s[q] != ':' && s[q] != '>')) {
      p += n;
      continue;
    }
    bool xml = s[q] == '>';
    if (xml && p > 0 && s[p - 1] == '/') {  // a closing tag
      p = q;
      continue;
    }
    q++;
    if (!xml)
      while (q < s.size() && s[q] == ' ') q++;
    size_t begin = q, end = q;
    if (xml) {
      end = s.find('<', q);
      if (end == std::string::npos) end = s.size();
    } else if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
      begin = q + 1;
      end = s.find(s[q], begin);
      if (end == std::string::npos) end = s.size();
    } else {
      while (end < s.size() && !value_end(s[end])) end++;
    }
    if (end > begin && s.compare(begin, end - begin, "*") != 0) s.replace(begin, end - begin, 1, '*');
    p = begin + 1;
  }
}

// "Authorization: <scheme> <credentials>": the credentials up to the end of the line.
void mask_authorization(std::string &s) {
  static const char kWord[] = "authorization:";
  const size_t n = sizeof kWord - 1;
  for (size_t p = 0; p + n <= s.size(); p++) {
    if (strncasecmp(s.data() + p, kWord, n) != 0) continue;
    size_t q = p + n;
    while (q < s.size() && s[q] == ' ') q++;
    while (q < s.size() && !isspace(static_cast<unsigned char>(s[q]))) q++;  // the scheme
    while (q < s.size() && s[q] == ' ') q++;
    size_t end = s.find_first_of("\r\n", q);
    if (end == std::string::npos) end = s.size();
    if (end > q) s.replace(q, end - q, 1, '*');
    p = q;
  }
}

// The user information of every blank-free word that holds "://".
void mask_urls(std::string &s) {
  if (s.find("://") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t p = 0;
  while (p < s.size()) {
    if (isspace(static_cast<unsigned char>(s[p]))) {
      out += s[p++];
      continue;
    }
    size_t end = p;
    while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) end++;
    std::string_view word(s.data() + p, end - p);
    if (word.find("://") != std::string_view::npos && word.find('@') != std::string_view::npos) {
      // Quoting or bracketing in front of the address (an address text with a colon is written
      // in brackets) is kept as it is.
      size_t lead = word.find_first_not_of("[(<\"'`");
      if (lead != std::string_view::npos && lead > 0) {
        out.append(word.substr(0, lead));
        word.remove_prefix(lead);
      }
      vbuf_t shown;
      vbuf_init0(&shown);
      url_mask_userinfo(slice_t{static_cast<uint32_t>(word.size()), word.data()}, &shown);
      out.append(vbuf_notnull(&shown), vbuf_length(&shown));
      vbuf_freeptr(&shown);
    } else {
      out.append(word);
    }
    p = end;
  }
  s.swap(out);
}

// Append text as an SQL string literal; NULL when the database layer cannot write it as one.
void append_literal(DBH *dbh, vbuf_t *sql, slice_t text) {
  if (db_appendstring2(dbh, sql, text.ptr != nullptr ? text.ptr : "", (int)text.len) != 0)
    vbuf_append(sql, "NULL");
}

}  // namespace

void connector_log_mask_secrets(slice_t text, vbuf_t *out) {
  if (out == nullptr) return;
  std::string s(text.ptr != nullptr ? text.ptr : "", text.len);
  mask_urls(s);
  mask_authorization(s);
  mask_fields(s);
  vbuf_set_slice(out, slice_t{static_cast<uint32_t>(s.size()), s.data()});
}

void connector_logpdu_mask(slice_t text, vbuf_t *out) {
  if (out == nullptr) return;
  if (conf_hide_passwords())
    connector_log_mask_secrets(text, out);
  else
    vbuf_set_slice(out, text);
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
  connector_logpdu_db_buf(cc, incoming, trn, status, operation, pdu,
                          pdu != nullptr ? (int)strlen(pdu) : 0);
}

void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const char *operation, const char *pdu, int pdulen) {
  if (cc == nullptr || cc->connector == nullptr || globalprofile == nullptr) return;
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr) return;
  connector_t *c = cc->connector;

  time_t secs = 0;
  int msecs = 0;
  xgettime(&secs, &msecs);
  vbuf_t created;
  vbuf_init0(&created);
  calc_prototime(&created, secs, 0, nullptr, 0);

  char buf[4096];
  vbuf_t sql;
  vbuf_initbuf(&sql, buf, sizeof buf);
  vbuf_t masked;
  vbuf_init0(&masked);

  vbuf_append(&sql, "INSERT INTO ");
  db_appendtablename(&sql, "pdulog");
  vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
  if (trn >= 0) vbuf_append(&sql, ", trn");
  if (status >= 0) vbuf_append(&sql, ", status");
  vbuf_append(&sql, ", pdu) VALUES ('");
  vbuf_appendbuf(&sql, &created);
  vbuf_append(&sql, "',");
  vbuf_appendint(&sql, msecs);
  vbuf_append2(&sql, ", ", 2);
  append_literal(dbh, &sql, slice_t{1, incoming ? "R" : "W"});
  vbuf_append2(&sql, ", ", 2);
  append_literal(dbh, &sql, slice_from_vbuf(&c->name_buf));
  vbuf_append2(&sql, ", ", 2);
  vbuf_appendint(&sql, cc->instance);
  vbuf_append2(&sql, ", ", 2);
  connector_log_mask_secrets(
      slice_t{operation != nullptr ? (uint32_t)strlen(operation) : 0u, operation}, &masked);
  append_literal(dbh, &sql, slice_from_vbuf(&masked));
  if (trn >= 0) {
    vbuf_append2(&sql, ", ", 2);
    vbuf_appendint(&sql, trn);
  }
  if (status >= 0) {
    vbuf_append2(&sql, ", ", 2);
    vbuf_appendint(&sql, status);
  }
  vbuf_append2(&sql, ", ", 2);
  connector_log_mask_secrets(slice_t{pdu != nullptr && pdulen > 0 ? (uint32_t)pdulen : 0u, pdu},
                             &masked);
  append_literal(dbh, &sql, slice_from_vbuf(&masked));
  vbuf_appendbyte(&sql, ')');

  dbh_run_sql(dbh, vbuf_notnull(&sql));
  dbh_release(dbh);
  vbuf_freeptr(&masked);
  vbuf_freeptr(&sql);
  vbuf_freeptr(&created);
}
