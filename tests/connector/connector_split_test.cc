// Splitting outgoing messages into PDUs on connectors built from server.cfg: part sizes per
// character code, the cuts that keep escape pairs, surrogate pairs and CIMD2 combinations whole,
// the concatenation headers as written, LONGMESSAGE with both LONGMODEs, received parts, empty
// and raw messages, a header without room for text, and the shared reference across threads.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gsmchar.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/udh.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// Builds messages, runs connector_split on instances of the connectors configured here, and checks
// the resulting PDUs for size, text, header and return code. Most tests collect the PDUs in the
// fixture's list, which owns them, while the messages stay with the fixture until the test ends
// because each PDU points back to its message. A test that splits several messages clears the list
// in between, since the size and text helpers read the whole of it. The last two tests look at the
// concatenation reference, a counter that goes on from one split to the next.
constexpr const char *kConfig = R"(CONNECTOR smpp <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2775
DLR_SUPPORT=1
>
CONNECTOR smpp2 <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2776
>
CONNECTOR one <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2777
LONGMESSAGE=1
>
CONNECTOR onereject <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2778
LONGMESSAGE=1
LONGMODE=REJECT
>
CONNECTOR cimd <
PROTOCOL=CIMD2
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2779
DLR_SUPPORT=1
>
CONNECTOR tiny <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2780
MESSAGELENGTH=10
LONGMESSAGE=8
DLR_SUPPORT=1
>
CONNECTOR tinycimd <
PROTOCOL=CIMD2
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2781
MESSAGELENGTH=10
LONGMESSAGE=8
DLR_SUPPORT=1
>
CONNECTOR tiny8 <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2782
MESSAGELENGTH=8
LONGMESSAGE=8
DLR_SUPPORT=1
>
CONNECTOR forceucs2 <
PROTOCOL=SMPP
TYPE=OUTGOING
INSTANCES=1
ADDRESS=127.0.0.1:2783
FORCE_CHARCODE=4
>
)";

