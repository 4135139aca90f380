// The USERS file of a connector: one account per line, "user password [KEY[=VALUE]] ...".
//
// The file is read on the main thread when the connector is created; each line is parsed into a
// new account without the set's lock and entered under it. A line that fails stops the reading
// and its account is dropped (its items after the failing one would be lost, and an account
// without them, a certificate or MODE=RX for one, must not log in). Passwords are never logged:
// the reader reports a failing line by its row only.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "config/configreader.h"
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"
#include "policy/routelist.h"
#include "policy/throttling.h"
#include "services/sat.h"

namespace {

// Log prefix shared by read_line, apply_items and apply_item, so a message carries the same name
// whichever of them reports it.
const char kFunc[] = "accessuser_read_line";

// Reaches read_line through the reader's void pointer. The pointers are borrowed: the holder and
// the file name must live until the read has ended. The file name is used only in messages.
struct FileCtx {
  connector_t *connector;
  accessuserholder_t *auh;
  const char *file;
};

// A comma separates items but does not end the user name or the password, which are cut with
// is_blank. In "joe,x pw GUEST,MODE=RX" the user is "joe,x" and there are two items.
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ','; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A non-negative decimal number that fits an int; false for anything else.
bool parse_decimal(const std::string &text, int *out) {
  // Ten characters are enough for the largest int, and the cap keeps v below 10^10, which a 64-bit
  // long holds. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // 2147483647 passes and 2147483648 is refused; *out is written only on success.
  if (v > 0x7fffffff) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Parses seconds with an optional fraction. At least one digit must come before the point, so "5."
// is accepted and ".5" is not. On -1 *out is left untouched.
int accessuser_parse_dlr_delay(slice_t text, struct timeval *out) {
  std::string s(text.ptr != nullptr ? text.ptr : "", text.len);
  size_t i = 0;
  long secs = 0, usecs = 0;
  size_t digits = 0;
  // Stops after nine digits, so a tenth is left unread and the end-of-text check below refuses the
  // value.
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])) && digits < 9) {
    secs = secs * 10 + (s[i++] - '0');
    digits++;
  }
  if (digits == 0) return -1;
  if (i < s.size() && s[i] == '.') {
    i++;
    // The first fraction digit is worth 100000 microseconds and each later one a tenth of that:
    // "1.25" gives 1 s and 2*100000 + 5*10000 = 250000 us. From the seventh digit the scale is 0,
    // so further digits are accepted but add nothing.
    long scale = 100000;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      usecs += (s[i++] - '0') * scale;
      scale /= 10;
    }
  }
  if (i != s.size()) return -1;
  out->tv_sec = secs;
  out->tv_usec = usecs;
  return 0;
}

// Enters each "host[:port]" of a semicolon-separated list into the address index for this account.
// It takes no lock itself; apply_item holds auh->lock around the call. A result of -1 means at
// least one address was already indexed. Entries added before or after that one stay, so the
// caller has to take them out when it drops the account.
int accessuser_add_authip(accessuserholder_t *auh, accessuser_t *au, slice_t value,
                          const char *name) {
  const char *fn = "accessuser_add_authip";
  std::string all(value.ptr != nullptr ? value.ptr : "", value.len);
  int rc = 0;
  size_t pos = 0;
  // The <= lets the text after a last ';' count as an entry, even when it is empty; a position of
  // size + 1 marks the end.
  while (pos <= all.size()) {
    size_t semi = all.find(';', pos);
    std::string entry = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? all.size() + 1 : semi + 1;
    size_t b = 0;
    while (b < entry.size() && is_blank(entry[b])) b++;
    entry.erase(0, b);
    std::string host, port;
    bool ok = true;
    // Brackets keep the colons of an IPv6 host apart from the one before the port: "[::1]:2775"
    // gives host "::1" and port 2775. After the bracket only a colon or nothing may follow.
    if (!entry.empty() && entry[0] == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos || close == 1) ok = false;
      else {
        host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') ok = false;
        else if (!rest.empty()) port = rest.substr(1);
      }
    } else {
      size_t colon = entry.find(':');
      // Without a colon the count is npos and the whole entry becomes the host, with port 0
      // further down.
      host = entry.substr(0, colon);
      if (colon != std::string::npos) {
        port = entry.substr(colon + 1);
        if (port.find(':') != std::string::npos) ok = false;  // an IPv6 address needs brackets
      }
      if (host.empty()) ok = false;
    }
    if (!ok) {
      // An entry that can't be split is skipped with a warning; it does not change the result, and
      // the remaining entries are still read.
      xlog(XLOG_WARNING, "%s: %s Can't parse IP:host `%s'\n", fn, name, entry.c_str());
      continue;
    }
    int portno = 0;
    if (!parse_decimal(port, &portno) || portno > 65535) portno = 0;
    vbuf_t key;
    vbuf_init0(&key);
    accessuser_authip_key(&key, host.c_str(), portno);
    std::string shown = host + ":" + std::to_string(portno);
    auto *first = static_cast<accessuser_t *>(tree_getvalue(auh->authip, &key));
    if (first != nullptr) {
      xlog(XLOG_ERROR, "%s: %s duplicate AUTHIP value %s for user %s\n", fn, name, shown.c_str(),
           au->user);
      // When a second account claims an address, the marker replaces the first owner, so the
      // address no longer leads to either. A third claimant finds the marker, which is not an
      // account, so its user field must not be read. An account repeating its own address leaves
      // the entry as it is but still gets -1.
      if (first != au && first != ACCESSUSER_AUTHIP_AMBIGUOUS) {
        xlog(XLOG_ERROR, "%s: %s the first user with IP:port %s is %s\n", fn, name,
             shown.c_str(), first->user);
        tree_setvalue(auh->authip, &key, ACCESSUSER_AUTHIP_AMBIGUOUS);
      }
      rc = -1;
    } else {
      tree_setvalue(auh->authip, &key, au);
    }
    vbuf_freeptr(&key);
  }
  return rc;
}

