// Benchmark helper: the two SMPP peers of a relay measurement, on loopback sockets (smpp_wire.h),
// each marking its side of every message in the ledger (smpp_ledger.h).
//
//   - LoadEsme: one windowed ESME session. It binds as a transmitter and keeps up to `window`
//     submit_sm outstanding, as fast as the answers come or paced to a rate (and while the
//     ledger's backlog has room), then collects the answers still due. Every message carries its
//     ledger index at the end of its text ("#n"). With receipts it binds as a transceiver, asks
//     for a receipt of every message (registered_delivery 1), keeps the message id each answer
//     gave, answers every deliver_sm and marks each receipt (esm_class 0x04, its text starting
//     "id:" and the message id) in the ledger under the message it reports on; after its submits
//     it reads on until a receipt came for every message accepted, or until none came for
//     kReceiptDrainNs.
//   - SmscSink: an SMSC that accepts any number of sessions (one thread each), answers every bind,
//     submit_sm (with a message id of its own, after an answer delay when one is set),
//     enquire_link and unbind, and marks each submit's arrival in the ledger. It keeps the number
//     of submits outstanding integrated over time, to show how full a sender keeps its window.
//     When the ledger in use is made for receipts, it sends a delivery receipt for the first
//     arrival of every message that asked for one, in the same write as (after) the submit's
//     answer: deliver_sm with esm_class 0x04, the text "id:<its message id> sub:001 dlvrd:001 ...
//     stat:DELIVRD ...", and the TLVs receipted_message_id and message_state (2, delivered); the
//     write's time goes into the ledger. It reads the answers to its receipts and ignores them.
//   - answer_session: what an SMSC answers to the PDUs of a session beside its traffic (binds,
//     enquire_link, unbind, and generic_nack to any other request), for SmscSink and the SMSCs of
//     other benchmarks.
//
// Every wait is bounded; a peer that stops answering makes a session fail, not hang.
#ifndef KIV_BENCH_SMPP_LOAD_H
#define KIV_BENCH_SMPP_LOAD_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/vbuftype.h"
#include "bench/loopback_server.h"
#include "bench/smpp_ledger.h"
#include "bench/smpp_wire.h"
#include "protocol/smpp/smpp_op.h"

namespace smppload {

// The text of every message, its ledger index appended.
constexpr const char kText[] = "Hello, this is a typical short message of a user. #";
// How long a session waits for an answer before it counts as failed.
constexpr int64_t kAnswerTimeoutNs = 10'000'000'000;
// Most a session with receipts reads on for them after the last answer or receipt it read.
constexpr int64_t kReceiptDrainNs = 10'000'000'000;

// The receipt text an SMSC sends for message id (the submit's text shortened after "text:").
inline std::string receipt_text(const std::string &id, slice_t text) {
  return "id:" + id + " sub:001 dlvrd:001 submit date:2612171405 done date:2612171410 " +
         "stat:DELIVRD err:000 text:" + std::string(text.ptr, std::min<uint32_t>(text.len, 20));
}

// One ESME session toward port, bound as system_id.
class LoadEsme {
 public:
  explicit LoadEsme(int port, const std::string &system_id = "load", bool receipts = false)
      : wire_(Wire::Connect(port)), system_id_(system_id), receipts_(receipts) {
    smpp_op_init(&in_);
  }
  ~LoadEsme() { smpp_op_destroy(&in_); }
  LoadEsme(const LoadEsme &) = delete;
  LoadEsme &operator=(const LoadEsme &) = delete;

  bool Bind() {
    if (wire_.fd() < 0) return false;
    const uint32_t bind = receipts_ ? SMPP_OP_BIND_TRANSCEIVER : SMPP_OP_BIND_TRANSMITTER;
    smpp_op_t *op = enc_.Start(bind, 1);
    set_text(&op->system_id, system_id_.c_str());
    set_text(&op->password, "secret");
    op->interface_version = 0x34;
    op->addr_ton = op->addr_npi = 0;
    enc_.Reset();
    enc_.Add();
    if (!wire_.Write(enc_.bytes())) return false;
    smpp_header_t h;
    const char *body;
    const int64_t until = now_ns() + kAnswerTimeoutNs;
    for (;;) {
      const int got = wire_.Next(&h, &body);
      if (got < 0) return false;
      if (got > 0) return h.command_id == (bind | SMPP_RESPONSE_BIT) && h.command_status == 0;
      const int64_t left = until - now_ns();
      if (left <= 0 || wire_.Fill(left) < 0) return false;
    }
  }

