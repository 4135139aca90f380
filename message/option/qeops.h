// qeops: operations on whole queue entries: freeing with the stored copy, duplicating, the message
// class and character code of a GSM data coding scheme, the character code of a text, and the text
// dump that external-program connectors read.
//
// All of these run on the thread that owns the QE and take no lock.
//
// The text dump is one line per option: the option number in decimal, a tab, the value, a line
// feed. Hexadecimal values are upper case. A text value that holds a control character (below
// 0x20, or 0x7F) is refused: its line is left out and a warning logged, so that no value can
// forge lines of its own in the program's input.
#ifndef KIV_MESSAGE_QEOPS_H
#define KIV_MESSAGE_QEOPS_H

#include "base/vbuftype.h"
#include "message/queuetype.h"

// ---- freeing and duplicating ----

// Removes the stored copy of the QE from the message store.
void qe_unlink(QE *qe);
// Null ignored. With dounlink 1 the stored copy is removed first; then the mail-domain reference
// is released and the QE freed.
void qe_free2(QE *qe, int dounlink);
void qe_free(QE *qe);

// A copy with every option, the header and the user data header of its own, no id, no stored flag,
// no mail-domain reference, MMS body, URL, parts or proxy data; null for null.
QE *qe_duplicate(const QE *qe);

// ---- character codes ----

// Message class and character code from a GSM data coding scheme, recorded in the QE (MSGCLASS,
// CHARCODE, DCS, ORIGINAL_DCS, ORIGINAL_CHARCODE). Returns the character code (0 when none).
int qe_parsedcs(QE *qe, int dcs);
// The character code to use for a text of text_charcode arriving as charcode.
int charcode_other(int charcode, int text_charcode);

// ---- the text dump ----

#define QE_PRINT_SYSTEM_OPTIONS 0x1           // system options are written too
#define QE_PRINT_ALLOW_CUSTOM_OPTIONS_OUT 0x2  // SMPPOPTION and CUSTOM_OPTION are written
#define QE_PRINT_PRESERVESAR 0x4               // the concatenation element stays for one part

// What the sending instance decides for a dump. The connector framework fills it from the
// instance's thread context; every hook is optional and falls back to the QE's own value.
typedef struct qe_print_ctx_s {
  unsigned flags;    // QE_PRINT_ bits (the connector's flags)
  const char *name;  // the instance's name for log lines; may be null
  void *arg;         // handed to every hook
  // TON / NPI the connector sends for the addresses; -1 for none.
  int (*sourceaddrton)(void *arg, const QE *qe);
  int (*sourceaddrnpi)(void *arg, const QE *qe);
  int (*destaddrton)(void *arg, const QE *qe);
  int (*destaddrnpi)(void *arg, const QE *qe);
  // The delivery-report value requested and the protocol id; written when above 0.
  int (*dlr)(void *arg, const QE *qe);
  int (*protocolid)(void *arg, const QE *qe);
  // The validity period the connector sends; 0 when unset (then nothing is written).
  int (*vp)(void *arg, const QE *qe, int *value);
  // The keyword the connector sends for this message, into out.
  void (*keyword)(void *arg, const QE *qe, vbuf_t *out);
  // The text converted for sending into out; returns its character code.
  int (*convert_text)(void *arg, const QE *qe, vbuf_t *out);
  // The DCS for a character code; below 0 for none.
  int (*dcs)(void *arg, const QE *qe, int charcode);
} qe_print_ctx_t;

// Writes the text dump of qe into out (emptied first). ct may be null (no flags, no hooks);
// sourceaddr and destaddr are the addresses formatted for the connector (may be null).
void qe_print(const qe_print_ctx_t *ct, QE *qe, vbuf_t *out, const vbuf_t *sourceaddr,
              const vbuf_t *destaddr);
// A line feed, key, tab and the decimal value, unless value equals def.
void qe_appendnotdefault(vbuf_t *out, int key, int value, int def);
// A line feed, key, tab and the text, unless it is empty (or holds a control character, refused).
void qe_appendnotnull(vbuf_t *out, int key, const vbuf_t *value);

#endif  // KIV_MESSAGE_QEOPS_H
