// WAP push descriptions.
#include <gtest/gtest.h>

#include "mms/mms.h"
#include "mms/wap.h"

// Checks that the number given at creation selects the charset, 32 for UTF-8 and 3 for ISO 8859-1,
// and that null can be freed.
TEST(WapData, CharsetFollowsTheCharcode) {
  wapdata_t *w = wapdata_create2(32);
  EXPECT_EQ(w->charset, WAP_CHARSET_UTF8);
  EXPECT_EQ(w->action, -1);
  vbuf_append(&w->href, "http://example.invalid/a/rather/long/address");
  wapdata_free(w);
  w = wapdata_create2(3);
  EXPECT_EQ(w->charset, WAP_CHARSET_ISO8859_1);
  wapdata_free(w);
  wapdata_free(nullptr);
  mms_destroy(nullptr);
}
