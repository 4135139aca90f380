// Test support for splitting messages into PDUs, shared by the split and record tests and the
// split fuzz target (so no test framework here): an outgoing connector's block of server.cfg, a
// message set up for splitting, and the text of a buffer as a string and as hex bytes.
#ifndef KIV_TESTS_CONNECTOR_SPLIT_FIXTURE_H
#define KIV_TESTS_CONNECTOR_SPLIT_FIXTURE_H

#include <stdio.h>

#include <string>

#include "base/vbuftype.h"
#include "message/ozm.h"
#include "message/queuetype.h"

// The server.cfg block of an outgoing connector with one instance of protocol at 127.0.0.1:port,
// then the extra lines (each ending in a newline).
inline std::string split_connector(const char *name, const char *protocol, int port,
                                   const char *extra = "") {
  return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
         "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + extra +
         ">\n";
}

// A new message of the given type with the text in the given character code, from 4711 to
// 49176. The caller frees it.
inline QE *split_message(const char *text, int len, int charcode, int msgtype) {
  QE *qe = qe_create();
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
  qe_option_add2(qe, OZM_KEY_MESSAGE, text, len);
  qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
  qe_option_add(qe, OZM_KEY_DESTADDR, "49176");
  return qe;
}

// The bytes of a buffer.
inline std::string str(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

// Bytes as upper-case hex pairs separated by spaces.
inline std::string hex(const std::string &bytes) {
  std::string out;
  char b[4];
  for (unsigned char ch : bytes) {
    snprintf(b, sizeof b, "%02X ", ch);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

#endif  // KIV_TESTS_CONNECTOR_SPLIT_FIXTURE_H
