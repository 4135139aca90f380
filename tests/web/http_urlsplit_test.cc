// The split of request URIs for the dispatch: path up to the first "." or "?", extension up to the
// "?", the query after it; a URI that does not begin with "/" does not split. Every case is held
// against the dispatch pattern itself.
#include <gtest/gtest.h>

#include <string>

#include "tests/web/http_urlsplit.h"
#include "web/http_dispatch.h"

namespace {

TEST(HttpUrlSplit, SplitsAsTheDispatchPattern) {
  struct Case {
    const char *url;
    int rc;
    const char *path, *extension, *query;
  } const cases[] = {
      {"/bin/send", 0, "/bin/send", "", ""},
      {"/bin/send.json", 0, "/bin/send", "json", ""},
      {"/bin/send.v2.json", 0, "/bin/send", "v2.json", ""},
      {"/bin/send.xml?DESTADDR=1.5", 0, "/bin/send", "xml", "DESTADDR=1.5"},
      {"/bin/send?a=b.c?d", 0, "/bin/send", "", "a=b.c?d"},
      {"/admin/info.json", 0, "/admin/info", "json", ""},
      {"/hlrlookup.txt", 0, "/hlrlookup", "txt", ""},
      {"/bin/send.?x=1", 0, "/bin/send", "", ""},  // a bare dot ends the match
      {"/", 0, "/", "", ""},
      {"bin/send", -1, "", "", ""},
      {"", -1, "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    const std::string url = c.url;
    http_url_parts_t parts;
    ASSERT_EQ(http_split_url(slice_t{static_cast<uint32_t>(url.size()), url.data()}, &parts), c.rc);
    const PatternSplit want = pattern_split(url.data(), url.size());
    EXPECT_EQ(want.matched, c.rc == 0);
    if (c.rc != 0) continue;
    EXPECT_EQ(slice_text(parts.path), c.path);
    EXPECT_EQ(slice_text(parts.extension), c.extension);
    EXPECT_EQ(slice_text(parts.query), c.query);
    EXPECT_EQ(slice_text(parts.path), want.path);
    EXPECT_EQ(slice_text(parts.extension), want.extension);
    EXPECT_EQ(slice_text(parts.query), want.query);
    EXPECT_EQ(parts.has_query != 0, want.has_query);
  }
}

}  // namespace
