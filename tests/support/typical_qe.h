// Test and benchmark support: the typical queued message that the memory and speed goals of the
// queue entry are measured on (source, destination, 160 characters of text, a delivery-report
// request and ten further options), so that the record and the heap benchmarks measure the same
// message.
#ifndef KIV_TESTS_SUPPORT_TYPICAL_QE_H
#define KIV_TESTS_SUPPORT_TYPICAL_QE_H

#include <string>

#include "message/storage.h"

// A new entry holding the typical message; the caller frees it with qe_free0.
// REQUIRES: the option registry is set up (ozm_init_options).
inline QE *typical_qe() {
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, "100000000000123");
  qe_option_add(qe, OZM_KEY_CONNECTOR, "smsc-in");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915112345678");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
  qe_option_add(qe, OZM_KEY_MESSAGE, std::string(160, 'm').c_str());
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  qe_option_add(qe, OZM_KEY_USERNAME, "customer1");          // 1
  qe_option_addint(qe, OZM_KEY_SOURCEADDRTON, 1);           // 2
  qe_option_addint(qe, OZM_KEY_DESTADDRTON, 1);             // 3
  qe_option_addint(qe, OZM_KEY_CHARCODE, 1);                // 4
  qe_option_addint(qe, OZM_KEY_STARTSECS, 1700000000);      // 5
  qe_option_addint(qe, OZM_KEY_STARTMSECS, 250);            // 6
  qe_option_addint(qe, OZM_KEY_VP, 86400);                  // 7
  qe_option_add(qe, OZM_KEY_REMOTEIP, "192.0.2.10");        // 8
  qe_option_add(qe, OZM_KEY_MESSAGEIDIN, "client-ref-42");  // 9
  qe_option_add(qe, OZM_KEY_SERVICETYPE, "CMT");            // 10
  return qe;
}

#endif  // KIV_TESTS_SUPPORT_TYPICAL_QE_H