std::string hex(const std::string &bytes) {
  std::string out;
  char b[4];
  for (unsigned char ch : bytes) {
    snprintf(b, sizeof b, "%02X ", ch);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Copies by length, so zero bytes in UCS-2 text and headers survive.
std::string str(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

// n UCS-2 units of Cyrillic (no GSM form, so the text stays UCS-2).
std::string ucs2(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string("\x04\x10", 2);
  return s;
}
// The length is given because the last byte is zero and would otherwise be lost as a string
// terminator.
const std::string kPair("\xD8\x3D\xDE\x00", 4);  // one character as a surrogate pair
const std::string kEuro("\x1B\x65", 2);         // GSM escape pair

std::string header(const udh_t *udh) {
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate(udh, &out);
  std::string s = str(out);
  vbuf_freeptr(&out);
  return s;
}

class Split : public ConnectorsTest {
 protected:
  // The list frees its entries with qepdu_free, so clearing or destroying it releases the PDUs as
  // well.
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    pbuf_init(&pdus_, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
  }
  // PDUs go first, as they point to the messages; the connectors go last.
  void TearDown() override {
    pbuf_destroy(&pdus_);
    for (QE *qe : qes_) qe_free0(qe);
    ConnectorsTest::TearDown();
  }
  // The message stays owned by qes_, so callers must not free it. The text is added with its
  // length because UCS-2 and binary text may hold zero bytes.
  QE *Qe(const std::string &text, int charcode, int msgtype = OZM_MSGTYPE_NORMAL) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "49176");
    qes_.push_back(qe);
    return qe;
  }
  qepdu_t *Pdu(int i) { return static_cast<qepdu_t *>(pbuf_getat(&pdus_, i)); }
  std::vector<int> Sizes() {
    std::vector<int> sizes;
    for (int i = 0; i < pbuf_size(&pdus_); i++) sizes.push_back((int)vbuf_length(&Pdu(i)->msg));
    return sizes;
  }
  // Text only, without headers: equal to the input when no cut lost or repeated a byte.
  std::string Joined() {
    std::string all;
    for (int i = 0; i < pbuf_size(&pdus_); i++) all += str(Pdu(i)->msg);
    return all;
  }
  // The reference of a two-part split of a fresh message on the connector.
  int Reference(connectorchild_t *cc, pbuf_t *list) {
    // 161 characters are one more than a single PDU holds, which forces two parts and so a
    // reference. A failed look-up gives -1, outside the valid 0 to 255.
    QE *qe = Qe(std::string(161, 'r'), CHARCODE_GSM);
    EXPECT_EQ(connector_split(cc, list, qe, nullptr), 0);
    const qepdu_t *last = static_cast<qepdu_t *>(pbuf_getat(list, pbuf_size(list) - 1));
    return last != nullptr && last->udh != nullptr ? last->udh->concatref : -1;
  }

  pbuf_t pdus_;
  std::vector<QE *> qes_;
};

TEST_F(Split, PartsPerCharacterCodeAndCut) {
  // A 6-octet concatenation header leaves 134 of 140 octets: 153 GSM characters (134 * 8 / 7) or
  // 67 UCS-2 units. A cut that would break a pair moves back: 66 units, a pair and 3 units give
  // 132 and 10 bytes, not 134 and 8. For CIMD2 a '_' one or two characters before the cut moves to
  // the next part. Where moving back would leave an empty part, the pair goes out whole even if it
  // exceeds the part size, as with the 4-byte pairs in 2-byte parts.
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    int charcode;
    std::vector<int> sizes;
    int want_charcode;
  } const cases[] = {
      {"160 GSM characters fit one PDU", "smpp", std::string(160, 'a'), CHARCODE_GSM, {160},
       CHARCODE_GSM},
      {"161 GSM characters", "smpp", std::string(161, 'a'), CHARCODE_GSM, {153, 8}, CHARCODE_GSM},
      {"8-bit 141 octets", "smpp", std::string(141, '\x7f'), CHARCODE_8BIT, {134, 7},
       CHARCODE_8BIT},
      {"UCS-2 71 units", "smpp", ucs2(71), CHARCODE_UCS2, {134, 8}, CHARCODE_UCS2},
      {"surrogate pair across the cut moves whole", "smpp", ucs2(66) + kPair + ucs2(3),
       CHARCODE_UCS2, {132, 10}, CHARCODE_UCS2},
      {"escape as 153rd character", "smpp", std::string(152, 'a') + kEuro + std::string(10, 'b'),
       CHARCODE_GSM, {152, 12}, CHARCODE_GSM},
      {"CIMD2: '_' before the cut", "cimd", std::string(152, 'a') + "_" + std::string(10, 'b'),
       CHARCODE_GSM, {152, 11}, CHARCODE_GSM},
      {"CIMD2: '_' two before the cut", "cimd",
       std::string(151, 'a') + "_X" + std::string(10, 'b'), CHARCODE_GSM, {151, 12}, CHARCODE_GSM},
      {"CIMD2: '_' at the very end is not a cut", "cimd", std::string(159, 'a') + "_",
       CHARCODE_GSM, {160}, CHARCODE_GSM},
      {"empty text: one empty PDU", "smpp", "", CHARCODE_GSM, {0}, CHARCODE_GSM},
      // Inputs that once made empty PDUs until the limit: escape pairs, surrogate pairs and CIMD2
      // combinations in parts too short to move back in.
      {"escape pairs in 1-character parts", "tiny8", kEuro + kEuro + kEuro + kEuro + "a", CHARCODE_GSM,
       {2, 2, 2, 2, 1}, CHARCODE_GSM},
      {"surrogate pairs in 2-byte parts", "tiny", kPair + kPair + kPair, CHARCODE_UCS2,
       {4, 4, 4}, CHARCODE_UCS2},
      {"CIMD2 combinations in 2-character parts", "tinycimd", "_X_X_X_X_X", CHARCODE_GSM,
       {2, 2, 2, 2, 2}, CHARCODE_GSM},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    pbuf_clear(&pdus_);
    QE *qe = Qe(k.text, k.charcode);
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    // Preset to SEND so that the check below shows a successful split leaves it alone.
    connector_event_t event = CONNECTOR_EVENT_SEND;
    EXPECT_EQ(connector_split(Instance(k.connector), &pdus_, qe, &event), 0);
    EXPECT_EQ(event, CONNECTOR_EVENT_SEND);
    EXPECT_EQ(Sizes(), k.sizes);
    // The checks below index PDUs by the expected count; after a mismatch Pdu(0) could be null.
    if (Sizes() != k.sizes) continue;
    EXPECT_EQ(hex(Joined()), hex(k.text));
    const int n = pbuf_size(&pdus_);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1), n);
    // The counter's current value is not known here, so the first part supplies it and the loop
    // demands the same one in every part.
    const int reference = Pdu(0)->udh != nullptr ? Pdu(0)->udh->concatref : -1;
    for (int i = 0; i < n; i++) {
      const qepdu_t *pdu = Pdu(i);
      EXPECT_EQ(pdu->charcode, k.want_charcode);
      EXPECT_EQ(pdu->seqno, i + 1);
      EXPECT_EQ(pdu->qe, qe);
      EXPECT_EQ(str(pdu->sourceaddr), "4711");
      EXPECT_EQ(str(pdu->destaddr), "49176");
      EXPECT_EQ(pdu->dlr, i == 0 ? 1 : 0) << i;  // the report is asked for once
      if (n == 1) {
        EXPECT_EQ(pdu->udh, nullptr);
        continue;
      }
      EXPECT_NE(pdu->udh, nullptr);
      if (pdu->udh == nullptr) continue;
      // Length of what follows, element 0 (concatenation) with 3 octets, then reference, part
      // count and part number. The second of two parts with reference 9 is 05 00 03 09 02 02.
      char want[6] = {5, 0, 3, (char)reference, (char)n, (char)(i + 1)};
      EXPECT_EQ(hex(header(pdu->udh)), hex(std::string(want, 6))) << i;
    }
  }
}

