// The function table of a loadable driver (`protodriver_t`, one per connector): what a driver
// library or script fills in when the connector's LIBRARY is loaded (connector_openlibrary,
// config/creation.h), and the flags it sets.
//
// The table holds pointers into the library only while the connector holds the library handle;
// code that calls through it asks protodriver_loaded / protodriver_has (config/creation.h) first.
// It is filled on the configuration thread before any instance thread uses the connector, and is
// read without a lock afterwards.
#ifndef KIV_CONNECTOR_CONFIG_DRIVER_H
#define KIV_CONNECTOR_CONFIG_DRIVER_H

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

#endif  // KIV_CONNECTOR_CONFIG_DRIVER_H
