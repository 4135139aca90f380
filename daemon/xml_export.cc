// The export mode: the open stores written into a new kiv.xml in the current directory.
//
// The file is made with O_EXCL and O_NOFOLLOW and mode 0600: an existing file or a symbolic link
// of that name (dangling or not) is never written through, and the stores' content is readable by
// the daemon's user only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/log.h"
#include "daemon/xmlspool.h"
#include "message/store/qe-db.h"
#include "services/store_xml.h"

namespace {

constexpr const char *kFunc = "export_spool";

}  // namespace

int export_spool(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", kFunc);
  const int fd =
      open(PERSIST_XMLFILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP)
      xlog(XLOG_ERROR, "%s: file `%s' already exists\n", kFunc, PERSIST_XMLFILE);
    else
      xlog(XLOG_ERROR, "%s: file `%s' cannot be created\n", kFunc, PERSIST_XMLFILE);
    return -1;
  }
  FILE *file = fdopen(fd, "w");
  if (file == nullptr) {
    xlog(XLOG_ERROR, "%s: file `%s' cannot be created\n", kFunc, PERSIST_XMLFILE);
    close(fd);
    return -1;
  }
  fputs("<kiv>\n", file);
  qe_export(file);
  dlr_export(file);
  sat_export(file);
  kwsession_export(file);
  fputs("</kiv>\n", file);
  const bool failed = ferror(file) != 0;
  if (fclose(file) != 0 || failed) {
    xlog(XLOG_ERROR, "%s: file `%s' could not be written: %s\n", kFunc, PERSIST_XMLFILE,
         strerror(errno));
    unlink(PERSIST_XMLFILE);  // ours (made with O_EXCL): a cut export must not be imported
    return -1;
  }
  return 0;
}
