// Splitting outgoing messages into PDUs on connectors built from server.cfg: part sizes per
// character code, the cuts that keep escape pairs, surrogate pairs and CIMD2 combinations whole,
// the concatenation headers as written, LONGMESSAGE with both LONGMODEs, received parts, empty
// and raw messages, a header without room for text, and the shared reference across threads.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/gsmchar.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/split_fixture.h"

namespace {

// One server.cfg text with a connector per behaviour; SetUp loads it whole and the cases pick an
// entry by name through Instance(). "one" and "onereject" differ only in LONGMODE, so a difference
// in their results comes from that setting. "smpp" sets no LONGMESSAGE and is still expected to
// stop at four parts. The tiny ones shrink the parts until a pair no longer fits into one.
const std::string kConfig =
    split_connector("smpp", "SMPP", 2775, "DLR_SUPPORT=1\n") +
    split_connector("smpp2", "SMPP", 2776) +
    split_connector("one", "SMPP", 2777, "LONGMESSAGE=1\nDLR_SUPPORT=1\n") +
    split_connector("onereject", "SMPP", 2778, "LONGMESSAGE=1\nLONGMODE=REJECT\nDLR_SUPPORT=1\n") +
    split_connector("cimd", "CIMD2", 2779, "DLR_SUPPORT=1\n") +
    split_connector("tiny", "SMPP", 2780, "MESSAGELENGTH=10\nLONGMESSAGE=8\nDLR_SUPPORT=1\n") +
    split_connector("tinycimd", "CIMD2", 2781, "MESSAGELENGTH=10\nLONGMESSAGE=8\nDLR_SUPPORT=1\n") +
    split_connector("tiny8", "SMPP", 2782, "MESSAGELENGTH=8\nLONGMESSAGE=8\nDLR_SUPPORT=1\n") +
    split_connector("forceucs2", "SMPP", 2783, "FORCE_CHARCODE=4\nDLR_SUPPORT=1\n");

// n UCS-2 units of Cyrillic (no GSM form, so the text stays UCS-2).
std::string ucs2(int n) {
  // Each unit is two bytes, high byte first, so ucs2(71) is 142 bytes: just over the 140 octets of
  // a short message, and split into 134 + 8.
  std::string s;
  for (int i = 0; i < n; i++) s += std::string("\x04\x10", 2);
  return s;
}
// The explicit length is needed because the last byte is zero; without it the string would end
// after three bytes.
const std::string kPair("\xD8\x3D\xDE\x00", 4);  // one character as a surrogate pair
const std::string kEuro("\x1B\x65", 2);         // GSM escape pair

// Serializes the header with udh_generate, so the tests compare the bytes as written and not only
// the struct's fields. The text is copied out before the buffer is freed.
std::string header(const udh_t *udh) {
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate(udh, &out);
  std::string s = str(out);
  vbuf_freeptr(&out);
  return s;
}

// Holds the list that connector_split fills and every message made for a test. PDUs keep a pointer
// to their message (pdu->qe), so messages live until TearDown, where the list is destroyed before
// them.
class Split : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    // The list gets qepdu_free as its element destructor, so the tests never free a PDU
    // themselves.
    pbuf_init(&pdus_, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
  }
  void TearDown() override {
    pbuf_destroy(&pdus_);
    for (QE *qe : qes_) qe_free0(qe);
    ConnectorsTest::TearDown();
  }
  // Registers the message in qes_, which frees it in TearDown; callers must not free it. The
  // vector has no lock, so call this from the test's own thread only.
  QE *Qe(const std::string &text, int charcode, int msgtype = OZM_MSGTYPE_NORMAL) {
    QE *qe = split_message(text.data(), (int)text.size(), charcode, msgtype);
    qes_.push_back(qe);
    return qe;
  }
  qepdu_t *Pdu(int i) { return static_cast<qepdu_t *>(pbuf_getat(&pdus_, i)); }
  // Sizes are in bytes of msg: GSM text counts one per character (160 for a full PDU), UCS-2 two
  // per unit.
  std::vector<int> Sizes() {
    std::vector<int> sizes;
    for (int i = 0; i < pbuf_size(&pdus_); i++) sizes.push_back((int)vbuf_length(&Pdu(i)->msg));
    return sizes;
  }
  std::string Joined() {
    std::string all;
    for (int i = 0; i < pbuf_size(&pdus_); i++) all += str(Pdu(i)->msg);
    return all;
  }
  // The reference of a two-part split of a fresh message on the connector.
  int Reference(connectorchild_t *cc, pbuf_t *list) {
    // 161 characters are one more than a single PDU takes, which forces a concatenation header.
    // Only the last PDU in the list is read, and -1 stands for no header.
    QE *qe = Qe(std::string(161, 'r'), CHARCODE_GSM);
    EXPECT_EQ(connector_split(cc, list, qe, nullptr), 0);
    const qepdu_t *last = static_cast<qepdu_t *>(pbuf_getat(list, pbuf_size(list) - 1));
    return last != nullptr && last->udh != nullptr ? last->udh->concatref : -1;
  }

