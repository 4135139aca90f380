// Reads through a thread context on a loopback connection: lines, frames of a given length, the
// deadline-bounded read, a closed peer, and the line and frame limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "tests/base/log_fixture.h"
#include "tests/base/loopback.h"

namespace {

// A connector with one instance whose connection is the server end of a loopback pair; the test
// writes to the client end.
class ReadFixture : public testing::Test {
 protected:
  void SetUp() override {
    connector_ = connector_create("smsc1");
    cc_ = connector_createchild(connector_);
    ASSERT_EQ(loopback_pair(AF_INET, &peer_, &server_), 0);
    cc_new_connection(cc_, server_);
    ct_init(&ct_, cc_, CT_FLAG_READER);
  }
  void TearDown() override {
    ct_destroy(&ct_);
    if (peer_ >= 0) close(peer_);
    connector_free(connector_);
  }
  void Send(const std::string &bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // Wait until the bytes sent have arrived at the other end.
  void Settle() { usleep(20000); }
  std::string Data() const {
    return std::string(ct_.data_read.ptr, vbuf_length(&ct_.data_read));
  }

  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_;
  int peer_ = -1;
  int server_ = -1;  // the instance's end, owned by its handle
};

double NowSecs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST_F(ReadFixture, LineEndsAtLineFeedAndCarriageReturnsAreDropped) {
  Send("AB\r\nC");
  Settle();
  EXPECT_EQ(ct_read_line(&ct_), 0);
  EXPECT_EQ(Data(), "AB");
  vbuf_init(&ct_.data_read);
  EXPECT_EQ(ct_read_line(&ct_), -1);  // C, then nothing more yet
  EXPECT_EQ(Data(), "C");
  Send("D\n");
  Settle();
  EXPECT_EQ(ct_read_line(&ct_), 0);
  EXPECT_EQ(Data(), "CD");
}

TEST_F(ReadFixture, FrameArrivingInThreeWritesIsReadWhole) {
  std::string frame;
  for (int i = 0; i < 3000; i++) frame += (char)('a' + i % 26);
  for (int part = 0; part < 3; part++) {
    Send(frame.substr((size_t)part * 1000, 1000));
    Settle();
    EXPECT_EQ(ct_read_needed(&ct_, 3000), part < 2 ? -1 : 0) << "after part " << part;
  }
  EXPECT_EQ(Data(), frame);
  EXPECT_EQ(ct_read_needed(&ct_, 3000), 0);  // nothing missing: no read at all
}

// A read that finds nothing returns at once, for a frame and for a line, and keeps what it has of
// them: the event loop polls the descriptor, the read does not wait for it. 200 reads that waited
// even a millisecond each would take 200 ms.
TEST_F(ReadFixture, ReadsWithNothingThereReturnAtOnceKeepingThePartialFrame) {
  struct {
    const char *label;
    bool line;
  } cases[] = {{"frame", false}, {"line", true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    TearDown();
    SetUp();
    Send("12345");
    Settle();
    const double start = NowSecs();
    for (int i = 0; i < 200; i++)
      ASSERT_EQ(tc.line ? ct_read_line(&ct_) : ct_read_needed(&ct_, 16), -1) << "read " << i;
    EXPECT_LT(NowSecs() - start, 0.05);
    EXPECT_EQ(Data(), "12345");
    Send(tc.line ? "\n" : "abcdefghijk");
    Settle();
    EXPECT_EQ(tc.line ? ct_read_line(&ct_) : ct_read_needed(&ct_, 16), 0);
    EXPECT_EQ(Data(), tc.line ? "12345" : "12345abcdefghijk");
  }
}

// A peer that sends a frame byte by byte with pauses is served as an event loop serves it: a read
// whenever the descriptor is readable. The frame arrives whole, and every read took a byte (a read
// that left the descriptor readable without taking anything would be called again and again).
TEST_F(ReadFixture, FrameSentByteByByteIsReadWholeOnePollAtATime) {
  std::string frame;
  for (int i = 0; i < 40; i++) frame += (char)('A' + i);
  std::thread writer([this, &frame] {
    for (char ch : frame) {
      Send(std::string(1, ch));
      usleep(2000);
    }
  });
  int reads = 0, rc = -1;
  while (rc == -1 && reads < 1000) {
    struct pollfd pfd = {server_, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) break;
    reads++;
    rc = ct_read_needed(&ct_, (int)frame.size());
  }
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Data(), frame);
  EXPECT_LE(reads, (int)frame.size());
}

// Frames are taken from the handle's buffer while it holds them and from the socket when it runs
// dry; 45 frames of distinct bytes straddle the 4096-byte buffer, and each arrives whole.
TEST_F(ReadFixture, FramesInARowAcrossBufferFills) {
  constexpr int kFrames = 45, kLen = 100;
  std::string all;
  for (int i = 0; i < kFrames * kLen; i++) all += (char)('A' + (i / kLen + i) % 50);
  Send(all);
  Settle();
  for (int f = 0; f < kFrames; f++) {
    vbuf_init(&ct_.data_read);
    ASSERT_EQ(ct_read_needed(&ct_, kLen), 0) << "frame " << f;
    ASSERT_EQ(Data(), all.substr((size_t)f * kLen, kLen)) << "frame " << f;
  }
  vbuf_init(&ct_.data_read);
  EXPECT_EQ(ct_read_needed(&ct_, kLen), -1);  // nothing more yet
}

// Bytes already buffered are not handed out once the handle is closing: the read ends as when no
// reference can be had.
TEST_F(ReadFixture, BufferedBytesOfAClosingHandleGiveMinusTwo) {
  Send(std::string(300, 'q'));
  Settle();
  ASSERT_EQ(ct_read_needed(&ct_, 100), 0);  // the other 200 stay in the handle's buffer
  fd_abort(cc_->FD);
  vbuf_init(&ct_.data_read);
  EXPECT_EQ(ct_read_needed(&ct_, 100), -2);
  EXPECT_EQ(vbuf_length(&ct_.data_read), 0u);
}

// All log files written under dir, concatenated.
std::string LogFiles(const std::string &dir) {
  std::string out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  return out;
}

// Frames of every length class of the copy (short, one piece, several pieces with an overlapping
// last one, the chunk size) taken one after another from the handle's buffer: byte-exact, the
// value terminated, and nothing taken past the frame.
TEST_F(ReadFixture, FramesOfManyLengthsFromTheBuffer) {
  const int lengths[] = {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 100, 255, 1024, 2};
  std::string all;
  for (int len : lengths)
    for (int i = 0; i < len; i++) all += (char)('a' + (int)(all.size() * 7 % 26));
  Send(all);
  Settle();
  size_t at = 0;
  for (int len : lengths) {
    SCOPED_TRACE(len);
    vbuf_init(&ct_.data_read);
    vbuf_append(&ct_.data_read, "#");  // a frame continued: appended after what is there
    ASSERT_EQ(ct_read_needed(&ct_, len + 1), 0);
    EXPECT_EQ(Data(), "#" + all.substr(at, (size_t)len));
    EXPECT_EQ(ct_.data_read.ptr[ct_.data_read.len], 0);
    at += (size_t)len;
  }
  vbuf_init(&ct_.data_read);
  EXPECT_EQ(ct_read_needed(&ct_, 1), -1);
}

// The per-read trace line follows the connector's level as it is changed at run time, from one
// read to the next, on the same thread context, for a read that fills the buffer and for one that
// takes the rest of the frame from it; the thread's own level counts as well.
TEST_F(ReadFixture, TraceLineFollowsTheLevelChangedAtRunTime) {
  char templ[] = "/tmp/kivreadlogXXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  setenv("KIVLOGDIR", dir.c_str(), 1);
  logserver_alloc();
  const int thread_level = thread_loglevel;
  struct {
    int level;         // the connector's
    int thread_level;  // the reading thread's
    bool buffered;     // the frame is already in the handle's buffer
    char frame;
    bool traced;
  } steps[] = {
      {XLOG_INFO, XLOG_INFO, false, 'a', false},   {XLOG_DEBUG2, XLOG_INFO, true, 'b', true},
      {XLOG_DEBUG2, XLOG_INFO, false, 'c', true},  {XLOG_INFO, XLOG_INFO, true, 'd', false},
      {XLOG_INFO, XLOG_DEBUG2, false, 'e', true},  {XLOG_INFO, XLOG_DEBUG2, true, 'f', true},
      {XLOG_INFO, XLOG_INFO, false, 'g', false},   {XLOG_INFO, XLOG_INFO, true, 'h', false}};
  for (const auto &step : steps) {
    if (!step.buffered) {
      // This frame and the buffered one after it arrive together.
      Send(std::string(10, step.frame) + std::string(10, (char)(step.frame + 1)));
      Settle();
    }
    connector_set_loglevels(connector_, step.level, XLOG_INFO);
    thread_loglevel = step.thread_level;
    vbuf_init(&ct_.data_read);
    int rc = ct_read_needed(&ct_, 10);
    thread_loglevel = thread_level;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Data(), std::string(10, step.frame));
    // Tag the frame in the log, so the lines can be told apart.
    cc_log(cc_, XLOG_WARNING, "frame %c read\n", step.frame);
  }
  logserver_free();
  const std::string text = LogFiles(dir);
  std::filesystem::remove_all(dir);
  unsetenv("KIVLOGDIR");
  size_t from = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.frame);
    size_t tag = text.find(std::string("frame ") + step.frame + " read", from);
    ASSERT_NE(tag, std::string::npos) << text;
    bool traced = text.substr(from, tag - from).find("read returned 10 waiting for 10") !=
                  std::string::npos;
    EXPECT_EQ(traced, step.traced) << text;
    from = tag;
  }
}

