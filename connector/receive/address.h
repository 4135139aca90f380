// Address rewriting of a connector: the incoming road (a received message, before routing) and the
// outgoing road (the addresses a driver puts into a PDU), with their checks and masquerading.
//
// Rules apply in a fixed order: forced address, default address, prefix removal, prefix
// requirement, prefix replacements, substitutions; then the checks. Results are OZM error codes:
// 0, CONNECTOR_ADDR_INVALID_DEST, CONNECTOR_ADDR_INVALID_SOURCE or a SAT pool's code. No function
// frees or consumes the QE; a failure leaves the addresses as far as they were rewritten.
//
// Runs on the instance's thread. Connector settings are read without locks (they change only
// while the instances are paused); the access user's forced source is read under the instance's
// userlock.
#ifndef KIV_CONNECTOR_ADDRESS_H
#define KIV_CONNECTOR_ADDRESS_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct list_s list_t;
typedef struct sublist_s sublist_t;
typedef struct qe_s QE;

#define CONNECTOR_ADDR_INVALID_DEST 8
#define CONNECTOR_ADDR_INVALID_SOURCE 9

// Which address an access check concerns.
#define CONNECTOR_ADDR_SOURCE 0
#define CONNECTOR_ADDR_DEST 1

// The rewriting core. force_addr counts when it is set (also when empty); default_addr fills an
// empty address; removeop and requireop are option numbers of the default set or -1; rep_list
// (replace_t items) and job may be null.
void connector_formataddr(const connector_t *connector, int msgtype, const vbuf_t *force_addr,
                          const vbuf_t *default_addr, vbuf_t *addr, int removeop,
                          list_t *rep_list, int requireop, const sublist_t *job);
// 0 when the address access check of the instance lets the address pass, else -1 (a REJECT
// event is logged). usertype is CONNECTOR_ADDR_SOURCE or CONNECTOR_ADDR_DEST.
int connector_check_address(connectorchild_t *cc, slice_t address, int usertype);

// ---- incoming road ----

// Keep the received addresses as ORIGSOURCEADDR / ORIGDESTADDR, format both and store them in
// the QE. forced_source (nullable) is set to 1 when a non-empty forced source applied.
int connector_setaddresses(connectorchild_t *cc, QE *qe, int sourcelen, const char *source,
                           int destlen, const char *dest, int *forced_source);
// 0 or CONNECTOR_ADDR_INVALID_SOURCE.
int connector_formatsource(connectorchild_t *cc, vbuf_t *sourceaddr, int msgtype,
                           int *forced_source);
// 0 or CONNECTOR_ADDR_INVALID_DEST.
int connector_formatdest(connectorchild_t *cc, vbuf_t *destaddr, int msgtype);
// SAT pools, then SOURCEADDR and DESTADDR of the QE (removed when empty). 0 or a SAT code.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                                    vbuf_t *destaddr);

// ---- outgoing road ----

// Fill destaddr and, when given, sourceaddr with the addresses for the PDU; the QE is not changed.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);

// ---- masquerading (only with a MASQUERADE key) ----

// Replace the part after the kept prefix by its masqueraded (outgoing source) or plain (incoming
// destination) form; an error leaves the address unchanged.
void qe_masq(connectorchild_t *cc, vbuf_t *addr);
void qe_unmasq(connectorchild_t *cc, vbuf_t *addr);

#endif  // KIV_CONNECTOR_ADDRESS_H
