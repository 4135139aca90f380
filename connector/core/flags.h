// The bits of a connector's three flag words (connector_t.flags, .flags2, .flags3).
//
// Every bit has a name here so that no code tests a bare number. The words change only under the
// connector's flaglock (connector_setflags, connector_clearflags), and the words of a registered
// connector with atomic stores, as connector_peekflags reads one without the lock; threads that
// need several bits work on the copy in their thread context (connector_get_all_flags). Bits without a name are not
// used. Bits without a configuration key are run-time state and say so.
#ifndef KIV_CONNECTOR_CONNECTORFLAGS_H
#define KIV_CONNECTOR_CONNECTORFLAGS_H

// Indexes of the three words for connector_getflags and friends.
#define CONNECTOR_FLAGS_WORD0 0
#define CONNECTOR_FLAGS_WORD1 1
#define CONNECTOR_FLAGS_WORD2 2
#define CONNECTOR_FLAGS_NWORDS 3

// ---- word 0 (flags) ----
#define CONNECTOR_FLAG_ADDRESS_MX 0x1                // mail goes to the MX hosts of each domain
#define CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE 0x2   // the gateway-wide queue limit never refuses
#define CONNECTOR_FLAG_PRESERVESAR 0x4
#define CONNECTOR_FLAG_UDHVIAOPTIONAL 0x8            // SMPP: UDH signalled outside the ESM class
#define CONNECTOR_FLAG_CDMA 0x10                     // comes with UDHVIAOPTIONAL; 8-bit gets DCS 4
#define CONNECTOR_FLAG_SUPPRESS_KIVHEADERS 0x20
#define CONNECTOR_FLAG_MTBILLING 0x40
#define CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE 0x80
#define CONNECTOR_FLAG_DLRIGNOREKEYWORD 0x100
#define CONNECTOR_FLAG_STATIC 0x200                  // persistent instances connect without traffic
#define CONNECTOR_FLAG_NOBINARYMAPPING 0x400
#define CONNECTOR_FLAG_NOUCS2MAPPING 0x800
#define CONNECTOR_FLAG_USESENDER 0x1000
#define CONNECTOR_FLAG_USESUBJECT 0x2000
#define CONNECTOR_FLAG_USEPRIORITY 0x4000
#define CONNECTOR_FLAG_USEDELTIME 0x8000
#define CONNECTOR_FLAG_NODLR 0x10000                 // no report of our own; the peer is asked
#define CONNECTOR_FLAG_CMR 0x20000                   // concatenated-message routing memory
#define CONNECTOR_FLAG_FORCECLOSE 0x40000            // close after each exchange
#define CONNECTOR_FLAG_HOLD 0x80000                  // run-time: on hold; survives reloads
#define CONNECTOR_FLAG_GSMNOSCA 0x100000
#define CONNECTOR_FLAG_PDULOG 0x200000
#define CONNECTOR_FLAG_HEXID 0x400000                // SMPP message ids in hexadecimal
#define CONNECTOR_FLAG_ALLOWROUTE 0x800000           // a received message may name its route
#define CONNECTOR_FLAG_AUTOMATICTONNPI 0x1000000     // TON and NPI follow the address class
#define CONNECTOR_FLAG_USESUBUNIT 0x2000000          // the message class is not used for the DCS
#define CONNECTOR_FLAG_SOURCEADDR_GSM 0x4000000
#define CONNECTOR_FLAG_REJECT_EMPTY 0x8000000        // empty messages are refused
#define CONNECTOR_FLAG_REVDLR 0x10000000
#define CONNECTOR_FLAG_REVDLR_IN 0x20000000
#define CONNECTOR_FLAG_DSN 0x40000000                // SMTP delivery status notifications
#define CONNECTOR_FLAG_SYSTEM_OPTIONS 0x80000000u

