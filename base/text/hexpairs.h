// Upper-case hexadecimal pairs of every byte value, made at compile time, for the encoders that
// copy two characters per input byte without a test (the event log shows every message in
// hexadecimal).
#ifndef KIV_BASE_HEXPAIRS_H
#define KIV_BASE_HEXPAIRS_H

struct hex_pairs {
  char text[256][2] = {};
  constexpr hex_pairs() {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++) {
      text[b][0] = digits[b >> 4];
      text[b][1] = digits[b & 15];
    }
  }
};
inline constexpr hex_pairs kHexPairs{};

#endif  // KIV_BASE_HEXPAIRS_H
