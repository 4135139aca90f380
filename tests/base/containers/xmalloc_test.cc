// Allocation wrappers: copies, null handling and scope clean-ups.
#include "base/containers/xmalloc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

// Under the address sanitizer, let an impossible allocation fail as it does without it.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

TEST(Xmalloc, StrndupCopiesBytesAndTerminates) {
  char *p = log_xstrndup("abc\0def", 7, "test");
  EXPECT_EQ(memcmp(p, "abc\0def\0", 8), 0);
  free(p);
  p = log_xstrndup(nullptr, 0, "test");  // a null source of length 0 is an empty string
  EXPECT_STREQ(p, "");
  free(p);
  EXPECT_EQ(log_xstrndup(nullptr, 3, "test"), nullptr);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  p = xstrdup("x");
  EXPECT_STREQ(p, "x");
  log_free(p, "test");
  log_free(nullptr, "test");
  EXPECT_EQ(log_strlen("four", "test"), 4u);
}

TEST(Xmalloc, FreePtrClearsThePointer) {
  char *p = static_cast<char *>(log_malloc(10, "test"));
  zrt_free_ptr(&p);
  EXPECT_EQ(p, nullptr);
  zrt_free_ptr(nullptr);
  char *q = static_cast<char *>(log_calloc(2, 5, "test"));
  EXPECT_EQ(q[9], 0);
  q = static_cast<char *>(log_realloc(q, 100, "test"));
  free_char_ptr(&q);
  EXPECT_EQ(q, nullptr);
  free_char_ptr(nullptr);
}

TEST(Xmalloc, ExhaustedMemoryAbortsNamingTheCaller) {
  EXPECT_DEATH(log_malloc(static_cast<size_t>(-1) / 2, "hungry_caller"),
               "hungry_caller: out of memory");
}
