// Queue entry: creation defaults, option homes and caching, deletion, ids, walks, queue order,
// expiry, the compact field slots, the rare part made on first use and the release hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "message/option/qeops.h"

namespace {

// Sets options on a queue entry by number and then looks at where each value went: a typed field,
// the option header oh, the parsed udh or the rare part behind more. Values are read back through
// the entry's own functions, through walks and from the fields themselves, so storage and
// interface are checked against each other. Registry fills the keyword table before the first test
// and drops it after the last, and QeHolder frees its entry at the end of a test. The release
// hooks are process-wide, so the test that sets them also resets them.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

struct QeHolder {
  QE *qe = qe_create_at(1000);
  ~QeHolder() { qe_free0(qe); }
};

// Copies by the returned length, so zero bytes stay in the result. An absent option gives a marker
// text, which keeps it apart from an option that holds empty text.
std::string get(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  return p ? std::string(p, len) : "<null>";
}

// The option numbers a walk passes, in order.
std::vector<int> walk_keys(QE *qe, int deleted = 0) {
  std::vector<int> keys;
  qe_foreach_option2(
      qe, [](ozm_option_t *opt, void *arg) { ((std::vector<int> *)arg)->push_back(opt->key); },
      &keys, deleted);
  return keys;
}

TEST(QeCreate, DefaultsOfANewEntry) {
  QeHolder h;
  struct Case {
    // Where want equals def the option is absent and the caller's default comes back, as with 77
    // for ENDSECS. Where they differ the entry supplies the value itself: PRIORITY reads 0
    // although 9 was offered.
    int key, def, want;
  } cases[] = {
      {OZM_KEY_MSGTYPE, 0, 1},     {OZM_KEY_STATUS, 0, 8},       {OZM_KEY_QPRIORITY, 0, 3},
      {OZM_KEY_PRIORITY, 9, 0},    {OZM_KEY_MESSAGEMODE, 5, -1}, {OZM_KEY_ENDSECS, 77, 77},
      {OZM_KEY_ENDMSECS, 66, 66},  {OZM_KEY_INSTANCE, 0, -1},    {OZM_KEY_DLR, 4, 4},
      {OZM_KEY_DESTPORT, 12, 12},  {OZM_KEY_MESSAGELEN, 3, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(qe_option_getint(h.qe, c.key, c.def), c.want) << c.key;
  EXPECT_EQ(qe_option_gettime(h.qe, OZM_KEY_DELTIME, 5), -1);
  EXPECT_EQ(qe_option_gettime(h.qe, OZM_KEY_ENDSECS, 5), 5);
  EXPECT_STREQ(qe_id_s(h.qe), "");
  EXPECT_EQ(qe_id_i(h.qe), 0);
  EXPECT_EQ(h.qe->msgtype.state, OZM_STATE_NEW);
  EXPECT_EQ(h.qe->holduntil.tv_sec, 1000);
  EXPECT_EQ(ozm_oh_noptions(&h.qe->oh), 0);
  EXPECT_EQ(walk_keys(h.qe), (std::vector<int>{25, 61, 118}));
  EXPECT_STREQ(qe_id_s(nullptr), "");
}

TEST(QeOptions, EachNumberReachesItsHome) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_SOURCEADDR, "123");
  qe_option_add(h.qe, OZM_KEY_REMOTEIP, "10.0.0.1");
  qe_option_add(h.qe, OZM_KEY_XUSERNAME, "bob");
  qe_option_add(h.qe, OZM_KEY_VP, "3600");
  qe_option_add(h.qe, OZM_KEY_ENDSECS, "1700000000");
  qe_option_add(h.qe, OZM_KEY_NOTE, "free text");
  // A character set name is turned into a number, 32 for UTF-8; the unknown name further down
  // gives 3 instead of deleting the option.
  qe_option_add(h.qe, OZM_KEY_CHARCODE, "UTF-8");
  EXPECT_EQ(get(h.qe, OZM_KEY_SOURCEADDR), "123");
  EXPECT_EQ(h.qe->sourceaddr.valuetype, OZM_TYPE_STRING);
  EXPECT_EQ(get(h.qe, OZM_KEY_REMOTEIP), "10.0.0.1");
  EXPECT_EQ(qe_xusername(h.qe).len, 3u);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_VP, 0), 3600);
  EXPECT_EQ(h.qe->vp.valuetype, OZM_TYPE_INT);
  EXPECT_EQ(h.qe->endsecs, 1700000000);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_CHARCODE, 0), 32);
  EXPECT_EQ(get(h.qe, OZM_KEY_NOTE), "free text");
  EXPECT_EQ(ozm_oh_noptions(&h.qe->oh), 1) << "only NOTE has no home of its own";
  EXPECT_EQ(qe_option_gettype(h.qe, OZM_KEY_VP), OZM_TYPE_INT);
  EXPECT_EQ(qe_option_gettype(h.qe, OZM_KEY_REMOTEIP), OZM_TYPE_STRING);
  EXPECT_EQ(qe_option_gettype(h.qe, OZM_KEY_NOTE), OZM_TYPE_STRING);
  EXPECT_EQ(qe_option_gettype(h.qe, OZM_KEY_REASON), OZM_TYPE_NONE);
  qe_option_add(h.qe, OZM_KEY_CHARCODE, "nonsense");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_CHARCODE, 0), 3);
}

