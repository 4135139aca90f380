// Notifier rules: their life cycle and the NOTIFY value parser. A rule is built whole by the
// parser before it joins its connector's list; after that only `not_before` changes, under the
// rule's own lock (see log/notify.cc).
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "connector/log/notifiertype.h"

namespace {

// States of the NOTIFY value scanner, named after the field being read. A value runs
// TYPE:INTERVAL:CONNECTOR:DESTADDR, optionally followed by a colon and NAME=VALUE pairs separated
// by commas. Only the queue-size type passes through STATE_TYPE_VALUE, for the threshold after its
// `>`; the other types go straight to STATE_INTERVAL.
typedef enum notifier_parse_state_e {
  STATE_TYPE = 0,
  STATE_TYPE_VALUE = 1,
  STATE_INTERVAL = 2,
  STATE_INTERVAL_WAIT_FOR_SEPARATOR = 3,
  STATE_CONNECTOR = 4,
  STATE_DESTADDR = 5,
  STATE_OPTION_NAME = 6,
  STATE_OPTION_VALUE = 7,
} notifier_parse_state_t;

// The word is accepted when the text is a leading part of it (an empty text included).
bool type_prefix(const char *word, const char *text, size_t len) {
  return len <= strlen(word) && strncmp(word, text, len) == 0;
}

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool option_name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// Takes void * so that pbuf_init can be given it as the callback that frees a rule. The lock, both
// buffers and the option header must have been initialised, even for a rule whose parse failed
// halfway.
void notifier_free(void *item) {
  notifier_t *n = static_cast<notifier_t *>(item);
  if (n == nullptr) return;
  mutex_destroy(&n->lock);
  vbuf_freeptr(&n->connector);
  vbuf_freeptr(&n->destaddr);
  ozm_oh_destroy(&n->oh);
  free(n);
}

// Registers notifier_free with each list, which is what makes the lists own their rules. It has to
// run before rules are appended or the lists are cleared or destroyed.
void notifiers_init(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_init(&list, 0, 0, notifier_free);
}

void notifiers_clear(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_clear(&list);
}

void notifiers_destroy(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_destroy(&list);
}

// Scans the text once, storing each field when its separator is met. For example,
// `QUEUESIZE>500:5m:ops:123` gives value 500, interval 300, connector `ops` and destaddr `123`.
// The notifier must already be initialised. On -1 it may be partly filled and *type already set,
// so the caller has to discard both.
int notifier_parse_from_str(notifier_t *notifier, const char *str, notifier_type_t *type) {
  static const char fn[] = "notifier_parse_from_str";
  if (notifier == nullptr || str == nullptr || type == nullptr) return -1;
  xlog(XLOG_DEBUG2, "%s: parse `%s'\n", fn, str);
  notifier_parse_state_t state = STATE_TYPE;
  size_t start = 0;  // where the current field starts
  int unit = 1;
  long number = 0;
  int option_key = 0;
  const size_t len = strlen(str);
  for (size_t i = 0; i < len; i++) {
    const char c = str[i];
    switch (state) {
      case STATE_TYPE:
        if (isalpha(static_cast<unsigned char>(c))) break;
        if (c == ':') {
          // Abbreviations work because the three words start with different letters: `F:` selects
          // FLOOD. The comparison is case sensitive, and a bare `:` matches STATECHANGE, the first
          // word tested.
          if (type_prefix("STATECHANGE", str, i))
            *type = NOTIFIER_STATE_CHANGE;
          else if (type_prefix("FLOOD", str, i))
            *type = NOTIFIER_FLOOD;
          else if (type_prefix("THROTTLE", str, i))
            *type = NOTIFIER_THROTTLE;
          else {
            xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", fn, (int)i, str);
            return -1;
          }
          state = STATE_INTERVAL;
          start = i + 1;
          break;
        }
        // Unlike the other types, QUEUESIZE must be spelled out in full, since both the length and
        // the text up to `>` are compared.
        if (c == '>' && i + 1 == strlen("QUEUESIZE>") && strncmp(str, "QUEUESIZE>", i + 1) == 0) {
          *type = NOTIFIER_QUEUE_SIZE_OVER;
          state = STATE_TYPE_VALUE;
          start = i + 1;
          break;
        }
        xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", fn, (int)(i + 1), str);
        return -1;
      case STATE_TYPE_VALUE:
        if (isdigit(static_cast<unsigned char>(c))) break;
        if (c != ':') {
          xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, c, str);
          return -1;
        }
        {
          // strtol stops at the colon, so a missing number yields 0. It saturates at LONG_MAX on
          // overflow, and the clamp then keeps the value within int.
          const long threshold = strtol(str + start, nullptr, 10);
          notifier->value = threshold > INT_MAX ? INT_MAX : (int)threshold;
        }
        state = STATE_INTERVAL;
        start = i + 1;
        break;
      case STATE_INTERVAL:
        if (isdigit(static_cast<unsigned char>(c))) break;
        number = strtol(str + start, nullptr, 10);
        if (c == 'm') {
          unit = 60;
        } else if (c == 's') {
          unit = 1;
        } else if (c == ':') {
          unit = 1;
          // Stepping back cancels the loop's increment, so the next state sees this same colon. i
          // is at least 1 here because a type separator came before, so it cannot wrap.
          i--;  // read again as the separator
        } else {
          xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", fn, c, str);
          return -1;
        }
        state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
        break;
      case STATE_INTERVAL_WAIT_FOR_SEPARATOR: {
        if (c != ':') {
          xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, c, str);
          return -1;
        }
        // Capped before the unit is applied, so a huge number cannot overflow.
        const long cap = 1000000000L;
        // With unit 60 the limit is 16666666 minutes: `5m` gives 300 seconds, while `20000000m`
        // becomes the cap of 1000000000, which still fits the int interval.
        long seconds = number > cap / unit ? cap : number * unit;
        // A rule must not fire again at once: a queue-size notice carried by its own connector
        // would otherwise notify while it is being inserted.
        if (seconds < 1) {
          xlog(XLOG_WARNING, "%s: notifier interval %ld in `%s' raised to 1 second\n", fn, seconds,
               str);
          seconds = 1;
        }
        notifier->interval = (int)seconds;
        state = STATE_CONNECTOR;
        start = i + 1;
        break;
      }
      case STATE_CONNECTOR:
        if (c != ':') break;
        vbuf_set_slice(&notifier->connector, slice_t{(uint32_t)(i - start), str + start});
        state = STATE_DESTADDR;
        start = i + 1;
        break;
      case STATE_DESTADDR:
        // A colon ends the address, so the address itself cannot contain one.
        if (c != ':') break;
        vbuf_set_slice(&notifier->destaddr, slice_t{(uint32_t)(i - start), str + start});
        state = STATE_OPTION_NAME;
        start = i + 1;
        break;
      case STATE_OPTION_NAME: {
        if (option_name_char(c)) break;
        if (c != '=') {
          xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", fn, c, str);
          return -1;
        }
        // The name is passed with its length because it is not terminated inside str. An unknown
        // or system keyword rejects the whole rule, not just this option.
        const ozm_kwh_t *kwh = ozm_getkwh((int)(i - start), str + start);
        if (kwh == nullptr || ozm_issystemkwh(kwh)) {
          xlog(XLOG_ERROR, "%s: invalid option name `%.*s'\n", fn, (int)(i - start), str + start);
          return -1;
        }
        option_key = kwh->key;
        state = STATE_OPTION_VALUE;
        start = i + 1;
        break;
      }
      case STATE_OPTION_VALUE:
        // Only a comma ends a value, so a value may contain `:` or `=` but no comma.
        if (c != ',') break;
        ozm_option_add2(&notifier->oh, option_key, str + start, (int)(i - start));
        state = STATE_OPTION_NAME;
        start = i + 1;
        break;
    }
  }
  // The last field has no separator after it and is stored here. The text may only end in an
  // address or an option value; a trailing colon after the address or a trailing comma leaves
  // STATE_OPTION_NAME and fails.
  if (state == STATE_DESTADDR) {
    vbuf_set_slice(&notifier->destaddr, slice_t{(uint32_t)(len - start), str + start});
  } else if (state == STATE_OPTION_VALUE) {
    ozm_option_add2(&notifier->oh, option_key, str + start, (int)(len - start));
  } else {
    xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", fn, str);
    return -1;
  }
  xlog(XLOG_DEBUG2,
       "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n", fn,
       static_cast<void *>(notifier), (int)*type, notifier->value, notifier->interval,
       vbuf_tostring(&notifier->connector), vbuf_tostring(&notifier->destaddr));
  return 0;
}

