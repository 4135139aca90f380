// Connection handle: references, exact / line / until-stop reads with deadlines and end of file,
// gathered writes, over loopback TCP connections on 127.0.0.1 and ::1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "tests/base/loopback.h"

namespace {

double now_secs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A connected loopback TCP pair: `ours` goes into a handle, `peer` is the scripted other end.
class LoopbackPair {
 public:
  explicit LoopbackPair(int family) { EXPECT_EQ(0, loopback_pair(family, &ours, &peer)); }
  ~LoopbackPair() {
    if (peer >= 0) close(peer);
  }
  void send(const std::string &s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(peer, s.data(), s.size()));
  }
  void hangup() {
    close(peer);
    peer = -1;
  }
  int ours = -1;
  int peer = -1;
};

class IoTest : public ::testing::TestWithParam<int> {
 protected:
  IoTest() : pair_(GetParam()) {
    handle_ = fd_create();
    fd_fb_create(handle_, pair_.ours);
    ref_ = fd_fb_get(handle_);
  }
  ~IoTest() override {
    fd_fb_release(ref_);
    fd_fb_release(reinterpret_cast<KIVSocket *>(handle_));
    fd_free(handle_);
  }
  deadline_t *in(int tenths) {
    deadline_init(tenths, &deadline_);
    return &deadline_;
  }
  LoopbackPair pair_;
  FaxData *handle_;
  KIVSocket *ref_;
  deadline_t deadline_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, IoTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(IoTest, ExactReadReturnsWhatArrivedBeforeClose) {
  pair_.send("abcdef");
  pair_.hangup();
  char buf[10];
  EXPECT_EQ(6, xbreadt(ref_, buf, 10, in(20)));
  EXPECT_EQ(0, memcmp(buf, "abcdef", 6));
  EXPECT_EQ(-2, xbreadt(ref_, buf, 10, in(20)));
}

TEST_P(IoTest, ExactReadTimesOutAtItsDeadline) {
  char buf[10];
  double start = now_secs();
  EXPECT_EQ(-1, xbreadt(ref_, buf, 10, in(3)));
  double took = now_secs() - start;
  EXPECT_GE(took, 0.28);
  EXPECT_LT(took, 1.5);
}

TEST_P(IoTest, ExactReadCollectsPiecesAndKeepsTheRestBuffered) {
  pair_.send("0123");
  pair_.send("456789XY");
  char buf[10];
  EXPECT_EQ(10, xbreadt(ref_, buf, 10, in(20)));
  EXPECT_EQ(std::string("0123456789"), std::string(buf, 10));
  EXPECT_EQ(2, xbreadt(ref_, buf, 2, in(20)));
  EXPECT_EQ(0, memcmp(buf, "XY", 2));
}

TEST_P(IoTest, ExactReadWithNegativeSizeDoesNotReadAhead) {
  pair_.send("abcdefgh");
  usleep(50000);
  char buf[8];
  EXPECT_EQ(3, xbreadt(ref_, buf, -3, in(20)));
  EXPECT_EQ(0, ref_->n - ref_->rinx);  // nothing beyond the three bytes was taken in
}

TEST_P(IoTest, StaleErrnoDoesNotTurnEndOfFileIntoTimeOut) {
  pair_.hangup();
  errno = EINPROGRESS;
  char buf[4];
  double start = now_secs();
  EXPECT_EQ(-2, xbreadt(ref_, buf, 4, in(30)));
  EXPECT_LT(now_secs() - start, 1.0);
}

TEST_P(IoTest, LineReadsDropCarriageReturnsAndEndAtLineFeedOrNul) {
  pair_.send("first\r\nsecond\n");
  pair_.send(std::string("third\0fourth\n", 13));
  char buf[32];
  const char *want[] = {"first", "second", "third", "fourth"};
  for (const char *w : want) {
    EXPECT_EQ(static_cast<int>(strlen(w)), nread_linet(ref_, buf, sizeof buf, in(20)));
    EXPECT_STREQ(w, buf);
  }
  EXPECT_EQ(-1, nread_linet(ref_, buf, sizeof buf, in(2)));  // nothing more: time-out
  EXPECT_STREQ("", buf);
  pair_.hangup();
  EXPECT_EQ(-2, nread_linet(ref_, buf, sizeof buf, in(20)));
}

TEST_P(IoTest, LineLongerThanTheBufferFailsTerminatedAndLeavesTheRest) {
  pair_.send("ABCDEFG\n");
  char buf[5];
  memset(buf, 'x', sizeof buf);
  errno = 0;
  EXPECT_EQ(-1, nread_linet(ref_, buf, sizeof buf, in(20)));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_STREQ("ABCD", buf);
  EXPECT_EQ(3, nread_linet(ref_, buf, sizeof buf, in(20)));
  EXPECT_STREQ("EFG", buf);
}

// Lines of every length up to a few scan blocks, ended each way and with a TAB (a control byte
// that is no line stop) or a dropped CR inside, sent as one stream that spans several buffer
// fills; taken in turn by the three line readers.
TEST_P(IoTest, LineReadsFindEveryStopWhereverItFalls) {
  struct Kind {
    std::string inside;  // put into the middle of the line
    std::string end;
    std::string kept;  // what of `inside` is stored
  };
  const std::string nul(1, '\0');
  const Kind kinds[] = {
      {"", "\n", ""},     {"", "\r\n", ""}, {"", nul, ""},
      {"\t", "\n", "\t"}, {"\r", "\n", ""}, {"\x01\x0b\x0c", "\r\n", "\x01\x0b\x0c"},
  };
  std::string stream;
  std::vector<std::string> want;
  for (int len = 0; len <= 100; len++) {
    for (const Kind &k : kinds) {
      std::string text;
      for (int i = 0; i < len; i++) text += static_cast<char>('a' + (len + i) % 26);
      int mid = len / 2;
      stream += text.substr(0, mid) + k.inside + text.substr(mid) + k.end;
      want.push_back(text.substr(0, mid) + k.kept + text.substr(mid));
    }
  }
  ASSERT_GT(stream.size(), 3u * FB_BUFSIZE);
  std::jthread writer([&] { pair_.send(stream); });  // fits the socket buffers
  char buf[128];
  vbuf_t v;
  vbuf_init0(&v);
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("line " + std::to_string(i));
    const std::string &w = want[i];
    switch (i % 3) {
      case 0:
        ASSERT_EQ(static_cast<int>(w.size()), nread_linet(ref_, buf, sizeof buf, in(50)));
        ASSERT_EQ(w, std::string(buf));
        break;
      case 1:
        ASSERT_EQ(static_cast<int>(w.size()), vbuf_readline(&v, ref_, in(50)));
        ASSERT_EQ(w, std::string(vbuf_tostring(&v), vbuf_length(&v)));
        break;
      default:
        ASSERT_EQ(static_cast<int>(w.size()), get_line(ref_, buf, sizeof buf));
        ASSERT_EQ(w, std::string(buf));
    }
  }
  vbuf_freeptr(&v);
}