TEST(QeOptions, ConcatenationValueCreatesHeaderAndTravelsInsideUdh) {
  QeHolder h;
  // The reference has no option of its own. It is stored in the parsed header, created here on
  // demand, so a walk passes UDH as a whole and not the single value.
  qe_option_addint(h.qe, OZM_KEY_CONCATSMSREF, 7);
  ASSERT_NE(h.qe->udh, nullptr);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_CONCATSMSREF, 0), 7);
  std::vector<int> keys = walk_keys(h.qe);
  EXPECT_NE(std::find(keys.begin(), keys.end(), OZM_KEY_UDH), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), OZM_KEY_CONCATSMSREF), keys.end());
}

TEST(QeOptions, NonNumericTextUnderIntegerHomeDeletesIt) {
  QeHolder h;
  // Text that is no number does not leave the old 8 in place; it deletes the status, and the read
  // gives the caller's 5. A later number, hex included, brings it back.
  qe_option_add(h.qe, OZM_KEY_STATUS, "bad");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_STATUS, 5), 5);
  qe_option_add(h.qe, OZM_KEY_STATUS, "");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_STATUS, 5), 5);
  qe_option_add(h.qe, OZM_KEY_STATUS, "0x3");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_STATUS, 5), 3);
}

TEST(QeOptions, MessageLenIsRefusedInEveryForm) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_MESSAGE, "hello");
  // The length is derived from the message, 5 for hello, so a value from a caller is dropped by
  // each setter and leaves nothing in oh either.
  qe_option_add(h.qe, OZM_KEY_MESSAGELEN, "99");
  qe_option_addint(h.qe, OZM_KEY_MESSAGELEN, 99);
  qe_option_addint64(h.qe, OZM_KEY_MESSAGELEN, 99);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_MESSAGELEN, 0), 5);
  EXPECT_EQ(ozm_oh_noptions(&h.qe->oh), 0);
}

TEST(QeOptions, LargeInt64GoesToHeaderAndReadsClamped) {
  QeHolder h;
  // 4294967296 is 2 to the power of 32 and does not fit an int, so oh keeps it as INT64, while the
  // entry's own reader clamps it to 2147483647. A value that fits, such as 12, is stored as INT
  // even through the 64-bit setter.
  qe_option_addint64(h.qe, OZM_KEY_ORIGID, 4294967296LL);
  const ozm_option_t *opt = ozm_option_get0(&h.qe->oh, OZM_KEY_ORIGID);
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->valuetype, OZM_TYPE_INT64);
  EXPECT_EQ(qe_option_getint64(h.qe, OZM_KEY_ORIGID, 0), 2147483647);
  qe_option_addint64(h.qe, OZM_KEY_PDUSEQ, 12);
  EXPECT_EQ(ozm_option_get0(&h.qe->oh, OZM_KEY_PDUSEQ)->valuetype, OZM_TYPE_INT);
}

