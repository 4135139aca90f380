/* What a protocol driver library exports, as the gateway looks it up: driver_setup (required)
 * and the optional driver and transport functions. The gateway's records are opaque here: a
 * driver only hands back the pointers it is given. */
#ifndef KIV_TESTS_DRIVER_H
#define KIV_TESTS_DRIVER_H

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct vbuf_s vbuf_t;
typedef struct message_s message_t;

#define DRIVER_OWN_TRANSPORT 0x1
#define DRIVER_REPORTS_SENDS 0x2

/* Called once when the connector is configured, with LIBRARY_CONFIG; returns the driver flags. */
int driver_setup(const char *config, connector_t *connector);
void driver_shutdown(connector_t *connector);
void driver_init(connectorchild_t *cc);
void driver_free(connectorchild_t *cc);
/* Encoders work on the instance's argument record: 0 done, 1 transport and call again, 2 fail. */
int driver_encodelogin(connectorchild_t *cc, void *arg);
int driver_encodemessage(connectorchild_t *cc, void *arg);
int driver_encodepoll(connectorchild_t *cc, void *arg);
int driver_encodelogout(connectorchild_t *cc, void *arg);
void driver_setmessagestatus(connectorchild_t *cc, message_t *message, int status);

void transport_init(connectorchild_t *cc);
void transport_free(connectorchild_t *cc);
int transport_write(connectorchild_t *cc, vbuf_t *data);
int transport_read(connectorchild_t *cc, vbuf_t *data, int *forceclose, int *error);
int transport_write2(connectorchild_t *cc, void *arg);
int transport_read2(connectorchild_t *cc, void *arg);

/* Test hooks: what the gateway did with the driver. */
const char *testdriver_config(void);
int testdriver_calls(const char *function);

#endif
