// Header fields: the hot-path line split against the header pattern, the look-ups, the date text,
// and header blocks read from a loopback connection (folding, a cut block, the caps, the total
// deadline).
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "tests/base/loopback.h"
#include "web/rfc822.h"

namespace {

// The first group is the key and ends at the first colon. The second needs at least one character,
// so `\s*` gives characters back when nothing else follows: in "X-Empty: \t " it first takes all
// three, then returns the last blank, which becomes the value.
const char kHeaderPattern[] = "([^:]+):\\s*(.+)";

// The slice points into s. With a temporary argument it is valid only until the end of the calling
// expression, so don't keep one in a variable.
slice_t sl(const std::string &s) { return slice_t{static_cast<uint32_t>(s.size()), s.data()}; }

std::string str(const vbuf_t &v) { return std::string(v.ptr, v.len); }

const rfc822_headerfield_t *at(const pbuf_t *list, int i) {
  return static_cast<const rfc822_headerfield_t *>(pbuf_getat(list, i));
}

// Owns its list and frees it with the fields on every way out, including a failed ASSERT. Don't
// copy it: both copies would free the same list.
struct HeaderList {
  HeaderList() : list(pbuf_create(0, 0, rfc822_headerfield_free)) {}
  ~HeaderList() { pbuf_free(list); }
  pbuf_t *list;
};

// Strings rather than C literals, so a line can contain NUL. The key and value count only when
// field is true.
struct SplitCase {
  std::string line;
  bool field;  // a field is expected
  std::string key;
  std::string value;
};

// Lines where a hand-written split easily parts from the pattern: white space that the pattern
// gives back, line feeds that "." does not cross but \s and [^:] do, NUL and high bytes.
const SplitCase kSplitCases[] = {
    {"Subject: a", true, "Subject", "a"},
    {"A:b:c", true, "A", "b:c"},
    {"A :  b  ", true, "A ", "b  "},
    {"X-Empty:", false, "", ""},
    {"X-Empty: ", true, "X-Empty", " "},
    {"X-Empty: \t ", true, "X-Empty", " "},
    {"A:\r", true, "A", "\r"},
    {"A:\n", false, "", ""},
    {"A: \n", true, "A", " "},
    {"A:\n \n\n", true, "A", " "},
    {"A: \nb", true, "A", "b"},
    {"A:x\ny", true, "A", "x"},
    {"A:\v\f\r z", true, "A", "z"},
    {"\nA:\n\tb", true, "\nA", "b"},
    {":value", false, "", ""},
    {"no colon here", false, "", ""},
    {std::string("A\0B: v", 6), true, std::string("A\0B", 3), "v"},
    {std::string("A:\0", 3), true, "A", std::string("\0", 1)},
    {std::string("A: \0 x", 6), true, "A", std::string("\0 x", 3)},
    {"\xc3\x84: \xc3\xbc", true, "\xc3\x84", "\xc3\xbc"},
    {"\xa0:\xa0", true, "\xa0", "\xa0"},
};

// Each line goes through both splitters into separate lists, so a difference shows which one
// departs from the table. A line that yields no field must give -1 from both.
TEST(Rfc822Split, ScannerSplitsAsThePattern) {
  regexp_matcher_t matcher;
  ASSERT_EQ(0, matcher_init_regexp(&matcher, kHeaderPattern));
  for (const SplitCase &c : kSplitCases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    HeaderList scanned, matched;
    int rc = rfc822_addline(scanned.list, sl(c.line));
    vbuf_t line;
    vbuf_init_slice(&line, sl(c.line));
    int mrc = rfc822_splitandadd(matched.list, &line, &matcher);
    vbuf_freeptr(&line);
    EXPECT_EQ(c.field ? 0 : -1, rc);
    EXPECT_EQ(rc, mrc);
    // These size checks must be fatal, because the comparisons below read element 0.
    ASSERT_EQ(c.field ? 1 : 0, pbuf_size(scanned.list));
    ASSERT_EQ(c.field ? 1 : 0, pbuf_size(matched.list));
    if (!c.field) continue;
    EXPECT_EQ(c.key, str(at(scanned.list, 0)->key));
    EXPECT_EQ(c.value, str(at(scanned.list, 0)->value));
    EXPECT_EQ(c.key, str(at(matched.list, 0)->key));
    EXPECT_EQ(c.value, str(at(matched.list, 0)->value));
  }
  matcher_destroy(&matcher);
}

// An empty line returns 0 although it adds nothing, unlike a line without a field, which returns
// -1. A result of 0 therefore doesn't prove that the list grew.
TEST(Rfc822Split, EmptyLineAddsNothing) {
  HeaderList h;
  regexp_matcher_t matcher;
  ASSERT_EQ(0, matcher_init_regexp(&matcher, kHeaderPattern));
  vbuf_t empty;
  vbuf_init0(&empty);
  EXPECT_EQ(0, rfc822_addline(h.list, slice_t{0, nullptr}));
  EXPECT_EQ(0, rfc822_splitandadd(h.list, &empty, &matcher));
  EXPECT_EQ(0, pbuf_size(h.list));
  vbuf_freeptr(&empty);
  matcher_destroy(&matcher);
}

// The two look-ups can pick different fields: "x-twice" matched exactly skips index 1 and finds
// index 2, while the case-blind search stops at the first spelling, index 1.
TEST(Rfc822Find, ExactAndCaseBlindLookups) {
  HeaderList h;
  rfc822_addfield(h.list, sl("Content-Type"), sl("text/plain"));
  rfc822_addfield(h.list, sl("X-Twice"), sl("1"));
  rfc822_addfield(h.list, sl("x-twice"), sl("2"));

  EXPECT_EQ(nullptr, rfc822_findheader(h.list, "content-type"));
  EXPECT_EQ(at(h.list, 0), rfc822_findheader(h.list, "Content-Type"));
  EXPECT_EQ(at(h.list, 0), rfc822_findheaderornull(h.list, "content-type"));
  EXPECT_EQ(at(h.list, 2), rfc822_findheader(h.list, "x-twice"));
  EXPECT_EQ(at(h.list, 1), rfc822_findheaderornull(h.list, "X-TWICE"));
  EXPECT_EQ(nullptr, rfc822_findheaderornull(h.list, "Content"));  // no prefix match
  // For the case-blind look-up an empty or null name matches the first field; the exact one
  // returns null for a null name.
  EXPECT_EQ(at(h.list, 0), rfc822_findheaderornull(h.list, ""));
  EXPECT_EQ(at(h.list, 0), rfc822_findheaderornull(h.list, nullptr));
  EXPECT_EQ(nullptr, rfc822_findheader(h.list, nullptr));
  EXPECT_EQ(nullptr, rfc822_findheader(nullptr, "Content-Type"));
  EXPECT_EQ(nullptr, rfc822_findheaderornull(nullptr, ""));
}

TEST(Rfc822Date, WritesUtcWithTheTimeOffset) {
  vbuf_t v;
  vbuf_init0(&v);
  rfc822_append_date_at(&v, 1735689605);  // 2025-01-01 00:00:05 UTC
  EXPECT_EQ("Wed, 01 Jan 2025 00:00:05 GMT", str(v));
  // Empties the buffer first, since the date is appended to what is already there.
  vbuf_init(&v);
  rfc822_append_date_at(&v, 1709629623);
  EXPECT_EQ("Tue, 05 Mar 2024 09:07:03 GMT", str(v));

  // The offset moves the text by whole days here; a second may tick between the two readings.
  int saved = get_time_offset();
  // The offset is in seconds and outlives this test, so the old value is put back below.
  set_time_offset(2 * 86400);
  std::string expected, got;
  // A tick between the two clock readings makes the texts differ once, and a new attempt cures
  // that. A wrong offset differs in all three attempts and still fails.
  for (int tries = 0; tries < 3; ++tries) {
    vbuf_init(&v);
    rfc822_append_date_at(&v, time(nullptr) + 2 * 86400);
    expected = str(v);
    vbuf_init(&v);
    smtp_append_date(&v, 1);
    got = str(v);
    if (got == expected) break;
  }
  set_time_offset(saved);
  EXPECT_EQ(expected, got);
  vbuf_freeptr(&v);
}

// The record starts zeroed, so the -1 marks are what tells "not set" from a real 0.
TEST(Rfc822Address, CreateSetsTheUnsetMarks) {
  address_t *a = address_create();
  EXPECT_EQ(-1, a->msgtype);
  EXPECT_EQ(OZM_ADDRTYPE_PN, a->addrtype);
  EXPECT_EQ(-1, a->dlr);
  EXPECT_EQ(0u, a->orig.len);
  vbuf_append(&a->orig, "<a@b.example>");
  address_free(a);
  address_free(nullptr);
}

// A loopback connection whose far end the test scripts.
class Rfc822Read : public ::testing::Test {
 protected:
  Rfc822Read() {
    EXPECT_EQ(0, loopback_pair(AF_INET, &ours_, &peer_));
    handle_ = fd_create();
    fd_fb_create(handle_, ours_);
    ref_ = fd_fb_get(handle_);
  }
  // The writer is joined first because it still uses peer_, and destroying a joinable thread would
  // terminate the program.
  ~Rfc822Read() override {
    if (writer_.joinable()) writer_.join();
    hangup();
    fd_fb_release(ref_);
    fd_fb_release(reinterpret_cast<KIVSocket *>(handle_));
    fd_free(handle_);
  }
  // A write may take only part of the text, so the loop continues from the count already sent.
  void send(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(peer_, s.data() + done, s.size() - done);
      if (n <= 0) return;  // the reader stopped and closed: the rest is not wanted
      done += static_cast<size_t>(n);
    }
  }
  // Write from a thread, for blocks larger than the socket buffers.
  void send_async(std::string s) {
    // The thread owns its copy of the text. Join it before starting another, as assigning over a
    // running thread terminates the program.
    writer_ = std::thread([this, s = std::move(s)] { send(s); });
  }
  // The -1 makes a second call harmless, so a test may hang up before the destructor does.
  void hangup() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  // A cap of 0 means no limit. The time is in tenths of a second, 50 being five seconds, and
  // starts anew with each call.
  int read(int maxbytes = 0, int maxfields = 0, int tenths = 50) {
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    return rfc822_readheaders_bounded(h_.list, ref_, &deadline, maxbytes, maxfields);
  }
  std::string value(const char *name) {
    const rfc822_headerfield_t *f = rfc822_findheader(h_.list, name);
    return f ? str(f->value) : "<none>";
  }