TEST(QeOptions, DeletionRules) {
  QeHolder h;
  qe_option_addint(h.qe, OZM_KEY_MSGTYPE, 5);
  // Deleting the message type returns it to its default 1, not to absent, so the 0 offered by the
  // caller is not used.
  qe_option_delete(h.qe, OZM_KEY_MSGTYPE);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_MSGTYPE, 0), 1);

  qe_option_add(h.qe, OZM_KEY_DESTADDR, "456");
  qe_option_delete(h.qe, OZM_KEY_DESTADDR);
  EXPECT_EQ(get(h.qe, OZM_KEY_DESTADDR), "<null>");
  EXPECT_TRUE(h.qe->destaddr.flags & 1);

  // The value lives in a field and in oh. Setting it again has to update the same oh option, and
  // deleting it has to clear both places, or the copy in oh would supply the old time again.
  qe_option_addint(h.qe, OZM_KEY_DELTIME, 2000);
  EXPECT_EQ(qe_option_gettime(h.qe, OZM_KEY_DELTIME, 0), 2000);
  EXPECT_EQ(ozm_oh_getint(&h.qe->oh, OZM_KEY_DELTIME, 0), 2000) << "kept in oh too";
  qe_option_addint(h.qe, OZM_KEY_DELTIME, 3000);
  EXPECT_EQ(ozm_oh_noptions(&h.qe->oh), 1) << "one copy, reused";
  qe_option_delete(h.qe, OZM_KEY_DELTIME);
  EXPECT_EQ(qe_option_gettime(h.qe, OZM_KEY_DELTIME, 0), -1);
  EXPECT_EQ(ozm_oh_getint(&h.qe->oh, OZM_KEY_DELTIME, -7), -7) << "no copy brings it back";

  qe_option_addint(h.qe, OZM_KEY_ENDMSECS, 5);
  qe_option_delete(h.qe, OZM_KEY_ENDMSECS);
  EXPECT_EQ(h.qe->endmsecs, QE_ENDMSECS_UNSET);
  qe_option_add(h.qe, OZM_KEY_REMOTEIP, "1.2.3.4");
  qe_option_delete(h.qe, OZM_KEY_REMOTEIP);
  EXPECT_EQ(get(h.qe, OZM_KEY_REMOTEIP), "<null>");
}

TEST(QeOptions, DeletedPortsAndReferenceBecomeNoneAndEmptyHeaderGoes) {
  QeHolder h;
  qe_option_addint(h.qe, OZM_KEY_DESTPORT, 0);
  qe_option_addint(h.qe, OZM_KEY_CONCATSMSREF, 0);
  qe_option_addint(h.qe, OZM_KEY_CONCATSMSMAX, 2);
  qe_option_addint(h.qe, OZM_KEY_CONCATSMSSEQ, 1);
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate(h.qe->udh, &out);
  // Traced: 0B says 11 bytes follow. 05 04 is the port element with destination 0 and source 0,
  // two bytes each; 00 03 is the concatenation element with reference 0, maximum 2 and sequence 1.
  // The source port was not set, yet it is written as 0 because the element holds both ports.
  EXPECT_EQ(std::string(out.ptr, out.len), std::string("\x0B\x05\x04\x00\x00\x00\x00\x00\x03\x00\x02\x01", 12))
      << "port 0 and reference 0 are values";
  qe_option_delete(h.qe, OZM_KEY_DESTPORT);
  ASSERT_NE(h.qe->udh, nullptr);
  // -1 means no port; 0 is a port and would keep the element in the header.
  EXPECT_EQ(h.qe->udh->destport, -1);
  udh_generate(h.qe->udh, &out);
  EXPECT_EQ(std::string(out.ptr, out.len), std::string("\x05\x00\x03\x00\x02\x01", 6));
  // Without a reference the concatenation element is not written and the output is empty, yet the
  // struct has to stay until maximum and sequence are gone as well.
  qe_option_delete(h.qe, OZM_KEY_CONCATSMSREF);
  ASSERT_NE(h.qe->udh, nullptr) << "maximum and sequence are still held";
  udh_generate(h.qe->udh, &out);
  EXPECT_EQ(out.len, 0u);
  qe_option_delete(h.qe, OZM_KEY_CONCATSMSMAX);
  qe_option_delete(h.qe, OZM_KEY_CONCATSMSSEQ);
  EXPECT_EQ(h.qe->udh, nullptr) << "nothing left in the header";
  EXPECT_EQ(h.qe->udh_flags & 1, 1);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_CONCATSMSREF, -9), -9);
  vbuf_freeptr(&out);
}

