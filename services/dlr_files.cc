// The older on-disk forms of delivery-report records: the list file dlrs.dat and the per-record
// spool files, read at start and stored through dlr_save; and the import that loads the backend
// and converts the noted files.
//
// `load_lock` guards `load_list` (the spool-tree walk notes files, the import takes them) and
// `spool_unlink`. A file leaves the disk only once its record is stored (or refused as a
// duplicate or without id); a record kept in memory only keeps its file, which its removal deletes.
#include "services/dlr_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/log/progress.h"
#include "base/text/util.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"

namespace {

const char kFileName[] = "dlrs.dat";
const char kNoteTitle[] = "stored DLR file name for loading";
const char kConvertTitle[] = "loaded DLR into the database";

std::mutex load_lock;
// The list owns its notes until take_note hands one out. dlr_load appends and take_note pops the
// front, so files are imported in the order they were noted.
std::deque<dlr_fileinfo_t *> load_list;
dlr_spool_unlink_t spool_unlink = nullptr;

// Splits text into lines without their line ends ("\n", "\r\n").
class Lines {
 public:
  // The views next() hands out point into text, so text must outlive them. A null text reads as
  // empty whatever len says.
  Lines(const char *text, size_t len) : rest_(text != nullptr ? text : "", text ? len : 0) {}
  bool next(std::string_view *line) {
    // Testing for an empty rest means a final line end adds no extra line: "a\n\nb\n" yields "a",
    // "" and "b", then false.
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    std::string_view l = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    *line = l;
    return true;
  }

