// The process title. The area that may be overwritten starts at the first argument string and
// runs over every argument and environment string that directly follows the previous one; the
// environment is copied first so that it stays readable and reaches later child processes intact.
#include "daemon/proctitle.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

namespace {

char **title_argv = nullptr;
char *area_start = nullptr;
char *area_last = nullptr;  // the terminating zero byte of the last string of the area
char title_buf[8192];
char **env_copy = nullptr;  // the environment's own storage; lives for the process's life

}  // namespace

void init_set_proc_title(char **argv, char **envp) {
  title_argv = argv;
  area_start = area_last = nullptr;
  if (argv == nullptr || argv[0] == nullptr) return;
  area_start = argv[0];
  area_last = argv[0] + strlen(argv[0]);
  for (int i = 1; argv[i] != nullptr; i++) {
    if (argv[i] != area_last + 1) break;
    area_last = argv[i] + strlen(argv[i]);
  }
  if (envp == nullptr) return;
  size_t count = 0;
  while (envp[count] != nullptr) count++;
  for (size_t i = 0; i < count; i++) {
    if (envp[i] != area_last + 1) break;
    area_last = envp[i] + strlen(envp[i]);
  }
  // The copy lives for the process's life: environ and the configuration's override scan use it.
  char **copy = static_cast<char **>(calloc(count + 1, sizeof(char *)));
  if (copy == nullptr) {
    area_last = argv[0] + strlen(argv[0]);  // keep the environment out of the area
    return;
  }
  for (size_t i = 0; i < count; i++) copy[i] = strdup(envp[i]);
  if (environ == envp) environ = copy;
  if (env_copy != nullptr && env_copy != environ) {
    for (size_t i = 0; env_copy[i] != nullptr; i++) free(env_copy[i]);
    free(env_copy);
  }
  env_copy = copy;
}

void set_proc_title(const char *fmt, ...) {
  if (area_start == nullptr || fmt == nullptr) return;
  memset(title_buf, 0, sizeof title_buf);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(title_buf, sizeof title_buf, fmt, ap);
  va_end(ap);
  long room = static_cast<long>(area_last - area_start) - 2;
  if (room < 1) return;
  snprintf(area_start, static_cast<size_t>(room), "%s", title_buf);
  char *end = area_start + strlen(area_start);
  if (end <= area_last) memset(end, 0, static_cast<size_t>(area_last - end) + 1);
  if (title_argv[0] != nullptr) title_argv[1] = nullptr;
}

void set_proc_cleanup(void) {}