TEST(QeOptions, SettingOneHeaderValueKeepsTheOthers) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_SOURCEPORT, "9200");  // text options in number order, as OZM sends them
  qe_option_add(h.qe, OZM_KEY_DESTPORT, "2948");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_SOURCEPORT, 0), 9200);
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_DESTPORT, 0), 2948);

  QeHolder parsed;
  // 05 is the count of bytes that follow, 00 03 the concatenation element, 2A the reference 42,
  // then maximum 2 and sequence 1. Replacing the reference with 43 may change only that byte, to
  // 2B.
  const char hdr[] = "\x05\x00\x03\x2A\x02\x01";
  ASSERT_EQ(qe_update_udh(parsed.qe, hdr, nullptr, 6, 0), 0);
  qe_option_replace(parsed.qe, OZM_KEY_CONCATSMSREF, "43");
  ASSERT_NE(parsed.qe->udh, nullptr);
  vbuf_t out;
  vbuf_init0(&out);
  udh_generate(parsed.qe->udh, &out);
  EXPECT_EQ(std::string(out.ptr, out.len), std::string("\x05\x00\x03\x2B\x02\x01", 6))
      << "a new reference keeps maximum and sequence";
  EXPECT_EQ(parsed.qe->udh_flags & 1, 0);
  vbuf_freeptr(&out);
}

TEST(QeOptions, UpdateUdhTracksStates) {
  QeHolder h;
  const char hdr[] = "\x05\x00\x03\x2A\x02\x01";
  int len = 0;
  EXPECT_EQ(qe_update_udh(h.qe, hdr, &len, 6, 0), 0);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(h.qe->udh_state, OZM_STATE_NEW);
  // Unlike a single option, the header turns from SAVED into UPDATED even when the same bytes
  // arrive again.
  h.qe->udh_state = OZM_STATE_SAVED;
  EXPECT_EQ(qe_update_udh(h.qe, hdr, &len, 6, 0), 0);
  EXPECT_EQ(h.qe->udh_state, OZM_STATE_UPDATED);
  // The header needs 6 bytes, the count byte and the 5 it announces. With 5 the update fails, and
  // the header held before is dropped and marked deleted rather than kept.
  EXPECT_EQ(qe_update_udh(h.qe, hdr, &len, 5, 0), -1) << "header runs past the bytes given";
  EXPECT_EQ(h.qe->udh, nullptr);
  EXPECT_EQ(h.qe->udh_flags & 1, 1);
}

TEST(QeIds, DecimalKeySetsBothFieldsUuidKeyIsKeptWithFreshNumber) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_ID, "1234567");
  EXPECT_EQ(qe_id_i(h.qe), 1234567);
  EXPECT_STREQ(qe_id_s(h.qe), "1234567");
  qe_option_add(h.qe, OZM_KEY_ID, "8999000000000000001");  // the highest node's ids have 19 digits
  EXPECT_EQ(qe_id_i(h.qe), 8999000000000000001LL);
  EXPECT_STREQ(qe_id_s(h.qe), "8999000000000000001");
  const char *uuid = "3f2c9a1e-5b7d-4c2a-9e8f-0a1b2c3d4e5f";
  // A key that is no decimal number is kept as text, and the number beside it is freshly made.
  // That number must differ between entries, because queuecompare takes two entries with the same
  // number as equal.
  qe_option_add(h.qe, OZM_KEY_ID, uuid);
  EXPECT_STREQ(qe_id_s(h.qe), uuid) << "the key under which the record is stored";
  EXPECT_EQ(get(h.qe, OZM_KEY_ID), uuid);
  QeHolder other;
  qe_option_add(other.qe, OZM_KEY_ID, "0a1b2c3d-0000-4000-8000-000000000000");
  EXPECT_NE(qe_id_i(h.qe), qe_id_i(other.qe)) << "reloaded UUID messages keep distinct numbers";
  EXPECT_NE(queuecompare(h.qe, other.qe), 0);
}

