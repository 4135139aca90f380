// Test helper: SMPP PDUs written out byte by byte, independently of the codec's encoders.
#ifndef KIV_TESTS_PROTOCOL_SMPP_SMPP_PDU_H
#define KIV_TESTS_PROTOCOL_SMPP_SMPP_PDU_H

#include <stdint.h>

#include <stddef.h>

#include <string>

// The bytes of a literal, NULs included: B("\x00\x07") is two bytes.
template <size_t N>
std::string B(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// Pdu(id, trn).str("abc").oct(1).tlv(0x0204, "\x00\x07").bytes(): command_length is filled in
// unless set with length().
class Pdu {
 public:
  Pdu(uint32_t id, uint32_t trn, uint32_t status = 0) : id_(id), trn_(trn), status_(status) {}
  Pdu &str(const std::string &s) {
    body_ += s;
    body_ += '\0';
    return *this;
  }
  Pdu &oct(int v) {
    body_ += (char)v;
    return *this;
  }
  Pdu &raw(const std::string &s) {
    body_ += s;
    return *this;
  }
  Pdu &tlv(int tag, const std::string &value) {
    return tlv_len(tag, (int)value.size(), value);
  }
  // A TLV whose length field says len, whatever the value bytes.
  Pdu &tlv_len(int tag, int len, const std::string &value) {
    body_ += (char)(tag >> 8);
    body_ += (char)tag;
    body_ += (char)(len >> 8);
    body_ += (char)len;
    body_ += value;
    return *this;
  }
  Pdu &length(uint32_t command_length) {
    length_ = command_length;
    length_set_ = true;
    return *this;
  }
  std::string bytes() const {
    std::string out;
    put(&out, length_set_ ? length_ : (uint32_t)(16 + body_.size()));
    put(&out, id_);
    put(&out, status_);
    put(&out, trn_);
    return out + body_;
  }
  const std::string &body() const { return body_; }

 private:
  static void put(std::string *out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) *out += (char)(v >> shift);
  }
  uint32_t id_, trn_, status_;
  uint32_t length_ = 0;
  bool length_set_ = false;
  std::string body_;
};

// A submit_sm body up to sm_length and the text: service type "", 1/1 "4670001", 1/1 "4670002",
// esm 0, pid 0, priority 0, no times, registered_delivery 1, replace 0, dcs 0, default 0.
inline Pdu SubmitSm(uint32_t trn, const std::string &text) {
  Pdu p(0x00000004, trn);
  p.str("").oct(1).oct(1).str("4670001").oct(1).oct(1).str("4670002");
  p.oct(0).oct(0).oct(0).str("").str("").oct(1).oct(0).oct(0).oct(0);
  p.oct((int)text.size()).raw(text);
  return p;
}

#endif  // KIV_TESTS_PROTOCOL_SMPP_SMPP_PDU_H
