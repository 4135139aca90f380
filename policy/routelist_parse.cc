// The routing-file parser: the line grammar (plug-in, in-connector, prefix, source, condition and
// prefix-file lines), target lists and the options of a line, building one snapshot.
//
// A bad line is skipped with a message that names its file and row; the other lines stay. A
// plug-in line whose plug-in does not exist stops the file (the lines before it stay) and fails
// the load. Everything a decision needs is compiled here: selectors and prefix expressions, and
// the prefixes of prefix files.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/url.h"
#include "base/containers/xmalloc.h"
#include "config/configreader.h"
#include "message/ozm.h"
#include "message/option/ozmkeys.h"
#include "plugin/plugintype.h"
#include "policy/filterlist.h"
#include "policy/routelist_int.h"
#include "policy/routelist_prefix.h"

namespace {

// Rows become routelistentry_t objects here. routelist_parse sets up one parseinfo and hands it to
// the config reader, which calls route_line for each row. route_line matches the row, creates an
// entry, then runs the selector, the options and the targets in that order, and appends the
// finished entry to the snapshot. The helpers report a bad line by returning false, and route_line
// then frees the entry and counts the problem. The index is built once, after the last row, and
// the snapshot leaves as a shared pointer to const.
const char *const kFn = "routelist_parse";

// Lines skipped or stopping their file, and files that could not be read (any thread parses).
std::atomic<int> problems{0};

// The state of one parse run.
struct parseinfo {
  // Cleared by a missing plug-in or a failed read; a skipped line raises problems but leaves this
  // at 1.
  int allok = 1;
  routelist_snapshot *snap = nullptr;
  vbuf_t filename;
  regexp_matcher_t line;  // REGEXP_MATCHER_ROUTE_LIST
  regexp_matcher_t head;  // REGEXP_MATCHER_LIST_HEAD
  regexp_matcher_t prefix;  // REGEXP_MATCHER_ROUTE_PREFIX
};

// Returns an own string, so the text stays valid when the matcher runs again.
std::string text_of(regexp_matcher_t *m, int group) { return matcher_result(m, group); }

// The slice points into s, so s must outlive its use; a temporary, as in the KEYWORD branch of
// parse_option, lasts to the end of that statement.
slice_t slice_of(const std::string &s) { return slice_t{static_cast<uint32_t>(s.size()), s.data()}; }

// The zeroed allocation leaves in_re, plugin and conditions null, so routelistentry_free can take
// the entry at any stage of parsing. The filter is present on each entry made here, and
// rle_testline reads it without a null check.
routelistentry_t *entry_create(int row) {
  auto *rle =
      static_cast<routelistentry_t *>(log_calloc(1, sizeof(routelistentry_t), "routelistentry"));
  vbuf_init0(&rle->in);
  pbuf_init(&rle->prefixes, 2, 4, routeprefix_free);
  rle->filter = static_cast<routefilter_t *>(log_calloc(1, sizeof(routefilter_t), "routefilter"));
  vbuf_init0(&rle->filter->kw);
  vbuf_init0(&rle->filter->kwdestaddr);
  vbuf_init0(&rle->filter->destnetwork);
  rle->target = routetarget_create();
  rle->row = row;
  return rle;
}

// c must be an unsigned char value, because tolower is undefined for other negative numbers. "F"
// gives 'f' - 'a' + 10 = 15; a non-digit gives -1.
int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decode the escapes of a keyword ("\\" and "\" with two hexadecimal digits); false on a bad one.
bool decode_keyword(const std::string &in, vbuf_t *out) {
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      vbuf_appendbyte(out, in[i]);
      continue;
    }
    // Tested before the length check below, since a doubled backslash may be the last two bytes of
    // the keyword.
    if (i + 1 < in.size() && in[i + 1] == '\\') {
      vbuf_appendbyte(out, '\\');
      i++;
      continue;
    }
    // Two more bytes are needed: for the three bytes a\4 the backslash is at 1, 1 + 2 reaches the
    // size 3, and the keyword is bad.
    if (i + 2 >= in.size()) return false;
    int hi = hexval(static_cast<unsigned char>(in[i + 1]));
    int lo = hexval(static_cast<unsigned char>(in[i + 2]));
    if (hi < 0 || lo < 0) return false;
    // \4a gives 4 * 16 + 10 = 74, the letter J. The step of 2 below and the loop's own step then
    // pass all three bytes.
    vbuf_appendbyte(out, hi * 16 + lo);
    i += 2;
  }
  return true;
}