TEST(QeCustom, CustomOptionsAndOverlongNames) {
  QeHolder h;
  EXPECT_EQ(qe_option_add_custom(h.qe, 3, "foo", "bar", 3), 0);
  // One length byte, then name and value without a separator. The literal is split because the f
  // of foo would otherwise belong to the hex escape.
  EXPECT_EQ(get(h.qe, OZM_KEY_CUSTOM_OPTION), std::string("\x03" "foobar", 7));
  // The number becomes a hex text name, 0x1404, so the length byte is 6 and the whole value 8
  // bytes.
  EXPECT_EQ(qe_option_add_int_custom(h.qe, 0x1404, "v", 1), 0);
  pbuf_t all;
  pbuf_init(&all, 0, 0, PBUF_NOFREE);
  EXPECT_EQ(ozm_option_getpbuf(&h.qe->oh, OZM_KEY_CUSTOM_OPTION, &all), 2);
  const vbuf_t *second = (const vbuf_t *)pbuf_getat(&all, 1);
  EXPECT_EQ(std::string(second->ptr, second->len), std::string("\x06" "0x1404v", 8));
  pbuf_destroy(&all);
  std::string name(255, 'x');
  EXPECT_EQ(qe_option_add_custom(h.qe, 255, name.data(), "v", 1), -1);
  EXPECT_EQ(qe_option_add_int_custom(h.qe, 5, "v", 0), -1);
}

TEST(QeWalk, FixedOrderWithConditionsAndDeletedComplement) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_ID, "42");
  qe_option_add(h.qe, OZM_KEY_NOTE, "n");
  qe_option_add(h.qe, OZM_KEY_DESTADDR, "9");
  qe_option_add(h.qe, OZM_KEY_SOURCEADDR, "1");
  qe_option_addint(h.qe, OZM_KEY_PRIORITY, 1);
  qe_option_addint(h.qe, OZM_KEY_MESSAGEMODE, 0);
  qe_option_addint(h.qe, OZM_KEY_ENDMSECS, 0);
  qe_option_add(h.qe, OZM_KEY_REASON, "r");
  qe_option_delete(h.qe, OZM_KEY_REASON);
  // Fields come first in a fixed order, ascending here, and options from oh follow. That is why 97
  // stands last although the note was added second.
  EXPECT_EQ(walk_keys(h.qe), (std::vector<int>{1, 2, 8, 25, 32, 61, 96, 118, 97}));
  std::vector<int> gone = walk_keys(h.qe, 1);
  for (int k : {3, 14, 16, 34, 42, 95, 119, 133, 103})
    EXPECT_NE(std::find(gone.begin(), gone.end(), k), gone.end()) << k;
  for (int k : {1, 2, 8, 25, 97}) EXPECT_EQ(std::find(gone.begin(), gone.end(), k), gone.end()) << k;

  ozm_oh_t copy;
  ozm_oh_init(&copy, 0);
  qe_copy_to_oh(h.qe, &copy);
  EXPECT_EQ(ozm_oh_noptions(&copy), 9);
  EXPECT_EQ(ozm_oh_getint(&copy, OZM_KEY_ENDMSECS, -1), 0);
  ozm_oh_destroy(&copy);
}

TEST(QeWalk, NonSystemOptionsAreDeleted) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_MESSAGE, "m");
  qe_option_add(h.qe, OZM_KEY_NOTE, "n");
  qe_option_add(h.qe, 500, "nameless");
  qe_option_add(h.qe, OZM_KEY_HEADER, "h");
  qe_delete_nonsystem(h.qe);
  EXPECT_EQ(get(h.qe, OZM_KEY_MESSAGE), "<null>");
  EXPECT_EQ(get(h.qe, OZM_KEY_NOTE), "<null>");
  EXPECT_EQ(get(h.qe, 500), "<null>");
  EXPECT_EQ(get(h.qe, OZM_KEY_HEADER), "h");
}

