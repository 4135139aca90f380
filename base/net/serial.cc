// Serial lines and modems: line settings, flow control, DTR reset and the modem command senders.
//
// Command strings from the configuration go through send_line, which interprets escapes; dial
// strings, which may come from messages or clients, are checked and sent byte for byte by
// send_dial, so that no escape or control character can reach the modem through them.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"

namespace {

struct SpeedEntry {
  int baud;
  speed_t speed;
};

// Only the rates listed here are accepted, and a rate is matched exactly, never rounded to a
// neighbour: 14400 has no entry, so get_speed answers -1 for it.
const SpeedEntry kSpeeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

int write_byte(KIVSocket *fb, char c) {
  return xbwrite(fb, &c, 1) == 1 ? 0 : -1;
}

}  // namespace

int get_speed(int baud) {
  for (const SpeedEntry &e : kSpeeds)
    if (e.baud == baud) return static_cast<int>(e.speed);
  return -1;
}

// Starts from the line's current settings and changes only the bits of the chosen mode. Modes 0 to
// 3 pick software flow control (none, IXON, IXOFF, both); 5 and 6 make the line heed or ignore the
// carrier signal. Call it after set_termio, which assigns these flag words afresh and would undo
// the choice.
int set_flow(int fd, int mode) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return -1;
  switch (mode) {
    case 0: t.c_iflag &= ~(IXON | IXOFF); break;
    case 1: t.c_iflag = (t.c_iflag & ~IXOFF) | IXON; break;
    case 2: t.c_iflag = (t.c_iflag & ~IXON) | IXOFF; break;
    case 3: t.c_iflag |= IXON | IXOFF; break;
    case 5: t.c_cflag &= ~CLOCAL; break;
    case 6: t.c_cflag |= CLOCAL; break;
    default: break;
  }
  return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

int set_termio(int fd, const FaxData *handle) {
  if (!handle) return -1;
  // The rate is looked up before the line is touched, so an unknown one leaves the settings as
  // they were.
  int speed = get_speed(handle->baud);
  if (speed < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return -1;
  bool even = handle->parity == 'E' || handle->parity == 'e';
  bool odd = handle->parity == 'O' || handle->parity == 'o';
  t.c_cflag = CREAD | CLOCAL | HUPCL | (handle->databits == 7 ? CS7 : CS8);
  if (even || odd) t.c_cflag |= PARENB | (odd ? PARODD : 0);
  t.c_iflag = IGNBRK | IGNPAR | ((even || odd) ? ISTRIP : 0);
  t.c_oflag = 0;
  t.c_lflag = 0;
  // A blocking read returns as soon as one byte is there, with no timer between bytes.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The speeds go in after c_cflag is assigned, because Linux keeps the speed bits in that word.
  cfsetispeed(&t, static_cast<speed_t>(speed));
  cfsetospeed(&t, static_cast<speed_t>(speed));
  return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

void toggle_dtr(int fd) {
  int dtr = TIOCM_DTR;
  ioctl(fd, TIOCMBIC, &dtr);
  // The calling thread blocks for this second, which holds DTR low long enough to be noticed.
  sleep(1);
  ioctl(fd, TIOCMBIS, &dtr);
}

void fclose_ptr(FILE **fpp) {
  if (!fpp || !*fpp) return;
  fclose(*fpp);
  *fpp = nullptr;
}

// Bytes go out one at a time, so a pause escape falls between bytes already written and those
// still to come. Null text sends just the closing CR.
int send_line(KIVSocket *fb, const char *text) {
  if (!text) text = "";
  xlog(XLOG_DEBUG, "send_line: <%s>\n", text);
  for (const char *p = text; *p; p++) {
    if (*p != '\\') {
      write_byte(fb, *p);
      continue;
    }
    char e = p[1];
    if (!e) {  // a backslash at the very end is sent as it is
      write_byte(fb, '\\');
      break;
    }
    p++;
    switch (e) {
      case 'n': write_byte(fb, '\n'); break;
      case 'r': write_byte(fb, '\r'); break;
      case 'd': sleep(2); break;
      case 'p': sleep(1); break;
      case 'c': break;
      case '0':
        if (p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9') {
          // The two digits are decimal, not octal: "\065" gives 6 * 10 + 5 = 65, the letter A.
          write_byte(fb, static_cast<char>((p[1] - '0') * 10 + (p[2] - '0')));
          p += 2;
          break;
        }
        write_byte(fb, '\\');
        break;
      default: write_byte(fb, '\\'); break;
    }
  }
  write_byte(fb, '\r');
  return 0;
}

int modem_dialstring_ok(const char *text) {
  if (!text || !*text) return 0;
  return strspn(text, "0123456789+*#,WP") == strlen(text) ? 1 : 0;
}

int send_dial(KIVSocket *fb, const char *number) {
  if (!modem_dialstring_ok(number)) {
    xlog(XLOG_WARNING, "%s: refusing a dial string with characters other than 0-9 + * # , W P\n",
         "send_dial");
    return -1;
  }
  xlog(XLOG_DEBUG, "send_line: <ATDT%s>\n", number);
  char cmd[128];
  int n = snprintf(cmd, sizeof cmd, "ATDT%s\r", number);
  // A truncated command would lose its CR. With "ATDT", CR and the terminator, 122 characters of
  // number fit in 128 bytes; 123 are refused.
  if (n < 0 || n >= static_cast<int>(sizeof cmd)) return -1;
  return xbwrite(fb, cmd, n) == n ? 0 : -1;
}