TEST_F(ReadFixture, ClosedPeerGivesMinusTwo) {
  close(peer_);
  peer_ = -1;
  Settle();
  EXPECT_EQ(ct_read_needed(&ct_, 10), -2);
  EXPECT_EQ(ct_read_line(&ct_), -2);
  EXPECT_TRUE(cc_socket_closed(cc_));
}

TEST_F(ReadFixture, InstanceWithoutConnectionGivesMinusTwo) {
  connectorchild_t *idle = connector_createchild(connector_);
  connectorthread_t ct;
  ct_init(&ct, idle, CT_FLAG_READER);
  fd_abort(idle->FD);
  EXPECT_EQ(ct_read_needed(&ct, 10), -2);
  EXPECT_EQ(ct_read_line(&ct), -2);
  vbuf_t buf;
  vbuf_init0(&buf);
  EXPECT_EQ(cc_interruptable_read(idle, &buf, 4, nullptr), -2);
  EXPECT_EQ(cc_interruptable_read(idle, &buf, 0, nullptr), 0);
  vbuf_freeptr(&buf);
  ct_destroy(&ct);
}

TEST_F(ReadFixture, InterruptableReadReturnsMissingCountAtDeadline) {
  Send("abc");
  vbuf_t buf;
  vbuf_init0(&buf);
  vbuf_append(&buf, "xy");
  deadline_t deadline;
  deadline_init(3, &deadline);  // 0.3 s
  EXPECT_EQ(cc_interruptable_read(cc_, &buf, 10, &deadline), 7);
  EXPECT_STREQ(vbuf_tostring(&buf), "xyabc");
  vbuf_freeptr(&buf);
}

