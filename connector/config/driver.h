// The function table of a loadable driver (`protodriver_t`, one per connector): what a driver
// library or script fills in when the connector's LIBRARY is loaded (connector_openlibrary,
// config/creation.h), and the flags it sets.
//
// The table holds pointers into the library only while the connector holds the library handle;
// code that calls through it asks protodriver_loaded / protodriver_has (config/creation.h) first.
// It is filled on the configuration thread before any instance thread uses the connector, and is
// read without a lock afterwards.
//
// Also here: the argument record of a driver call (dll_encoder_arg_t), with the HTTP request parts
// a driver hands to the built-in HTTP transport.
#ifndef KIV_CONNECTOR_CONFIG_DRIVER_H
#define KIV_CONNECTOR_CONFIG_DRIVER_H

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/connector.h"

// A function of a loadable driver that works on the instance's argument record (the encoders,
// the second status call and the argument-based transport): 0 done, 1 send the record's data and
// call again with the answer, 2 failure (close the connection).
typedef int (*dll_encoder_t)(connectorchild_t *cc, void *arg);

// Function table of a loadable driver.
#define PROTODRIVER_OWN_TRANSPORT 0x1
#define PROTODRIVER_REPORTS_SENDS 0x2
#define PROTODRIVER_NO_EVENTLOG 0x4
#define PROTODRIVER_NO_UNPACK 0x8
struct protodriver_s {
  int flags;
  char funcexists[40];  // by function number: 1 when present
  void (*shutdown)(connector_t *connector);
  void (*init)(connectorchild_t *cc);
  void (*func_free)(connectorchild_t *cc);
  dll_encoder_t encodelogin;
  dll_encoder_t encodemessage;
  dll_encoder_t encodepoll;
  dll_encoder_t encodelogout;
  void (*setmessagestatus)(connectorchild_t *cc, message_t *message, int status);
  dll_encoder_t setmessagestatus2;
  void (*transport_init)(connectorchild_t *cc);
  void (*transport_free)(connectorchild_t *cc);
  int (*write)(connectorchild_t *cc, vbuf_t *data);
  int (*read)(connectorchild_t *cc, vbuf_t *data, int *status, int *more);
  dll_encoder_t write2;
  dll_encoder_t read2;
};

// The HTTP request parts a driver hands to the built-in HTTP transport.
typedef struct dll_http_request_s {
  int protocol;     // 10 (HTTP/1.0), 11 (HTTP/1.1), 0 = the connector's
  int contenttype;  // -1 = none
  vbuf_t urldata;   // appended to the connector's URL path
  vbuf_t headers;   // extra request header lines
} dll_http_request_t;

// Flags of dll_encoder_arg_t. To the driver and the transport:
#define DLL_ARG_ON_HOLD 0x2                    // the connector is on hold
#define DLL_ARG_IGNORE_TRANSPORT_STATUS 0x4    // the transport treats every answer as success
// From the driver:
#define DLL_ARG_STOP_ON_TERMINATE 0x1  // stop when the thread is terminating
#define DLL_ARG_HOLD 0x2               // put the connector on hold (0 releases it)

// The argument record exchanged with a driver: one per instance loop (and per logout). Owned by
// the loop that created it; the driver and the transport fill it between calls.
typedef struct dll_encoder_arg_s {
  int first;               // 1 on the first call of a dialog, 0 after a transport round trip
  int smscop;              // OZM SMSC operation: the message's, else the connector's
  vbuf_t vbuf;             // the data: what to write, what the transport read
  message_t *message;      // the outgoing (or just received) message as a record
  QE *qe;                  // the outgoing queue entry
  connectorthread_t *ct;   // the instance thread
  int flags;               // DLL_ARG_*
  vbuf_t username;
  vbuf_t password;
  int error;               // error code of the last call or read
  int forceclose;          // 1 = close the connection after the dialog
  int timeout;             // seconds the transport's read waits; 0 = the transport's default
  vbuf_t receipt;          // the SMSC's message id for the message just sent
  pbuf_t dlrs;             // message_t: delivery reports the driver decoded
  pbuf_t eei_dlrs;         // dlrinfo_t: delivery statuses decoded from a script's answer
  pbuf_t messages;         // message_t: received messages the driver decoded
  pbuf_t qes;              // QE: queue entries (not owned)
  vbuf_t errortext;        // text of a send failure, for the connector log
  dll_http_request_t httpdata;
} dll_encoder_arg_t;

#endif  // KIV_CONNECTOR_CONFIG_DRIVER_H