// At the limit, across the sizes of the scan blocks: maxlength - 1 characters fit (also with the
// CR of a CR LF right after them); one more fails with those stored and the rest left unread.
TEST_P(IoTest, LineLimitHoldsAtEveryBufferSize) {
  for (int size : {1, 2, 15, 16, 17, 31, 32, 33, 64, 65, 100}) {
    SCOPED_TRACE("buffer of " + std::to_string(size));
    std::string fits(size - 1, 'f');
    std::string longer(size, 'g');
    pair_.send(fits + "\n" + fits + "\r\n" + longer + "\n");
    std::vector<char> buf(size);
    EXPECT_EQ(size - 1, nread_linet(ref_, buf.data(), size, in(20)));
    EXPECT_EQ(fits, buf.data());
    EXPECT_EQ(size - 1, nread_linet(ref_, buf.data(), size, in(20)));
    EXPECT_EQ(fits, buf.data());
    errno = 0;
    EXPECT_EQ(-1, nread_linet(ref_, buf.data(), size, in(20)));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_EQ(longer.substr(1), buf.data());
    char rest[4];
    EXPECT_EQ(1, nread_linet(ref_, rest, sizeof rest, in(20)));
    EXPECT_STREQ("g", rest);
  }
}

// The characters fill the buffer exactly and the line end comes in a later segment.
TEST_P(IoTest, LineEndArrivingLaterAfterAFullBuffer) {
  pair_.send("ABCD");
  std::jthread writer([&] {
    usleep(50000);
    pair_.send("\nEFGHI\n");
  });
  char buf[5];
  EXPECT_EQ(4, nread_linet(ref_, buf, sizeof buf, in(20)));
  EXPECT_STREQ("ABCD", buf);
  errno = 0;
  EXPECT_EQ(-1, nread_linet(ref_, buf, sizeof buf, in(20)));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_STREQ("EFGH", buf);
}

