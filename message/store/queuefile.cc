// The queue text file reader and the shutdown flush of the queues.
//
// The hooks are set once at start and only read afterwards.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/text/numparse.h"
#include "base/log/progress.h"
#include "base/text/util.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/queuefile.h"

namespace {

queues_hooks_t hooks = {};

// Keys whose decoded bytes are stored through qe_option_add2; UDH and MESSAGE are hexadecimal as
// well but take their own branches in add_option.
bool is_hex_option(int key) {
  return key == OZM_KEY_SOURCESUBADDRESS || key == OZM_KEY_DESTSUBADDRESS ||
         key == OZM_KEY_HEADER || key == OZM_KEY_KEYWORD || key == OZM_KEY_ITSSESSIONINFO;
}

// Checks the whole value before touching out, so after a false return out is still as the caller
// initialised it. Two digits make one byte: "0A1B" gives two bytes, "0A1" is refused for its odd
// length, and an empty value passes.
bool decode_hex(const char *p, size_t len, vbuf_t *out) {
  if (len % 2) return false;
  for (size_t i = 0; i < len; i++)
    if (!isxdigit((unsigned char)p[i])) return false;
  vbuf_init_from_hex(out, p, (int)len);
  return true;
}

// The option number at the start of a line: digits only, above 0.
int parse_key(const char *p) {
  // Nine digits stay below INT_MAX, so length alone rules out overflow. A result of -1 makes the
  // reader skip the line.
  if (!*p || strlen(p) > 9) return -1;
  for (const char *q = p; *q; q++)
    if (*q < '0' || *q > '9') return -1;
  int64_t key = 0;
  return num_parse(p, strlen(p), 10, 1, INT_MAX, &key, nullptr) == NUM_OK ? (int)key : -1;
}

// A decimal number that fits an INT option (the two 32-bit extremes excluded).
bool int_value(const char *p, int *out) {
  // The sign is stepped over for the digit check only; num_parse below gets the text with its
  // sign.
  const char *q = (*p == '-') ? p + 1 : p;
  // Ten digits is the length of INT_MAX: "2147483646" is accepted, "2147483647" fails the range
  // below, and "12345678901" is refused here. On false, out is unchanged and add_option keeps the
  // value as text.
  if (!*q || strlen(q) > 10) return false;
  for (const char *r = q; *r; r++)
    if (*r < '0' || *r > '9') return false;
  int64_t v = 0;
  if (num_parse(p, strlen(p), 10, INT_MIN + 1LL, INT_MAX - 1LL, &v, nullptr) != NUM_OK)
    return false;
  *out = (int)v;
  return true;
}

// Stores one option by its kind: the id as text, hexadecimal kinds as bytes, and the rest as an
// integer where the value fits one, otherwise as text.
void add_option(QE *qe, int key, const char *value, size_t len, const std::string &path) {
  // An id of digits must not reach int_value: "0012" would become 12 and no longer match the
  // stored id.
  if (key == OZM_KEY_ID) {
    qe_option_add2(qe, key, value, (int)len);
    return;
  }
  if (is_hex_option(key) || key == OZM_KEY_UDH || key == OZM_KEY_MESSAGE) {
    vbuf_t bytes;
    vbuf_init0(&bytes);
    if (!decode_hex(value, len, &bytes)) {
      xlog(XLOG_WARNING, "%s: option %d in `%s' is not hexadecimal, skipped\n", "queues_loadfile",
           key, path.c_str());
    } else if (key == OZM_KEY_UDH) {
      // A repeated UDH line replaces the earlier header, which is freed first so that it does not
      // leak.
      udh_free(qe->udh);
      int used = 0;
      qe->udh = udh_parse(udh_create(UDH_FLAG_KEEP_CONCAT), bytes.ptr, &used, (int)bytes.len);
    } else if (key == OZM_KEY_MESSAGE) {
      // Takes the hexadecimal text, not the decoded bytes; for this key the decoding above serves
      // as the check of the value.
      qe_set_message_from_hex(qe, value, (int)len);
    } else {
      qe_option_add2(qe, key, bytes.ptr, (int)bytes.len);
    }
    vbuf_freeptr(&bytes);
    return;
  }
  // For these keys a value already in the message is removed first, so the one from the line takes
  // its place.
  if (key == OZM_KEY_MSGTYPE || key == OZM_KEY_STATUS || key == OZM_KEY_QPRIORITY)
    qe_option_delete(qe, key);
  int v = 0;
  // Addresses stay text even when they are all digits, since a leading zero would be lost in an
  // integer.
  if (key != OZM_KEY_SOURCEADDR && key != OZM_KEY_DESTADDR && int_value(value, &v))
    qe_option_addint(qe, key, v);
  else
    qe_option_add2(qe, key, value, (int)len);
}

}  // namespace

// Copies the table, so the caller's struct may go away afterwards, but what insert_arg points to
// must live as long as the hooks are used. Null clears all hooks.
void queues_set_hooks(const queues_hooks_t *h) { hooks = h ? *h : queues_hooks_t{}; }

