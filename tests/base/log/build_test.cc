// What kind of build the tests run in: the sanitizer build really has the address sanitizer
// compiled in (a build that only claims it would hide memory faults from every other test), and
// the version texts that logs and answers carry name this release.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "base/log/version.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Build, SanitizerBuildHasTheAddressSanitizerCompiledIn) {
#if defined(KIV_SANITIZE)
  EXPECT_TRUE(kAddressSanitizer) << "KIV_SANITIZE is set but -fsanitize=address is not in effect";
#else
  GTEST_SKIP() << "not the sanitizer build";
#endif
}

TEST(Build, VersionTextNamesTheRelease) {
  ASSERT_GT(strlen(KIV_RELEASE), 0u);
  char buf[256];
  slice_t v = version_get(buf, KIV_RELEASE);
  std::string text(v.ptr, v.len);
  EXPECT_EQ(text.rfind(std::string(KIV_RELEASE) + ".", 0), 0u) << text;
  EXPECT_NE(text.find('/'), std::string::npos) << text;  // "<release>.<build>/<date>"
  EXPECT_GT(version_getos().len, 0u);
}

}  // namespace