// With LONGMESSAGE=1 a 200-character text may use one PDU. Without LONGMODE the split succeeds,
// drops the last 40 characters and logs it; with LONGMODE=REJECT it returns 18 and sets the event
// instead.
TEST_F(Split, LongMessageOneTruncatesOrRejects) {
  const std::string text(200, 'a');
  QE *qe = Qe(text, CHARCODE_GSM);
  connector_event_t event = CONNECTOR_EVENT_SEND;
  ASSERT_EQ(connector_split(Instance("one"), &pdus_, qe, &event), 0);
  EXPECT_EQ(Sizes(), std::vector<int>{160});
  EXPECT_EQ(Pdu(0)->udh, nullptr);  // no concatenation element for a single part
  EXPECT_EQ(Joined(), text.substr(0, 160));
  EXPECT_EQ(event, CONNECTOR_EVENT_SEND);
  const std::string log = EventLog("one");
  EXPECT_NE(log.find("TRUNCATE ERR (info=\"0 Truncated\")"), std::string::npos) << log;

  pbuf_clear(&pdus_);
  qe = Qe(text, CHARCODE_GSM);
  // The event still holds SEND from the first split, so REJECT can only come from this call.
  ASSERT_EQ(connector_split(Instance("onereject"), &pdus_, qe, &event), 18);
  EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
  EXPECT_EQ(Sizes(), std::vector<int>{160});  // left for the caller to free
  EXPECT_EQ(EventLog("onereject").find("TRUNCATE"), std::string::npos);
}

TEST_F(Split, ReceivedPartGoesWholeWithItsOwnHeader) {
  const std::string text(200, 'p');
  QE *qe = Qe(text, CHARCODE_GSM);
  qe->udh = udh_create(0);
  // Part 2 of 3 under reference 7. A message that already has concatenation values is not split
  // again, even though 200 characters exceed the usual 160.
  qe->udh->concatref = 7;
  qe->udh->concatmax = 3;
  qe->udh->concatseq = 2;
  ASSERT_EQ(connector_split(Instance("smpp"), &pdus_, qe, nullptr), 0);
  ASSERT_EQ(Sizes(), std::vector<int>{200});
  ASSERT_NE(Pdu(0)->udh, nullptr);
  EXPECT_NE(Pdu(0)->udh, qe->udh);  // a copy the PDU owns
  EXPECT_EQ(hex(header(Pdu(0)->udh)), "05 00 03 07 03 02");
}

TEST_F(Split, PortsHeaderIsKeptBesideTheConcatenation) {
  // 140 octets would fill one PDU exactly; the ports header is what forces a second part.
  QE *qe = Qe(std::string(140, '\x01'), CHARCODE_8BIT);
  qe->udh = udh_create(0);
  qe->udh->sourceport = 9200;
  qe->udh->destport = 2948;
  ASSERT_EQ(connector_split(Instance("smpp"), &pdus_, qe, nullptr), 0);
  // 7 octets of ports and 5 of concatenation leave 128 per part.
  ASSERT_EQ(Sizes(), (std::vector<int>{128, 12}));
  // 0B counts the 11 octets after it. The ports element 05 04 has the destination first, 0B84 =
  // 2948, then the source, 23F0 = 9200; the concatenation element follows, here for part 2 of 2.
  const std::string want = std::string("\x0B\x05\x04\x0B\x84\x23\xF0\x00\x03", 9) +
                           (char)Pdu(1)->udh->concatref + "\x02\x02";
  EXPECT_EQ(hex(header(Pdu(1)->udh)), hex(want));
}

