// Fuzz target: condition lists as "?" lines of routing files and charge files give them, matched
// against messages whose texts come from the input too. The first line is the list, the rest the
// value of the message's destination, first custom option and SMPP optional parameter 0x1401. A
// list that parses holds only well-formed conditions, and matching gives 0 or 1, the same twice.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/filterlist.h"

namespace {

void check(const pbuf_t *list) {
  for (int i = 0; i < pbuf_size(list); i++) {
    const auto *c = static_cast<const condition_t *>(pbuf_getat(list, i));
    if (c == nullptr || c->op < CONDITION_OP_EQUAL || c->op > CONDITION_OP_REGEXP) abort();
    if ((c->op == CONDITION_OP_REGEXP) != (c->re != nullptr)) abort();
    if ((c->op == CONDITION_OP_REGEXP) == (c->value != nullptr)) abort();
    if (vbuf_length(&c->custom_name) > 0 && c->key != OZM_KEY_CUSTOM_OPTION) abort();
  }
}

QE *message(const std::string &value) {
  QE *qe = qe_create();
  qe_option_add2(qe, OZM_KEY_DESTADDR, value.data(), static_cast<int>(value.size()));
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915112345678");
  qe_option_addint(qe, OZM_KEY_MSGTYPE, 1);
  qe_option_addint(qe, OZM_KEY_PRIORITY, 10);
  qe_option_add_custom(qe, 6, "tariff", value.data(), static_cast<int>(value.size()));
  const std::string smpp = "0x1401:" + value;
  qe_option_add2(qe, OZM_KEY_SMPPOPTION, smpp.data(), static_cast<int>(smpp.size()));
  return qe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (ozm_init_options(), true);
  (void)once;
  thread_loglevel = XLOG_CRITICAL;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nl = input.find('\n');
  const std::string line = input.substr(0, nl);
  const std::string value = nl == std::string::npos ? "4670" : input.substr(nl + 1);
  pbuf_t *list = conditions_parse(slice_t{static_cast<uint32_t>(line.size()), line.data()});
  if (list != nullptr) {
    check(list);
    QE *qe = message(value);
    const int first = conditions_match(list, qe);
    if ((first != 0 && first != 1) || conditions_match(list, qe) != first) abort();
    QE *empty = qe_create();
    const int none = conditions_match(list, empty);
    if (none != 0 && none != 1) abort();
    qe_free0(empty);
    qe_free0(qe);
  }
  conditions_free(list);
  return 0;
}
