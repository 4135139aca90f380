// Splitting an outgoing message into PDUs: the part length for the connector's MESSAGELENGTH in
// the character code the text is sent in, the cut of each part (never inside a GSM escape pair, a
// UTF-16 surrogate pair or, on CIMD2, a character combination), the concatenation element, the
// limit of LONGMESSAGE parts and the DLR request on the first part.
//
// Invariants: every piece holds at least one whole character, so a non-empty text never yields an
// empty PDU; the PDUs of one call are numbered 1..n in list order.
//
// Runs on the sending instance's thread on a message it holds. The only shared state is the
// concatenation reference, guarded by refno_lock for the increment and the read alone.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <mutex>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/receive/receive.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"

namespace {

constexpr const char *kFunc = "connector_split";
constexpr int kWorkBuffer = 4096;  // body bytes held without a heap block
constexpr int kConcatElement = 5;  // the 8-bit reference form: 00 03 ref max seq
constexpr uint8_t kGsmEscape = 0x1B;
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The concatenation reference of every connector, kept in 0..255.
std::mutex refno_lock;  // guards refno
int refno = 0;

// Advance the reference when asked, then read it.
int take_reference(bool advance) {
  std::lock_guard<std::mutex> hold(refno_lock);
  if (advance) refno = (refno + 1) % 256;
  return refno;
}

// The bytes of body per part: octets for 8-bit data and UCS-2, 7-bit characters otherwise.
int part_length(int charcode, int64_t maxoctets, int udhlen) {
  int64_t room = maxoctets - udhlen;
  int64_t len = (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2) ? room : room * 8 / 7;
  return len > INT_MAX ? INT_MAX : (int)len;
}

bool surrogate(uint8_t first) { return first >= 0xD8 && first <= 0xDF; }

// The bytes of the first whole character at p, left bytes being there.
int whole_character(int charcode, const uint8_t *p, int left) {
  int n = 1;
  if (charcode == CHARCODE_GSM && p[0] == kGsmEscape) n = 2;
  if (charcode == CHARCODE_UCS2) n = surrogate(p[0]) ? 4 : 2;
  return n < left ? n : left;
}

// Whether a unit of the len bytes at p (len even) starts with a surrogate's first byte. Eight
// bytes at a time: the first byte of each unit is masked to its top five bits and compared with
// 0xD8 in its own 16-bit lane (a lane becomes zero on a match).
bool any_surrogate(const uint8_t *p, int len) {
  constexpr uint64_t kFirst = 0x00F800F800F800F8ull, kWant = 0x00D800D800D800D8ull;
  constexpr uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, sizeof word);
    if (!kLittleEndian) word = __builtin_bswap64(word);
    const uint64_t v = (word & kFirst) ^ kWant;
    if (((v - kOnes) & ~v & kHigh) != 0) return true;
  }
  for (; i < len; i += 2)
    if (surrogate(p[i])) return true;
  return false;
}

// The most whole UTF-16 units within partlen bytes at p (partlen less than the bytes there),
// walking from p: a unit whose first byte is a surrogate's counts 4 bytes, any other 2. A part
// without surrogates, the common case, is told by one scan of the first bytes.
int ucs2_cut(const uint8_t *p, int partlen) {
  const int even = partlen & ~1;
  if (!any_surrogate(p, even)) return even;
  int n = 0;
  for (;;) {
    const int unit = surrogate(p[n]) ? 4 : 2;
    if (n + unit > partlen) break;
    n += unit;
  }
  return n;
}

// The length of the piece at p: all that is left when it fits, else the part length moved back
// so that no character is cut. A move that would leave nothing keeps one whole character (GSM,
// UCS-2) or is not made (CIMD2). The CIMD2 move applies to byte texts only: in UCS-2 a "_" byte
// is half of a unit, and moving by one byte would shift every later unit.
int cut_length(int charcode, bool cimd2, const uint8_t *p, int left, int partlen) {
  if (left <= partlen) return left;
  int cut = partlen;
  if (charcode == CHARCODE_GSM) {
    while (cut > 0 && p[cut - 1] == kGsmEscape) cut--;
  } else if (charcode == CHARCODE_UCS2) {
    cut = ucs2_cut(p, partlen);
  }
  if (cut == 0) cut = whole_character(charcode, p, left);
  if (cimd2 && charcode != CHARCODE_UCS2) {
    if (cut > 1 && p[cut - 1] == '_')
      cut -= 1;
    else if (cut > 2 && p[cut - 2] == '_')
      cut -= 2;
  }
  return cut;
}

// The message's header already carries a concatenation element of its own.
bool has_concatenation(const udh_t *udh) {
  return udh != nullptr && udh->concatref != -1 &&
         (udh->concatmax > 1 || (udh->flags & UDH_FLAG_KEEP_CONCAT) != 0);
}

