// What the queue-file reader and the shutdown flush (message/store/queuefile.h) need of the daemon's
// layers: the connector framework queues a message read from a file, the spool tree counts its
// file, the walk over every connector's lists and the orphan queue are emptied at shutdown.
#ifndef KIV_DAEMON_QUEUEHOOKS_H
#define KIV_DAEMON_QUEUEHOOKS_H

// Install the hooks (idempotent). Before the queue file and the spool files are loaded, after
// connector_install_hooks; the shutdown installs them again before it empties the queues.
void daemon_install_queue_hooks(void);

#endif  // KIV_DAEMON_QUEUEHOOKS_H