  pbuf_t pdus_;
  std::vector<QE *> qes_;
};

// What the message's own header holds before splitting.
enum OwnHeader { kNoHeader, kReceivedPart, kPorts, kLargeElement };

// Attaches the header to the message before the split; kNoHeader leaves qe->udh untouched. The
// element size matters for kLargeElement only.
void give_header(QE *qe, OwnHeader kind, int element) {
  if (kind == kNoHeader) return;
  qe->udh = udh_create(0);
  if (kind == kReceivedPart) {
    qe->udh->concatref = 7;
    qe->udh->concatmax = 3;
    qe->udh->concatseq = 2;
  } else if (kind == kPorts) {
    // 9200 is 0x23F0 and 2948 is 0x0B84, the bytes want_header expects with the destination port
    // first.
    qe->udh->sourceport = 9200;
    qe->udh->destport = 2948;
  } else {
    udhfield_t *f = static_cast<udhfield_t *>(calloc(1, sizeof(udhfield_t)));
    f->type = 0x70;
    vbuf_init0(&f->data);
    vbuf_append2(&f->data, std::string(element, 'h').data(), element);
    pbuf_append(&qe->udh->fields, f);
  }
}

// The header part i (0-based) of n must have.
std::string want_header(OwnHeader kind, int reference, int n, int i) {
  // A received part keeps its own reference 7, total 3 and sequence 2, whatever n and reference
  // are.
  if (kind == kReceivedPart) return std::string("\x05\x00\x03\x07\x03\x02", 6);
  std::string elements;
  if (kind == kPorts) elements = std::string("\x05\x04\x0B\x84\x23\xF0", 6);
  // Concatenation follows the ports. Both together are 6 + 5 = 11 bytes plus the length byte, 12
  // in all, which is why 8-bit text beside ports is cut at 140 - 12 = 128.
  if (n > 1) elements += std::string("\x00\x03", 2) + (char)reference + (char)n + (char)(i + 1);
  // The leading byte counts the elements without itself; no elements means no header at all, not a
  // zero length byte.
  return elements.empty() ? "" : (char)elements.size() + elements;
}

