// Internals of the SMPP codec shared by its files: the string members of a record with their
// inline stores, and big-endian helpers. Not for callers outside protocol/smpp/.
#ifndef KIV_PROTOCOL_SMPP_SMPP_OP_INT_H
#define KIV_PROTOCOL_SMPP_SMPP_OP_INT_H

#include <stdint.h>
#include <string.h>

#include "base/text/vbufcopy.h"
#include "protocol/smpp/smpp_op.h"

namespace smpp_int {

// Every string member, in declared order.
inline constexpr vbuf_t smpp_op_t::*kStrings[] = {
    &smpp_op_t::address_range,
    &smpp_op_t::billing_id,
    &smpp_op_t::destaddr,
    &smpp_op_t::dest_sub_address,
    &smpp_op_t::its_session_info,
    &smpp_op_t::messageid,
    &smpp_op_t::message_payload,
    &smpp_op_t::network_error_code,
    &smpp_op_t::password,
    &smpp_op_t::receipted_message_id,
    &smpp_op_t::schedule_delivery_time,
    &smpp_op_t::service_type,
    &smpp_op_t::shortmessage,
    &smpp_op_t::additional_status_info_text,
    &smpp_op_t::source_sub_address,
    &smpp_op_t::sourceaddr,
    &smpp_op_t::sourceaddr_readable,
    &smpp_op_t::system_id,
    &smpp_op_t::system_type,
    &smpp_op_t::validity_period,
};

inline uint32_t be32(const char *p) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
inline uint32_t be16(const char *p) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
  return (uint32_t)b[0] << 8 | b[1];
}
inline void put_be32(char *p, uint32_t v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}

// v = the n bytes, marked set (the store is grown when needed).
inline void assign(vbuf_t *v, const char *bytes, uint32_t n) {
  v->len = 0;
  if (v->ptr == nullptr || v->size <= n + 1) vbuf_ensure(v, (int)n);
  vbuf_copy_bytes(v->ptr, bytes, n);
  v->ptr[n] = 0;
  v->len = n;
  v->flags |= VBUF_SET;
}

// vbuf_init without touching the store of a value that is already empty: a record's members
// are reset for every PDU, and most of them were never set.
inline void reset(vbuf_t *v) {
  if (v->len != 0) {
    v->len = 0;
    v->ptr[0] = 0;
  }
  v->flags &= ~VBUF_SET;
}

// Writes a run of fields straight into a vbuf's store: room for `bound` bytes is made once, the
// length is set when the writer ends. The caller's bound must cover everything written.
class Writer {
 public:
  Writer(vbuf_t *v, uint32_t bound) : v_(v) {
    vbuf_ensure(v, (int)bound);
    p_ = v->ptr + v->len;
  }
  ~Writer() {
    v_->len = (uint32_t)(p_ - v_->ptr);
    *p_ = 0;
    v_->flags |= VBUF_SET;
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  void byte(int value) { *p_++ = (char)value; }
  void bytes(const char *b, uint32_t n) {
    vbuf_copy_bytes(p_, b, n);
    p_ += n;
  }
  void cstring(const vbuf_t *s) {
    bytes(s->ptr, s->len);
    *p_++ = 0;
  }

 private:
  vbuf_t *v_;
  char *p_;
};

// The member a string key decodes into, or null (the key goes to `oh`).
vbuf_t *string_member(smpp_op_t *op, int key);
// The member an integer key decodes into, or null.
int32_t *int_member(smpp_op_t *op, int key);

// The verdict on a freshly parsed header, the same for both readers: 0 go on; -2 out of sync
// (logged); SMPP_READ_FRAMING the length is out of range (logged, command id zeroed,
// decode_status SMPP_DECODE_FRAMING). func names the reader in the log line.
int check_header(connectorchild_t *cc, smpp_op_t *op, const char *func);

}  // namespace smpp_int

#endif  // KIV_PROTOCOL_SMPP_SMPP_OP_INT_H