int queues_loadfile(const char *dirname, const char *filename, dirinfo_t *dirinfo) {
  static const char op[] = "queues_loadfile";
  if (!filename) return 0;
  std::string path = dirname ? std::string(dirname) + "/" + filename : std::string(filename);
  if (!hooks.insert) {
    // Nothing could take the messages over: the file stays for a start that can.
    xlog(XLOG_ERROR, "%s: no queue to load `%s' into, file left in place\n", op, path.c_str());
    return 0;
  }
  xlog(XLOG_DEBUG, "%s: Loading queue from `%s'\n", op, path.c_str());
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return 0;
  regexp_matcher_t m;
  if (matcher_init(&m, REGEXP_MATCHER_WORD_WORD) != 0) {
    fclose(fp);
    return -1;
  }
  int queued = 0;
  QE *qe = nullptr;
  // Ends the current message, if there is one. The pointer is dropped whatever insert returns,
  // because insert takes the message over; with qe null, repeated empty lines do nothing.
  auto hand_over = [&]() {
    if (!qe) return;
    if (hooks.insert(qe, hooks.insert_arg) == 0) {
      queued++;
      if (dirinfo && hooks.dirinfo_addchild) hooks.dirinfo_addchild(dirinfo);
      periodic_log("loaded message", nullptr);
    }
    qe = nullptr;
  };
  vbuf_t line;
  vbuf_init0(&line);
  while (vbuf_gets(&line, fp) >= 0) {
    // In a file with CR LF line ends a blank line arrives as a lone "\r"; without this it would
    // not end the message.
    if (line.len > 0 && line.ptr[line.len - 1] == '\r') line.ptr[--line.len] = 0;
    if (line.len == 0) {
      hand_over();
      continue;
    }
    if (matcher_match2(&m, line.ptr, (int)line.len) < 3) continue;
    int key = parse_key(matcher_result(&m, 1));
    if (key < 0) continue;
    const vbuf_t *value = matcher_result_vbuf(&m, 2);
    // Created at the first usable option, so blank or unmatched lines alone queue no empty
    // message.
    if (!qe) qe = qe_create_at(time(nullptr));
    add_option(qe, key, value->ptr, value->len, path);
  }
  hand_over();
  vbuf_freeptr(&line);
  matcher_destroy(&m);
  fclose(fp);
  // Deleted after the last message was handed over; a crash during the loop leaves the file for
  // the next start.
  unlink(path.c_str());
  return queued;
}

void queues_load(void) {
  time_t start = time(nullptr);
  int n = queues_loadfile(kivdir, "queues.dat", nullptr);
  if (!hooks.insert) return;  // the file was left for a start that can queue its messages
  std::string path = kivdir ? std::string(kivdir) + "/queues.dat" : std::string("queues.dat");
  unlink(path.c_str());
  if (n > 0)
    xlog(XLOG_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__, (long)(time(nullptr) - start),
         n);
}

void queue_clear(connector_t *cc, list_t *queue, int flush) {
  if (!queue) return;
  const qe_db_hooks_t *db = qe_db_get_hooks();
  slice_t name = (cc && db->connector_name) ? db->connector_name(cc) : slice_t{};
  list_lock(queue);
  if (name.len)
    xlog(XLOG_DEBUG2, "%s: %.*s clear list at %p with %d elements\n", __func__, (int)name.len,
         name.ptr, (void *)queue, list_size(queue));
  else
    xlog(XLOG_DEBUG2, "%s: clear list at %p with %d elements\n", __func__, (void *)queue,
         list_size(queue));
  vbuf_t buf;
  // One buffer serves all saves of the loop.
  vbuf_init3(&buf, 4096, 0);
  // Each message leaves the list before it is saved and freed, so the list never points to a freed
  // one. The list lock is held across the saves.
  while (QE *qe = static_cast<QE *>(list_extractfirst(queue))) {
    if (flush) qe_db_save(cc, qe, &buf);
    qe_free2(qe, 0);
  }
  vbuf_freeptr(&buf);
  list_unlock(queue);
}

void queues_flush(int flush) {
  if (hooks.foreach_connector_list) {
    // The callback is a plain function pointer, so its lambda cannot capture; flush and the last
    // connector seen travel through arg instead.
    struct Ctx {
      connector_t *last = nullptr;
      int flush;
    } ctx{nullptr, flush};
    hooks.foreach_connector_list(
        [](connector_t *cc, list_t *list, void *arg) {
          Ctx *c = static_cast<Ctx *>(arg);
          // Logs once for a run of lists of the same connector, not once per list.
          if (cc != c->last) {
            const qe_db_hooks_t *db = qe_db_get_hooks();
            slice_t name = (cc && db->connector_name) ? db->connector_name(cc) : slice_t{};
            xlog(XLOG_DEBUG, "%s: %.*s flushing queues\n", "queues_flush", (int)name.len,
                 name.ptr ? name.ptr : "");
            c->last = cc;
          }
          queue_clear(cc, list, c->flush);
        },
        &ctx);
  }
  if (hooks.orphans_flush) hooks.orphans_flush(flush);
}
