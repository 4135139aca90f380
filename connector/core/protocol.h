// The protocol numbers of the connectors, their variants and the session kinds of a login: the
// small enumerations the connector record and the thread context are made of. Plain values, no
// state and no locks.
#ifndef KIV_CONNECTOR_CORE_PROTOCOL_H
#define KIV_CONNECTOR_CORE_PROTOCOL_H


typedef enum protocol_e {
  PROTOCOL_NONE = 0,
  PROTOCOL_OZM = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_SMTP = 3,
  PROTOCOL_UCP = 4,
  PROTOCOL_CIMD = 5,
  PROTOCOL_CIMD2 = 6,
  PROTOCOL_TAP = 7,
  PROTOCOL_SMPP = 8,
  PROTOCOL_OIS = 9,
  PROTOCOL_GSM = 10,
  PROTOCOL_EBE = 11,
  PROTOCOL_CDR = 12,
  PROTOCOL_FAX = 13,
  PROTOCOL_MM1 = 14,
  PROTOCOL_EAIF = 15,
  PROTOCOL_MM7 = 16,
  PROTOCOL_PAP = 17,
  PROTOCOL_CMG = 18,
  PROTOCOL_DLL = 19,
  PROTOCOL_ROUTE = 20,
  PROTOCOL_COUNT = 21,
} protocol_t;

// Protocol variants; SMSCI is the CIMD2 variant whose transaction numbers are not reduced.
typedef enum subprotocol_e {
  SUBPROTOCOL_NONE = 0,
  SUBPROTOCOL_HTTP_MOBILEWAY = 1,
  SUBPROTOCOL_HTTP_SWAPCOM = 2,
  SUBPROTOCOL_MM7_TMOBILE = 3,
  SUBPROTOCOL_SMSCI = 4,
  SUBPROTOCOL_PAP_PPG = 5,
  SUBPROTOCOL_HTTP_DYNAMIC = 6,
  SUBPROTOCOL_HTTP_SYNIVERSEHLR = 7,
  SUBPROTOCOL_HTTP_TYNTECHLR = 8,
  SUBPROTOCOL_HTTP_JSON = 9,
} subprotocol_t;

// Session kind of a login: transmit, receive or both; -1 until known.
typedef int bindtype_t;
#define BINDTYPE_UNKNOWN (-1)
#define BINDTYPE_TX 1
#define BINDTYPE_RX 2
#define BINDTYPE_TRX 3

#endif  // KIV_CONNECTOR_CORE_PROTOCOL_H
