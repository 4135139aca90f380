// Punycode, RFC 3492 (see base/text/punycode.h): base 36, tmin 1, tmax 26, skew 38, damp 700, initial
// bias 72, initial n 128, delimiter "-". Every addition and multiplication is checked against the
// 32-bit range first.
#include "base/text/punycode.h"

namespace {

constexpr punycode_uint kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr punycode_uint kInitialBias = 72, kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr punycode_uint kMaxInt = 0xFFFFFFFFu;

bool is_basic(punycode_uint cp) { return cp < 0x80; }
bool is_flagged(char c) { return c >= 'A' && c <= 'Z'; }

// The value of a digit character, or kBase when it is none.
punycode_uint decode_digit(char c) {
  // Digits rank after letters: 'a' is 0, 'z' 25, '0' 26, '9' 35. Both cases of a letter have one
  // value, which leaves the case free to carry a flag.
  if (c >= '0' && c <= '9') return static_cast<punycode_uint>(c - '0' + 26);
  if (c >= 'A' && c <= 'Z') return static_cast<punycode_uint>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<punycode_uint>(c - 'a');
  return kBase;
}

// Digit d (0-35) as "a".."z" / "A".."Z" (upper when flagged) or "0".."9".
char encode_digit(punycode_uint d, bool upper) {
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + d - 26);
}

// A basic code point in the case the flag asks for.
char encode_basic(punycode_uint cp, bool upper) {
  char c = static_cast<char>(cp);
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Choose the bias for the next integer from the size of the last one. Each division by 35 stands
// for one more digit and moves the bias up by 36. numpoints must not be 0; both callers pass a
// count plus one.
punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime) {
  delta = firsttime ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  punycode_uint k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// A digit below the threshold ends its integer. With bias 72, positions 36 and 72 give 1, and 108
// gives 26.
punycode_uint threshold(punycode_uint k, punycode_uint bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

}  // namespace

// Writes the basic code points first, then the others in ascending order, each as the distance
// from the previous insertion. On failure *output_length keeps its old value, though output may be
// partly written.
enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[],
                                     punycode_uint *output_length, char output[]) {
  punycode_uint max_out = *output_length;
  punycode_uint out = 0;
  for (punycode_uint j = 0; j < input_length; j++) {
    if (!is_basic(input[j])) continue;
    // The second place is kept for the delimiter, which is then written unchecked. "abc" becomes
    // "abc-" and needs room for 4.
    if (max_out - out < 2) return punycode_big_output;
    output[out++] = case_flags != nullptr ? encode_basic(input[j], case_flags[j] != 0)
                                          : static_cast<char>(input[j]);
  }
  punycode_uint h = out, b = out;
  if (b > 0) output[out++] = kDelimiter;

  punycode_uint n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < input_length) {
    // The smallest code point not yet handled.
    punycode_uint m = kMaxInt;
    for (punycode_uint j = 0; j < input_length; j++)
      if (input[j] >= n && input[j] < m) m = input[j];
    // Raising n by one passes h + 1 insertion places, hence the factor; the division tests the
    // product before it can wrap.
    if (m - n > (kMaxInt - delta) / (h + 1)) return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (punycode_uint j = 0; j < input_length; j++) {
      // Smaller code points are already in the output, so each one is a place to step over. A
      // delta of 0 after the increment means it wrapped.
      if (input[j] < n && ++delta == 0) return punycode_overflow;
      if (input[j] != n) continue;
      // delta as a generalised variable-length integer.
      punycode_uint q = delta;
      for (punycode_uint k = kBase;; k += kBase) {
        if (out >= max_out) return punycode_big_output;
        punycode_uint t = threshold(k, bias);
        if (q < t) break;
        // For "bücher", delta is 745 and the bias 72: the digits are 10, 21 and 0, giving
        // "bcher-kva".
        output[out++] = encode_digit(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      output[out++] = encode_digit(q, case_flags != nullptr && case_flags[j] != 0);
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      h++;
    }
    delta++;
    n++;
  }
  *output_length = out;
  return punycode_success;
}

enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[]) {
  punycode_uint max_out = *output_length;
  // The basic code points are everything before the last delimiter.
  punycode_uint b = 0;
  for (punycode_uint j = 0; j < input_length; j++)
    if (input[j] == kDelimiter) b = j;
  // This one test covers the whole copy loop below, which adds at most b entries.
  if (b > max_out) return punycode_big_output;
  punycode_uint out = 0;
  for (punycode_uint j = 0; j < b; j++) {
    if (case_flags != nullptr) case_flags[out] = is_flagged(input[j]);
    if (!is_basic(static_cast<unsigned char>(input[j]))) return punycode_bad_input;
    output[out++] = static_cast<unsigned char>(input[j]);
  }

  punycode_uint n = kInitialN, i = 0, bias = kInitialBias;
  // With no delimiter, or only a leading one, b is 0 and reading starts at the first character; a
  // leading "-" is then refused as a digit.
  for (punycode_uint in = b > 0 ? b + 1 : 0; in < input_length; out++) {
    punycode_uint oldi = i, w = 1;
    for (punycode_uint k = kBase;; k += kBase) {
      if (in >= input_length) return punycode_bad_input;  // ends inside an integer
      punycode_uint digit = decode_digit(input[in++]);
      if (digit >= kBase) return punycode_bad_input;
      if (digit > (kMaxInt - i) / w) return punycode_overflow;
      i += digit * w;
      punycode_uint t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return punycode_overflow;
      w *= kBase - t;
    }
    // i is at least 1 after any insertion, so oldi is 0 only for the first integer.
    bias = adapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > kMaxInt - n) return punycode_overflow;
    // The quotient raises the code point and the remainder is the position. For "bcher-kva", i is
    // 745 and out is 5: 745 / 6 = 124 gives 252, "ü", and 745 % 6 puts it at index 1.
    n += i / (out + 1);
    i %= (out + 1);
    if (out >= max_out) return punycode_big_output;
    if (case_flags != nullptr) {
      // The flags move with their code points. The new flag comes from the case of the integer's
      // last digit, the one just read.
      for (punycode_uint j = out; j > i; j--) case_flags[j] = case_flags[j - 1];
      case_flags[i] = is_flagged(input[in - 1]);
    }
    // Moving from the end down keeps an entry from being overwritten before it is copied.
    for (punycode_uint j = out; j > i; j--) output[j] = output[j - 1];
    output[i++] = n;
  }
  *output_length = out;
  return punycode_success;
}