  int ours_ = -1, peer_ = -1;
  FaxData *handle_;
  KIVSocket *ref_;
  HeaderList h_;
  std::thread writer_;
};

// Unfolding drops the line ending but keeps the leading white space: "a", CR LF, " b" becomes "a
// b". Lines that yield no field are skipped without ending the block, which leaves three fields.
TEST_F(Rfc822Read, FoldsLinesAndStopsAtTheEmptyLine) {
  send("Subject: a\r\n b\r\nX-Empty:\r\nX-Space: \r\nno colon\r\nTo: x@y\n"
       "\tz\r\n\r\nNext: request\r\n\r\n");
  EXPECT_EQ(0, read());
  ASSERT_EQ(3, pbuf_size(h_.list));
  EXPECT_EQ("a b", value("Subject"));
  EXPECT_EQ(" ", value("X-Space"));
  EXPECT_EQ("x@y\tz", value("To"));
  // The bytes after the block stay for the next reader.
  EXPECT_EQ(0, read());
  EXPECT_EQ("request", value("Next"));
}

// A one-character line ends the block as successfully as an empty one, so B never reaches the
// list.
TEST_F(Rfc822Read, ShortLineEndsTheBlock) {
  send("A: 1\r\nx\r\nB: 2\r\n\r\n");
  EXPECT_EQ(0, read());
  ASSERT_EQ(1, pbuf_size(h_.list));
  EXPECT_EQ("1", value("A"));
}

