// Masking of password values, URL user information and password parameters of request URLs and
// forms in texts bound for a log.
#include <ctype.h>
#include <string.h>

#include <string>
#include <string_view>

#include "base/text/numparse.h"
#include "base/text/util.h"
#include "base/url.h"
#include "config/confmask.h"

int hide_passwords = 1;

int conf_hide_passwords(void) { return hide_passwords != 0; }

namespace {

// Position of the first occurrence of word (any case), or npos.
size_t find_nocase(std::string_view text, const char *word) {
  size_t n = strlen(word);
  if (text.size() < n) return std::string_view::npos;
  for (size_t i = 0; i + n <= text.size(); i++) {
    if (strncasecmp(text.data() + i, word, n) == 0) return i;
  }
  return std::string_view::npos;
}

bool contains_nocase(std::string_view text, const char *word) {
  return find_nocase(text, word) != std::string_view::npos;
}

// Just past the first password word of the text, or npos.
size_t password_word_end(std::string_view text) {
  size_t best = std::string_view::npos, best_end = std::string_view::npos;
  for (const char *word : {"PASSWORD", "PASSWD"}) {
    size_t at = find_nocase(text, word);
    if (at < best) {
      best = at;
      best_end = at + strlen(word);
    }
  }
  return best_end;
}

bool blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The value of a password keyword: after the "=" of "PASSWORD=x" (blanks around it allowed), and
// everything after the keyword when the value follows it without "=" ("PASSWORD x",
// "PASSWORD: x", "PASSWORD x=y").
void mask_password_value(std::string &text) {
  size_t eq = text.find('=');
  size_t keyend = eq == std::string::npos ? text.size() : eq;
  size_t word_end = password_word_end(std::string_view(text).substr(0, keyend));
  if (word_end == std::string::npos) return;
  size_t at = word_end;
  while (at < keyend && !blank(text[at])) at++;  // the rest of the keyword ("_1", ":")
  while (at < keyend && blank(text[at])) at++;
  if (at < keyend) {
    text.replace(word_end, std::string::npos, "***");
  } else if (eq != std::string::npos) {
    text.replace(eq + 1, std::string::npos, "***");
  }
}

// The user information of every address in the text, hidden the way the URL parser splits it (a
// password may hold "/", "@", "|" and ":"). An address is a blank-free word, or the part of it
// after "://", or after its first "=" ("ADDRESS=user:password@host"); without a scheme only a
// word that may hold a password (a ":" before an "@") is taken for one, so that a mail address
// or a time stays readable.
void mask_userinfo(std::string &text) {
  size_t word = 0;
  while (word < text.size()) {
    if (isspace(static_cast<unsigned char>(text[word]))) {
      word++;
      continue;
    }
    size_t end = word;
    while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) end++;
    std::string_view w(text.data() + word, end - word);
    size_t start = w.find("://");
    if (start != std::string_view::npos) {
      start += 3;
    } else {
      size_t eq = w.find('=');
      start = eq == std::string_view::npos ? 0 : eq + 1;
      size_t colon = w.find(':', start), at = w.rfind('@');
      if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
        word = end;
        continue;
      }
    }
    vbuf_t shown;
    vbuf_init0(&shown);
    url_mask_userinfo(slice_t{static_cast<uint32_t>(w.size() - start), w.data() + start}, &shown);
    text.replace(word + start, w.size() - start, vbuf_notnull(&shown), vbuf_length(&shown));
    word += start + vbuf_length(&shown);
    vbuf_freeptr(&shown);
  }
}

// The number of the PASSWORD message option: a request parameter may be named by it.
constexpr int64_t kPasswordOption = 23;

// The form text with its password values as "*", appended to out.
void append_form_masked(std::string &out, std::string_view form) {
  bool secret = false;  // the current name is a password parameter
  size_t start = 0;
  for (size_t i = 0; i <= form.size(); i++) {
    const char c = i < form.size() ? form[i] : '\0';
    const bool end = i == form.size();
    if (!end && c != '=' && c != '&' && c != '\r' && c != '\n') continue;
    std::string_view segment = form.substr(start, i - start);
    if (!end && c == '=') {
      std::string name(segment);
      name.resize(static_cast<size_t>(unescape_url(name.data(), static_cast<int>(name.size()))));
      secret = conf_is_password_parameter(slice_t{static_cast<uint32_t>(name.size()), name.data()});
      out.append(segment);
    } else if (secret && !segment.empty()) {
      out.push_back('*');
    } else {
      out.append(segment);
    }
    if (!end) out.push_back(c);
    start = i + 1;
  }
}

void set_out(vbuf_t *out, const std::string &text) {
  vbuf_set_slice(out, slice_t{static_cast<uint32_t>(text.size()), text.data()});
}

}  // namespace

int conf_is_password_parameter(slice_t name) {
  std::string_view text(name.ptr != nullptr ? name.ptr : "", name.len);
  if (contains_nocase(text, "PASS")) return 1;
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  int64_t n = 0;
  return num_parse(text.data(), text.size(), 0, 1, INT32_MAX, &n, nullptr) == NUM_OK &&
         n == kPasswordOption;
}

const char *conf_mask_form(slice_t form, vbuf_t *out) {
  if (out == nullptr) return nullptr;
  std::string_view text(form.ptr != nullptr ? form.ptr : "", form.len);
  std::string shown;
  if (conf_hide_passwords()) {
    append_form_masked(shown, text);
  } else {
    shown.assign(text);
  }
  set_out(out, shown);
  return vbuf_tostring(out);
}

const char *conf_mask_url(slice_t url, vbuf_t *out) {
  if (out == nullptr) return nullptr;
  std::string text(url.ptr != nullptr ? url.ptr : "", url.len);
  if (!conf_hide_passwords()) {
    set_out(out, text);
    return vbuf_tostring(out);
  }
  if (!text.empty() && text[0] != '/') {
    // Not a bare path: the whole text as the URL parser reads it (its user information may even
    // hold a "?").
    vbuf_t shown;
    vbuf_init0(&shown);
    url_mask_userinfo(slice_t{static_cast<uint32_t>(text.size()), text.data()}, &shown);
    text.assign(vbuf_notnull(&shown), vbuf_length(&shown));
    vbuf_freeptr(&shown);
  }
  std::string masked;
  const size_t query = text.find('?');
  if (query == std::string::npos) {
    masked = text;
  } else {
    masked.assign(text, 0, query + 1);
    append_form_masked(masked, std::string_view(text).substr(query + 1));
  }
  set_out(out, masked);
  return vbuf_tostring(out);
}

int conf_is_password_keyword(slice_t keyword) {
  std::string_view text(keyword.ptr != nullptr ? keyword.ptr : "", keyword.len);
  return contains_nocase(text, "PASSWORD") || contains_nocase(text, "PASSWD");
}

const char *conf_mask_secrets(slice_t text, vbuf_t *out) {
  if (out == nullptr) return nullptr;
  std::string masked(text.ptr != nullptr ? text.ptr : "", text.len);
  if (conf_hide_passwords()) {
    mask_password_value(masked);
    mask_userinfo(masked);
  }
  vbuf_set_slice(out, slice_t{static_cast<uint32_t>(masked.size()), masked.data()});
  return vbuf_tostring(out);
}