namespace {

// One item; 0, or -1 (logged) when it fails its line.
int apply_item(FileCtx *ctx, accessuser_t *au, const std::string &key, const std::string *value) {
  const char *cname = ctx->connector->name != nullptr ? ctx->connector->name : "";
  struct Level {
    const char *name;
    int mask;
  };
  // Permission words stand alone. The mask is assigned, not added, so the last one on a line wins;
  // without any, the account keeps the ACCESS_PERM_USER it was created with. This loop comes
  // before the value check because these words need no value.
  static const Level levels[] = {{"GUEST", ACCESS_PERM_GUEST},
                                 {"USER", ACCESS_PERM_USER},
                                 {"ADMIN", ACCESS_PERM_ADMIN},
                                 {"INTERNAL", ACCESS_PERM_INTERNAL}};
  for (const Level &l : levels)
    if (key == l.name) {
      au->perms = l.mask;
      return 0;
    }
  // Lists the keywords that need a value. A new one must be added here as well as handled below; a
  // name that is only listed would fall through to the AUTHIP code at the end.
  static const char *const keys[] = {
      "MODE",        "ROUTE",      "ROUTEDLR",       "ROUTESAT",      "ROUTING",
      "CLIENTCONFIG", "THROUGHPUT", "THROUGHPUT_IN",  "THROUGHPUT_OUT", "MAXSESSIONS",
      "SATPOOL_CREATE", "FORCE_SOURCEADDR_IN", "AUTHIP", "CERT_FINGERPRINT", "MIN_VP",
      "MAX_VP",      "DLR_DELAY",  "CRYPT_PASSWORD", "VALID_SOURCES", "THROTTLE"};
  bool known = false;
  for (const char *k : keys) known = known || key == k;
  if (!known) {
    xlog(XLOG_ERROR, "%s: %s Invalid keyword `%s' for user %s\n", kFunc, cname, key.c_str(),
         au->user);
    return -1;
  }
  if (value == nullptr || value->empty()) {
    xlog(XLOG_WARNING, "%s: %s missing value for parameter `%s', for user `%s'\n", kFunc, cname,
         key.c_str(), au->user);
    return -1;
  }
  const std::string &v = *value;
  slice_t vs = {static_cast<uint32_t>(v.size()), v.data()};
  // Returns 0 so that the branches below can store the text and finish in one statement.
  auto set_text = [&](vbuf_t *field) {
    vbuf_init(field);
    vbuf_append_slice(field, vs);
    return 0;
  };
  // Leaves the field unchanged when the text is not a number and logs the reason, so callers only
  // pass the -1 on.
  auto number = [&](int *out) {
    if (parse_decimal(v, out)) return 0;
    xlog(XLOG_ERROR, "%s: %s invalid number `%s' for parameter `%s', for user `%s'\n", kFunc,
         cname, v.c_str(), key.c_str(), au->user);
    return -1;
  };
  if (key == "MODE") {
    if (v == "RX") {
      au->flags |= ACCESSUSER_FLAG_RECEIVEONLY;
      return 0;
    }
    xlog(XLOG_WARNING, "%s: %s invalid MODE `%s' for user `%s'\n", kFunc, cname, v.c_str(),
         au->user);
    return -1;
  }
  if (key == "ROUTE") return set_text(&au->route);
  if (key == "ROUTEDLR") return set_text(&au->routedlr);
  if (key == "ROUTESAT") return set_text(&au->routesat);
  if (key == "CLIENTCONFIG") return set_text(&au->clientconfig);
  if (key == "FORCE_SOURCEADDR_IN") return set_text(&au->forcesourceaddr);
  if (key == "CERT_FINGERPRINT") return set_text(&au->cert_fp);
  if (key == "CRYPT_PASSWORD") return set_text(&au->crypt_password);
  if (key == "THROTTLE") return set_text(&au->throttleName);
  if (key == "ROUTING") {
    // The account's current list is handed in and replaced by the result, so a second ROUTING item
    // starts from what the first one left.
    au->routelist = routelist_load(au->routelist, vs);
    return 0;
  }
  if (key == "SATPOOL_CREATE") {
    au->satpool_create = satpool_find(v.c_str());
    return 0;
  }
  if (key == "MAXSESSIONS") return number(&au->maxsessions);
  if (key == "MIN_VP") return number(&au->min_vp);
  if (key == "MAX_VP") return number(&au->max_vp);
  if (key == "THROUGHPUT" || key == "THROUGHPUT_IN" || key == "THROUGHPUT_OUT") {
    int speed = 0;
    if (number(&speed) != 0) return -1;
    // Direction 1 is in and 0 is out. THROUGHPUT=10 passes both tests and sets both; each of the
    // other two keywords passes only its own.
    if (key != "THROUGHPUT_OUT") au->throttle = throttle_setspeed(au->throttle, 1, speed);
    if (key != "THROUGHPUT_IN") au->throttle = throttle_setspeed(au->throttle, 0, speed);
    return 0;
  }
  if (key == "DLR_DELAY") {
    struct timeval tv;
    if (accessuser_parse_dlr_delay(vs, &tv) == 0) au->dlr_delay = tv;
    return 0;
  }
  if (key == "VALID_SOURCES") {
    if (accessuser_parse_sources(&au->valid_source_addresses, vs) == 0) return 0;
    xlog(XLOG_ERROR, "%s: %s invalid VALID_SOURCES `%s' for user %s\n", kFunc, cname, v.c_str(),
         au->user);
    return -1;
  }
  // AUTHIP enters the index at once; a dropped account takes its entries out again.
  MutexGuard guard(&ctx->auh->lock);
  return accessuser_add_authip(ctx->auh, au, vs, cname);
}

// The items of the rest of a line, applied in order; 0, or -1 at the first that fails.
int apply_items(FileCtx *ctx, accessuser_t *au, const std::string &rest) {
  const char *cname = ctx->connector->name != nullptr ? ctx->connector->name : "";
  size_t i = 0;
  const size_t n = rest.size();
  while (i < n) {
    while (i < n && is_sep(rest[i])) i++;
    if (i >= n) break;
    size_t start = i;
    while (i < n && !is_sep(rest[i]) && rest[i] != '=') i++;
    std::string key = rest.substr(start, i - start);
    size_t j = i;
    while (j < n && is_blank(rest[j])) j++;
    // Blanks may surround the '=', so "MODE = RX" is one item. A comma may not: it ends the key.
    bool has_value = j < n && rest[j] == '=';
    std::string value;
    if (has_value) {
      j++;
      while (j < n && is_blank(rest[j])) j++;
      // The value runs to the next separator, so it may contain '=' but no blank or comma:
      // "ROUTE=a,b" gives ROUTE the value "a" and then a separate item "b".
      size_t vstart = j;
      while (j < n && !is_sep(rest[j])) j++;
      value = rest.substr(vstart, j - vstart);
      // Moves on only when a value was read. For a bare word, i stays at the word's end and the
      // blanks looked over for '=' are skipped by the next round.
      i = j;
    }
    // Happens when an item starts with '=', as in "=x".
    if (key.empty()) {
      std::string item = rest.substr(start, i - start);
      xlog(XLOG_ERROR, "%s: %s Invalid parameter `%s' for user %s\n", kFunc, cname, item.c_str(),
           au->user);
      return -1;
    }
    if (apply_item(ctx, au, key, has_value ? &value : nullptr) != 0) return -1;
  }
  return 0;
}

// Removes the index entries that point to this account, and must run before the account is freed
// or they would dangle. Matching is by pointer, so addresses marked ambiguous stay marked. It
// takes the lock itself, so read_line calls it without holding it.
void drop_authip(accessuserholder_t *auh, accessuser_t *au) {
  MutexGuard guard(&auh->lock);
  tree_removebyfunc(
      auh->authip, [](void *v, const void *arg) -> int { return v == arg; }, au);
}

int read_line(void *arg, vbuf_t *line, int row) {
  auto *ctx = static_cast<FileCtx *>(arg);
  const char *cname = ctx->connector->name != nullptr ? ctx->connector->name : "";
  std::string text(vbuf_notnull(line), vbuf_length(line));
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) i++;
  // An empty or blank line is skipped as a success, so reading goes on.
  if (i == text.size()) return 0;
  size_t ustart = i;
  while (i < text.size() && !is_blank(text[i])) i++;
  std::string user = text.substr(ustart, i - ustart);
  while (i < text.size() && is_blank(text[i])) i++;
  size_t pstart = i;
  while (i < text.size() && !is_blank(text[i])) i++;
  std::string password = text.substr(pstart, i - pstart);
  std::string rest = i < text.size() ? text.substr(i) : "";
  if (user.empty() || password.empty()) {
    xlog(XLOG_ERROR, "%s: %s line %d of %s is not `user password [items]'\n", kFunc, cname, row,
         ctx->file);
    return -1;
  }
  size_t r = 0;
  while (r < rest.size() && is_blank(rest[r])) r++;
  // A copy for the log only; the items are parsed from rest, which keeps the real values.
  // "CRYPT_PASSWORD=abc MODE=RX" is shown as "CRYPT_PASSWORD=* MODE=RX".
  std::string shown = rest.substr(r);
  // The crypt text is a password form too: its value is not shown.
  for (size_t at = shown.find("CRYPT_PASSWORD"); at != std::string::npos;
       at = shown.find("CRYPT_PASSWORD", at + 1)) {
    size_t v = shown.find('=', at);
    if (v == std::string::npos) break;
    v++;
    while (v < shown.size() && is_blank(shown[v])) v++;
    size_t end = v;
    while (end < shown.size() && !is_sep(shown[end])) end++;
    shown.erase(v, end - v);
    shown.insert(v, 1, '*');
  }
  xlog(XLOG_DEBUG, "%s: %s user=%s, password=%s, extra=%s\n", kFunc, cname, user.c_str(), "*",
       shown.c_str());
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append2(&name, user.data(), static_cast<int>(user.size()));
  // The lock is held just for the lookup, because an AUTHIP item takes it again while the line is
  // applied. Check and insertion are therefore two separate steps, which relies on a single thread
  // adding accounts.
  bool twice;
  {
    MutexGuard guard(&ctx->auh->lock);
    twice = tree_getvalue(ctx->auh->accessusers, &name) != nullptr;
  }
  if (twice) {
    xlog(XLOG_WARNING, "%s: %s user %s listed more than once\n", kFunc, cname, user.c_str());
    vbuf_freeptr(&name);
    return -1;
  }
  accessuser_t *au = accessuser_create(
      &name, slice_t{static_cast<uint32_t>(password.size()), password.data()}, ACCESS_PERM_USER);
  vbuf_freeptr(&name);
  // Must come after accessuser_create, which reads the password from this buffer.
  if (!password.empty()) explicit_bzero(password.data(), password.size());
  if (apply_items(ctx, au, rest) != 0) {
    xlog(XLOG_ERROR, "%s: %s user `%s' of %s row %d dropped: an item of its line failed\n",
         kFunc, cname, au->user, ctx->file, row);
    // Order matters: index entries first, then the account they point to.
    drop_authip(ctx->auh, au);
    accessuser_free(au);
    return -1;
  }
  // The account is entered by name only after its last item succeeded, so a lookup by name can't
  // find it half configured.
  MutexGuard guard(&ctx->auh->lock);
  tree_setvalue(ctx->auh->accessusers, &au->username_buf, au);
  return 0;
}

}  // namespace