// One token of the option list; false when it makes the line bad (the reason is logged).
bool parse_option(parseinfo *pi, routelistentry_t *rle, const std::string &token, int row) {
  const char *file = vbuf_notnull(&pi->filename);
  routetarget_t *t = rle->target;
  routefilter_t *f = rle->filter;
  // LB is the one option without "=", so it is taken before the search for that sign.
  if (token == "LB") {
    t->lb = 1;
    t->indexlastout = -1;
    return true;
  }
  // The split is at the first "=", so a value may hold more of them: USERNAME=a=b sets a=b.
  size_t eq = token.find('=');
  if (eq == std::string::npos) {
    xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", kFn, file,
         row);
    return false;
  }
  std::string name = token.substr(0, eq);
  std::string value = token.substr(eq + 1);
  if (name == "KEYWORD" || name == "WEAKKEYWORD") {
    // The value is an address, a colon and the keyword: KEYWORD=12345:SHOP needs destination 12345
    // and a keyword beginning with SHOP. The first colon splits, so only the keyword may contain
    // another. With an empty keyword the line is tested as one without a keyword.
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
      xlog(XLOG_ERROR, "%s: Syntax error %s, file=%s, row %d\n", kFn, token.c_str(), file, row);
      return false;
    }
    vbuf_set_slice(&f->kwdestaddr, slice_of(value.substr(0, colon)));
    // decode_keyword appends, so without this reset a repeated option would join both keywords, A
    // and B giving AB.
    vbuf_set_slice(&f->kw, slice_t{0, ""});
    if (!decode_keyword(value.substr(colon + 1), &f->kw)) {
      xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s, file=%s, row %d\n", kFn, value.c_str(),
           file, row);
      return false;
    }
    // Makes keyword_rules report RLE_HIT_WEAK instead of RLE_HIT_KEYWORD, unless the keyword is
    // "*".
    if (name == "WEAKKEYWORD") f->flags |= ROUTEFILTER_WEAKKEYWORD;
    return true;
  }
  // rle_testline compares this before conditions, plug-in and prefixes; an empty value sets no
  // requirement.
  if (name == "DESTNETWORK") {
    vbuf_set_slice(&f->destnetwork, slice_of(value));
    xlog(XLOG_DEBUG, "%s: Require destination network %s\n", kFn, value.c_str());
    return true;
  }
  if (name == "USERNAME") {
    vbuf_set_slice(&t->username, slice_of(value));
    return true;
  }
  if (name == "PLUGINARG") {
    vbuf_set_slice(&t->pluginarg, slice_of(value));
    return true;
  }
  if (name == "KEYWORDSESSION") {
    // Text that does not start with a number also gives 0 and so gets the message below; the line
    // stays.
    f->kwsessionlifetime = atoi(value.c_str());
    if (f->kwsessionlifetime == 0)
      xlog(XLOG_INFO, "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n", kFn,
           file, row);
    return true;
  }
  if (name == "URL") {
    url_t *url = url_create2(slice_of(value));
    if (url == nullptr) {
      vbuf_t masked;  // a password in the URL is not logged
      vbuf_init0(&masked);
      url_mask_userinfo(slice_of(value), &masked);
      xlog(XLOG_INFO, "%s: Address %s invalid url, file %s, row %d.\n", kFn,
           vbuf_notnull(&masked), file, row);
      vbuf_freeptr(&masked);
      return false;
    }
    // A repeated URL replaces the earlier one, which is given up only once the new one has parsed.
    url_free(t->url);
    t->url = url;
    return true;
  }
  // The name still carries the option: SET:NAME=x arrives as name SET:NAME and value x, and NAME
  // is looked up. An empty option name gets key 0 and ends as unknown.
  if (name.compare(0, 4, "SET:") == 0) {
    std::string option = name.substr(4);
    int key = option.empty() ? 0 : ozm_getkey(static_cast<int>(option.size()), option.data());
    if (key <= 0) {
      xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", kFn, option.c_str(),
           file, row);
      return false;
    }
    if (key == OZM_KEY_ID) {
      xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", kFn,
           option.c_str(), file, row);
      return false;
    }
    pbuf_append(&t->options,
                ozm_option_create_string(key, value.data(), static_cast<int>(value.size())));
    return true;
  }
  xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", kFn, name.c_str(), file, row);
  return false;
}

bool parse_options(parseinfo *pi, routelistentry_t *rle, const std::string &rest, int row) {
  size_t pos = 0;
  while (pos < rest.size()) {
    int n = matcher_match2(&pi->head, rest.data() + pos, static_cast<int>(rest.size() - pos));
    vbuf_t *all = matcher_result_vbuf(&pi->head, 0);
    // An empty match would leave pos where it is and loop for ever, so it ends the list just as a
    // failed match does.
    if (n < 2 || vbuf_length(all) == 0) break;
    if (!parse_option(pi, rle, text_of(&pi->head, 1), row)) return false;
    pos += vbuf_length(all);
  }
  return true;
}