notifier_t *notifier_create_from_str(const char *str, notifier_type_t *type) {
  if (str == nullptr || *str == 0 || type == nullptr) return nullptr;
  // Zeroed memory matters: value stays 0 for types without a threshold, and a zero not_before lets
  // the rule fire on its first event.
  notifier_t *n = static_cast<notifier_t *>(calloc(1, sizeof(notifier_t)));
  if (n == nullptr) return nullptr;
  mutex_init(&n->lock);
  vbuf_init(&n->connector);
  vbuf_init(&n->destaddr);
  ozm_oh_init(&n->oh, 0);
  // All members are initialised before parsing, so notifier_free can release a half-filled rule.
  if (notifier_parse_from_str(n, str, type) != 0) {
    notifier_free(n);
    return nullptr;
  }
  return n;
}

void notifier_create_from_list(notifiers_t *notifiers, const pbuf_t *list) {
  if (notifiers == nullptr || list == nullptr) return;
  const int count = pbuf_size(list);
  xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", "notifier_create_from_list", count,
       count > 1 ? "s" : "");
  for (int i = 0; i < count; i++) {
    const vbuf_t *value = static_cast<const vbuf_t *>(pbuf_getat(list, i));
    notifier_type_t type = NOTIFIER_STATE_CHANGE;
    // A null entry is passed on as null text, which yields no rule and so ends the loop like a
    // parse error. Rules appended earlier stay in their lists.
    notifier_t *n = notifier_create_from_str(value != nullptr ? vbuf_tostring(value) : nullptr,
                                             &type);
    if (n == nullptr) break;
    // The parsed type is the list index, and the list owns the rule from here on.
    pbuf_append(&notifiers->lists[type], n);
  }
}