// ---- word 1 (flags2) ----
#define CONNECTOR_FLAG2_USE_RESPONSE 0x1
#define CONNECTOR_FLAG2_DLR_ERR_HEX 0x2
#define CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT 0x4        // 8-bit messages get DCS 4
#define CONNECTOR_FLAG2_RELATIVE_VP 0x8
#define CONNECTOR_FLAG2_NOCHARGEFAILED 0x10
#define CONNECTOR_FLAG2_CHARCODE_CONVERT 0x20
#define CONNECTOR_FLAG2_HEXID_GIVEN 0x40             // HEXID given, or implied by an old interface
#define CONNECTOR_FLAG2_ROUTE_WORKERS 0x80           // run-time: a plug-in routes before routing
#define CONNECTOR_FLAG2_MERGE 0x100
#define CONNECTOR_FLAG2_SPLIT 0x200
#define CONNECTOR_FLAG2_REMOVED 0x400                // run-time: the section went away in a reload
#define CONNECTOR_FLAG2_SAVE_SMSCIDS_IN 0x800
#define CONNECTOR_FLAG2_ACISIONMODE 0x1000
#define CONNECTOR_FLAG2_PRE_SPLIT 0x2000
#define CONNECTOR_FLAG2_CDMA_NO_PORTS 0x4000
#define CONNECTOR_FLAG2_DLR_SUPPORT 0x8000           // the peer delivers real delivery reports
#define CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF 0x10000
#define CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN 0x40000
#define CONNECTOR_FLAG2_SET_DLR_TEXT 0x80000
#define CONNECTOR_FLAG2_SAVE_SMSCIDS 0x100000        // also SAVE_SMSCIDS_OUT
#define CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR 0x200000
#define CONNECTOR_FLAG2_SOURCEADDR_IN_DLR 0x400000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNECTOR_FLAG2_FORCED_CLOSED 0x2000000      // run-time: forced closed; survives reloads
#define CONNECTOR_FLAG2_PDULOGDB 0x4000000
#define CONNECTOR_FLAG2_ADAPTIVE_WINDOW 0x8000000    // WINDOWSIZE "auto"
#define CONNECTOR_FLAG2_REROUTE_ON_FAIL 0x10000000
#define CONNECTOR_FLAG2_ALLOW_INJECT_DLR 0x20000000
#define CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID 0x80000000u

// ---- word 2 (flags3) ----
#define CONNECTOR_FLAG3_CHARGE_SENT_PDUS 0x1
#define CONNECTOR_FLAG3_CSM 0x4                      // instances run the connection state machine
#define CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION 0x10
#define CONNECTOR_FLAG3_GSMNOSCA_IN 0x20
#define CONNECTOR_FLAG3_ALLOW_QPRIORITY 0x40
#define CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE 0x100
#define CONNECTOR_FLAG3_MERGE_IN 0x200
#define CONNECTOR_FLAG3_DLR_TO_SAME_IP 0x400
#define CONNECTOR_FLAG3_CACHE_USER_READS 0x800
#define CONNECTOR_FLAG3_BATCH_USER_UPDATES 0x1000
#define CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS 0x2000
#define CONNECTOR_FLAG3_ENABLE_MESSAGEBODY 0x4000
#define CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE 0x8000
#define CONNECTOR_FLAG3_RELATIVE_DELTIME 0x10000
#define CONNECTOR_FLAG3_LOG_NAMES 0x20000
#define CONNECTOR_FLAG3_IMPLICIT_TLS 0x40000         // run-time: SMTP on port 465; survives reloads
#define CONNECTOR_FLAG3_STARTTLS 0x80000             // run-time: SMTP on port 587; survives reloads
#define CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS 0x100000
#define CONNECTOR_FLAG3_NLT_SUPPORT 0x200000

// The value of an integer setting or lookup that was never given.
#define CONNECTOR_UNSET (-2147483647 - 1)

#endif  // KIV_CONNECTOR_CONNECTORFLAGS_H
