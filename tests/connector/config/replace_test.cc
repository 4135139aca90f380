// Prefix replacement rules applied in place, for short addresses and for texts longer than the
// inline store and the short-copy path.
#include <gtest/gtest.h>

#include <string>

#include "connector/config/replace.h"

namespace {

TEST(Replace, RulesInPlace) {
  const std::string longtail(100, '7');
  struct Case {
    std::string oldstr, newstr, addr, expected;
    int changed;
  } const cases[] = {
      {"1", "21", "15", "215", 1},
      {"00", "+", "0049", "+49", 1},
      {"", "9", "15", "915", 1},
      {"", "", "15", "15", 0},
      {"2", "3", "15", "15", 0},
      {"155", "1", "15", "15", 0},  // a rule longer than the address
      {"15", "", "15", "", 1},
      {"0", "+4900000000000000000", "0170", "+4900000000000000000170", 1},  // grows the store
      {"0", "+49", "0" + longtail, "+49" + longtail, 1},
      {"+49", "0", "+49" + longtail, "0" + longtail, 1},
  };
  for (const Case &k : cases) {
    replace_t *r = replace_create({static_cast<uint32_t>(k.oldstr.size()), k.oldstr.data()},
                                  {static_cast<uint32_t>(k.newstr.size()), k.newstr.data()});
    vbuf_t addr;
    vbuf_init0(&addr);
    vbuf_append2(&addr, k.addr.data(), static_cast<int>(k.addr.size()));
    EXPECT_EQ(replace_apply(r, &addr), k.changed) << k.oldstr << " -> " << k.newstr;
    EXPECT_EQ(std::string(vbuf_tostring(&addr), vbuf_length(&addr)), k.expected)
        << k.oldstr << " -> " << k.newstr;
    EXPECT_EQ(vbuf_tostring(&addr)[vbuf_length(&addr)], 0);  // still terminated
    vbuf_freeptr(&addr);
    replace_destroy(r);
  }
  replace_destroy(nullptr);
}

}  // namespace
