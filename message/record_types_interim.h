// INTERIM: the least connector-state record that the binary record format packs. The connector
// framework owns this record; its forced-closed state store takes it over (and the guard below
// lets its own declaration replace this one).
#ifndef KIV_MESSAGE_RECORD_TYPES_INTERIM_H
#define KIV_MESSAGE_RECORD_TYPES_INTERIM_H

#ifndef KIV_CONNECTORSTATE_T_DEFINED
#define KIV_CONNECTORSTATE_T_DEFINED
typedef struct connectorstate_s {
  int flags;  // persistent connector flag bits; bit 0: forced closed
} connectorstate_t;
#endif

#endif