// Writes the id and the retry offset straight into the entry, since the order is compared on them;
// a negative qprio leaves the default priority 3.
QE *make(int64_t id, int qprio, time_t hold, int64_t retry) {
  QE *qe = qe_create_at(hold);
  qe->id_private = id;
  qe->retry_offset = retry;
  if (qprio >= 0) qe_option_addint(qe, OZM_KEY_QPRIORITY, qprio);
  return qe;
}

TEST(QeOrder, QueuecompareKeys) {
  struct Case {
    const char *why;
    int64_t ida;
    int qa;
    time_t ha;
    int64_t ra;
    int64_t idb;
    int qb;
    time_t hb;
    int64_t rb;
    int want;
  } cases[] = {
      {"priority beats hold time", 5, 0, 900, 0, 1, 3, 100, 0, -1},
      {"earlier hold time first", 5, 3, 100, 0, 1, 3, 200, 0, -1},
      {"lower retry offset first", 5, 3, 100, 1, 1, 3, 100, 2, -1},
      {"then lower id", 1, 3, 100, 0, 5, 3, 100, 0, -1},
      {"same id is equal", 7, 0, 100, 0, 7, 3, 900, 5, 0},
  };
  for (const Case &c : cases) {
    QE *a = make(c.ida, c.qa, c.ha, c.ra), *b = make(c.idb, c.qb, c.hb, c.rb);
    // Traced for the first row: the ids differ, priority 0 goes before 3, and a comes first
    // although its hold time 900 is later. The last row differs in every other key but has equal
    // ids, so equality of ids must be decided before them.
    EXPECT_EQ(queuecompare(a, b), c.want) << c.why;
    EXPECT_EQ(queuecompare(b, a), -c.want) << c.why;
    qe_free0(a);
    qe_free0(b);
  }
}

TEST(QeTimes, ExpireAt) {
  QeHolder h;
  EXPECT_EQ(qe_expire_at(h.qe), 0);
  qe_option_addint(h.qe, OZM_KEY_VP, 3600);
  EXPECT_EQ(qe_expire_at(h.qe), 0) << "no start time";
  qe_option_addint(h.qe, OZM_KEY_STARTSECS, 1000);
  // Start 1000 plus validity 3600. Without a start time, or with validity 0, the result is 0,
  // which stands for no expiry.
  EXPECT_EQ(qe_expire_at(h.qe), 4600);
  qe_option_addint(h.qe, OZM_KEY_VP, 0);
  EXPECT_EQ(qe_expire_at(h.qe), 0);
  EXPECT_TRUE(qe_statusok(1));
  EXPECT_TRUE(qe_statusok(10));
  EXPECT_FALSE(qe_statusok(3));
}

// Texts move between the slot and a heap block at 16 bytes; a value may come from the field's own
// text (the sanitizer sees any read of a freed block).
TEST(QeSlots, TextsAcrossTheInlineLimitAndFromTheirOwnValue) {
  QeHolder h;
  const int keys[] = {OZM_KEY_MESSAGE, OZM_KEY_CHARGE, OZM_KEY_SOURCEADDR};
  // The lengths step over the limit in both directions and include 0, so text goes from slot to
  // heap, from one heap size to another and back.
  const size_t lengths[] = {0, 15, 16, 200, 17, 3, 15, 16, 0, 40};
  for (int key : keys) {
    for (size_t n : lengths) {
      std::string text(n, 'a' + (char)(n % 26));
      qe_option_add2(h.qe, key, text.data(), (int)n);
      EXPECT_EQ(get(h.qe, key), text) << key << " " << n;
      EXPECT_EQ(qe_option_gettype(h.qe, key), OZM_TYPE_STRING);
    }
    for (int cut = 0; cut < 3; cut++) {  // the tail of its own text, long then short
      int len = 0;
      const char *own = qe_option_get2(h.qe, key, &len);
      // Copied before the set, because own points into storage that the set may free or overwrite.
      // The lengths run from 40 to 28, 16 and 4, so the last round ends back below the limit.
      std::string want(own + 12, len - 12);
      qe_option_add2(h.qe, key, own + 12, len - 12);
      EXPECT_EQ(get(h.qe, key), want) << key;
    }
    qe_option_delete(h.qe, key);
    EXPECT_EQ(get(h.qe, key), "<null>");
  }
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_MESSAGELEN, -1), 0);
}