TEST_P(IoTest, VbufLineReadsHaveALimit) {
  std::string line(1024, 'q');
  pair_.send(line + "\n");
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(1024, vbuf_readline(&v, ref_, in(20)));
  EXPECT_EQ(line, std::string(vbuf_tostring(&v), vbuf_length(&v)));
  pair_.send("\n");
  EXPECT_EQ(0, vbuf_readline(&v, ref_, in(20)));
  EXPECT_TRUE(vbuf_value_set(&v));
  // A peer that never ends its line stops at the vbuf's limit.
  vbuf_setmaxlen(&v, 100);
  pair_.send(std::string(300, 'z'));
  errno = 0;
  EXPECT_EQ(-1, vbuf_readline(&v, ref_, in(20)));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_LE(vbuf_length(&v), 100u);
  vbuf_freeptr(&v);
}

TEST_P(IoTest, ReadUntilStopByteAndLimit) {
  vbuf_t v;
  vbuf_init0(&v);
  pair_.send("abcd\nabcd\n");
  EXPECT_EQ(-1, fd_read_until(handle_, &v, '\n', 3, in(20)));
  EXPECT_EQ(0, fd_skip_until(handle_, '\n', in(20)));  // resynchronise on the line end
  EXPECT_EQ(4, fd_read_until(handle_, &v, '\n', 10, in(20)));
  EXPECT_EQ(std::string("abcd"), vbuf_tostring(&v));
  // Exact mode: a stop value with bit 7 set reads exactly maxlen bytes.
  pair_.send("12345678");
  EXPECT_EQ(5, fd_read_until(handle_, &v, -1, 5, in(20)));
  EXPECT_EQ(std::string("12345"), vbuf_tostring(&v));
  EXPECT_EQ(-1, fd_read_until(handle_, &v, -1, 5, in(2)));  // only 3 there: time-out
  pair_.hangup();
  EXPECT_EQ(-2, fd_read_until(handle_, &v, '\n', -1, in(20)));
  vbuf_freeptr(&v);
}

// A large limit is a bound, not a size: the store follows the bytes that arrive.
TEST_P(IoTest, ReadUntilStoreGrowsWithTheDataNotTheLimit) {
  const int kLimit = 256 << 20;
  vbuf_t v;
  vbuf_init0(&v);
  pair_.send("abc\n");
  EXPECT_EQ(3, fd_read_until(handle_, &v, '\n', kLimit, in(20)));
  EXPECT_EQ(std::string("abc"), vbuf_tostring(&v));
  EXPECT_LT(v.size, 64u * 1024) << "store of " << v.size << " bytes for 3";
  pair_.send("xyz");
  EXPECT_EQ(-1, fd_read_until(handle_, &v, -1, kLimit, in(2)));  // exact mode: 3 of 256 MiB
  EXPECT_LT(v.size, 64u * 1024) << "store of " << v.size << " bytes for 3";
  // A long run still arrives whole.
  std::string big(3 * IO_MAX_LINE, 'b');
  std::thread writer([&] { ::write(pair_.peer, big.data(), big.size()); });
  EXPECT_EQ(static_cast<int>(big.size()),
            fd_read_until(handle_, &v, -1, static_cast<int>(big.size()), in(50)));
  EXPECT_EQ(big.size(), v.len);
  writer.join();
  vbuf_freeptr(&v);
}

TEST_P(IoTest, ReadUntilWithoutLimitStopsAtTheLineMaximum) {
  vbuf_t v;
  vbuf_init0(&v);
  std::string flood(IO_MAX_LINE + 10, 'f');
  std::thread writer([&] { ::write(pair_.peer, flood.data(), flood.size()); });
  errno = 0;
  EXPECT_EQ(-1, fd_read_until(handle_, &v, '\n', -1, in(50)));
  EXPECT_EQ(EMSGSIZE, errno);
  writer.join();
  vbuf_freeptr(&v);
}

