// Internals of the buffered reads shared by the files of the connection handle.
#ifndef KIV_BASE_IO_INT_H
#define KIV_BASE_IO_INT_H

#include "base/io.h"

// fb_fill: "try again" (nothing there yet, or an interrupted read).
#define FB_FILL_RETRY (-3)

// fb_isvalid for the read paths, inline: the handle is not null and has a descriptor or a TLS
// session.
inline bool fb_connected(const KIVSocket *fb) { return fb && (fb->fd != -1 || fb->ssl); }

// Switch the handle's descriptor to non-blocking mode once per attachment (failure is ignored).
void fb_set_nonblocking(KIVSocket *fb);
// One read of at most min(room, readsize) bytes into the buffer at n: > 0 bytes added, 0 end of
// file, -1 a broken connection, FB_FILL_RETRY nothing yet.
int fb_fill(KIVSocket *fb, int readsize);
// Fill the (empty) buffer, waiting until the deadline: > 0 bytes added, -1 time-out, -2 closed.
int fb_fill_wait(KIVSocket *fb, int readsize, deadline_t *deadline);

#ifdef __cplusplus
#include <string>
// A message of the network layer that may repeat often (failing peers, resolver errors): logged
// once and then summarised by the repeat suppression.
void net_log_repeated(int level, const std::string &text);
#endif

#endif  // KIV_BASE_IO_INT_H
