// The read states of the drivers that read frames piece by piece, kept per thread in the thread
// context (connector/core/thread.h) and changed only by the thread that reads. Plain values, no
// locks.
#ifndef KIV_CONNECTOR_SESSION_READSTATE_H
#define KIV_CONNECTOR_SESSION_READSTATE_H

// Read states of the drivers that read frames piece by piece.
typedef enum ucp_read_state_e {
  UCP_READ_STATE_SKIP_UNTIL_STX = 0,
  UCP_READ_STATE_READ_HEADER = 1,
  UCP_READ_STATE_READ_BODY = 2,
} ucp_read_state_t;

typedef enum http_read_state_e {
  HTTP_READ_STATE_READ_REQUEST = 0,
  HTTP_READ_STATE_READ_HEADERS = 1,
  HTTP_READ_STATE_READ_BODY = 2,
} http_read_state_t;

typedef enum http_read_response_state_e {
  HTTP_READ_RESPONSE_STATE_READ_STATUS = 0,
  HTTP_READ_RESPONSE_STATE_READ_HEADERS = 1,
  HTTP_READ_RESPONSE_STATE_READ_BODY = 2,
  HTTP_READ_RESPONSE_STATE_READ_BODY_UNLIMITED = 3,
  HTTP_READ_RESPONSE_STATE_READ_CHUNK_SIZE = 4,
  HTTP_READ_RESPONSE_STATE_READ_CHUNK = 5,
  HTTP_READ_RESPONSE_STATE_READ_NEWLINE_AFTER_CHUNK = 6,
} http_read_response_state_t;

// Per-driver read records; each driver defines its own and keeps it here per thread.
struct smpp_op_s;
struct ucp_op_s;
struct http_request_s;
struct http_response_s;

#endif  // KIV_CONNECTOR_SESSION_READSTATE_H
