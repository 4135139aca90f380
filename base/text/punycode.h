// Punycode (RFC 3492): internationalised domain labels as ASCII, for the mail addresses of the
// SMTP code. Pure functions over caller buffers; no state.
#ifndef KIV_BASE_PUNYCODE_H
#define KIV_BASE_PUNYCODE_H

#include <stddef.h>
#include <stdint.h>

enum punycode_status {
  punycode_success = 0,
  punycode_bad_input = 1,   // not valid Punycode, or a basic code point that is not 7-bit
  punycode_big_output = 2,  // the output would exceed the room given
  punycode_overflow = 3,    // the input needs wider integers than 32 bits
};

typedef uint32_t punycode_uint;

// Encode input_length code points into at most *output_length ASCII characters (not terminated);
// on success *output_length is the number written. case_flags (may be null): a set flag writes
// the basic code point or final digit in upper case.
enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[],
                                     punycode_uint *output_length, char output[]);

// Decode input_length ASCII characters into at most *output_length code points; on success
// *output_length is the number written. case_flags (may be null) receives, per code point, whether
// its character was an upper-case letter.
enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[]);

#endif  // KIV_BASE_PUNYCODE_H