TEST_P(IoTest, ReadAvailableTakesWhatIsThere) {
  pair_.send("hello");
  char buf[64];
  EXPECT_EQ(5, fb_read_available(ref_, buf, sizeof buf, in(20)));
  EXPECT_EQ(-1, fb_read_available(ref_, buf, sizeof buf, in(2)));
  pair_.hangup();
  EXPECT_EQ(-2, fb_read_available(ref_, buf, sizeof buf, in(20)));
}

// The read of an event loop takes what is there and never waits: nothing there is -1 at once, a
// small buffer leaves the rest in the handle, and a peer's end is -2.
TEST_P(IoTest, ReadReadyTakesWhatIsThereWithoutWaiting) {
  char buf[3];
  const double start = now_secs();
  for (int i = 0; i < 100; i++) {
    errno = 0;
    ASSERT_EQ(-1, fb_read_ready(ref_, buf, sizeof buf));
    ASSERT_EQ(EAGAIN, errno);
  }
  EXPECT_LT(now_secs() - start, 0.05);  // a wait of even 1 ms a read would take 100 ms
  pair_.send("hello");
  ASSERT_EQ(1, io_poll(pair_.ours, 0, 5, 0));
  EXPECT_EQ(3, fb_read_ready(ref_, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "hel", 3));
  EXPECT_EQ(2, fb_read_ready(ref_, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "lo", 2));
  EXPECT_EQ(-1, fb_read_ready(ref_, buf, sizeof buf));
  pair_.hangup();
  ASSERT_EQ(1, io_poll(pair_.ours, 0, 5, 0));
  EXPECT_EQ(-2, fb_read_ready(ref_, buf, sizeof buf));
}

TEST_P(IoTest, IsClosedKeepsThePeekedByte) {
  EXPECT_EQ(0, fb_is_closed(handle_));
  pair_.send("x");
  usleep(50000);
  EXPECT_EQ(0, fb_is_closed(handle_));
  char c = 0;
  EXPECT_EQ(1, xbreadt(ref_, &c, 1, in(20)));
  EXPECT_EQ('x', c);
  pair_.hangup();
  usleep(50000);
  EXPECT_EQ(1, fb_is_closed(handle_));
}

TEST_P(IoTest, WritesReachThePeer) {
  EXPECT_EQ(0, fd_write(handle_, "ping\n", 5));
  EXPECT_EQ(0, fd_write(handle_, nullptr, 0));
  char buf[8];
  EXPECT_EQ(5, nread(pair_.peer, buf, 5));
  EXPECT_EQ(0, memcmp(buf, "ping\n", 5));
}

