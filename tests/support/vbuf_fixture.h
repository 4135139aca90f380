// Test support: a vbuf_t that frees itself at scope end, so that tests hand `&v` (or `&v.v`) to
// the function under test and compare `v.str()` without freeing by hand.
#ifndef KIV_TESTS_SUPPORT_VBUF_FIXTURE_H
#define KIV_TESTS_SUPPORT_VBUF_FIXTURE_H

#include <string>

#include "base/vbuftype.h"

struct Vbuf {
  vbuf_t v;

  Vbuf() { vbuf_init0(&v); }
  // Starts with a copy of the text (every byte, also NULs); an empty text leaves it unset.
  explicit Vbuf(const std::string &text) : Vbuf() {
    if (!text.empty()) vbuf_append2(&v, text.data(), static_cast<int>(text.size()));
  }
  explicit Vbuf(const char *text) : Vbuf(std::string(text != nullptr ? text : "")) {}
  ~Vbuf() { vbuf_freeptr(&v); }
  Vbuf(const Vbuf &) = delete;
  Vbuf &operator=(const Vbuf &) = delete;

  vbuf_t *operator&() { return &v; }
  const vbuf_t *operator&() const { return &v; }
  // The value's bytes (empty for an unset vbuf).
  std::string str() const { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }
};

#endif  // KIV_TESTS_SUPPORT_VBUF_FIXTURE_H