// Give the concatenated PDUs from first on their reference, number and count, up to the first
// PDU without a header; a header that has a part count keeps the message's own values.
void number_parts(pbuf_t *pdus, int first, int count, int reference, const udh_t *own) {
  if (count <= 1) return;
  for (int i = 0; i < count; i++) {
    qepdu_t *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, first + i));
    if (pdu == nullptr || pdu->udh == nullptr) break;
    udh_t *udh = pdu->udh;
    if (udh->concatmax == -1) {
      udh->concatref = reference;
      udh->concatseq = i + 1;
      udh->concatmax = count;
    } else if (own != nullptr) {
      udh->concatref = own->concatref;
      udh->concatseq = own->concatseq;
      udh->concatmax = own->concatmax;
    }
  }
}

// The addresses, body and sizes of one message being cut.
struct Split {
  const connector_t *c;
  QE *qe;
  vbuf_t source, dest, body;
  char sourcebuf[64], destbuf[64], bodybuf[kWorkBuffer];
  int charcode = 0, bodyflags = 0;
  dlrvalue_t dlr = 0;

  Split(const connector_t *connector, QE *message) : c(connector), qe(message) {
    vbuf_initbuf(&source, sourcebuf, sizeof sourcebuf);
    vbuf_initbuf(&dest, destbuf, sizeof destbuf);
    vbuf_initbuf(&body, bodybuf, sizeof bodybuf);
  }
  ~Split() {
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&body);
  }
  Split(const Split &) = delete;
  Split &operator=(const Split &) = delete;

  // A PDU with the addresses, the body flag and the part number n (1-based).
  qepdu_t *new_pdu(int n) const {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->flags = bodyflags & 1;
    pdu->seqno = n;
    pdu->dlr = n == 1 ? dlr : 0;
    pdu->charcode = charcode;
    vbuf_appendbuf(&pdu->sourceaddr, &source);
    vbuf_appendbuf(&pdu->destaddr, &dest);
    return pdu;
  }
};

}  // namespace

int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event) {
  if (cc == nullptr || cc->connector == nullptr || pdus == nullptr || qe == nullptr) return 5;
  const int msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  if (msgtype == OZM_MSGTYPE_RAW) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pbuf_append(pdus, pdu);
    return 0;
  }

  Split s(cc->connector, qe);
  int rc = connector_getaddresses(cc, qe, &s.source, &s.dest);
  if (rc != 0) return rc;
  s.dlr = connector_dlrvalue(cc, qe, slice_from_vbuf(&s.source), slice_from_vbuf(&s.dest));
  rc = cc_get_message_body_to_send(cc, qe, msgtype, &s.body, &s.charcode, &s.bodyflags);
  if (rc != 0) {
    if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
    return rc;
  }

  const connector_t *c = s.c;
  const udh_t *own = qe->udh;
  const int len = (int)vbuf_length(&s.body);
  const int64_t maxoctets = (int64_t)c->messagelength * 7 / 8;
  int udhlen = udh_length(own);
  int partlen = part_length(s.charcode, maxoctets, udhlen);
  // A part of a concatenated message received as such goes out whole.
  if (own != nullptr && own->concatref >= 0 && len > partlen) partlen = len;
  if (len > partlen && c->longmessage > 1) {
    if (udhlen < 1) udhlen = 1;
    if (!has_concatenation(own)) udhlen += kConcatElement;
    partlen = part_length(s.charcode, maxoctets, udhlen);
  }
  // No room for one character, or half a UCS-2 unit: nothing sensible can be cut.
  const int smallest = s.charcode == CHARCODE_UCS2 ? 2 : 1;
  if (partlen < 0 || (len > 0 && partlen < smallest) ||
      (s.charcode == CHARCODE_UCS2 && len % 2 != 0)) {
    cc_log(cc, XLOG_INFO, "%s: %s message %s of %d bytes does not fit (part length %d)\n", kFunc,
           cc->nameno, qe_id_s(qe), len, partlen);
    return 15;
  }
  const int reference = take_reference(len > partlen);

  const bool cimd2 = c->protocol == PROTOCOL_CIMD2;
  const uint8_t *text = reinterpret_cast<const uint8_t *>(vbuf_notnull(&s.body));
  const int limit = c->longmessage > 1 ? c->longmessage : 1;
  const int first = pbuf_size(pdus);
  int offset = 0, left = len;
  do {
    const int made = pbuf_size(pdus) - first;
    if (made >= limit) {
      if (c->longmode == OZM_LONGMODE_REJECT) {
        if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
        return 18;
      }
      connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe, logdata_create2(0, 0, "Truncated"));
      break;
    }
    qepdu_t *pdu = s.new_pdu(made + 1);
    const int piece = cut_length(s.charcode, cimd2, text + offset, left, partlen);
    if (piece > 0) vbuf_append2(&pdu->msg, text + offset, piece);
    if (udhlen > 0)
      pdu->udh = own != nullptr ? udh_duplicate(own) : udh_create(UDH_FLAG_KEEP_CONCAT);
    pbuf_append(pdus, pdu);
    offset += piece;
    left -= piece;
  } while (left > 0);

  const int count = pbuf_size(pdus) - first;
  qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, count);
  number_parts(pdus, first, count, reference, own);
  cc_log(cc, XLOG_DEBUG2, "%s: %s message %s: %d bytes in charcode %d, %d pdu(s) of up to %d\n",
         kFunc, cc->nameno, qe_id_s(qe), len, s.charcode, count, partlen);
  return 0;
}