  // Keeps up to window submits outstanding until `until`, at most rate per second when rate > 0;
  // message n of this session is ledger index base + n. Then collects the answers still due, and
  // with receipts the receipts still due. The count accepted (submit_sm_resp 0), or -1 when the
  // peer broke off or stopped answering.
  long Run(int window, int64_t until, double rate, Ledger *ledger, size_t base) {
    PrepareSubmit();
    const int64_t start = now_ns();
    uint32_t sent = 0;
    long outstanding = 0, accepted = 0;
    int64_t last_answer = start;
    for (;;) {
      const int64_t now = now_ns();
      if (now < until && sent == kPerSession) ledger->SetCapped();
      const bool sending = now < until && sent < kPerSession;
      const bool held = sending && ledger->BacklogFull();
      long room = held ? 0 : window - outstanding;
      if (rate > 0) {
        const auto due = static_cast<long>(static_cast<double>(now - start) * rate / 1e9) + 1;
        room = std::min(room, due - static_cast<long>(sent));
      }
      enc_.Reset();
      for (; sending && room > 0 && sent < kPerSession; room--, sent++, outstanding++) {
        ledger->Sent(base + sent, now);
        AddSubmit(base + sent, static_cast<int32_t>(sent + 2));
      }
      if (!enc_.empty() && !wire_.Write(enc_.bytes())) return -1;
      if (!sending && outstanding == 0) {
        if (submits_done_ns_ == 0) submits_done_ns_ = now_ns();
        if (!receipts_ || matched_ >= accepted || now_ns() - last_answer > kReceiptDrainNs) {
          for (size_t k = early_.size(); k > 0; k--) ledger->ReceiptArrived(SIZE_MAX, 0);
          return accepted;
        }
      }
      // Wait for answers; a paced session also wakes when its next message is due.
      int64_t wait = kAnswerTimeoutNs;
      if (sending && rate > 0) {
        const auto next = start + static_cast<int64_t>(static_cast<double>(sent) * 1e9 / rate);
        wait = std::max<int64_t>(next - now_ns(), 20'000);
      }
      if (sending) wait = std::min(wait, std::max<int64_t>(until - now_ns(), 20'000));
      if (held) wait = std::min<int64_t>(wait, 1'000'000);  // until the backlog has room
      if (!sending && outstanding == 0) wait = 100'000'000;  // receipts still due
      const int got = wire_.Fill(wait);
      if (got < 0) return -1;
      if (got == 0 && outstanding > 0 && now_ns() - last_answer > kAnswerTimeoutNs) return -1;
      const int64_t read_at = now_ns();
      answers_.Reset();
      smpp_header_t h;
      const char *body;
      int next;
      while ((next = wire_.Next(&h, &body)) > 0) {
        switch (h.command_id) {
          case SMPP_OP_SUBMIT_SM_RESP: {
            outstanding--;
            last_answer = read_at;
            if (h.command_status == 0 && h.trn >= 2) {
              const size_t index = base + static_cast<size_t>(h.trn - 2);
              ledger->Accepted(index);
              accepted++;
              if (receipts_) Answered(ledger, index, body, h.datalen);
            } else if (h.command_status != 0) {
              ledger->Refused();
            }
            break;
          }
          case SMPP_OP_DELIVER_SM:
            if (receipts_) Receipt(ledger, h, body, read_at);
            answers_.Start(SMPP_OP_DELIVER_SM_RESP, h.trn);
            answers_.Add();
            last_answer = read_at;
            break;
          case SMPP_OP_ENQUIRE_LINK:
            answers_.Start(SMPP_OP_ENQUIRE_LINK_RESP, h.trn);
            answers_.Add();
            break;
          default:
            break;
        }
      }
      if (next < 0) return -1;
      if (!answers_.empty() && !wire_.Write(answers_.bytes())) return -1;
    }
  }
  // When this session had its last submit answered (0 before).
  int64_t submits_done_ns() const { return submits_done_ns_; }

 private:
  void PrepareSubmit() {
    smpp_op_t *op = enc_.Start(SMPP_OP_SUBMIT_SM, 0);
    set_text(&op->service_type, "");
    op->sourceaddrton = op->sourceaddrnpi = 1;
    set_text(&op->sourceaddr, "4711");
    op->destaddrton = op->destaddrnpi = 1;
    set_text(&op->destaddr, "4917612345678");
    op->esm_class = 0;
    op->registered_delivery = receipts_ ? 1 : 0;
    op->data_coding = 0;
  }
  // Message index was accepted under the message id that starts body: its receipt is matched
  // from now on (or now, when it came first).
  void Answered(Ledger *ledger, size_t index, const char *body, int32_t len) {
    const std::string id(body, strnlen(body, static_cast<size_t>(len)));
    const auto early = early_.find(id);
    if (early != early_.end()) {
      if (ledger->ReceiptArrived(index, early->second)) matched_++;
      early_.erase(early);
    }
    ids_.emplace(id, index);
  }
  // A deliver_sm read at read_at: a receipt is marked under the message it names.
  void Receipt(Ledger *ledger, const smpp_header_t &h, const char *body, int64_t read_at) {
    smpp_op_clear(&in_);
    in_.header = h;
    vbuf_append2(&in_.data, body, h.datalen);
    if (smpp_parse_data(nullptr, &in_) != 0 || (in_.esm_class & 0x04) == 0) return;
    const slice_t text = smpp_op_message(&in_);
    const std::string t(text.ptr, text.len);
    if (t.rfind("id:", 0) != 0) {
      ledger->ReceiptArrived(SIZE_MAX, read_at);
      return;
    }
    const std::string id = t.substr(3, t.find(' ') - 3);
    const auto known = ids_.find(id);
    if (known == ids_.end()) {
      if (!early_.emplace(id, read_at).second) ledger->ReceiptArrived(SIZE_MAX, read_at);
      return;
    }
    // The entry stays: a second receipt for the id counts as a duplicate.
    if (ledger->ReceiptArrived(known->second, read_at)) matched_++;
  }
  void AddSubmit(size_t index, int32_t trn) {
    smpp_op_t *op = enc_.op();
    op->header.trn = trn;
    set_text(&op->shortmessage, kText + std::to_string(index));
    enc_.Add();
  }

  Wire wire_;
  Encoder enc_, answers_;
  std::string system_id_;
  bool receipts_;
  smpp_op_t in_;                                    // a deliver_sm decoded
  std::unordered_map<std::string, size_t> ids_;     // message id -> index of an accepted message
  std::unordered_map<std::string, int64_t> early_;  // receipts read before their submit's answer
  long matched_ = 0;                                // receipts matched to a message
  int64_t submits_done_ns_ = 0;
};

// A bind of any of the three kinds.
inline bool is_bind(uint32_t command_id) {
  return command_id == SMPP_OP_BIND_TRANSMITTER || command_id == SMPP_OP_BIND_TRANSCEIVER ||
         command_id == SMPP_OP_BIND_RECEIVER;
}

// An SMSC's answer, added to out, to a PDU of a session beside its traffic: a bind is answered
// as system_id, enquire_link and unbind are answered, any other request gets generic_nack, a
// response nothing. False after an unbind: the session ends once the answers are written.
inline bool answer_session(Encoder *out, const smpp_header_t &h, const char *system_id) {
  if (is_bind(h.command_id)) {
    set_text(&out->Start(h.command_id | SMPP_RESPONSE_BIT, h.trn)->system_id, system_id);
  } else if (h.command_id == SMPP_OP_ENQUIRE_LINK) {
    out->Start(SMPP_OP_ENQUIRE_LINK_RESP, h.trn);
  } else if (h.command_id == SMPP_OP_UNBIND) {
    out->Start(SMPP_OP_UNBIND_RESP, h.trn);
  } else if ((h.command_id & SMPP_RESPONSE_BIT) == 0) {
    out->Start(SMPP_OP_GENERIC_NACK, h.trn, SMPP_ESME_RINVCMDID);
  } else {
    return true;
  }
  out->Add();
  return h.command_id != SMPP_OP_UNBIND;
}

// The SMSC every message ends at.
class SmscSink {
 public:
  // answer_delay_ns: how long every submit waits for its answer (0: answered at once).
  explicit SmscSink(int64_t answer_delay_ns = 0)
      : delay_ns_(answer_delay_ns), server_(64, [this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  // Where arrivals are marked from now on (null: nowhere). A session keeps the ledger it took for
  // the batch of PDUs in hand.
  void Use(std::shared_ptr<Ledger> ledger) { ledger_.Use(std::move(ledger)); }
  long binds() const { return binds_.load(); }
  // Receipts written, over all sessions.
  long receipts_sent() const { return receipts_sent_.load(); }
  // Submits read and not yet answered, over all sessions, integrated over time (messages times
  // nanoseconds): the difference of two readings over the time between them is the mean number
  // outstanding, how full the senders keep their windows. The largest number outstanding on one
  // session is kept since the last reset.
  long InflightArea() const { return inflight_area_.load(); }
  long InflightMax() const { return inflight_max_.load(); }
  void ResetInflightMax() { inflight_max_ = 0; }

 private:
  // One session until the peer unbinds or closes, or the sink stops. Answers to submits wait
  // for the answer delay (in order, as one batch per read); the others go at once.
  void Serve(int fd) {
    Wire wire(fd);
    Encoder now_answers, submit_answers, receipts;
    struct Held {
      int64_t due;
      std::string bytes;  // the answers, then the receipts
      long submits;
      std::vector<size_t> receipts;  // the messages whose receipts follow the answers
      std::shared_ptr<Ledger> ledger;
    };
    std::vector<size_t> receipt_of;  // this pass's receipts, by message index
    int32_t trn = 0;                 // the sequence numbers of the receipts
    std::deque<Held> held;  // answers to submits, in the order read
    long inflight = 0;      // submits read and not yet answered
    int64_t since = now_ns();
    auto account = [&](int64_t t) {
      inflight_area_ += inflight * (t - since);
      since = t;
    };
    smpp_op_t in;
    smpp_op_init(&in);
    bool open = true;
    while (open && !server_.stopping()) {
      int64_t wait = 50'000'000;
      if (!held.empty()) wait = std::clamp<int64_t>(held.front().due - now_ns(), 0, wait);
      const int got = wire.Fill(wait);
      if (got < 0) break;
      const int64_t at = now_ns();
      std::shared_ptr<Ledger> ledger = got > 0 ? ledger_.Current() : nullptr;
      now_answers.Reset();
      submit_answers.Reset();
      receipts.Reset();
      receipt_of.clear();
      account(at);
      long submits = 0;
      smpp_header_t h;
      const char *body;
      int next = 0;
      while (got > 0 && open && (next = wire.Next(&h, &body)) > 0) {
        switch (h.command_id) {
          case SMPP_OP_SUBMIT_SM: {
            smpp_op_clear(&in);
            in.header = h;
            vbuf_append2(&in.data, body, h.datalen);
            const int32_t status = smpp_parse_data(nullptr, &in) == 0 ? 0 : in.decode_status;
            const size_t first = status == 0 ? Mark(ledger.get(), smpp_op_message(&in), at)
                                             : SIZE_MAX;
            smpp_op_t *op = submit_answers.Start(SMPP_OP_SUBMIT_SM_RESP, h.trn, status);
            char id[24];
            const int n = snprintf(id, sizeof id, "%lx", ++ids_);
            if (status == 0) vbuf_append2(&op->messageid, id, n);
            submit_answers.Add();
            if (first != SIZE_MAX && ledger->receipts() && (in.registered_delivery & 1) != 0) {
              AddReceipt(&receipts, ++trn, in, id);
              receipt_of.push_back(first);
              receipts_sent_++;
            }
            submits++;
            inflight++;
            for (long m = inflight_max_;
                 inflight > m && !inflight_max_.compare_exchange_weak(m, inflight);) {
            }
            break;
          }
          default:
            open = answer_session(&now_answers, h, "sink");
            if (is_bind(h.command_id)) binds_++;
            break;
        }
      }
      if (submits > 0) {
        const vbuf_t &b = submit_answers.bytes();
        std::string bytes(b.ptr, b.len);
        bytes.append(receipts.bytes().ptr, receipts.bytes().len);
        held.push_back(Held{at + delay_ns_, std::move(bytes), submits, receipt_of, ledger});
      }
      bool broken = false;
      while (!broken && !held.empty() && (held.front().due <= now_ns() || !open)) {
        const int64_t written = now_ns();
        for (size_t i : held.front().receipts) held.front().ledger->ReceiptSent(i, written);
        broken = !wire.Write(held.front().bytes.data(), held.front().bytes.size());
        account(now_ns());
        inflight -= held.front().submits;
        held.pop_front();
      }
      if (!broken && !now_answers.empty()) broken = !wire.Write(now_answers.bytes());
      if (broken || next < 0) break;
    }
    smpp_op_destroy(&in);
  }

  // The arrival of the message whose ledger index ends its text; a text without one arrives as
  // an index no session handed out (a stray). The index when this was its first arrival, else
  // SIZE_MAX.
  static size_t Mark(Ledger *ledger, slice_t text, int64_t at) {
    if (ledger == nullptr) return SIZE_MAX;
    size_t index = SIZE_MAX;
    uint32_t k = text.len;
    while (k > 0 && text.ptr[k - 1] >= '0' && text.ptr[k - 1] <= '9') k--;
    if (k > 0 && k < text.len && text.ptr[k - 1] == '#') {
      index = 0;
      for (uint32_t i = k; i < text.len; i++)
        index = index * 10 + static_cast<size_t>(text.ptr[i] - '0');
    }
    return ledger->Arrived(index, at) ? index : SIZE_MAX;
  }

  // The receipt of submit, given message id `id`, added to out with sequence number trn: from the
  // submit's destination back to its source.
  static void AddReceipt(Encoder *out, int32_t trn, const smpp_op_t &submit, const char *id) {
    smpp_op_t *op = out->Start(SMPP_OP_DELIVER_SM, trn);
    set_text(&op->service_type, "");
    op->sourceaddrton = submit.destaddrton;
    op->sourceaddrnpi = submit.destaddrnpi;
    vbuf_init(&op->sourceaddr);
    vbuf_append2(&op->sourceaddr, submit.destaddr.ptr, submit.destaddr.len);
    op->destaddrton = submit.sourceaddrton;
    op->destaddrnpi = submit.sourceaddrnpi;
    vbuf_init(&op->destaddr);
    vbuf_append2(&op->destaddr, submit.sourceaddr.ptr, submit.sourceaddr.len);
    op->esm_class = 0x04;
    op->registered_delivery = 0;
    op->data_coding = 0;
    set_text(&op->shortmessage, receipt_text(id, smpp_op_message(&submit)));
    set_text(&op->receipted_message_id, id);
    op->message_state2 = 2;  // delivered
    out->Add();
  }

  const int64_t delay_ns_;
  LedgerInUse ledger_;
  std::atomic<long> binds_{0}, receipts_sent_{0};
  std::atomic<unsigned long> ids_{0};
  std::atomic<long> inflight_area_{0}, inflight_max_{0};
  benchserver::LoopbackServer server_;  // last: its sessions use all of the above
};

}  // namespace smppload

#endif  // KIV_BENCH_SMPP_LOAD_H
