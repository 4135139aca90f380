// The host allow-list of URL_ALLOWED_HOSTS: checking a configured value into its normal form,
// and matching a parsed URL's host and port against that form.
#include "connector/config/allowed_hosts.h"

#include <arpa/inet.h>
#include <ctype.h>

#include <string>
#include <string_view>

namespace {

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool is_name_char(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_'; }

// A decimal port 1..65535 in its shortest form; empty when the text is none.
std::string normal_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return {};
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return {};
  return std::to_string(n);
}

// The host as the list holds it: an IPv6 literal in brackets in its shortest form, a name or an
// IPv4 address in lower case; empty when the text is none.
std::string normal_host(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 255) return {};
  std::string text(host);
  struct in6_addr v6;
  if (text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
    char shown[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, shown, sizeof shown) == nullptr) return {};
    return std::string("[") + shown + "]";
  }
  if (bracketed) return {};
  for (char &c : text) {
    if (!is_name_char(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// "host:port" or "[v6]:port" into its normal form; empty when the item is unusable.
std::string normal_item(std::string_view item) {
  std::string_view host, port;
  bool bracketed = false;
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ':')
      return {};
    host = item.substr(1, close - 1);
    port = item.substr(close + 2);
    bracketed = true;
  } else {
    size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {};  // IPv6 needs its brackets here
  }
  std::string h = normal_host(host, bracketed), p = normal_port(port);
  if (h.empty() || p.empty()) return {};
  return h + ":" + p;
}

}  // namespace

int connector_allowed_hosts_parse(slice_t text, vbuf_t *normalized, vbuf_t *error) {
  if (normalized != nullptr) vbuf_init(normalized);
  std::string_view rest(text.ptr != nullptr ? text.ptr : "", text.len);
  std::string out;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && is_separator(rest[start])) start++;
    rest.remove_prefix(start);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) end++;
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string normal = normal_item(item);
    if (normal.empty()) {
      if (error != nullptr) {
        vbuf_init(error);
        vbuf_append(error, "`");
        vbuf_append2(error, item.data(), static_cast<int>(item.size()));
        vbuf_append(error, "' is no host:port");
      }
      if (normalized != nullptr) vbuf_append2(normalized, out.data(), static_cast<int>(out.size()));
      return -1;
    }
    if (!out.empty()) out.push_back(' ');
    out += normal;
  }
  if (normalized != nullptr) vbuf_append2(normalized, out.data(), static_cast<int>(out.size()));
  return 0;
}

bool connector_allowed_hosts_match(slice_t list, slice_t host, slice_t port) {
  if (list.len == 0 || host.ptr == nullptr || port.ptr == nullptr) return false;
  std::string_view h(host.ptr, host.len);
  bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  if (bracketed) h = h.substr(1, h.size() - 2);
  std::string nh = normal_host(h, bracketed), np = normal_port({port.ptr, port.len});
  if (nh.empty() || np.empty()) return false;
  const std::string wanted = nh + ":" + np;
  std::string_view rest(list.ptr, list.len);
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    if (rest.substr(0, blank) == wanted) return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}
