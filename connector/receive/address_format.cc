// The rewriting core of the address roads and the address access check.
//
// connector_formataddr applies a connector's rules in their fixed order to one address. It runs
// for every address of every message on both roads, so the prefix rules edit a copy on the stack
// and the caller's vbuf is written once, only when the address changed.
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "connector/log/logdata.h"
#include "connector/config/replace.h"
#include "policy/acl.h"
#include "policy/mapping.h"

namespace {

// The address being rewritten. Prefix edits only move the start of the text inside a buffer with
// room in front, so removing, requiring and replacing a prefix never shift the rest of the
// address; a text too long for the buffer is edited in a std::string instead.
class Editor {
 public:
  explicit Editor(slice_t text) {
    if (text.len + 2 * kHead >= sizeof buf_) {
      big_ = true;
      text_.assign(text.ptr != nullptr ? text.ptr : "", text.len);
      return;
    }
    start_ = buf_ + kHead;
    copy(start_, text.ptr, text.len);
    len_ = text.len;
  }

  const char *data() const { return big_ ? text_.data() : start_; }
  uint32_t size() const { return big_ ? static_cast<uint32_t>(text_.size()) : len_; }
  bool starts_with(slice_t prefix) const {
    return size() >= prefix.len && replace_bytes_equal(data(), prefix.ptr, prefix.len);
  }
  void cut(uint32_t n) {
    if (big_)
      text_.resize(n);
    else
      len_ = n;
  }
  // Replace the first oldlen bytes (at most the length) by with.
  void replace_head(uint32_t oldlen, slice_t with) {
    if (oldlen > size()) oldlen = size();
    if (!big_ && with.len > oldlen &&
        static_cast<uint32_t>(start_ - buf_) < with.len - oldlen && !recenter(with.len - oldlen)) {
      big_ = true;
      text_.assign(start_, len_);
    }
    if (big_) {
      text_.replace(0, oldlen, with.ptr, with.len);
      return;
    }
    start_ = start_ + oldlen - with.len;
    copy(start_, with.ptr, with.len);
    len_ = len_ - oldlen + with.len;
  }
  // The text, NUL-terminated (there is always room behind it).
  const char *c_str() {
    if (big_) return text_.c_str();
    start_[len_] = 0;
    return start_;
  }

 private:
  static constexpr uint32_t kHead = 64;  // room in front: a few prefixes without moving anything

  static void copy(char *to, const char *from, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) to[i] = from[i];
  }
  // Move the text so that `need` more bytes fit in front; false when the buffer is too small.
  bool recenter(uint32_t need) {
    if (need + kHead + len_ + 1 > sizeof buf_) return false;
    char *to = buf_ + need + kHead;
    memmove(to, start_, len_);
    start_ = to;
    return true;
  }

  char buf_[320];
  char *start_ = buf_;
  uint32_t len_ = 0;
  bool big_ = false;
  std::string text_;
};

slice_t text_of(const vbuf_t *v) { return {vbuf_length(v), v != nullptr ? v->ptr : nullptr}; }

void apply_rule(void *item, void *arg) {
  auto *ed = static_cast<Editor *>(arg);
  auto *rule = static_cast<const replace_t *>(item);
  slice_t oldstr = text_of(&rule->oldstr);
  slice_t newstr = text_of(&rule->newstr);
  if (ed->starts_with(oldstr)) ed->replace_head(oldstr.len, newstr);
}

bool same(const vbuf_t *addr, Editor *ed) {
  return vbuf_length(addr) == ed->size() &&
         (ed->size() == 0 || replace_bytes_equal(addr->ptr, ed->data(), ed->size()));
}

}  // namespace

void connector_formataddr(const connector_t *connector, int msgtype, const vbuf_t *force_addr,
                          const vbuf_t *default_addr, vbuf_t *addr, int removeop,
                          list_t *rep_list, int requireop, const sublist_t *job) {
  if (connector == nullptr || addr == nullptr) return;
  // A forced address counts whenever its key was given, even with an empty value.
  const vbuf_t *from = addr;
  if (vbuf_value_set(force_addr))
    from = force_addr;
  else if (vbuf_length(addr) == 0 && vbuf_length(default_addr) > 0)
    from = default_addr;
  Editor ed(text_of(from));

  if (ed.size() > 0) {
    if (msgtype == OZM_MSGTYPE_EMAIL && connector->default_msgtype == OZM_MSGTYPE_NORMAL) {
      const void *at = memchr(ed.data(), '@', ed.size());
      if (at != nullptr) ed.cut(static_cast<uint32_t>(static_cast<const char *>(at) - ed.data()));
    }
    if (removeop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, removeop);
      if (prefix.len > 0 && ed.starts_with(prefix)) ed.replace_head(prefix.len, {0, ""});
    }
    if (requireop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, requireop);
      if (prefix.len > 0 && !ed.starts_with(prefix)) ed.replace_head(0, prefix);
    }
    // Each rule sees the result of the one before it.
    if (rep_list != nullptr) list_foreach(rep_list, apply_rule, &ed);
  }

  bool changed = !same(addr, &ed);
  if (job == nullptr || ed.size() == 0) {
    if (!changed) return;
    cc_log(connector->dummychild, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n",
           "connector_formataddr", connector->name, vbuf_tostring(addr), ed.c_str());
    vbuf_init(addr);
    vbuf_append2(addr, ed.data(), static_cast<int>(ed.size()));
    return;
  }

  // Substitutions work on a byte string, after the prefix rules.
  std::string orig(vbuf_tostring(addr), vbuf_length(addr));
  vbuf_init(addr);
  vbuf_append2(addr, ed.data(), static_cast<int>(ed.size()));
  vbuf_t result;
  vbuf_init0(&result);
  if (sublist_exec(job, addr, &result) > 0) {
    vbuf_init(addr);
    vbuf_appendbuf(addr, &result);
  }
  vbuf_freeptr(&result);
  if (orig.size() != vbuf_length(addr) ||
      !replace_bytes_equal(orig.data(), vbuf_tostring(addr), vbuf_length(addr)))
    cc_log(connector->dummychild, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n",
           "connector_formataddr", connector->name, orig.c_str(), vbuf_tostring(addr));
}

int connector_check_address(connectorchild_t *cc, slice_t address, int usertype) {
  if (security_docheck(cc, address, usertype) == 1) return 0;
  // The REJECT event names the peer, for the access-list statistics.
  std::string reason(address.ptr != nullptr ? address.ptr : "", address.len);
  if (cc != nullptr && cc->remoteip != nullptr && cc->remoteip[0] != 0) {
    reason += ' ';
    reason += cc->remoteip;
  }
  connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.c_str()));
  return -1;
}
