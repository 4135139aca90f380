// The XML form of the daemon's stores: `kiv.xml` in the current directory, written by the export
// mode and read back by the import mode, and the element writers and readers the stores use.
//
// The file has no declaration; its first line is "<kiv>" and its last "</kiv>". Between them come
// one <qe> per stored message, one <dlr> per delivery-report record, one <sat> per SAT entry and
// one <keywordsession> per session. A value is one line " <name>value</name>\n", written only when
// it is not 0 or empty; byte strings are upper-case hexadecimal with encoding='hex'.
//
// Export and import run once each on the main thread while no connector thread runs; nothing here
// takes a lock of its own.
#ifndef KIV_DAEMON_XMLSPOOL_H
#define KIV_DAEMON_XMLSPOOL_H

#include <stdint.h>
#include <time.h>

#include "base/vbuftype.h"
#include "message/record/recordtypes.h"

struct _xmlDoc;
struct _xmlNode;
typedef struct dynconf3_s dynconf3_t;

// The name of the file, in the current directory.
#define PERSIST_XMLFILE "kiv.xml"

// The state of one import.
typedef struct persist_xmlinfo_s {
  kwsession_t *session;  // the keyword session being read; owned by its reader
  time_t now;            // when the import started
} persist_xmlinfo_t;

// Write kiv.xml from the open stores. The file is made new (never through a symbolic link, mode
// 0600); 0, or -1 when it exists already, cannot be created or cannot be written in full.
int export_spool(void);

// Read kiv.xml into the queues and the stores. The message store is put on the backend that
// BACKEND_QE of conf (null: the current configuration) names and opened. 0, or -1 when the file
// is missing or does not parse, the store does not open, or an element stopped the import (what
// came before it stays imported).
int persist_importxml(const dynconf3_t *conf);

// ---- element readers: (document, element, state) -> 0, or -1 to stop the import ----

int persist_parsexml_kiv(struct _xmlDoc *doc, struct _xmlNode *node, persist_xmlinfo_t *info);
int persist_parsexml_qe(struct _xmlDoc *doc, struct _xmlNode *node, persist_xmlinfo_t *info);
int persist_parsexml_dlr(struct _xmlDoc *doc, struct _xmlNode *node, persist_xmlinfo_t *info);
int persist_parsexml_sat(struct _xmlDoc *doc, struct _xmlNode *node, persist_xmlinfo_t *info);
int persist_parsexml_keywordsession(struct _xmlDoc *doc, struct _xmlNode *node,
                                    persist_xmlinfo_t *info);
// A <set> of the session in info: -1 without a non-zero <key> or a non-empty hexadecimal <value>.
int persist_parsexml_kwsession_set(struct _xmlDoc *doc, struct _xmlNode *node,
                                   persist_xmlinfo_t *info);

// ---- value readers ----

// The element's text as a decimal number (64 bits, so times after 2038 hold); 0 when empty.
int64_t persist_parsexml_int(struct _xmlDoc *doc, struct _xmlNode *node);
// 0 when the element is called name and its text is not empty: the text then replaces buffer's
// (decoded from hexadecimal with encoding='hex', else characters up to U+00FF as bytes). Else -1
// and buffer stays.
int persist_parsexml_match_vbuf(struct _xmlDoc *doc, struct _xmlNode *node, const char *name,
                                vbuf_t *buffer);
// The same into a heap string (the old one freed).
int persist_parsexml_match_string(struct _xmlDoc *doc, struct _xmlNode *node, const char *name,
                                  char **string);

// ---- element writers: each appends one value line, or nothing for 0 or empty ----

void persist_appendxml_int(vbuf_t *buffer, const char *name, int64_t value);
void persist_appendxml_time(vbuf_t *buffer, const char *name, time_t value);
// Text with the XML entities; null is empty. A text with a byte that XML cannot carry (a control
// character other than tab, line feed and carriage return) is written in hexadecimal instead.
void persist_appendxml_string(vbuf_t *buffer, const char *name, const char *text);
void persist_appendxml_vbuf(vbuf_t *buffer, const char *name, const vbuf_t *value);
// Upper-case hexadecimal, with encoding='hex'.
void persist_appendxml_vbuf_hex(vbuf_t *buffer, const char *name, const vbuf_t *value);

#endif  // KIV_DAEMON_XMLSPOOL_H