TEST_F(ReadFixture, InterruptableReadCompletesAcrossLateWrites) {
  std::thread writer([this] {
    usleep(50000);
    Send("0123");
    usleep(50000);
    Send("456789");
  });
  vbuf_t buf;
  vbuf_init0(&buf);
  deadline_t deadline;
  deadline_init(20, &deadline);
  EXPECT_EQ(cc_interruptable_read(cc_, &buf, 10, &deadline), 0);
  writer.join();
  EXPECT_STREQ(vbuf_tostring(&buf), "0123456789");
  vbuf_freeptr(&buf);
}

TEST_F(ReadFixture, InterruptableReadEndsWhenTheInstanceMustTerminate) {
  cc_setflags(cc_, CC_FLAG_TERMINATE);
  vbuf_t buf;
  vbuf_init0(&buf);
  deadline_t deadline;
  deadline_init(600, &deadline);  // a minute; the terminate flag ends it within a second
  EXPECT_EQ(cc_interruptable_read(cc_, &buf, 5, &deadline), 5);
  EXPECT_EQ(deadline_remains(&deadline, nullptr), 0);
  vbuf_freeptr(&buf);
}

// A peer past a limit is cut off with one log line: no buffer grows without bound.
TEST_F(ReadFixture, LimitsCloseTheConnection) {
  struct {
    const char *label;
    int frame_limit;  // 0: the default
    int needed;       // 0: read a line instead
  } cases[] = {
      {"line over 64 KiB", 0, 0},
      {"frame over the default", 0, CC_FRAME_LIMIT_DEFAULT + 1},
      {"frame over the driver's limit", 100, 101},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    TearDown();
    SetUp();
    connector_->read_frame_limit = tc.frame_limit;
    CapturedLog log;
    if (tc.needed == 0) {
      std::thread writer([this] { Send(std::string(CC_LINE_LIMIT + 10, 'x')); });
      int rc = -1;
      for (int i = 0; i < 1000 && rc == -1; i++) {
        rc = ct_read_line(&ct_);
        if (rc == -1) usleep(1000);
      }
      writer.join();
      EXPECT_EQ(rc, -2);
      EXPECT_EQ(vbuf_length(&ct_.data_read), (uint32_t)CC_LINE_LIMIT);
      EXPECT_EQ(ct_read_line(&ct_), -2);
    } else {
      EXPECT_EQ(ct_read_needed(&ct_, tc.needed), -2);
      EXPECT_EQ(ct_read_needed(&ct_, tc.needed), -2);
      EXPECT_EQ(vbuf_length(&ct_.data_read), 0u);
    }
    std::string text = log.Text();
    size_t first = text.find("over the limit");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("over the limit", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("(smsc1,0)"), std::string::npos) << text;
    vbuf_init(&ct_.data_read);
    EXPECT_EQ(ct_read_needed(&ct_, 1), -2);  // the handle is closing
  }
}

TEST_F(ReadFixture, InterruptableReadOverTheFrameLimitCloses) {
  connector_->read_frame_limit = 100;
  CapturedLog log;
  vbuf_t buf;
  vbuf_init0(&buf);
  EXPECT_EQ(cc_interruptable_read(cc_, &buf, 101, nullptr), -2);
  EXPECT_NE(log.Text().find("over the limit"), std::string::npos);
  EXPECT_EQ(cc_interruptable_read(cc_, &buf, 10, nullptr), -2);  // the handle is closing
  vbuf_freeptr(&buf);
}

TEST_F(ReadFixture, FrameAtTheDriversLimitIsRead) {
  connector_->read_frame_limit = 100;
  Send(std::string(100, 'z'));
  Settle();
  EXPECT_EQ(ct_read_needed(&ct_, 100), 0);
  EXPECT_EQ(Data(), std::string(100, 'z'));
}

}  // namespace