// Every name of a comma-separated target list, added in turn.
void parse_targets(parseinfo *pi, routelistentry_t *rle, const std::string &list, int row) {
  size_t start = 0;
  // For "a,,b" start goes 0, 2, 3, 5: the empty name at 2 is skipped, and b ends at the size 4,
  // which puts start past the end. An empty list makes one pass and adds nothing.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start)
      rle_addout_row(rle->target,
                     slice_t{static_cast<uint32_t>(comma - start), list.data() + start},
                     &pi->filename, row);
    start = comma + 1;
  }
}

// Lives on the stack of parse_selector and is valid only while the prefix file is being read.
struct prefixfile_ctx {
  parseinfo *pi;
  routelistentry_t *rle;
  vbuf_t name;  // the prefix file, named in its messages
};

// Adds each prefix to the same entry, so the one "@" line is tested against all of them. It needs
// its own matcher: route_line still reads the option and target groups from pi->line after this
// file is done. A row that does not match is passed over and reading goes on.
int prefixfile_line(void *ctx, vbuf_t *line, int row) {
  auto *c = static_cast<prefixfile_ctx *>(ctx);
  regexp_matcher_t *m = &c->pi->prefix;
  if (matcher_match2(m, vbuf_notnull(line), static_cast<int>(vbuf_length(line))) < 0) return 0;
  std::string word = text_of(m, 2);
  if (word.empty()) return 0;
  int option = text_of(m, 1) == "<" ? OZM_KEY_SOURCEADDR : OZM_KEY_DESTADDR;
  // The name and row are those of the prefix file, so a message about a bad expression points
  // there and not at the "@" line.
  pbuf_append(&c->rle->prefixes, routeprefix_create(option, slice_of(word), &c->name, row));
  return 0;
}

// The selector of a routing line by its kind; false when the line is skipped.
bool parse_selector(parseinfo *pi, routelistentry_t *rle, const std::string &kind,
                    const std::string &selector, int row) {
  const char *file = vbuf_notnull(&pi->filename);
  if (kind == ">" || kind == "%" || kind == "<") {
    int option = kind == "<" ? OZM_KEY_SOURCEADDR : OZM_KEY_DESTADDR;
    // A bad expression does not reject the line: the prefix is kept and matches nothing, unlike a
    // bad in-connector expression below.
    pbuf_append(&rle->prefixes, routeprefix_create(option, slice_of(selector), &pi->filename, row));
    return true;
  }
  if (kind == "?") {
    // The condition parser names the file and row in its own messages, also the WARNING for a
    // key word that names no option (such a condition holds as an absent option does).
    rle->filter->conditions = conditions_parse_at(slice_of(selector), file, row);
    // The line is kept, and counted here because route_line counts only rejected ones. Without
    // conditions, prefixes or an in-connector, rle_testline passes it for every message.
    if (rle->filter->conditions == nullptr) {
      xlog(XLOG_ERROR, "%s: can't parse condition line: %s, file=%s, row %d\n", kFn,
           selector.c_str(), file, row);
      problems++;
    }
    return true;
  }
  if (kind == "@") {
    config_reader_t reader;
    config_reader_init_with_row(&reader, prefixfile_line, 0);
    prefixfile_ctx ctx = {pi, rle, {}};
    vbuf_init0(&ctx.name);
    vbuf_set_slice(&ctx.name, slice_of(selector));
    config_reader_read(&reader, slice_of(selector), &ctx);
    vbuf_freeptr(&ctx.name);
    return true;
  }
  vbuf_set_slice(&rle->in, slice_of(selector));
  // One of these characters makes the name an expression, so a dot in a plain name does too. It
  // has to match only from the start: conn. also hits conn12.
  if (selector.find_first_of("*.?[") != std::string::npos) {
    vbuf_t error;
    vbuf_init0(&error);
    rle->in_re = routelist_compile(&rle->in, PCRE2_ANCHORED, &rle->erroroffset, &error);
    bool ok = rle->in_re != nullptr;
    if (!ok)
      xlog(XLOG_INFO, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s, row %d\n",
           kFn, selector.c_str(), file, static_cast<long>(rle->erroroffset), vbuf_tostring(&error),
           row);
    vbuf_freeptr(&error);
    return ok;
  }
  // A plain name must belong to a connector known at parse time. Without a registered lookup every
  // such line is skipped.
  const routetarget_names_t *names = routetarget_names();
  if (names->find_connector == nullptr || names->find_connector(slice_of(selector)) == nullptr) {
    xlog(XLOG_WARNING, "%s: Routing file `%s' has incoming connector `%s', which is not defined, "
         "row %d\n", kFn, file, selector.c_str(), row);
    return false;
  }
  return true;
}