// A gathered write of more pieces than one call takes (past IOV_MAX, and past a small send buffer
// while the peer reads slowly) arrives whole and in order; a write to a peer that hung up fails
// and counts only what went out. A plain descriptor (a pipe) is written too.
TEST_P(IoTest, GatheredWritesArriveInOrder) {
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(pair_.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::string all;
  std::vector<std::string> pieces;
  for (int i = 0; i < 2500; i++) {
    pieces.push_back(std::string(1 + (i * 37) % 300, static_cast<char>('a' + i % 26)));
    all += pieces.back();
  }
  std::vector<struct iovec> iov;
  for (std::string &p : pieces) iov.push_back({p.data(), p.size()});
  std::string got;
  std::thread reader([&] {
    char buf[700];
    while (got.size() < all.size()) {
      ssize_t n = read(pair_.peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  size_t written = 0;
  EXPECT_EQ(0, fd_writev(handle_, iov.data(), static_cast<int>(iov.size()), &written));
  reader.join();
  EXPECT_EQ(all.size(), written);
  EXPECT_TRUE(got == all) << "the bytes arrive in order";

  pair_.hangup();
  signal(SIGPIPE, SIG_DFL);  // a write that raised SIGPIPE would end the test program
  std::string more(1 << 20, 'z');
  struct iovec one = {more.data(), more.size()};
  written = 1;
  EXPECT_EQ(-1, fd_writev(handle_, &one, 1, &written));
  EXPECT_LT(written, more.size());

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  char a[] = "ab", b[] = "cd";
  struct iovec two[] = {{a, 2}, {b, 2}};
  EXPECT_EQ(4, nwrite(fds[1], "wxyz", 4));
  FaxData *pipe_handle = fd_create();
  fd_fb_create(pipe_handle, fds[1]);
  EXPECT_EQ(0, fd_writev(pipe_handle, two, 2, &written));
  EXPECT_EQ(4u, written);
  char buf[8] = {};
  EXPECT_EQ(8, nread(fds[0], buf, 8));
  EXPECT_EQ(0, memcmp(buf, "wxyzabcd", 8));
  fd_fb_release(reinterpret_cast<KIVSocket *>(pipe_handle));
  fd_free(pipe_handle);
  close(fds[0]);
}

TEST(IoHandle, DescriptorClosesOnlyAtTheLastRelease) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  FaxData *h = fd_create();
  fd_fb_create(h, sv[0]);
  KIVSocket *a = fd_fb_get(h);
  KIVSocket *b = fd_fb_get(h);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  fd_abort(h);
  EXPECT_EQ(nullptr, fd_fb_get(h));
  EXPECT_EQ(-2, fd_write(h, "x", 1));
  vbuf_t v;
  vbuf_init0(&v);
  EXPECT_EQ(-2, fd_read_vbuf(h, &v, nullptr));
  fd_fb_release(reinterpret_cast<KIVSocket *>(h));  // the owner's reference
  fd_fb_release(a);
  EXPECT_NE(-1, fcntl(sv[0], F_GETFD));  // still open: b holds it
  KIVSocket *closing = fd_fb_get_for_close(h);
  EXPECT_NE(nullptr, closing);
  fd_release_ptr(&closing);
  EXPECT_EQ(nullptr, closing);
  fd_fb_release(b);
  EXPECT_EQ(-1, fcntl(sv[0], F_GETFD));
  EXPECT_EQ(-1, reinterpret_cast<KIVSocket *>(h)->fd);
  // A handle can be attached again after its close.
  fd_fb_create(h, sv[1]);
  EXPECT_EQ(1, fb_isvalid(reinterpret_cast<KIVSocket *>(h)));
  fd_fb_release(reinterpret_cast<KIVSocket *>(h));
  fd_free_ptr(&h);
  EXPECT_EQ(nullptr, h);
  vbuf_freeptr(&v);
}

TEST(IoHandle, NullAndEmptyHandlesGiveClosedResults) {
  char buf[4];
  EXPECT_EQ(-2, xbreadt(nullptr, buf, 4, nullptr));
  EXPECT_EQ(-2, nread_linet(nullptr, buf, sizeof buf, nullptr));
  EXPECT_EQ(-2, fd_write(nullptr, "x", 1));
  FaxData *h = fd_create();
  KIVSocket *ref = fd_fb_get(h);
  EXPECT_EQ(-2, xbreadt(ref, buf, 4, nullptr));
  EXPECT_EQ(-1, xbwrite(ref, "x", 1));
  fd_fb_release(ref);
  fd_free(h);
}

TEST(IoPoll, ReportsReadinessTimeOutAndHangUp) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  EXPECT_EQ(0, io_poll(sv[0], 0, 0, 100000));
  EXPECT_EQ(1, io_poll(sv[0], 1, 0, 100000));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  EXPECT_EQ(1, io_poll(sv[0], 0, 1, 0));
  close(sv[1]);
  EXPECT_EQ(1, io_poll(sv[0], 0, 1, 0));  // the byte and the end of file are still to be read
  close(sv[0]);
  EXPECT_EQ(-2, io_poll(sv[0], 0, 0, 1000));
}

// A wait under a millisecond is kept as it was asked, not rounded up to a millisecond: 20 waits
// of 100 us take about 2 ms, where rounded ones take at least 20 ms. The best of three runs is
// taken, so that a loaded machine does not fail it.
TEST(IoPoll, SubMillisecondWaitsAreNotRoundedUp) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  KIVSocket handle{};
  handle.fd = sv[0];
  struct {
    const char *label;
    bool handle_wait;  // iopoll with a deadline, else io_poll
  } cases[] = {{"io_poll", false}, {"iopoll", true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
      const double start = now_secs();
      for (int i = 0; i < 20; i++) {
        if (tc.handle_wait) {
          deadline_t deadline;
          deadline_init_usecs(0, 100, &deadline);
          errno = 0;
          ASSERT_EQ(-1, iopoll(&handle, &deadline));
          ASSERT_EQ(EINTR, errno);
        } else {
          ASSERT_EQ(0, io_poll(sv[0], 0, 0, 100));
        }
      }
      best = std::min(best, now_secs() - start);
    }
    EXPECT_GE(best, 0.002);  // every wait was made
    EXPECT_LT(best, 0.015);
  }
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