// The walk passes views of the slots: a callback that marks an option stored, deletes it or
// sets it anew changes the entry, and later changes follow the option state rules.
TEST(QeSlots, WalkCallbacksChangeTheFields) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_DESTADDR, "4917000000000000000");
  qe_option_addint(h.qe, OZM_KEY_VP, 60);
  qe_foreach_option(h.qe, [](ozm_option_t *opt, void *) { ozm_option_setstate(opt, OZM_STATE_SAVED); },
                    nullptr);
  EXPECT_EQ(h.qe->destaddr.state, OZM_STATE_SAVED);
  EXPECT_EQ(h.qe->vp.state, OZM_STATE_SAVED);
  qe_option_addint(h.qe, OZM_KEY_VP, 60);
  EXPECT_EQ(h.qe->vp.state, OZM_STATE_SAVED) << "the same value changes nothing";
  qe_option_addint(h.qe, OZM_KEY_VP, 61);
  EXPECT_EQ(h.qe->vp.state, OZM_STATE_UPDATED);
  qe_option_add(h.qe, OZM_KEY_DESTADDR, "49170");
  EXPECT_EQ(h.qe->destaddr.state, OZM_STATE_UPDATED);

  qe_foreach_option(h.qe, [](ozm_option_t *opt, void *) {
    if (opt->key == OZM_KEY_DESTADDR) ozm_option_setstring(opt, "a text longer than the slot", 27);
    if (opt->key == OZM_KEY_VP) ozm_option_setint(opt, 99);
    if (opt->key == OZM_KEY_MSGTYPE) ozm_option_setdeleted(opt, 1);
  }, nullptr);
  EXPECT_EQ(get(h.qe, OZM_KEY_DESTADDR), "a text longer than the slot");
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_VP, 0), 99);
  // Marked deleted through the view, the type reads as absent, unlike after qe_option_delete,
  // which puts the default 1 back.
  EXPECT_EQ(qe_option_getint(h.qe, OZM_KEY_MSGTYPE, -5), -5);
}

// A typed text field given a whole option of another type keeps that type and its value.
TEST(QeSlots, TextFieldKeepsTheTypeOfAnAddedOption) {
  QeHolder h;
  qe_option_add0(h.qe, ozm_option_create_int(OZM_KEY_ROUTE, 42));
  EXPECT_EQ(qe_option_gettype(h.qe, OZM_KEY_ROUTE), OZM_TYPE_STRING) << "the home's type";
  EXPECT_EQ(get(h.qe, OZM_KEY_ROUTE), "42");
  int type = -1, value = 0;
  std::pair<int *, int *> out{&type, &value};
  qe_foreach_option(h.qe, [](ozm_option_t *opt, void *arg) {
    auto *o = (std::pair<int *, int *> *)arg;
    // The comma joins both assignments under the one condition, so other options leave the two
    // results alone.
    if (opt->key == OZM_KEY_ROUTE) *o->first = opt->valuetype, *o->second = opt->u.value;
  }, &out);
  EXPECT_EQ(type, OZM_TYPE_INT);
  EXPECT_EQ(value, 42);
}

