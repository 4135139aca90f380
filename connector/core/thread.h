// The per-thread context through which a driver reads and writes its connection: a copy of the
// instance's state, flags and counts taken at each pass (ct_update2, connector/core/core.h), the
// bytes read so far and the driver's read records.
//
// A context belongs to its thread alone and is never locked; what it copies from the instance is
// read under the instance's locks when the copy is taken.
#ifndef KIV_CONNECTOR_CORE_THREAD_H
#define KIV_CONNECTOR_CORE_THREAD_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/thread/threadtype.h"
#include "base/vbuftype.h"
#include "connector/core/protocol.h"
#include "connector/session/readstate.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;

// One moment on both clocks.
typedef struct multitime_s {
  struct timeval wall;       // wall clock (with the time offset)
  struct timeval monotonic;  // monotonic clock
} multitime_t;

// Roles of a thread context (connectorthread_t.flags).
#define CT_FLAG_READER 0x1
#define CT_FLAG_WRITER 0x2

struct connectorthread_s {
  bindtype_t bindtype;
  int flags;  // CT_FLAG_ role bits
  int cc_flags;
  thread_state_t state, reader_state;
  int proxy_state;
  int opssent;
  int opsmaxoutstanding, opsmaxpending;
  int pending_messages, pending_replies;
  int connector_flags[3];
  time_t last_expire_check;
  multitime_t now;
  struct timeval next;
  connectorchild_t *cc;
  void *protoinfo;
  void (*protoinfo_free)(void *protoinfo);
  vbuf_t username;
  vbuf_t data_read, data_read2;
  int bytes_wanted;
  bool reading_header;
  struct smpp_op_s *smpp_op;
  struct ucp_op_s *ucp_op;
  ucp_read_state_t ucp_read_state;
  struct http_request_s *http_request;
  http_read_state_t http_read_state;
  regexp_matcher_t header_matcher;
  struct http_response_s *http_response;
  http_read_response_state_t http_read_response_state;
  size_t chunk_len;
  slice_t body;
  int read_limit_logged;  // a read past a limit was logged on this context
  // Failures taken from the instance by ct_isfailed (cc_failure_t *, owned), oldest first; the
  // thread handles and removes them.
  pbuf_t failures;
};

#endif  // KIV_CONNECTOR_CORE_THREAD_H
