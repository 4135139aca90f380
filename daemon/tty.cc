// Going into the background and the start-up report.
//
// The process that was started forks; the child becomes the daemon and reports through a pipe
// once: the byte "0" when start-up completed, or "1" followed by the failure text. The parent
// waits for that byte, prints the text (at most 256 bytes) and exits with the reported code; a
// child that ends without a byte is a failure.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "daemon/control.h"
#include "daemon/options.h"

int pipefd[2] = {-1, -1};

namespace {

bool code_sent = false;

void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

ssize_t read_some(int fd, char *buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

[[noreturn]] void parent_wait(dynconf3_t *conf) {
  close(pipefd[1]);
  char code = 0;
  if (read_some(pipefd[0], &code, 1) != 1) _exit(1);  // the child ended without a report
  if (code == '0') {
    dynconf3_discard(conf);
    _exit(0);
  }
  char text[256];
  ssize_t n = read_some(pipefd[0], text, sizeof text);
  if (n > 0) write_all(STDOUT_FILENO, text, static_cast<size_t>(n));
  _exit(code >= '1' && code <= '9' ? code - '0' : 1);
}

}  // namespace

void disconnect_tty(dynconf3_t *conf) {
  fflush(stdout);
  if (pipe(pipefd) != 0) {
    pipefd[0] = pipefd[1] = -1;
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    printf("Could not disconnect from tty, terminating.\n");
    fflush(stdout);
    _exit(1);
  }
  if (pid > 0) parent_wait(conf);
  kivd_set_pid(shmptr, getpid());  // the daemon is this process now: a stop sender waits for it

  close(pipefd[0]);
  pipefd[0] = -1;
  fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);  // programs the daemon starts must not hold it open
  int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(1);
  if (in != STDIN_FILENO) close(in);
  // With the debug options the daemon keeps the terminal and its session.
  if (loglevelfromcmd) return;
  int out = open("/dev/null", O_WRONLY);
  if (out >= 0) {
    fflush(stdout);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO) close(out);
  }
  setsid();
}

void pipelog(int exitcode, int level, const char *format, ...) {
  std::string out;
  if (pipefd[1] >= 0 && !code_sent) {
    out = std::to_string(exitcode);
    code_sent = true;
  }
  char msg[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof msg) - 1) n = sizeof msg - 1;
  xlog(level, "%s", msg);
  if (!logstdout) {
    if (pipefd[1] >= 0) {
      out.append(msg, static_cast<size_t>(n));
    } else {
      fwrite(msg, 1, static_cast<size_t>(n), stdout);
      fflush(stdout);
    }
  }
  // Code and text in one write, so the parent's single read finds the text behind the code.
  if (pipefd[1] >= 0 && !out.empty()) write_all(pipefd[1], out.data(), out.size());
  // The parent reads one report and exits; a later line written into the pipe would raise
  // SIGPIPE (not yet ignored during start-up) and kill the daemon in its orderly shutdown.
  if (pipefd[1] >= 0 && code_sent) {
    close(pipefd[1]);
    pipefd[1] = -1;
  }
}

void pipe_report_success(void) {
  if (pipefd[1] < 0) return;
  if (!code_sent) write_all(pipefd[1], "0", 1);
  code_sent = true;
  close(pipefd[1]);
  pipefd[1] = -1;
}

void pipelog_finish(int status) {
  if (status == 0 || code_sent || pipefd[1] < 0) return;
  // The parent exits with the status the foreground would have (3: the configuration).
  pipelog(status > 0 && status <= 9 ? status : 1, XLOG_CRITICAL,
          "Server not started, see the log for the reason.\n");
}