// An entry that uses only the common fields, however it is read, walked or trimmed, never makes
// its rare part; the first rare value does, and a copy gets its own.
TEST(QeMore, MadeOnlyWhenARareFieldIsSet) {
  QeHolder h;
  qe_option_add(h.qe, OZM_KEY_SOURCEADDR, "1");
  qe_option_add(h.qe, OZM_KEY_USERNAME, "u");
  qe_option_add(h.qe, OZM_KEY_REMOTEIP, "10.0.0.1");
  const int rare[] = {OZM_KEY_ORIGSOURCEADDR, OZM_KEY_ORIGDESTADDR, OZM_KEY_SOURCESUBADDRESS,
                      OZM_KEY_CHARGE,         OZM_KEY_CHARGE_COST,  OZM_KEY_CHARGE_RESELLER,
                      OZM_KEY_XUSERNAME};
  for (int key : rare) {
    EXPECT_EQ(get(h.qe, key), "<null>");
    qe_option_delete(h.qe, key);
  }
  qe_option_add(h.qe, OZM_KEY_XUSERNAME, "");
  EXPECT_FALSE(walk_keys(h.qe, 1).empty());
  qe_foreach_option2(h.qe, [](ozm_option_t *opt, void *) { ozm_option_setdeleted(opt, 1); }, nullptr, 1);
  qe_delete_nonsystem(h.qe);
  EXPECT_EQ(h.qe->more, nullptr);
  // The read-only accessor gives a readable struct even while more is null, so this read needs no
  // check.
  EXPECT_EQ(qe_more_ro(h.qe)->op, nullptr);

  for (int key : rare) qe_option_add(h.qe, key, ("v" + std::to_string(key)).c_str());
  ASSERT_NE(h.qe->more, nullptr);
  for (int key : rare) EXPECT_EQ(get(h.qe, key), "v" + std::to_string(key));
  h.qe->more->op = malloc(3);
  // The entry holds op only as a void pointer and can't tell how to copy it. The duplicate gets
  // its own block from this hook; a shared pointer would be released twice.
  h.qe->more->op_dup = [](const void *) -> void * { return malloc(3); };
  QE *dup = qe_duplicate(h.qe);
  ASSERT_NE(dup->more, h.qe->more);
  for (int key : rare) EXPECT_EQ(get(dup, key), "v" + std::to_string(key));
  EXPECT_NE(dup->more->op, nullptr);
  EXPECT_NE(dup->more->op, h.qe->more->op);
  qe_free0(dup);
}

int mms_released = 0, entryinfo_released = 0;

TEST(QeRelease, HooksOfTheLayersAboveReleaseTheirAttachments) {
  qe_release_hooks_t hooks = {
      [](mms_t *mms) { mms_released++, free(mms); },
      [](void *info) { entryinfo_released++, free(info); },
  };
  // Applies to the whole process; the reset to null below also keeps these counters out of tests
  // that run later.
  qe_set_release_hooks(&hooks);
  QE *qe = qe_create();
  qe_more(qe)->mms = (mms_t *)malloc(8);
  qe_more(qe)->entryinfo = malloc(8);
  qe_free0(qe);
  EXPECT_EQ(mms_released, 1);
  EXPECT_EQ(entryinfo_released, 1);
  qe_set_release_hooks(nullptr);  // plain free(); the leak checker sees anything left behind
  qe = qe_create();
  qe_more(qe)->mms = (mms_t *)malloc(8);
  qe_more(qe)->entryinfo = malloc(8);
  qe_free0(qe);
  EXPECT_EQ(mms_released, 1);
}

TEST(QeFree, OwnedMembersAreReleased) {
  QE *qe = qe_create();
  qe_more_t *more = qe_more(qe);
  ASSERT_NE(more, nullptr);
  more->parts = pbuf_create(0, 0, nullptr);
  pbuf_append(more->parts, malloc(10));
  more->proxydata = malloc(5);
  more->op = malloc(5);
  // Static, so the lambda can reach it without a capture and still convert to a function pointer.
  static int op_freed = 0;
  more->op_free = [](void *op) {
    op_freed++;
    free(op);
  };
  qe_option_add(qe, OZM_KEY_NOTE, "x");
  dns_init(nullptr);
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "mail.test");
  domaininfo_t *domain = dns_getlockeddomain(&name, nullptr);
  // Takes the use count while the domain is still locked; freeing the entry has to give that count
  // back.
  dns_usedomain(domain);
  dns_domainunlock(domain);
  more->domaininfo = domain;
  qe_free_ptr(&qe);
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(op_freed, 1);
  // Reads the domain after the entry is gone, so this has to come before dns_destroy.
  EXPECT_EQ(domain->entries, 0) << "the entry no longer counts in its mail domain";
  dns_destroy();
  vbuf_freeptr(&name);
  qe_free0(nullptr);
}

}  // namespace