// Both lines are complete, but without the closing empty line the result is negative and the
// fields already read are discarded.
TEST_F(Rfc822Read, BlockCutByCloseGivesAnEmptyList) {
  send("Subject: a\r\nTo: b\r\n");
  hangup();
  EXPECT_GT(0, read());
  EXPECT_EQ(0, pbuf_size(h_.list));
}

struct CapCase {
  const char *name;
  std::string block;
  int maxbytes, maxfields;
  int expected;
};

// A hundred of these fields take 790 bytes, far below the 64 KiB cap, so only the field count
// decides those cases.
std::string fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "F" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST_F(Rfc822Read, CapsEmptyTheListAndStop) {
  const std::string big_line = "X: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  const std::string folded = "X: a\r\n" + std::string(200, ' ') + "b\r\n\r\n";
  // "A: 12345\r\n" is 10 bytes, the empty line 2.
  const CapCase cases[] = {
      {"fields at the cap", fields(100) + "\r\n", 64 * 1024, 100, 0},
      {"one field past the cap", fields(101) + "\r\n", 64 * 1024, 100, RFC822_TOO_LARGE},
      {"bytes exactly at the cap", "A: 12345\r\n\r\n", 12, 0, 0},
      {"one byte past the cap", "A: 123456\r\n\r\n", 12, 0, RFC822_TOO_LARGE},
      {"folded lines count", folded, 100, 0, RFC822_TOO_LARGE},
      {"a giant line is not buffered", big_line, 64 * 1024, 100, RFC822_TOO_LARGE},
  };
  for (const CapCase &c : cases) {
    SCOPED_TRACE(c.name);
    send_async(c.block);
    EXPECT_EQ(c.expected, read(c.maxbytes, c.maxfields));
    if (c.expected != 0) {
      EXPECT_EQ(0, pbuf_size(h_.list));
    }
    // Drain what the reader left unread so the next case starts clean.
    deadline_t quick;
    char sink[4096];
    // Ends once nothing arrives for 0.2 seconds. Draining also frees a writer blocked on a full
    // socket buffer; joining it before this could hang.
    for (;;) {
      deadline_init(2, &quick);
      if (fb_read_available(ref_, sink, sizeof sink, &quick) <= 0) break;
    }
    writer_.join();
  }
}