// Returns 0 to go on with the next row and -1 to stop the file.
int route_line(void *ctx, vbuf_t *line, int row) {
  auto *pi = static_cast<parseinfo *>(ctx);
  const char *file = vbuf_notnull(&pi->filename);
  regexp_matcher_t *m = &pi->line;
  if (matcher_match2(m, vbuf_notnull(line), static_cast<int>(vbuf_length(line))) < 0) {
    xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", kFn, file, row,
         vbuf_notnull(line));
    problems++;
    return 0;
  }
  // The two line forms fill different groups: 3 and 4 hold the selector and options of a plug-in
  // line, 6 to 9 the kind, selector, targets and options of the others.
  bool plugin_line = text_of(m, 2) == "!";
  std::string selector = text_of(m, plugin_line ? 3 : 7);
  if (selector.empty()) return 0;  // a blank line
  routelistentry_t *rle = entry_create(row);
  bool ok;
  if (plugin_line) {
    if (!routelist_set_plugin(rle, selector.c_str())) {
      // The entry is not in the snapshot yet, so nothing else would free it.
      routelistentry_free(rle);
      pi->allok = 0;
      problems++;
      return -1;
    }
    ok = parse_options(pi, rle, text_of(m, 4), row);
  } else {
    ok = parse_selector(pi, rle, text_of(m, 6), selector, row) &&
         parse_options(pi, rle, text_of(m, 9), row);
    if (ok) {
      // Targets come last, so a rejected line gives no warnings about its target names.
      parse_targets(pi, rle, text_of(m, 8), row);
      if (routetarget_isempty(rle->target))
        xlog(XLOG_WARNING, "%s: Routing line has no usable target and routes nothing, file=%s, "
             "row %d\n", kFn, file, row);
    }
  }
  if (!ok) {
    routelistentry_free(rle);
    problems++;
    return 0;
  }
  // The snapshot owns the entry from here. The order of appending is the file order, which decides
  // the line that hits first.
  pi->snap->entries.push_back(rle);
  return 0;
}

}  // namespace

// A running total over all parses, not the count of one file.
int routelist_problems(void) { return problems.load(); }

// The lookup comes first, so a failure leaves the line unchanged. An existing usage object is kept
// and only its plug-in is replaced.
bool routelist_set_plugin(routelistentry_t *rle, const char *name) {
  http_pluginconfig_t *plugin = plugin_find(name);
  if (plugin == nullptr) {
    xlog(XLOG_ERROR, "%s: cannot find plugin `%s'\n", kFn, name);
    return false;
  }
  if (rle->plugin == nullptr) rle->plugin = pluginusage_create();
  rle->plugin->pluginconfig = plugin;
  return true;
}

// Also takes an entry rejected halfway, with its optional parts still null.
void routelistentry_free(routelistentry_t *rle) {
  if (rle == nullptr) return;
  vbuf_freeptr(&rle->in);
  if (rle->in_re != nullptr) pcre2_code_free(rle->in_re);
  pbuf_destroy(&rle->prefixes);
  if (rle->filter != nullptr) {
    vbuf_freeptr(&rle->filter->kw);
    vbuf_freeptr(&rle->filter->kwdestaddr);
    vbuf_freeptr(&rle->filter->destnetwork);
    conditions_free(rle->filter->conditions);
    free(rle->filter);
  }
  pluginusage_xfree(rle->plugin);
  routetarget_free(rle->target);
  free(rle);
}

// A decision's state points at entries in here (prefixrle, kwrle), so its pin must be held while
// those are in use.
routelist_snapshot::~routelist_snapshot() {
  for (routelistentry_t *rle : entries) routelistentry_free(rle);
}

routelist_pin_t routelist_parse(slice_t filename, int *allok) {
  auto *snap = new routelist_snapshot;
  parseinfo pi;
  pi.snap = snap;
  vbuf_init0(&pi.filename);
  vbuf_set_slice(&pi.filename, filename);
  matcher_init(&pi.line, REGEXP_MATCHER_ROUTE_LIST);
  matcher_init(&pi.head, REGEXP_MATCHER_LIST_HEAD);
  matcher_init(&pi.prefix, REGEXP_MATCHER_ROUTE_PREFIX);
  config_reader_t reader;
  config_reader_init_with_row(&reader, route_line, 0);
  // After a failed read the entries gathered so far stay, and they are indexed and returned like a
  // full file.
  if (config_reader_read(&reader, filename, &pi) != 0) {
    pi.allok = 0;
    problems++;
  }
  matcher_destroy(&pi.line);
  matcher_destroy(&pi.head);
  matcher_destroy(&pi.prefix);
  vbuf_freeptr(&pi.filename);
  // Must follow the last row, as it covers the entries present now, and precede the return, after
  // which the snapshot is const.
  snap->build_index();
  if (allok != nullptr) *allok = pi.allok;
  return routelist_pin_t(snap);
}
