// A connector's flag words, its default and forced option sets, and the small per-message
// decisions that drivers take from them (data coding, address class, delivery-report value,
// login credentials).
//
// Flag words are read and written under the connector's flaglock. The option sets are filled by
// connector creation and read without a lock by instance threads (a configuration run replaces
// them only while the instances are paused). Where a value is looked up in several places the
// order is: forced set, then the message, then the default set; CONNECTOR_UNSET
// (-2147483648) counts as "not set" at every step.
#ifndef KIV_CONNECTOR_CONNECTOROPTS_H
#define KIV_CONNECTOR_CONNECTOROPTS_H

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/core/flags.h"
#include "services/dlrtype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct qe_s QE;

// ---- flag words ----

// Word 0, 1 or 2; 0 for no connector or another index.
int connector_getflags(const connector_t *connector, int index);
// The three words at once; for no connector out[0] is 0 and the others are left alone.
void connector_get_all_flags(const connector_t *connector, int out[CONNECTOR_FLAGS_NWORDS]);
// Word 0, 1 or 2 read with one atomic load, without the flaglock: for a hot path that tests a
// single word (the group choice). Every store to a registered connector's words is atomic, so the
// value is one the word held; 0 for no connector or another index.
int connector_peekflags(const connector_t *connector, int index);
// OR in / clear bits of word index; another index changes nothing.
void connector_setflags(connector_t *connector, int index, int bits);
void connector_clearflags(connector_t *connector, int index, int bits);

// ---- default set ----

void connector_option_add(connector_t *connector, int key, const char *text);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
// ROUTE gives the route text, PROTOCOLID the default protocol id text; empty when unset.
slice_t connector_option_get_slice(const connector_t *connector, int key);
// VP gives the default validity period and PROTOCOLID the default protocol id as a number.
int connector_option_getint(const connector_t *connector, int key, int def);

// ---- forced set ----

void connector_foption_add(connector_t *connector, int key, const char *text);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
slice_t connector_foption_get_slice(const connector_t *connector, int key);
// The forced text, or null when the key is not forced.
const char *connector_foption_get(const connector_t *connector, int key);
// The forced text, or "".
const char *connector_foption_getnonnull(const connector_t *connector, int key);
int connector_foption_getint(const connector_t *connector, int key, int def);

// ---- precedence ----

// Forced, else the message's, else the default set, else def.
int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int def);
slice_t connector_fqeoption_get_slice(const connector_t *connector, const QE *qe, int key);
const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key);
// The message's, else the default set (no forced step).
slice_t connector_qeoption_get_slice(const connector_t *connector, const QE *qe, int key);
const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key);
int connector_getprotocolid(const connector_t *connector, const QE *qe, int def);
// The forced PRIORITY of the instance's connector unless -1; else the message's XPRIORITY unless
// -1; else high for a message of PRIORITY 1 and low for any other.
int connector_getpriovalue(const connectorchild_t *cc, const QE *qe, int low, int high);

// ---- per-message settings ----

// Data coding scheme of an outgoing PDU of that charcode; -1 without a message.
int qe_calculate_dcs(const connectorthread_t *ct, const QE *qe, int charcode);

// Address classes for AUTOMATICTONNPI: which pair of the connector's tonnpi_values applies.
#define CONNECTOR_ADDRCLASS_DEFAULT 0    // TON index 4, NPI index 5
#define CONNECTOR_ADDRCLASS_ALPHA 5      // TON index 2, NPI index 3
#define CONNECTOR_ADDRCLASS_SHORTCODE 6  // TON index 0, NPI index 1
// ALPHA when a character is neither a digit nor '+', else SHORTCODE for at most 5 characters,
// else DEFAULT.
int connector_automatictype(const char *address, int length);

// The TON and NPI that AUTOMATICTONNPI gives the address: the pair of the connector's
// tonnpi_values for the address class. 0, or -1 (nothing written) without the flag.
int connector_automatic_tonnpi(const connector_t *connector, const char *address, int length,
                               int *ton, int *npi);

// Append the address packed as GSM 7-bit septets in upper-case hexadecimal, after two hex digits
// that count the semi-octets used. Returns that count; -1 (nothing appended) for an empty address
// or one too long for a two-digit count.
int encode_alphanumeric_address(slice_t address, vbuf_t *out);

// The delivery-report value of a message received on the instance whose own value is dlr
// (negative: none). Never negative.
dlrvalue_t connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t dlr);
// Whether the connector's peer delivers real delivery reports (the default of DLR_SUPPORT).
int connector_dlrsupport(const connector_t *connector);

// ---- credentials ----

// Append the user and password of an outgoing login: from an OAuth token that carries them
// ("user-password"), else USERNAME and PASSWORD from the default set, else from the message.
void connector_get_username_and_password(connectorchild_t *cc, const QE *qe, vbuf_t *user,
                                         vbuf_t *password);
// Set the instance's user name (null: empty). The _locked form REQUIRES the instance's userlock.
void connector_set_username(connectorchild_t *cc, const char *user);
void connector_set_username_locked(connectorchild_t *cc, const char *user);

#endif  // KIV_CONNECTOR_CONNECTOROPTS_H