// A cut that would divide a unit moves back. With 66 units before a surrogate pair, 134 bytes
// would end after unit 67, inside the pair, so the first part is 132. In CIMD2 a "_" in either of
// the last two places moves the cut in front of it: 152 or 151 instead of 153. Where moving back
// would leave an empty part, the pair stays whole, even if that exceeds the part size.
TEST_F(Split, PartsHeadersAndLimits) {
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    int charcode;
    // A concatenation header takes 6 of 140 octets; the remaining 134 hold 134 * 8 / 7 = 153 GSM
    // characters.
    std::vector<int> sizes;  // the PDUs' text lengths
    // In this table 15 comes with no PDU, while 18 still leaves one in the list.
    int rc = 0;
    OwnHeader own = kNoHeader;
    // An element of 132 takes 1 + 2 + 132 = 135 bytes, and the 5 of the concatenation fill all
    // 140, so no text fits. With 140 the header is 143 bytes and too large even for "hello".
    int element = 0;  // bytes of the large element
    int msgtype = OZM_MSGTYPE_NORMAL;
    // Null means that no "TRUNCATE" entry may appear.
    const char *logged = nullptr;  // in the connector's event log
  } const cases[] = {
      {"160 GSM characters fit one PDU", "smpp", std::string(160, 'a'), CHARCODE_GSM, {160}},
      {"161 GSM characters", "smpp", std::string(161, 'a'), CHARCODE_GSM, {153, 8}},
      {"8-bit 141 octets", "smpp", std::string(141, '\x7f'), CHARCODE_8BIT, {134, 7}},
      {"UCS-2 71 units", "smpp", ucs2(71), CHARCODE_UCS2, {134, 8}},
      {"surrogate pair across the cut moves whole", "smpp", ucs2(66) + kPair + ucs2(3),
       CHARCODE_UCS2, {132, 10}},
      {"surrogate pair across the cut after a ports header", "smpp",
       ucs2(63) + kPair + ucs2(10), CHARCODE_UCS2, {126, 24}, 0, kPorts},
      {"escape as 153rd character", "smpp", std::string(152, 'a') + kEuro + std::string(10, 'b'),
       CHARCODE_GSM, {152, 12}},
      {"CIMD2: '_' before the cut", "cimd", std::string(152, 'a') + "_" + std::string(10, 'b'),
       CHARCODE_GSM, {152, 11}},
      {"CIMD2: '_' two before the cut", "cimd",
       std::string(151, 'a') + "_X" + std::string(10, 'b'), CHARCODE_GSM, {151, 12}},
      {"CIMD2: '_' at the very end is not a cut", "cimd", std::string(159, 'a') + "_",
       CHARCODE_GSM, {160}},
      {"LONGMESSAGE 1, TRUNCATE: one PDU, logged", "one", std::string(200, 'a'), CHARCODE_GSM,
       {160}, 0, kNoHeader, 0, OZM_MSGTYPE_NORMAL, "TRUNCATE ERR (info=\"0 Truncated\")"},
      {"LONGMESSAGE 1, REJECT: 18, the PDU left to the caller", "onereject",
       std::string(200, 'a'), CHARCODE_GSM, {160}, 18},
      {"LONGMESSAGE 4 reached", "smpp", std::string(700, 'a'), CHARCODE_GSM,
       {153, 153, 153, 153}, 0, kNoHeader, 0, OZM_MSGTYPE_NORMAL, "Truncated"},
      {"received part goes whole with its own header", "smpp", std::string(200, 'p'),
       CHARCODE_GSM, {200}, 0, kReceivedPart},
      {"ports stay beside the concatenation", "smpp", std::string(140, '\x01'), CHARCODE_8BIT,
       {128, 12}, 0, kPorts},
      {"empty text: one empty PDU", "smpp", "", CHARCODE_GSM, {0}},
      {"raw: one PDU without addresses or text", "smpp", "raw bytes", CHARCODE_8BIT, {0}, 0,
       kNoHeader, 0, OZM_MSGTYPE_RAW},
      {"header larger than a part: 15", "smpp", "hello", CHARCODE_GSM, {}, 15, kLargeElement,
       140},
      // Inputs that once made empty PDUs until the limit: escape pairs, surrogate pairs and CIMD2
      // combinations in parts too short to move back in, a header that leaves no byte, and an
      // odd UCS-2 body (FORCE_CHARCODE relabels a Latin-1 text).
      {"escape pairs in 1-character parts", "tiny8", kEuro + kEuro + kEuro + kEuro + "a",
       CHARCODE_GSM, {2, 2, 2, 2, 1}},
      {"surrogate pairs in 2-byte parts", "tiny", kPair + kPair + kPair, CHARCODE_UCS2,
       {4, 4, 4}},
      {"CIMD2 combinations in 2-character parts", "tinycimd", "_X_X_X_X_X", CHARCODE_GSM,
       {2, 2, 2, 2, 2}},
      {"header leaves no byte: 15", "smpp", std::string(200, 'a'), CHARCODE_8BIT, {}, 15,
       kLargeElement, 132},
      {"UCS-2 body of odd length: 15", "forceucs2", "abc", CHARCODE_LATIN1, {}, 15},
      // In UCS-2 a "_" byte is half a unit: moving the cut by it would shift every later unit.
      {"CIMD2: UCS-2 unit with a '_' byte before the cut", "cimd",
       ucs2(66) + std::string("\x00\x5F", 2) + ucs2(4), CHARCODE_UCS2, {134, 8}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    pbuf_clear(&pdus_);
    QE *qe = Qe(k.text, k.charcode, k.msgtype);
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    give_header(qe, k.own, k.element);
    const bool raw = k.msgtype == OZM_MSGTYPE_RAW;
    // The log grows across cases, so only what this split appends is examined.
    const std::string before = EventLog(k.connector);
    // Preset to SEND, so a REJECT can only come from the split; error 15 must leave it alone.
    connector_event_t event = CONNECTOR_EVENT_SEND;
    EXPECT_EQ(connector_split(Instance(k.connector), &pdus_, qe, &event), k.rc);
    EXPECT_EQ(event, k.rc == 18 ? CONNECTOR_EVENT_REJECT : CONNECTOR_EVENT_SEND);
    const std::string log = EventLog(k.connector).substr(before.size());
    const bool logged = log.find(k.logged != nullptr ? k.logged : "TRUNCATE") != std::string::npos;
    EXPECT_EQ(logged, k.logged != nullptr) << log;
    EXPECT_EQ(Sizes(), k.sizes);
    // The checks below index PDUs by the expected sizes, so a mismatch ends this case here.
    if (Sizes() != k.sizes) continue;
    int total = 0;
    for (int n : k.sizes) total += n;
    // Truncated text must be an exact prefix: 4 * 153 = 612 of the 700 characters, with nothing
    // lost or doubled at the cuts.
    EXPECT_EQ(hex(Joined()), hex(raw ? "" : k.text.substr(0, total)));
    const int n = pbuf_size(&pdus_);
    // The number of parts is recorded on the message only after a successful split of a non-raw
    // message; -1 is the default for an unset option.
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1), k.rc != 0 || raw ? -1 : n);
    if (n == 0) continue;
    // The reference depends on the splits before this one, so it is taken from the first PDU and
    // then required in the others.
    const int reference = Pdu(0)->udh != nullptr ? Pdu(0)->udh->concatref : -1;
    for (int i = 0; i < n; i++) {
      const qepdu_t *pdu = Pdu(i);
      EXPECT_EQ(pdu->qe, qe);
      EXPECT_EQ(pdu->seqno, raw ? 0 : i + 1);
      EXPECT_EQ(pdu->charcode, raw ? 0 : k.charcode == CHARCODE_LATIN1 ? 4 : k.charcode);
      EXPECT_EQ(str(pdu->sourceaddr), raw ? "" : "4711");
      EXPECT_EQ(str(pdu->destaddr), raw ? "" : "49176");
      EXPECT_EQ(pdu->dlr, i == 0 && !raw ? 1 : 0) << i;  // the report is asked for once
      const std::string want = raw ? "" : want_header(k.own, reference, n, i);
      EXPECT_EQ(pdu->udh == nullptr, want.empty()) << i;
      if (pdu->udh == nullptr) continue;
      EXPECT_NE(pdu->udh, qe->udh);  // a copy the PDU owns
      EXPECT_EQ(hex(header(pdu->udh)), hex(want)) << i;
    }
  }
}

