// The character codes of message texts: one bit each, so that a set of accepted codes is a mask.
// The converters of the base library and the message's CHARCODE option share these values.
#ifndef KIV_BASE_CHARCODE_H
#define KIV_BASE_CHARCODE_H

typedef enum ozm_encoding_e : unsigned {
  OZM_ENCODING_GSM_DEFAULT = 1,
  OZM_ENCODING_GSM_PACKED = 2,
  OZM_ENCODING_GSM_CIMD2 = 4,
  OZM_ENCODING_UTF8 = 8,
  OZM_ENCODING_UTF16 = 16,
  OZM_ENCODING_LATIN1 = 32,
  OZM_ENCODING_UTF8_JSON = 64,
  OZM_ENCODING_RAW = 128,
  OZM_ENCODING_HEX = 256,
  OZM_ENCODING_GSM_STRIPPED = 512,
  OZM_ENCODING_LATIN1_STRIPPED = 1024,
} ozm_encoding_t;

#endif  // KIV_BASE_CHARCODE_H