// With both caps off, the line limit still applies.
TEST_F(Rfc822Read, GiantLineStopsTheUnboundedReaderToo) {
  send_async("X: " + std::string(IO_MAX_LINE + 10, 'a') + "\r\n\r\n");
  EXPECT_GT(0, read());
  EXPECT_EQ(0, pbuf_size(h_.list));
  hangup();
}

// Complete short lines arrive every 100 ms: a deadline restarted per line would never pass.
TEST_F(Rfc822Read, DeadlineCoversTheWholeBlock) {
  // The writer holds a reference to this flag, so it must be joined before the test returns.
  std::atomic<bool> stop{false};
  writer_ = std::thread([this, &stop] {
    for (int i = 0; i < 50 && !stop; ++i) {
      send("A: b\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto start = std::chrono::steady_clock::now();
  int rc = read(64 * 1024, 0, 10);
  auto took = std::chrono::steady_clock::now() - start;
  // Set before the join, which would otherwise wait for the rest of the writer's 50 rounds.
  stop = true;
  writer_.join();
  // At most 50 lines of 6 bytes arrive, 300 in all, so the byte cap can't be what ended the read.
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(0, pbuf_size(h_.list));
  // The bound lies between the one-second deadline and the roughly five seconds for which lines
  // keep coming, leaving room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
