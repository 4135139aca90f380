// Pausing every instance thread for a configuration refresh, and releasing them afterwards.
//
// The pausing side (the main thread) takes each instance's `refreshlock` and keeps it from the
// moment it asks the instance to pause until connector_unlockall; the instance's thread reaches
// connector_checkrefresh, marks itself paused under its threadlock and blocks on that lock. No
// other lock of an instance is held by the pausing side meanwhile. An instance waiting for its
// connector's accept lock (CC_FLAG_WAIT_ACCEPT) counts as paused: it cannot touch connector
// data while it waits.
//
// Instances of incoming connectors that do not pause in time are tolerated: they keep running
// through the refresh, reading their connector's settings under its flaglock, under which the
// configuration run swaps them.
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"

namespace {

constexpr int kChecks = 45;  // rounds of waiting for the threads to pause
constexpr int kCheckPauseMs = 100;

const char *plural(int n) { return n == 1 ? "" : "s"; }

bool is_incoming(const connectorchild_t *cc) {
  return cc->connector != nullptr && cc->connector->type == 1;
}

// Ask the instance's writer (and its reader, when one runs) to pause; refreshlock stays taken.
void ask_to_pause(connectorchild_t *cc, std::vector<connectorchild_t *> *writers,
                  std::vector<connectorchild_t *> *readers) {
  static const char fn[] = "connector_lockall";
  cc_log(cc, XLOG_DEBUG2, "%s: %s current flags 0x%02x\n", fn, cc->nameno, cc_getflags(cc));
  mutex_lock(&cc->refreshlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", fn, cc->nameno);
  mutex_lock(&cc->threadlock);
  cc->flags =
      (cc->flags & ~CC_FLAG_WRITER_PAUSED) | CC_FLAG_REFRESH_WRITER | CC_FLAG_REFRESH_LOCKED;
  mutex_unlock(&cc->threadlock);
  writers->push_back(cc);

  mutex_lock(&cc->readerlock);
  if (cc->readerthread != nullptr) {
    thread_state_t state = cc_getreaderstate(cc);
    if (state != ZRTTHREADSTATE_NULL && state != ZRTTHREADSTATE_DEAD) {
      cc_log(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", fn, cc->nameno,
             state);
      mutex_lock(&cc->threadlock);
      cc->flags = (cc->flags & ~CC_FLAG_READER_PAUSED) | CC_FLAG_REFRESH_READER;
      mutex_unlock(&cc->threadlock);
      readers->push_back(cc);
    }
  }
  mutex_unlock(&cc->readerlock);
}

template <typename Paused>
void drop_paused(std::vector<connectorchild_t *> *list, Paused paused) {
  std::erase_if(*list, [&](connectorchild_t *cc) { return paused(cc) != 0; });
}

}  // namespace

bool connector_lockall(connectorchild_t *initiator, pbuf_t *children) {
  static const char fn[] = "connector_lockall";
  int nconnectors = connectors != nullptr ? pbuf_size(connectors) : 0;
  xlog(XLOG_DEBUG, "%s: enter, pausing %d connectors\n", fn, nconnectors);
  std::vector<connectorchild_t *> writers, readers;

  // Removed connectors too: their instances are on their way out but still read connector data.
  for (int i = 0; i < nconnectors; i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    pbuf_t copy;
    pbuf_init(&copy, 4, 4, PBUF_NOFREE);
    connector_get_children(c, &copy);
    cc_log(c->dummychild, XLOG_DEBUG2, "%s: %s pausing %d children\n", fn, c->name,
           pbuf_size(&copy));
    for (int j = 0; j < pbuf_size(&copy); j++) {
      connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(&copy, j));
      if (children != nullptr) pbuf_append(children, cc);
      if (cc != initiator) ask_to_pause(cc, &writers, &readers);
    }
    pbuf_destroy(&copy);
  }

  bool stopped = false;
  for (int check = 0; check < kChecks; check++) {
    xlog(XLOG_DEBUG, "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
         fn, check, (int)(writers.size() + readers.size()), (int)writers.size(),
         (int)readers.size());
    drop_paused(&writers, cc_testandclear);
    drop_paused(&readers, cc_testandclear_reader);
    if (writers.empty() && readers.empty()) {
      stopped = true;
      break;
    }
    if (check + 1 < kChecks) xpause(kCheckPauseMs);
  }

  xlog(XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", fn, (int)writers.size(),
       plural((int)writers.size()), (int)readers.size(), plural((int)readers.size()));
  bool only_incoming = true;
  for (connectorchild_t *cc : writers) {
    bool incoming = is_incoming(cc);
    only_incoming = only_incoming && incoming;
    cc_log(cc, incoming ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", fn, cc->nameno);
  }
  for (connectorchild_t *cc : readers)
    cc_log(cc, XLOG_INFO, "%s: %s reader still locked\n", fn, cc->nameno);
  if (!stopped && only_incoming) {
    xlog(XLOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n", fn);
    stopped = true;
  }
  xlog(XLOG_DEBUG, "%s: done, returning `%s'\n", fn, stopped ? "yes" : "no");
  return stopped;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *children) {
  static const char fn[] = "connector_unlockall";
  int n = children != nullptr ? pbuf_size(children) : 0;
  xlog(XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", fn, n);
  for (int i = 0; i < n; i++) {
    connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
    if (cc == nullptr || cc == initiator) continue;
    mutex_lock(&cc->threadlock);
    int flags = cc->flags;
    bool locked = flags & CC_FLAG_REFRESH_LOCKED;
    if (locked)
      cc->flags &= ~(CC_FLAG_REFRESH_LOCKED | CC_FLAG_REFRESH_WRITER | CC_FLAG_REFRESH_READER |
                     CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED);
    mutex_unlock(&cc->threadlock);
    cc_log(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", fn, cc->nameno, flags);
    if (locked) mutex_unlock(&cc->refreshlock);
  }
  xlog(XLOG_DEBUG2, "%s: done\n", fn);
}
