// Mapping tables: byte-string replacements read from a connector's MAPPING file, applied to the
// texts of received (IN) and sent (OUT) messages and to the keyword (OUT).
//
// The file holds blocks "IN <" or "OUT <", one entry a line ("find replacement"), closed by ">";
// a second block of one table replaces the first. A value is a list of parts separated by commas:
// two hexadecimal digits for one byte, or a string in double quotes taken byte for byte, which
// ends the value. The value to find is never empty; the replacement may be. Any error gives no
// mapping at all.
//
// A mapping is built when its connector is created and only read afterwards, by many instance
// threads at once without a lock. Each table keeps, beside its entries in file order, the set of
// bytes some entry begins with, so that a text is copied in runs between the places where an
// entry may match.
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/matcher.h"
#include "config/configreader.h"
#include "policy/mapping.h"

namespace {

struct Entry {
  std::string in;   // never empty
  std::string out;  // may be empty
};

struct Table {
  std::vector<Entry> entries;
  std::array<bool, 256> starts{};  // a byte that some entry begins with

  void add(Entry e) {
    starts[static_cast<unsigned char>(e.in[0])] = true;
    entries.push_back(std::move(e));
  }
};

struct MatcherHolder {
  regexp_matcher_t m{};
  bool ok = false;
  MatcherHolder() { ok = matcher_init(&m, REGEXP_MATCHER_MAPPING_ENTRY) == 0; }
  ~MatcherHolder() {
    if (ok) matcher_destroy(&m);
  }
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

struct mapping_s {
  std::unique_ptr<Table> in, out;  // null when the file has no such block
};

namespace {

// The state of one file read.
struct LoadInfo {
  int state = 0;  // 0 outside a block, MAPPING_IN or MAPPING_OUT inside one
  std::string filename;
  mapping_t *mapping = nullptr;
  std::unique_ptr<Table> table;  // the block being filled
  MatcherHolder matcher;
};

// One value of an entry line; false when it is bad.
bool mapping_parse_value(const char *text, size_t len, std::string *out) {
  out->clear();
  size_t pos = 0;
  while (pos < len) {
    if (text[pos] == '"') {
      const void *end = memchr(text + pos + 1, '"', len - pos - 1);
      if (end == nullptr) return false;
      out->append(text + pos + 1, static_cast<const char *>(end) - (text + pos + 1));
      return true;  // what follows the closing quote is ignored
    }
    size_t run = 0;
    while (pos + run < len && is_hex(text[pos + run])) run++;
    if (run == 1)
      xlog(XLOG_ERROR, "%s: Invalid hex value: `%.*s' in a mapping file.\n", "mapping_load",
           static_cast<int>(len), text);
    if (run != 2) return false;
    out->push_back(static_cast<char>(hex_value(text[pos]) << 4 | hex_value(text[pos + 1])));
    pos += 2;
    if (pos == len) return true;
    if (text[pos] != ',' || ++pos == len) return false;
  }
  return false;  // an empty value
}

// One line; 0 to go on, -1 for a syntax error.
int read_line(LoadInfo *info, const vbuf_t *line) {
  regexp_matcher_t *m = &info->matcher.m;
  const int len = static_cast<int>(vbuf_length(line));
  if (matcher_match2(m, vbuf_notnull(line), len) < 1 ||
      static_cast<int>(vbuf_length(matcher_result_vbuf(m, 0))) != len)
    return -1;
  const vbuf_t *first = matcher_result_vbuf(m, 1);
  const vbuf_t *second = matcher_result_vbuf(m, 2);
  if (vbuf_length(first) == 0) {  // ">"
    if (info->state == 0) return -1;
    (info->state == MAPPING_IN ? info->mapping->in : info->mapping->out) = std::move(info->table);
    info->state = 0;
    return 0;
  }
  if (info->state == 0) {
    if (vbuf_strcmp(second, "<") != 0) return -1;
    if (vbuf_strcmp(first, "IN") == 0) {
      info->state = MAPPING_IN;
    } else if (vbuf_strcmp(first, "OUT") == 0) {
      info->state = MAPPING_OUT;
    } else {
      return -1;
    }
    info->table = std::make_unique<Table>();
    return 0;
  }
  Entry e;
  if (!mapping_parse_value(vbuf_notnull(first), vbuf_length(first), &e.in) || e.in.empty() ||
      !mapping_parse_value(vbuf_notnull(second), vbuf_length(second), &e.out))
    return -1;
  info->table->add(std::move(e));
  return 0;
}

int read_line_cb(void *ctx, vbuf_t *line, int row) {
  LoadInfo *info = static_cast<LoadInfo *>(ctx);
  if (read_line(info, line) == 0) return 0;
  xlog(XLOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", "mapping_load", row,
       info->filename.c_str());
  return -1;
}

}  // namespace

mapping_t *mapping_load(const char *file) {
  if (file == nullptr || *file == '\0') return nullptr;
  xlog(XLOG_DEBUG, "%s: file=%s\n", "mapping_load", file);
  LoadInfo info;
  if (!info.matcher.ok) return nullptr;
  info.filename = file;
  std::unique_ptr<mapping_t> mapping(new mapping_t);
  info.mapping = mapping.get();
  config_reader_t reader;
  config_reader_init_with_row(&reader, read_line_cb, 0);
  if (config_reader_read(&reader, slice_from_str(file), &info) != 0) return nullptr;
  if (info.state != 0) {
    xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", "mapping_load", file);
    return nullptr;
  }
  return mapping.release();
}

// Weak, so a test program scripts a mapping by defining its own.
__attribute__((weak)) int mapping_apply(const mapping_t *mapping, int direction,
                                        const vbuf_t *text, vbuf_t *output) {
  if (mapping == nullptr) return -1;
  const Table *t = direction == MAPPING_IN    ? mapping->in.get()
                   : direction == MAPPING_OUT ? mapping->out.get()
                                              : nullptr;
  if (t == nullptr || t->entries.empty()) return -1;
  const char *p = vbuf_notnull(text);
  const size_t len = vbuf_length(text);
  size_t pos = 0, run = 0;  // bytes from run to pos are copied as they are
  while (pos < len) {
    const Entry *hit = nullptr;
    if (t->starts[static_cast<unsigned char>(p[pos])]) {
      for (const Entry &e : t->entries)
        if (e.in.size() <= len - pos && memcmp(p + pos, e.in.data(), e.in.size()) == 0) {
          hit = &e;
          break;
        }
    }
    if (hit == nullptr) {
      pos++;
      continue;
    }
    vbuf_append2(output, p + run, static_cast<int>(pos - run));
    vbuf_append2(output, hit->out.data(), static_cast<int>(hit->out.size()));
    xlog(XLOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", "mapping_apply",
         static_cast<int>(hit->in.size()), hit->in.data(), static_cast<int>(hit->out.size()),
         hit->out.data());
    pos += hit->in.size();
    run = pos;
  }
  vbuf_append2(output, p + run, static_cast<int>(pos - run));
  return static_cast<int>(vbuf_length(output));
}

void mapping_free(mapping_t *mapping) { delete mapping; }
