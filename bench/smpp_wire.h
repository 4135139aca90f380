// Benchmark helper: the SMPP connection both peers of a relay measurement speak over, through the
// project's codec on a loopback socket.
//
//   - Wire: one connection with whole writes; the PDUs read so far are taken one by one. Every
//     read waits at most the time it is given.
//   - Encoder: a codec record and the bytes encoded from it, so that a pass's PDUs go out in one
//     write.
#ifndef KIV_BENCH_SMPP_WIRE_H
#define KIV_BENCH_SMPP_WIRE_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/vbuftype.h"
#include "protocol/smpp/smpp_op.h"
#include "tests/base/loopback.h"

namespace smppload {

// One connection: whole writes, and the PDUs read so far taken one by one.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Wire() {
    if (fd_ >= 0) close(fd_);
  }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  // A connection to 127.0.0.1:port, tried for up to 5 s; fd -1 when none was made.
  static int Connect(int port) {
    for (int i = 0; i < 500; i++) {
      const int fd = loopback_dial(port);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int fd() const { return fd_; }
  bool Write(const char *p, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t k = send(fd_, p + done, n - done, MSG_NOSIGNAL);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  }
  bool Write(const vbuf_t &v) { return Write(v.ptr, v.len); }
  // Read what arrives within timeout_ns: 1 bytes came, 0 none, -1 closed or broken.
  int Fill(int64_t timeout_ns) {
    if (at_ > 0) {
      in_.erase(0, at_);
      at_ = 0;
    }
    pollfd p = {fd_, POLLIN, 0};
    const timespec ts = {static_cast<time_t>(timeout_ns / 1'000'000'000),
                         static_cast<long>(timeout_ns % 1'000'000'000)};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0) return -1;
    if (r == 0) return 0;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in_.append(buf, static_cast<size_t>(n));
    return 1;
  }
  // The next whole PDU: 1 with its header decoded and body pointing into the buffer (valid until
  // the next Fill); 0 when none is whole yet; -1 when the length is out of range.
  int Next(smpp_header_t *h, const char **body) {
    if (in_.size() - at_ < SMPP_HEADER_SIZE) return 0;
    smpp_parse_header(in_.data() + at_, h);
    if (h->datalen < 0 || h->datalen > SMPP_MAX_BODY) return -1;
    if (in_.size() - at_ < SMPP_HEADER_SIZE + static_cast<size_t>(h->datalen)) return 0;
    *body = in_.data() + at_ + SMPP_HEADER_SIZE;
    at_ += SMPP_HEADER_SIZE + static_cast<size_t>(h->datalen);
    return 1;
  }

 private:
  int fd_;
  std::string in_;
  size_t at_ = 0;
};

// A codec record and the bytes encoded from it; Add appends one PDU from the record as it stands.
class Encoder {
 public:
  Encoder() {
    smpp_op_init(&op_);
    vbuf_init3(&out_, 1 << 16, 0);
  }
  ~Encoder() {
    smpp_op_destroy(&op_);
    vbuf_freeptr(&out_);
  }
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  smpp_op_t *op() { return &op_; }
  // A fresh record for a PDU of command_id with sequence number trn and status.
  smpp_op_t *Start(uint32_t command_id, int32_t trn, int32_t status = 0) {
    smpp_op_clear(&op_);
    op_.header.command_id = command_id;
    op_.header.trn = trn;
    op_.header.command_status = status;
    return &op_;
  }
  void Add() { smpp_op_encode(&op_, &out_, 34); }
  void Reset() { vbuf_init(&out_); }
  const vbuf_t &bytes() const { return out_; }
  bool empty() const { return out_.len == 0; }

 private:
  smpp_op_t op_;
  vbuf_t out_;
};

inline void set_text(vbuf_t *v, const char *s) {
  vbuf_init(v);
  vbuf_append(v, s);
}
inline void set_text(vbuf_t *v, const std::string &s) {
  vbuf_init(v);
  vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

}  // namespace smppload

#endif  // KIV_BENCH_SMPP_WIRE_H
