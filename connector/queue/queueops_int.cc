// The small shared pieces of the operations on waiting entries (see queue/queueops_int.h).
#include "connector/queue/queueops_int.h"

#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/core/options.h"

// Small stateless reads of a connector's flags, an entry's owner and options, and the
// configuration, taking no lock of their own.
bool connector_is_removed(const connector_t *connector) {
  return (connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// The empty-name test comes first, so an entry without a username never matches an empty user.
bool qe_owned_by(const QE *qe, slice_t user) {
  if (qe == nullptr || user.len == 0) return false;
  return slice_equal(qe_text_slice(&qe->username), user) || slice_equal(qe_xusername(qe), user);
}

// An option with empty text and a missing one both give length 0; only present tells them apart,
// and it may be null.
slice_t qe_option_present(const QE *qe, int key, bool *present) {
  int len = 0;
  const char *text = qe_option_get2(qe, key, &len);
  if (present != nullptr) *present = text != nullptr;
  return slice_t{text != nullptr ? static_cast<uint32_t>(len) : 0, text};
}

// Any nonzero setting, say 2, becomes 1.
int connector_persistfiles(void) {
  return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0 ? 1 : 0;
}
