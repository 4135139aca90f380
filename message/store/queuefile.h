// queuefile: the legacy queue text file "queues.dat" (and the message files of the spool tree,
// which use the same reader), and the emptying of the queues at shutdown.
//
// The file holds one option per line, "<number> <value>" with a one-word value; an empty line ends
// a message and the file may end without one. Values of SOURCESUBADDRESS (5), DESTSUBADDRESS (11),
// HEADER (115), KEYWORD (116), ITSSESSIONINFO (171), UDH (14) and MESSAGE (16) are hexadecimal and
// decode into growing buffers; a value that is not hexadecimal is skipped with a log line.
//
// The reader hands each message to the connector queues through the hooks; it runs at start before
// connector threads do. queue_clear holds the list's callers' lock while it empties the list.
#ifndef KIV_MESSAGE_QUEUEFILE_H
#define KIV_MESSAGE_QUEUEFILE_H

#include "base/list.h"
#include "message/backend.h"
#include "message/queuetype.h"

typedef struct dirinfo_s dirinfo_t;  // a node of the daemon's spool-tree index

// What the reader and the flush need of the connector framework, the spool tree and the orphan
// queue, installed at start (every entry optional: what is missing is not done).
typedef struct queues_hooks_s {
  // Queues a message read from a file (takes it over); 0 when it was queued.
  int (*insert)(QE *qe, void *arg);
  void *insert_arg;
  // Counts a queued message file in its spool-tree node (the spool tree's dirinfo_addchild).
  void (*dirinfo_addchild)(dirinfo_t *dir);
  // For every connector not removed by a reload: clear(cc, list, arg) for its dummy instance's
  // unrouted list and every per-user queue list; the framework frees each list afterwards.
  void (*foreach_connector_list)(void (*clear)(connector_t *cc, list_t *list, void *arg),
                                 void *arg);
  // Empties the orphan queue, saving each orphan first when flush is set (orphans_flush).
  void (*orphans_flush)(int flush);
} queues_hooks_t;

void queues_set_hooks(const queues_hooks_t *hooks);

// Reads a queue file ("<dirname>/<filename>", or filename alone without dirname), queues every
// message and deletes the file. Returns the number queued, 0 when the file cannot be opened (or
// no insert hook is installed: then the file is left alone), -1 when the line pattern cannot be
// prepared.
int queues_loadfile(const char *dirname, const char *filename, dirinfo_t *dirinfo);
// Loads and deletes "queues.dat" in the product directory.
void queues_load(void);

// Takes every QE out of queue; with flush each is saved to the message store first. Each is freed
// without removing its stored copy. cc may be null.
void queue_clear(connector_t *cc, list_t *queue, int flush);
// At shutdown: empties the queues of every connector, then the orphan queue.
void queues_flush(int flush);

#endif  // KIV_MESSAGE_QUEUEFILE_H
