// Composite values of connector keys that become lists: prefix replacements (REPLACEPREFIX and
// its variants), substitution lists (REGEXP_*), the anchored destination pattern
// (VALID_DESTADDR_IN), SAT pool lists, local domains and local IP lists.
//
// Runs on the configuration thread; every result is a new object the caller owns (the staging
// connector, later swapped into the live one).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/list.h"
#include "base/log.h"
#include "connector/config/parse_int.h"
#include "connector/config/creation.h"
#include "connector/config/replace.h"
#include "policy/ipaccess.h"
#include "policy/mapping.h"
#include "services/sat.h"

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Gives null for an empty slot, and every caller takes that as no value: the text parsers skip it,
// and the SAT pool lookup leaves a hole.
const char *value_text(const pbuf_t *values, int i) {
  const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
  return v != nullptr ? vbuf_notnull(v) : nullptr;
}

void free_vbuf(void *item) { vbuf_destroy(static_cast<vbuf_t *>(item)); }

// The slice borrows the string's bytes, so it holds only while the string is alive and unchanged.
slice_t slice_of(const std::string &s) { return slice_t{static_cast<uint32_t>(s.size()), s.data()}; }

}  // namespace

// ---- prefix replacements ----

int connector_parsereplaceentry(list_t *list, const char *value) {
  if (list == nullptr || value == nullptr) return 0;
  // One pass over `old/new` pairs separated by commas. `0/46,00/` reads old `0`, then new `46`,
  // and the comma adds the pair; `00/` then ends the text with an empty new part and is added too,
  // so the result is 2. A leading slash gives an empty old part: `/46` adds an empty prefix
  // replaced by `46`.
  enum { kBetween, kOld, kNew } state = kBetween;
  std::string oldstr, newstr;
  int added = 0;
  auto add = [&]() {
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parsereplaceentry", oldstr.c_str(),
         newstr.c_str());
    list_insertx(list, replace_create(slice_of(oldstr), slice_of(newstr)));
    added++;
    state = kBetween;
  };
  for (const char *p = value; *p != '\0'; p++) {
    char ch = *p;
    // An escape takes the next character as it is, in whichever part the entry is.
    if (ch == '\\') {
      // A lone backslash at the end stops the scan; a pair already past its slash is still added
      // below.
      if (p[1] == '\0') break;
      ch = *++p;
      // An escaped character between pairs starts an old part even if it is a separator: `\//4`
      // replaces `/` by `4`.
      if (state == kBetween) {
        oldstr.assign(1, ch);
        newstr.clear();
        state = kOld;
      } else {
        (state == kOld ? oldstr : newstr).push_back(ch);
      }
      continue;
    }
    // Blanks are dropped inside a part as well, so `4 6` reads as `46`; a blank that counts must
    // be escaped.
    if (is_blank(ch)) continue;
    switch (state) {
      case kBetween:
        if (ch == ',') break;
        oldstr.clear();
        newstr.clear();
        if (ch == '/') {
          state = kNew;
        } else {
          oldstr.push_back(ch);
          state = kOld;
        }
        break;
      case kOld:
        if (ch == '/') {
          state = kNew;
        } else if (ch == ',') {
          xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", "connector_parsereplaceentry", oldstr.c_str());
          state = kBetween;
        } else {
          oldstr.push_back(ch);
        }
        break;
      case kNew:
        // A slash closes the new part just as a comma does: `0/46/1/2` gives `0` to `46` and `1`
        // to `2`.
        if (ch == ',' || ch == '/')
          add();
        else
          newstr.push_back(ch);
        break;
    }
  }
  // An entry still waiting for its new part is dropped.
  if (state == kNew) add();
  return added;
}

// The entries of all values go into one list in their given order. When no value yields a complete
// pair the empty list is freed and null is returned.
list_t *connector_parsereplacelist(pbuf_t *values) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, replace_destroy);
  int added = 0;
  for (int i = 0; i < pbuf_size(values); i++)
    added += connector_parsereplaceentry(list, value_text(values, i));
  if (added == 0) {
    kivlist_free(list);
    return nullptr;
  }
  return list;
}

// ---- substitutions and patterns ----

sublist_t *connector_parseregexplist(pbuf_t *values) {
  // Stays null when there is no value to append.
  sublist_t *list = nullptr;
  for (int i = 0; i < pbuf_size(values); i++) {
    const char *text = value_text(values, i);
    if (text != nullptr) sublist_append(&list, text);
  }
  return list;
}

