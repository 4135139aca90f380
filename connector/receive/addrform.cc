// Address forms that drivers derive from an address text: the class that picks the TON and NPI
// pair of AUTOMATICTONNPI, and the packed GSM form of an alphanumeric sender.
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/options.h"

int connector_automatictype(const char *address, int length) {
  if (address == nullptr || length < 0) length = 0;
  for (int i = 0; i < length; i++) {
    char ch = address[i];
    if ((ch < '0' || ch > '9') && ch != '+') return CONNECTOR_ADDRCLASS_ALPHA;
  }
  return length <= 5 ? CONNECTOR_ADDRCLASS_SHORTCODE : CONNECTOR_ADDRCLASS_DEFAULT;
}

int connector_automatic_tonnpi(const connector_t *connector, const char *address, int length,
                               int *ton, int *npi) {
  if ((connector_getflags(connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_AUTOMATICTONNPI) == 0)
    return -1;
  int first;  // index of the pair's TON in tonnpi_values
  switch (connector_automatictype(address, length)) {
    case CONNECTOR_ADDRCLASS_SHORTCODE: first = 0; break;
    case CONNECTOR_ADDRCLASS_ALPHA: first = 2; break;
    default: first = 4; break;
  }
  if (ton != nullptr) *ton = connector->tonnpi_values[first];
  if (npi != nullptr) *npi = connector->tonnpi_values[first + 1];
  return 0;
}

int encode_alphanumeric_address(slice_t address, vbuf_t *out) {
  if (out == nullptr || address.ptr == nullptr || address.len == 0) return -1;
  vbuf_ensure(out, static_cast<int>(3 * address.len + 3));
  // Addresses are Latin-1 text; the packed form carries GSM default-alphabet septets.
  vbuf_t septets;
  vbuf_init0(&septets);
  xstrcharset2(address.ptr, static_cast<int>(address.len), CHARCODE_LATIN1, CHARCODE_GSM,
               &septets);
  int nseptets = static_cast<int>(vbuf_length(&septets));
  // The count travels in two hex digits: at most 255 semi-octets, that is 145 septets.
  if (nseptets < 1 || (7 * nseptets + 3) / 4 > 0xFF) {
    vbuf_freeptr(&septets);
    return -1;
  }
  uint32_t countpos = out->len;
  vbuf_append2(out, "00", 2);
  int semioctets = gsm_encode(septets.ptr, out, nseptets, 0);
  vbuf_freeptr(&septets);
  if (semioctets < 0) {
    out->len = countpos;
    out->ptr[countpos] = 0;
    return -1;
  }
  out->ptr[countpos] = kHexDigits[(semioctets >> 4) & 0xF];
  out->ptr[countpos + 1] = kHexDigits[semioctets & 0xF];
  return semioctets;
}
