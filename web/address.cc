// The address record that the mail server and the MMS code keep for each sender and recipient.
#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "web/rfc822.h"

address_t *address_create(void) {
  auto *address = static_cast<address_t *>(log_calloc(1, sizeof(address_t), "address_create"));
  address->msgtype = -1;
  address->addrtype = OZM_ADDRTYPE_PN;
  address->dlr = -1;
  vbuf_init0(&address->orig);
  vbuf_init0(&address->formatted);
  return address;
}

void address_free(void *item) {
  auto *address = static_cast<address_t *>(item);
  if (address == nullptr) return;
  vbuf_freeptr(&address->orig);
  vbuf_freeptr(&address->formatted);
  zrt_free(address);
}