pcre2_code *connector_compile_regexplist(connector_t *connector, pbuf_t *values) {
  const char *name = connector != nullptr ? connector->name : "";
  std::string joined;
  int n = 0;
  for (int i = 0; i < pbuf_size(values); i++) {
    const char *text = value_text(values, i);
    if (text == nullptr) continue;
    connector_parse_log(connector, XLOG_DEBUG, "%s: %s valid destaddr `%s'\n",
                        "connector_compile_regexplist", name, text);
    // Each value gets its own parentheses so that an alternation inside it stays contained: `46`
    // and `47|48` become `(46)|(47|48)`.
    if (n++ > 0) joined += '|';
    joined += '(';
    joined += text;
    joined += ')';
  }
  if (n == 0) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Anchoring binds the start of the match only: `46` also accepts `4670`, unless the value ends
  // in `$`.
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined.c_str()), joined.size(),
                                   PCRE2_ANCHORED, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[1024];
    pcre2_get_error_message(error, message, sizeof message);
    // The offset counts in the joined text, parentheses and bars included, not in the single
    // value.
    connector_parse_log(connector, XLOG_DEBUG,
                        "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n",
                        "connector_compile_regexplist", name, joined.c_str(),
                        reinterpret_cast<const char *>(message), static_cast<long>(offset));
  }
  return code;
}

// ---- SAT pools ----

pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names) {
  if (names == nullptr) return nullptr;
  // The pools belong to the SAT registry; a name that is unknown keeps its slot as a hole.
  pbuf_t *pools = pbuf_create(pbuf_size(names), 0, PBUF_NOFREE);
  for (int i = 0; i < pbuf_size(names); i++) {
    const char *name = value_text(names, i);
    satpool_t *pool = name != nullptr ? satpool_find(name) : nullptr;
    if (pool == nullptr)
      connector_parse_log(connector, XLOG_INFO, "%s: %s can't find SAT pool %s\n",
                          "connector_findsatpools", connector != nullptr ? connector->name : "",
                          name != nullptr ? name : "");
    // Slot i of the result answers slot i of the names, so the two lists can be walked side by
    // side.
    pbuf_putat(pools, i, pool);
  }
  // pbuf_putat trims trailing holes: keep one slot per name.
  while (pbuf_size(pools) < pbuf_size(names)) pbuf_append(pools, nullptr);
  return pools;
}

// ---- local domains and addresses ----

pbuf_t *connector_parsedomains(const char *value) {
  if (value == nullptr) return nullptr;
  pbuf_t *domains = nullptr;
  const char *p = value;
  while (*p != '\0') {
    while (*p != '\0' && (is_blank(*p) || *p == ',')) p++;
    const char *start = p;
    while (*p != '\0' && !is_blank(*p) && *p != ',') p++;
    // Trailing separators lead here with an empty word at the end of the text; the outer loop then
    // stops.
    if (p == start) continue;
    vbuf_t *word = vbuf_createbuf2(start, static_cast<uint32_t>(p - start));
    xlog(XLOG_DEBUG, "%s: Add local domain %s\n", "connector_parsedomains", vbuf_notnull(word));
    // Created at the first word, so a value of separators alone returns null, which read_local
    // takes as a failure. The list owns its words and frees them through free_vbuf.
    if (domains == nullptr) domains = pbuf_create(8, 8, free_vbuf);
    pbuf_append(domains, word);
  }
  return domains;
}

// Null means a parse failure here; a value without any entry gives an empty list instead, unlike
// connector_parsedomains.
pbuf_t *connector_parseips(vbuf_t *value) {
  const char *text = vbuf_notnull(value);
  xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", "connector_parseips", text);
  // Entries are the IP access module's records, freed with the plain free.
  pbuf_t *ips = pbuf_create(8, 8, nullptr);
  // One bad entry discards the whole list, including the addresses already added.
  auto parse_error = [&](size_t pos) {
    xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", "connector_parseips",
         static_cast<int>(pos), text);
    pbuf_free(ips);
    return nullptr;
  };
  size_t len = strlen(text);
  size_t i = 0;
  while (i < len) {
    char ch = text[i];
    if (is_blank(ch) || ch == ',') {
      i++;
      continue;
    }
    // This scan only finds where the address ends, by the characters IPv4 and IPv6 use; whether
    // they form an address is decided by ipaccess_add. A host name such as `mail` fails at its
    // first letter.
    size_t start = i;
    while (i < len && (isxdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
                       text[i] == ':'))
      i++;
    if (i == start) return parse_error(i);
    std::string address(text + start, i - start);
    // Stays -1 when the entry has no slash.
    int width = -1;
    if (i < len && text[i] == '/') {
      size_t digits = ++i;
      while (i < len && text[i] >= '0' && text[i] <= '9') i++;
      if (i == digits || i - digits > 3) return parse_error(i);
      width = atoi(std::string(text + digits, i - digits).c_str());
    }
    if (i < len && !is_blank(text[i]) && text[i] != ',') return parse_error(i);
    if (ipaccess_add(ips, address.c_str(), width) != 0) {
      xlog(XLOG_ERROR, "%s: Can't parse address %s\n", "connector_parseips", address.c_str());
      pbuf_free(ips);
      return nullptr;
    }
  }
  return ips;
}