// Qe() sets text and both addresses, yet the PDU gets none of them: they are reachable only
// through its qe pointer.
TEST_F(Split, RawMessageIsOnePduWithoutAddressesOrText) {
  QE *qe = Qe("raw bytes", CHARCODE_8BIT, OZM_MSGTYPE_RAW);
  ASSERT_EQ(connector_split(Instance("smpp"), &pdus_, qe, nullptr), 0);
  ASSERT_EQ(pbuf_size(&pdus_), 1);
  EXPECT_EQ(Pdu(0)->qe, qe);
  EXPECT_EQ(vbuf_length(&Pdu(0)->msg), 0u);
  EXPECT_EQ(vbuf_length(&Pdu(0)->sourceaddr), 0u);
  EXPECT_EQ(vbuf_length(&Pdu(0)->destaddr), 0u);
  EXPECT_EQ(Pdu(0)->udh, nullptr);
}

// An extra element takes 2 octets besides its data, and the header 1 for its length. With 132 data
// octets that is 135, and the 5 of concatenation make 140, so no text fits. In the last row, 3
// octets cannot form whole UCS-2 units.
TEST_F(Split, NoRoomForTextGives15) {
  struct Case {
    const char *what;
    const char *connector;
    std::string text;
    int charcode;
    int field;  // bytes of an extra header element; 0 none
  } const cases[] = {
      {"header larger than the part", "smpp", "hello", CHARCODE_GSM, 140},
      {"header leaves no byte", "smpp", std::string(200, 'a'), CHARCODE_8BIT, 132},
      {"UCS-2 text of odd length", "forceucs2", "abc", CHARCODE_LATIN1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    pbuf_clear(&pdus_);
    QE *qe = Qe(k.text, k.charcode);
    if (k.field > 0) {
      qe->udh = udh_create(0);
      udhfield_t *f = static_cast<udhfield_t *>(calloc(1, sizeof(udhfield_t)));
      f->type = 0x70;
      vbuf_init0(&f->data);
      vbuf_append2(&f->data, std::string(k.field, 'h').data(), k.field);
      pbuf_append(&qe->udh->fields, f);
    }
    connector_event_t event = CONNECTOR_EVENT_SEND;
    // Unlike a rejected long message, this failure leaves the event unchanged and no PDU in the
    // list.
    EXPECT_EQ(connector_split(Instance(k.connector), &pdus_, qe, &event), 15);
    EXPECT_EQ(event, CONNECTOR_EVENT_SEND);
    EXPECT_EQ(pbuf_size(&pdus_), 0);
  }
}

TEST_F(Split, ReferenceAdvancesByOneAndWrapsAfter255) {
  connectorchild_t *cc = Instance("smpp");
  std::vector<int> refs;
  // 257 references give 256 steps, enough to pass from 255 to 0 whatever value the counter starts
  // at; starting at 0, the wrap is the very last step.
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
  constexpr int kEach = 100;
  connectorchild_t *ccs[2] = {Instance("smpp"), Instance("smpp2")};
  std::vector<QE *> qes[2];
  // Messages are made before the threads start because Qe() appends to the shared qes_ vector
  // without a lock.
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < kEach; i++) qes[t].push_back(Qe(std::string(161, 'r'), CHARCODE_GSM));
  std::vector<int> refs[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    // t is captured by value, as the loop changes it while the threads run. Each thread then
    // writes only its own refs[t] and needs no lock there.
    threads.emplace_back([&, t] {
      for (QE *qe : qes[t]) {
        pbuf_t list;
        pbuf_init(&list, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
        int rc = connector_split(ccs[t], &list, qe, nullptr);
        const qepdu_t *pdu = static_cast<qepdu_t *>(pbuf_getat(&list, 0));
        // The return code is tested first, so pdu is not read after a failed split.
        refs[t].push_back(rc == 0 && pdu->udh != nullptr ? pdu->udh->concatref : -1);
        pbuf_destroy(&list);
      }
    });
  }
  // refs may be read only once both threads have ended.
  for (std::thread &th : threads) th.join();
  std::set<int> seen;
  for (int t = 0; t < 2; t++)
    for (int r : refs[t]) {
      EXPECT_GE(r, 0);
      seen.insert(r);
    }
  // 200 splits from one shared counter stay below its 256 values, so a smaller set means that two
  // messages got the same reference.
  EXPECT_EQ(seen.size(), 2u * kEach);  // fewer than 256 messages: no reference twice
}

}  // namespace
