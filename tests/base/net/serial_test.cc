// Serial lines on a pseudo-terminal pair: the handle sits on the terminal side in raw mode, the
// test plays the modem on the master side. Modem command escapes, dial strings sent without
// escapes, modem chat lines with their length limit, line settings and flow control.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/io.h"

namespace {

double now_secs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(0, grantpt(master_));
    ASSERT_EQ(0, unlockpt(master_));
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    handle_ = fd_create();
    handle_->baud = 9600;
    handle_->databits = 8;
    handle_->parity = 'N';
    ASSERT_EQ(0, set_termio(slave, handle_));
    fd_fb_create(handle_, slave);
    ref_ = fd_fb_get(handle_);
  }
  void TearDown() override {
    fd_fb_release(ref_);
    fd_fb_release(reinterpret_cast<KIVSocket *>(handle_));
    fd_free(handle_);
    close(master_);
  }
  // What the modem received: reads until want bytes arrived or a second passed without more.
  std::string modem_reads(size_t want) {
    std::string got;
    while (got.size() < want) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }
  void modem_says(const std::string &s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(master_, s.data(), s.size()));
  }
  int master_ = -1;
  FaxData *handle_ = nullptr;
  KIVSocket *ref_ = nullptr;
};

TEST_F(SerialTest, SendLineInterpretsModemEscapes) {
  struct {
    const char *text;
    std::string sent;
  } cases[] = {
      {"AT\\026", std::string("AT\x1a\r")},
      {"ATZ\\r\\n", "ATZ\r\n\r"},
      {"A\\cB", "AB\r"},
      {"X\\qY", "X\\Y\r"},
      {"END\\", "END\\\r"},
      {"\\07x", "\\7x\r"},
      {"", "\r"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, send_line(ref_, c.text));
    EXPECT_EQ(c.sent, modem_reads(c.sent.size()));
  }
  double start = now_secs();
  EXPECT_EQ(0, send_line(ref_, "\\pOK"));
  EXPECT_EQ("OK\r", modem_reads(3));
  EXPECT_GE(now_secs() - start, 0.9);
}

TEST_F(SerialTest, DialStringsAreCheckedAndSentWithoutEscapes) {
  EXPECT_EQ(0, send_dial(ref_, "+49,123W45#*P"));
  EXPECT_EQ("ATDT+49,123W45#*P\r", modem_reads(18));
  const char *refused[] = {"123\\r+++ATH", "12\r", "0800 123", "", nullptr, "12;H"};
  for (const char *r : refused) {
    EXPECT_EQ(0, modem_dialstring_ok(r));
    EXPECT_EQ(-1, send_dial(ref_, r));
  }
  EXPECT_EQ("", modem_reads(1));  // nothing reached the modem
}

TEST_F(SerialTest, ModemChatLinesHaveALimit) {
  char line[16];
  modem_says("OK\r\n");
  EXPECT_EQ(2, get_line(ref_, line, sizeof line));
  EXPECT_STREQ("OK", line);
  modem_says(std::string(100, 'A') + "\r\nRING\r\n");
  errno = 0;
  EXPECT_EQ(-1, get_line(ref_, line, sizeof line));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(std::string(15, 'A'), line);
  EXPECT_EQ(4, get_line(ref_, line, sizeof line));  // the chat is still in step
  EXPECT_STREQ("RING", line);
  modem_says("CONNECT 9600\r\n");
  deadline_t dl;
  deadline_init(20, &dl);
  EXPECT_EQ(12, nread_linet(ref_, line, sizeof line, &dl));
  EXPECT_STREQ("CONNECT 9600", line);
}

TEST_F(SerialTest, LineSettingsAndFlowControl) {
  int fd = ref_->fd;
  FaxData *settings = fd_create();
  settings->baud = 19200;
  settings->databits = 7;
  settings->parity = 'e';
  ASSERT_EQ(0, set_termio(fd, settings));
  struct termios t;
  ASSERT_EQ(0, tcgetattr(fd, &t));
  EXPECT_EQ(static_cast<speed_t>(B19200), cfgetospeed(&t));
  // A pseudo-terminal keeps no character size or parity bits of its own; the input side shows
  // that parity was taken: the eighth bit is stripped.
  EXPECT_TRUE(t.c_iflag & ISTRIP);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  settings->baud = 12345;  // not a line speed: nothing changes
  EXPECT_EQ(-1, set_termio(fd, settings));
  ASSERT_EQ(0, tcgetattr(fd, &t));
  EXPECT_EQ(static_cast<speed_t>(B19200), cfgetospeed(&t));
  fd_free(settings);

  struct {
    int mode;
    tcflag_t iflag_set, iflag_clear;
  } flows[] = {{3, IXON | IXOFF, 0}, {1, IXON, IXOFF}, {2, IXOFF, IXON}, {0, 0, IXON | IXOFF}};
  for (const auto &f : flows) {
    EXPECT_EQ(0, set_flow(fd, f.mode));
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(f.iflag_set, t.c_iflag & f.iflag_set) << f.mode;
    EXPECT_EQ(0u, t.c_iflag & f.iflag_clear) << f.mode;
  }
  EXPECT_EQ(0, set_flow(fd, 5));
  ASSERT_EQ(0, tcgetattr(fd, &t));
  EXPECT_FALSE(t.c_cflag & CLOCAL);
  EXPECT_EQ(0, set_flow(fd, 6));
  ASSERT_EQ(0, tcgetattr(fd, &t));
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_EQ(-1, set_flow(-1, 3));
  EXPECT_EQ(static_cast<int>(B115200), get_speed(115200));
  EXPECT_EQ(static_cast<int>(B4000000), get_speed(4000000));
  EXPECT_EQ(-1, get_speed(7));
}

}  // namespace