// Adds one line to the connector's present set, making the holder first if there is none. Unlike
// accessuser_load it keeps the accounts already there.
int accessuser_read_line(connector_t *connector, vbuf_t *line, int row) {
  if (connector == nullptr || line == nullptr) return -1;
  if (connector->auh == nullptr) accessuserholder_clear(&connector->auh);
  FileCtx ctx{connector, connector->auh, ""};
  return read_line(&ctx, line, row);
}

int accessuser_load(connector_t *connector, const slice_t filename) {
  if (connector == nullptr) return -1;
  // Comes before the file name check, so a connector without a file still ends up with an empty
  // set, and before ctx copies the holder pointer, which this call may change.
  accessuserholder_clear(&connector->auh);
  const char *cname = connector->name != nullptr ? connector->name : "";
  if (filename.len == 0) {
    xlog(XLOG_DEBUG, "%s: %s No file\n", "accessuser_load", cname);
    return 0;
  }
  std::string file(filename.ptr, filename.len);
  FileCtx ctx{connector, connector->auh, file.c_str()};
  config_reader_t reader;
  config_reader_init_with_row(&reader, read_line, CONFIG_READER_SECRET_LINES);
  // Any reader failure becomes -1. Accounts entered from earlier lines are not removed here.
  return config_reader_read(&reader, filename, &ctx) == 0 ? 0 : -1;
}