 private:
  std::string_view rest_;
};

// A decimal number, optionally negative; saturates at the limits of long.
long to_long(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  long v = 0;
  const long max = std::numeric_limits<long>::max();
  for (char c : s) {
    // Parsing stops at the first character that is not a digit, so "12x" gives 12 and a text with
    // no leading digits gives 0.
    if (c < '0' || c > '9') break;
    int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. If max were 127, v = 12
    // with d = 7 passes (120 / 10 = 12) and becomes 127, while d = 8 saturates (119 / 10 = 11).
    if (v > (max - d) / 10) return neg ? std::numeric_limits<long>::min() : max;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

void set_text(vbuf_t *v, std::string_view s) {
  vbuf_set_slice(v, slice_t{static_cast<uint32_t>(s.size()), s.data()});
}

bool read_file(const char *path, std::string *out) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it must be asked before fclose. After a failure, out may hold part of the file.
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// ---- dlrs.dat ----

// Field i of a record (0 is the id line).
void set_list_field(dlr_t *dlr, int i, std::string_view v) {
  switch (i) {
    case 0: set_text(&dlr->id, v); break;
    case 1: dlr->created = static_cast<time_t>(to_long(v)); break;
    case 2: dlr->expires = static_cast<time_t>(to_long(v)); break;
    case 3: set_text(&dlr->destaddr, v); break;
    case 4: set_text(&dlr->keyword, v); break;
    case 5: set_text(&dlr->keywordin, v); break;
    case 6: set_text(&dlr->connectorname, v); break;
    case 7: set_text(&dlr->route, v); break;
    case 8: set_text(&dlr->xusername, v); break;
    case 9: dlr->flags = static_cast<int>(to_long(v)); break;
    default: break;
  }
}
// The index of the last field line. dlrs_read ignores lines beyond it and uses it to tell whether
// a record at the end of the text is whole.
constexpr int kFlagsLine = 9;

// ---- per-record files ----

// Matches "name: " at the start of line; the value after it, or null.
const char *value_of(const char *line, const char *name) {
  if (line == nullptr || name == nullptr) return nullptr;
  size_t n = strlen(name);
  // The order of the tests keeps the reads inside line: line[n] is read only after n characters
  // matched, and line[n + 1] only after the colon. The colon also separates names that share a
  // prefix: "destaddrin: 5" does not match "destaddr", as an "i" stands where the colon must be.
  if (strncmp(line, name, n) != 0 || line[n] != ':' || line[n + 1] != ' ') return nullptr;
  return line + n + 2;
}

// parse_line writes through a pointer made from offset and cast according to kind, so kind must
// agree with the real type of the dlr_t member; the compiler cannot check this.
struct NumberField {
  const char *name;
  enum { INT, TIME, STATUS, IGNORED } kind;
  size_t offset;
};

// An IGNORED entry makes its line known without storing it, so its offset is never used.
const NumberField kNumbers[] = {
    {"status", NumberField::STATUS, offsetof(dlr_t, status)},
    {"flags", NumberField::INT, offsetof(dlr_t, flags)},
    {"created", NumberField::TIME, offsetof(dlr_t, created)},
    {"expires", NumberField::TIME, offsetof(dlr_t, expires)},
    {"expired", NumberField::TIME, offsetof(dlr_t, expired)},
    {"submitted", NumberField::TIME, offsetof(dlr_t, submitted)},
    {"done", NumberField::TIME, offsetof(dlr_t, donets)},
    {"state", NumberField::IGNORED, 0},
};

struct TextField {
  const char *name;
  size_t offset;  // of the vbuf_t in dlr_t
};

// Each offset must be that of a vbuf_t, nested ones included, because parse_line casts it to one
// unchecked.
const TextField kTexts[] = {
    {"sourceaddr", offsetof(dlr_t, sourceaddr)},
    {"destaddr", offsetof(dlr_t, destaddr)},
    {"destaddrin", offsetof(dlr_t, destaddrin.address)},
    {"keyword", offsetof(dlr_t, keyword)},
    {"keywordin", offsetof(dlr_t, keywordin)},
    {"connector", offsetof(dlr_t, connectorname)},
    {"route", offsetof(dlr_t, route)},
    {"username", offsetof(dlr_t, xusername)},
    {"dlraddress", offsetof(dlr_t, dlraddress)},
    {"dlrpid", offsetof(dlr_t, dlrpid)},
};

// Numeric names are tried first, then text names; the first match ends the line. A line with an
// unknown name changes nothing, and a name that appears twice keeps its later value.
void parse_line(dlr_t *dlr, const char *line) {
  char *base = reinterpret_cast<char *>(dlr);
  for (const NumberField &f : kNumbers) {
    const char *value = value_of(line, f.name);
    if (value == nullptr) continue;
    // Skips whatever precedes the first digit, a minus sign included, so "flags: x12y3" stores 12.
    const char *digits = strpbrk(value, "0123456789");
    if (digits == nullptr) return;  // a line without digits is ignored
    long v = to_long(digits);
    switch (f.kind) {
      case NumberField::INT: *reinterpret_cast<int *>(base + f.offset) = static_cast<int>(v); break;
      case NumberField::TIME:
        *reinterpret_cast<time_t *>(base + f.offset) = static_cast<time_t>(v);
        break;
      case NumberField::STATUS:
        *reinterpret_cast<dlrvalue_t *>(base + f.offset) = static_cast<dlrvalue_t>(v);
        break;
      case NumberField::IGNORED: break;
    }
    return;
  }
  for (const TextField &f : kTexts)
    if (dlr_parsestring_vbuf(line, f.name, reinterpret_cast<vbuf_t *>(base + f.offset)) == 0)
      return;
}

// The hook is copied under load_lock but called after the lock is dropped, so it may itself call
// functions that take load_lock, which is not recursive. Without a hook or a directory node the
// file is unlinked directly. A failure is only logged.
void remove_file(dirinfo_t *dir, const char *path) {
  dlr_spool_unlink_t fn;
  {
    std::lock_guard<std::mutex> g(load_lock);
    fn = spool_unlink;
  }
  int rc = fn != nullptr && dir != nullptr ? fn(dir, path) : unlink(path);
  if (rc != 0) xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: cannot delete `%s'\n", "dlr_unlink", path);
}

// The caller owns the returned note and must free it with dlr_fileinfo_free. Null means the list
// is empty, which ends the import loop.
dlr_fileinfo_t *take_note(void) {
  std::lock_guard<std::mutex> g(load_lock);
  if (load_list.empty()) return nullptr;
  dlr_fileinfo_t *info = load_list.front();
  load_list.pop_front();
  return info;
}

}  // namespace

dlr_fileinfo_t *dlr_fileinfo_create(const char *path, dirinfo_t *dir) {
  dlr_fileinfo_t *info = static_cast<dlr_fileinfo_t *>(calloc(1, sizeof *info));
  if (info == nullptr) return nullptr;
  info->dir = dir;
  info->path = strdup(path != nullptr ? path : "");
  if (info->path == nullptr) {
    free(info);
    return nullptr;
  }
  return info;
}

void dlr_fileinfo_free(dlr_fileinfo_t *info) {
  if (info == nullptr) return;
  free(info->path);
  free(info);
}

// Passing null makes remove_file go back to plain unlink.
void dlr_set_spool_unlink(dlr_spool_unlink_t fn) {
  std::lock_guard<std::mutex> g(load_lock);
  spool_unlink = fn;
}

void dlr_getfilename(vbuf_t *out) {
  if (out == nullptr) return;
  vbuf_init(out);
  vbuf_append(out, kivdir != nullptr ? kivdir : ".");
  vbuf_appendbyte(out, '/');
  vbuf_append(out, kFileName);
}

// cur is null between records and set while one is being filled. The lines "!7", "!100", "!200"
// and "" give id 7, created 100 and expires 200, and the empty line then saves the record.
int dlrs_read(const char *text, size_t len, const char *path, dlr_save_t save) {
  Lines lines(text, len);
  std::string_view line;
  dlr_t *cur = nullptr;
  int field = 0;  // the next field line of cur
  while (lines.next(&line)) {
    if (cur == nullptr) {
      // Between records only an id line is accepted, so a second separator in a row refuses the
      // text too. cur is null here and needs no freeing, but records completed earlier have
      // already gone to save.
      if (line.empty() || line[0] != '!') {
        xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %.*s\n", "dlrs_load",
             path != nullptr ? path : kFileName, static_cast<int>(line.size()), line.data());
        return -1;
      }
      cur = dlr_create();
      set_list_field(cur, 0, line.substr(1));
      field = 1;
      continue;
    }
    if (line.empty() || line[0] != '!') {  // the record ends (early: its other fields stay empty)
      save(cur);
      cur = nullptr;
      continue;
    }
    // After the flags line field stays at 10, so further "!" lines of the same record are skipped.
    if (field <= kFlagsLine) set_list_field(cur, field++, line.substr(1));
  }
  if (cur != nullptr) {
    // The text ended without a separator. field is 10 once the flags line was read, so such a
    // record counts as whole; one that stopped after its expires line has field 3 and is freed.
    if (field > kFlagsLine)
      save(cur);
    else
      dlr_free(cur);  // cut off before its flags
  }
  return 0;
}

void dlrs_load(void) {
  vbuf_t path;
  vbuf_init0(&path);
  dlr_getfilename(&path);
  std::string text;
  // A missing file is the ordinary case and returns without a log line.
  if (access(path.ptr, F_OK) != 0) {
    vbuf_freeptr(&path);
    return;
  }
  if (!read_file(path.ptr, &text)) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot read %s: %s\n", __func__, path.ptr,
         strerror(errno));
    vbuf_freeptr(&path);
    return;
  }
  // The file is deleted only after every record has gone through dlr_save, so a stop in the middle
  // leaves it to be read again at the next start.
  if (dlrs_read(text.data(), text.size(), path.ptr, dlr_save) == 0) {
    if (unlink(path.ptr) != 0)
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot delete %s\n", __func__, path.ptr);
  } else {
    // A form this program does not read is kept for whoever can.
    std::string bad = std::string(path.ptr) + ".bad";
    if (rename(path.ptr, bad.c_str()) != 0)
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot rename %s to %s\n", __func__, path.ptr,
           bad.c_str());
    else
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: %s kept as %s\n", __func__, path.ptr, bad.c_str());
  }
  vbuf_freeptr(&path);
}

int dlr_parseint(const char *line, const char *name, long *dest) {
  const char *value = value_of(line, name);
  if (value == nullptr) return -1;
  const char *digits = strpbrk(value, "0123456789");
  if (digits != nullptr && dest != nullptr) *dest = to_long(digits);
  return 0;
}

int dlr_parsestring_vbuf(const char *line, const char *name, vbuf_t *dest) {
  const char *value = value_of(line, name);
  if (value == nullptr) return -1;
  if (dest != nullptr) set_text(dest, value);
  return 0;
}

// For the path "spool/3/dlr-42.txt" the base name is "dlr-42.txt", the prefix goes, and the id is
// "42". Without a "." the whole rest is the id, and a null path gives an empty one.
dlr_t *dlr_parse_file(const char *text, size_t len, const char *path) {
  dlr_t *dlr = dlr_create();
  std::string_view base(path != nullptr ? path : "");
  size_t slash = base.rfind('/');
  if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.compare(0, 4, "dlr-") == 0) base.remove_prefix(4);
  set_text(&dlr->id, base.substr(0, base.find('.')));
  if (path != nullptr)
    vbuf_set_slice(&dlr->filename, slice_t{static_cast<uint32_t>(strlen(path)), path});
  Lines lines(text, len);
  std::string_view line;
  std::string buf;
  while (lines.next(&line)) {
    // parse_line uses C string functions, and a view into text has no terminating NUL, so each
    // line is copied first.
    buf.assign(line.data(), line.size());
    parse_line(dlr, buf.c_str());
  }
  return dlr;
}

namespace {

// Reads and saves the noted file. *dropped: the record was refused (and freed); *saved: stored.
dlr_t *do_load(dlr_fileinfo_t *info, int *dropped, int *saved) {
  *dropped = 0;
  *saved = 0;
  std::string text;
  if (info == nullptr || !read_file(info->path, &text)) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: could not open file %s\n", "dlr_do_load",
         info != nullptr ? info->path : "");
    return nullptr;
  }
  dlr_t *dlr = dlr_parse_file(text.data(), text.size(), info->path);
  // Set before the save, since dlr_unlink needs the node together with the file name to delete the
  // file.
  dlr->dirinfo = info->dir;
  int rc = dlr_save2(dlr, dropped);
  // A refused record is already freed, so this test must come before dlr is used again. A null
  // result with *dropped at 0 means the file could not be read.
  if (*dropped) return nullptr;
  *saved = rc == 0 && (dlr_get_flags(dlr) & DLR_FLAG_STORED) != 0;
  return dlr;
}

}  // namespace

dlr_t *dlr_do_load(dlr_fileinfo_t *info) {
  int dropped = 0, saved = 0;
  return do_load(info, &dropped, &saved);
}

void dlr_unlink(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->filename) == 0) return;
  remove_file(static_cast<dirinfo_t *>(dlr->dirinfo), vbuf_notnull(&dlr->filename));
  // Clearing the name makes a second call return at once.
  vbuf_set_slice(&dlr->filename, slice_t{0, nullptr});
  dlr->dirinfo = nullptr;
}

void dlr_load(const char *path, dirinfo_t *node) {
  dlr_fileinfo_t *info = dlr_fileinfo_create(path, node);
  if (info == nullptr) return;
  {
    std::lock_guard<std::mutex> g(load_lock);
    // If no note could be allocated the function has already returned, and the file simply stays
    // on disk.
    load_list.push_back(info);
  }
  periodic_log(kNoteTitle, nullptr);
}

int dlr_import_files(int convert) {
  // The override applies to every save in the loop and must be set back to -1 on any way out, or
  // later saves would keep ignoring the setting.
  dlr_set_persist_override(convert ? 1 : 0);
  int n = 0;
  while (dlr_fileinfo_t *info = take_note()) {
    int dropped = 0, saved = 0;
    dlr_t *dlr = do_load(info, &dropped, &saved);
    if (dropped) {
      // The record is gone by now, so the path and node come from the note.
      remove_file(info->dir, info->path);  // a duplicate or a record without id
    } else if (dlr != nullptr && saved) {
      // The id is copied so that the lookup does not depend on the record's own buffer. The record
      // is then taken by id, and dlr_release ends that use. A record that cannot be taken keeps
      // its file here but is still counted.
      std::string id(vbuf_notnull(&dlr->id), vbuf_length(&dlr->id));
      if (dlr_t *held = dlr_extractbyid(id.data(), static_cast<int>(id.size()))) {
        dlr_unlink(held);
        dlr_release(held);
      }
      n++;
    }
    dlr_fileinfo_free(info);
    periodic_log(kConvertTitle, nullptr);
  }
  periodic_log(nullptr, nullptr);
  dlr_set_persist_override(-1);
  return n;
}

int dlr_import(int convert) {
  // A failed backend load returns before any note is taken, so the noted files stay on the list
  // and on disk.
  if (dlr_db_loadall(convert ? 0 : 1) != 0) return -1;
  dlr_import_files(convert);
  return 0;
}