TEST_F(Split, ReferenceAdvancesByOneAndWrapsAfter255) {
  connectorchild_t *cc = Instance("smpp");
  std::vector<int> refs;
  // 257 references give 256 steps, so the step from 255 to 0 occurs once wherever the counter
  // starts.
  for (int i = 0; i < 257; i++) {
    pbuf_clear(&pdus_);
    refs.push_back(Reference(cc, &pdus_));
  }
  bool wrapped = false;
  for (size_t i = 1; i < refs.size(); i++) {
    EXPECT_EQ(refs[i], (refs[i - 1] + 1) % 256) << i;
    if (refs[i - 1] == 255 && refs[i] == 0) wrapped = true;
  }
  EXPECT_TRUE(wrapped);
  // A message that fits one part does not use up a reference.
  pbuf_clear(&pdus_);
  ASSERT_EQ(connector_split(cc, &pdus_, Qe("short", CHARCODE_GSM), nullptr), 0);
  pbuf_clear(&pdus_);
  EXPECT_EQ(Reference(cc, &pdus_), (refs.back() + 1) % 256);
}

TEST_F(Split, ThreadsOnTwoConnectorsGetDifferentReferences) {
  // Two threads draw 200 references in total. Above 128 each, the 256 possible values would have
  // to repeat and the test could not hold.
  constexpr int kEach = 100;
  connectorchild_t *ccs[2] = {Instance("smpp"), Instance("smpp2")};
  std::vector<QE *> qes[2];
  // Messages are made before the threads start, because Qe() changes the fixture's vector.
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < kEach; i++) qes[t].push_back(Qe(std::string(161, 'r'), CHARCODE_GSM));
  std::vector<int> refs[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (QE *qe : qes[t]) {
        // Each thread has its own list, messages and refs slot, which leaves the reference as the
        // state the two splits compete for.
        pbuf_t list;
        pbuf_init(&list, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
        int rc = connector_split(ccs[t], &list, qe, nullptr);
        const qepdu_t *pdu = static_cast<qepdu_t *>(pbuf_getat(&list, 0));
        // A failed split or a missing header is stored as -1 and reported after the join by the
        // EXPECT_GE.
        refs[t].push_back(rc == 0 && pdu->udh != nullptr ? pdu->udh->concatref : -1);
        pbuf_destroy(&list);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  std::set<int> seen;
  for (int t = 0; t < 2; t++)
    for (int r : refs[t]) {
      EXPECT_GE(r, 0);
      seen.insert(r);
    }
  EXPECT_EQ(seen.size(), 2u * kEach);  // fewer than 256 messages: no reference twice
}

}  // namespace
