// Binary record format: golden bytes of keys, options and every record type, round trips, and
// truncated or malformed records refused without reading past their end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/vbuftype.h"
#include "message/storage.h"
#include "policy/routelisttype.h"
#include "tests/support/vbuf_fixture.h"

namespace {

// Packs options and records into a Vbuf, compares the bytes with strings written out by hand and
// reads them back. The expected strings are the format itself, so editing one of them means the
// stored layout has changed. Input for the unpack functions is mostly copied into an Exact first,
// and a loaded object is often packed again to show that nothing was lost. fixture_dlr and
// dlr_value describe the same record and must be changed together. The environment sets up the
// options before the first test and shuts them down after the last.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
// The initializer runs before main, so the environment is registered before gtest starts the
// tests. gtest takes ownership of the pointer, so nothing here deletes it.
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

using bytes = std::string;

// A heap copy of exactly the given bytes, so that the sanitizer sees any read past the end.
struct Exact {
  char *p;
  int n;
  // An empty input still allocates one byte, since malloc(0) may return null; n stays 0, so p
  // equals end(). No terminating zero is added, so code that relies on one runs off the block.
  explicit Exact(const bytes &b) : p((char *)malloc(b.size() ? b.size() : 1)), n((int)b.size()) {
    memcpy(p, b.data(), b.size());
  }
  ~Exact() { free(p); }
  const char *end() const { return p + n; }
};

// Copies the integer as it lies in memory, which is little endian on the usual hosts: le32(300)
// gives 2C 01 00 00.
bytes le32(int32_t v) { return bytes((const char *)&v, 4); }
bytes le64(int64_t v) { return bytes((const char *)&v, 8); }

TEST(StorageField, KeysAndTheirReaders) {
  // 254 is the last key that fits one byte, because FF marks the long form: 255 itself needs FF
  // and four bytes. Those four are big endian, so 300, which is 0x012C, ends in 01 2C. Strings
  // holding zero bytes are given a length, as a bare literal would stop at the first zero.
  struct Case {
    int key;
    bytes want;
  } cases[] = {{0, bytes("\x00", 1)},
               {254, "\xFE"},
               {255, bytes("\xFF\x00\x00\x00\xFF", 5)},
               {300, bytes("\xFF\x00\x00\x01\x2C", 5)}};
  for (const Case &c : cases) {
    Vbuf o;
    storage_addfieldkey(&o.v, c.key);
    EXPECT_EQ(o.str(), c.want) << c.key;
    // The reader refuses a key with nothing behind it, so one filler byte follows. The returned
    // pointer must stand on that filler, which is end() - 1.
    Exact e(c.want + "x");
    // Starts at -1 so that key 0 is seen to be written and not just left over.
    int key = -1;
    EXPECT_EQ(storage_getfieldkey(e.p, e.end(), &key), e.end() - 1);
    EXPECT_EQ(key, c.key);
  }
  Exact lone("\x05");
  EXPECT_EQ(storage_getfieldkey(lone.p, lone.end(), nullptr), nullptr) << "a key needs a byte after it";
  // The escape promises four key bytes and three follow.
  Exact shortEscape(bytes("\xFF\x00\x00\x01", 4));
  EXPECT_EQ(storage_getfieldkey(shortEscape.p, shortEscape.end(), nullptr), nullptr);
}

// An option is its key, one type byte and the value. Type 0 is an int of 4 bytes, 1 a string with
// a 4-byte length and no terminator, 2 a time of 8 bytes and 3 an int64 of 8 bytes. Lengths and
// values are little endian, unlike the long form of the key.
TEST(StorageField, TypedOptionsGolden) {
  ozm_option_t *status = ozm_option_create_int(61, 8);
  ozm_option_t *src = ozm_option_create_string(2, "123", 3);
  ozm_option_t *t = ozm_option_create_time(93, 0x0102030405LL);
  ozm_option_t *big = ozm_option_create_int64(400, -2);
  ozm_option_t *gone = ozm_option_create_int(40, 1);
  ozm_option_setdeleted(gone, 1);
  Vbuf o;
  storage_packoption(&o.v, status);
  EXPECT_EQ(o.str(), bytes("\x3D\x00\x08\x00\x00\x00", 6));
  // Packing appends, so the buffer is emptied to compare one option at a time.
  vbuf_init(&o.v);
  storage_packoption(&o.v, src);
  EXPECT_EQ(o.str(), bytes("\x02\x01\x03\x00\x00\x00" "123", 9));
  vbuf_init(&o.v);
  storage_packoption(&o.v, gone);
  EXPECT_EQ(o.str(), "") << "only live options are written";
  storage_packoption(&o.v, t);
  storage_packoption(&o.v, big);
  // 93 is 5D and fits one byte; 400 is 0x190 and takes the escape. The two options lie back to
  // back with no separator, so a reader finds the second just by consuming the first exactly.
  EXPECT_EQ(o.str(), "\x5D\x02" + le64(0x0102030405LL) + bytes("\xFF\x00\x00\x01\x90\x03", 6) + le64(-2));

  Exact e(o.str());
  ozm_option_t *back = nullptr;
  // The return value is the position after the option, from which the next call goes on; after the
  // last option it equals end(). The option handed back belongs to the caller, who frees it.
  const char *p = storage_extractoption(e.p, e.end(), &back);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(back->valuetype, OZM_TYPE_TIME);
  EXPECT_EQ(back->u.tm, 0x0102030405LL);
  ozm_option_free(back);
  p = storage_extractoption(p, e.end(), &back);
  ASSERT_EQ(p, e.end());
  EXPECT_EQ(back->key, 400);
  EXPECT_EQ(back->u.value64, -2);
  ozm_option_free(back);
  for (ozm_option_t *x : {status, src, t, big, gone}) ozm_option_free(x);
}

TEST(StorageField, MalformedOptionsAreRefused) {
  const bytes cases[] = {
      bytes("\x02\x07\x00\x00\x00\x00", 6),          // unknown type
      bytes("\x02\x01\x05\x00\x00\x00" "12", 8),     // string runs past the end
      bytes("\x02\x01\xFF\xFF\xFF\xFF" "12", 8),     // negative length
      bytes("\x3D\x00\x08\x00\x00", 5),              // int cut short
      bytes("\x5D\x02\x01\x02\x03\x04\x05\x06\x07", 9),  // time cut short
      bytes("\x3D", 1),                              // key alone
  };
  for (const bytes &c : cases) {
    Exact e(c);
    ozm_option_t *opt = nullptr;
    EXPECT_EQ(storage_extractoption(e.p, e.end(), &opt), nullptr);
    // A refused option leaves the caller's pointer null, so there is nothing to free on that path.
    EXPECT_EQ(opt, nullptr);
  }
}

// These fields have no type byte: a key, a length of two bytes and the text. Two bytes can count
// to 65535, which sets the limit.
TEST(StorageField, ShortStringsAreBigEndianAndCutAt64k) {
  Vbuf o;
  EXPECT_EQ(storage_addfield2(&o.v, 3, "ab", 2), 0);
  EXPECT_EQ(o.str(), bytes("\x03\x00\x02" "ab", 5));
  storage_addfield2(&o.v, 4, "", 0);
  EXPECT_EQ(o.str().size(), 5u) << "empty short strings are omitted";
  bytes huge(70000, 'z');
  vbuf_init(&o.v);
  // Text that is too long is cut, not dropped: -1 reports the loss, yet a well-formed field with
  // length FF FF and 65535 bytes is written. A caller that ignores the result still gets a
  // readable record.
  EXPECT_EQ(storage_addfield2(&o.v, 5, huge.data(), (int)huge.size()), -1);
  EXPECT_EQ(o.str().size(), 3u + 65535u);
  EXPECT_EQ(o.str().substr(0, 3), "\x05\xFF\xFF");
  // This reader starts at the length, after the key. The length says 5 and three bytes follow.
  Exact e(bytes("\x00\x05" "abc", 5));
  vbuf_t *v = nullptr;
  EXPECT_EQ(storage_unpack_vbufp_64k(e.p, e.end(), &v), nullptr);
  EXPECT_EQ(v, nullptr);
}

// The name "A" with its zero byte, a reserved word of four zero bytes, then four options: 2 as the
// string "1", 25 as 1, 61 as 8 and 118 as 3. They are in ascending key order.
const bytes fresh_qe_value = bytes("\x41\x00" "\x00\x00\x00\x00", 6) +
                             bytes("\x02\x01\x01\x00\x00\x00" "1", 7) +
                             bytes("\x19\x00\x01\x00\x00\x00", 6) +
                             bytes("\x3D\x00\x08\x00\x00\x00", 6) +
                             bytes("\x76\x00\x03\x00\x00\x00", 6);

// Only key 2 comes from an option the test adds; the other three are present from creation. The id
// "12" and the creation time 1000 are not in the record, so whoever loads one has to know the id
// from elsewhere.
TEST(StorageQe, FreshEntryForConnectorAIsGolden) {
  QE *qe = qe_create_at(1000);
  qe_option_add(qe, OZM_KEY_ID, "12");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "1");
  Vbuf o;
  vbuf_append2(&o.v, "A", 2);  // the name and its 0x00, as the message store writes them
  storage_pack_qe(&o.v, qe);
  EXPECT_EQ(o.str(), fresh_qe_value);
  qe_free0(qe);
}

TEST(StorageQe, SinglePartConcatenationSurvivesTheStore) {
  QE *qe = qe_create_at(0);
  qe_option_addint(qe, OZM_KEY_CONCATSMSREF, 7);
  qe_option_addint(qe, OZM_KEY_CONCATSMSMAX, 1);
  qe_option_addint(qe, OZM_KEY_CONCATSMSSEQ, 1);
  Vbuf o;
  storage_pack_qe(&o.v, qe);
  // Three integers go in and one string option with key 14 comes out. Its six bytes are a user
  // data header: 05 bytes follow, element 00 of length 03, then reference 7, maximum 1 and
  // sequence number 1.
  EXPECT_NE(o.str().find(bytes("\x0E\x01\x06\x00\x00\x00\x05\x00\x03\x07\x01\x01", 12)), bytes::npos);
  QE *back = qe_create_at(0);
  // qe_unpack_options expects the options alone, so the reserved word of four bytes is skipped
  // here.
  ASSERT_EQ(qe_unpack_options(back, o.v.ptr + 4, (int)o.v.len - 4), 0);
  Vbuf again;
  storage_pack_qe(&again.v, back);
  EXPECT_EQ(again.str(), o.str()) << "a restored header generates the bytes it was stored with";
  qe_free0(back);
  qe_free0(qe);
}

// The record writer reads the entry's values directly; what it writes must be exactly the options
// the walk passes, encoded one by one, for every kind of home.
TEST(StorageQe, RecordHoldsExactlyWhatTheWalkPasses) {
  QE *qe = qe_create_at(1000);
  qe_option_add(qe, OZM_KEY_ID, "77");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "deleted later");
  // A deleted option stays out of the record, and so must this one although it had a value before.
  qe_option_delete(qe, OZM_KEY_SOURCEADDR);
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917000000000000000000");
  qe_option_add(qe, OZM_KEY_MESSAGE, std::string(300, 'x').c_str());
  // Added as a ready-made INT option, to check that the writer keeps the type it was given.
  qe_option_add0(qe, ozm_option_create_int(OZM_KEY_ROUTE, 42));
  qe_option_add(qe, OZM_KEY_SMSCID, "");
  qe_option_addint(qe, OZM_KEY_PRIORITY, 1);
  qe_option_addint(qe, OZM_KEY_MESSAGEMODE, 2);
  qe_option_addint(qe, OZM_KEY_PDUSEQMAX, 3);
  qe_option_addint(qe, OZM_KEY_DESTPORT, 9200);
  qe_option_addint(qe, OZM_KEY_ENDSECS, 1700000000);
  qe_option_addint(qe, OZM_KEY_ENDMSECS, 0);
  qe_option_add(qe, OZM_KEY_REMOTEIP, "2001:db8::1");
  qe_option_add(qe, OZM_KEY_XUSERNAME, "x");
  qe_option_add(qe, OZM_KEY_ORIGSOURCEADDR, "orig");
  qe_option_add(qe, OZM_KEY_CHARGE_RESELLER, "a reseller name of some length");
  // Too large for 32 bits, so a writer that went through an int would show here.
  qe_option_addint64(qe, OZM_KEY_ORIGID, 1000000000000000LL);
  qe_option_addtime(qe, OZM_KEY_SCTS, 1600000000);
  qe_option_add(qe, OZM_KEY_MESSAGE_NOT_PERSISTED, "not stored");
  qe_option_add(qe, OZM_KEY_NOTE, "gone");
  qe_option_delete(qe, OZM_KEY_NOTE);

  Vbuf walked;
  // Stands for the reserved word that storage_pack_qe puts in front, so the two buffers can be
  // compared whole.
  vbuf_append2(&walked.v, "\0\0\0\0", 4);
  // The lambda captures nothing, because the walk takes a plain function pointer; the buffer
  // travels through arg. The two keys filtered out are the ones the walk passes but the record
  // leaves out.
  qe_foreach_option(qe, [](ozm_option_t *opt, void *arg) {
    if (opt->key != OZM_KEY_ID && opt->key != OZM_KEY_MESSAGE_NOT_PERSISTED)
      storage_packoption((vbuf_t *)arg, opt);
  }, &walked.v);
  Vbuf o;
  storage_pack_qe(&o.v, qe);
  EXPECT_EQ(o.str(), walked.str());
  // Equality alone would also hold if the walk and the writer both turned ROUTE into text. The
  // bytes 26 00 2A 00 00 00 settle it: key 38, type INT, value 42.
  EXPECT_NE(o.str().find(bytes("\x26\x00", 2) + le32(42)), bytes::npos) << "ROUTE as the INT it was given";
  qe_free0(qe);
}

// No options at all is valid input. The status reads as 8 although the option list is empty, so
// creation values are held outside that list and survive an unpack that brings nothing.
TEST(StorageQe, ReservedWordAloneGivesCreationDefaults) {
  QE *qe = qe_create_at(0);
  EXPECT_EQ(qe_unpack_options(qe, "", 0), 0);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_STATUS, 0), 8);
  EXPECT_EQ(ozm_oh_noptions(&qe->oh), 0);
  qe_free0(qe);
}

// Counts what the walk passes, which includes options that are never stored; a caller comparing
// with a record has to allow for those.
int count_options(QE *qe) {
  int n = 0;
  qe_foreach_option(qe, [](ozm_option_t *, void *arg) { ++*(int *)arg; }, &n);
  return n;
}

TEST(StorageQe, FullEntryRoundTripsAndEveryPrefixIsSafe) {
  QE *qe = qe_create_at(1000);
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915100000");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917000000");
  qe_option_add(qe, OZM_KEY_MESSAGE, "hello world");
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  // A reference above 255 does not fit the single reference byte of the header seen in the
  // concatenation test.
  qe_option_addint(qe, OZM_KEY_CONCATSMSREF, 300);
  qe_option_addint(qe, OZM_KEY_CONCATSMSMAX, 2);
  qe_option_addint(qe, OZM_KEY_CONCATSMSSEQ, 1);
  qe_option_addint(qe, OZM_KEY_ENDSECS, 1700000000);
  qe_option_addint(qe, OZM_KEY_ENDMSECS, 5);
  qe_option_add(qe, OZM_KEY_REMOTEIP, "::1");
  qe_option_add(qe, OZM_KEY_XUSERNAME, "u");
  qe_option_addint64(qe, OZM_KEY_ORIGID, 1000000000000000LL);
  qe_option_addtime(qe, OZM_KEY_SCTS, 1600000000);
  qe_option_add(qe, OZM_KEY_MESSAGEIDIN, "in-1");
  qe_option_add(qe, OZM_KEY_MESSAGE_NOT_PERSISTED, "secret text");
  qe_option_add_custom(qe, 1, "k", "v", 1);
  // A key above 254 takes five bytes, so the prefixes below also cut through the middle of a key.
  qe_option_addint(qe, 300, 77);
  Vbuf o;
  storage_pack_qe(&o.v, qe);
  bytes value = o.str().substr(4);

  QE *back = qe_create_at(0);
  ASSERT_EQ(qe_unpack_options(back, value.data(), (int)value.size()), 0);
  Vbuf again;
  storage_pack_qe(&again.v, back);
  EXPECT_EQ(again.str(), o.str());
  EXPECT_EQ(qe_option_getint(back, OZM_KEY_CONCATSMSREF, 0), 300);
  EXPECT_EQ(back->endsecs, 1700000000);
  EXPECT_EQ(qe_option_get(back, OZM_KEY_MESSAGE_NOT_PERSISTED), nullptr);
  EXPECT_STREQ(qe_option_get(back, OZM_KEY_MESSAGEIDIN), "in-1");
  qe_free0(back);
  back = qe_create_at(0);
  // The entry already holds an id when the record is loaded. Unpacking has to replace it; adding
  // would leave two values under the same key.
  qe_option_add(back, OZM_KEY_MESSAGEIDIN, "stale");
  ASSERT_EQ(qe_unpack_options(back, value.data(), (int)value.size()), 0);
  pbuf_t ids;
  // Collects every value held under the key. The strings still belong to the entry, so the list
  // must not free them.
  pbuf_init(&ids, 0, 0, PBUF_NOFREE);
  EXPECT_EQ(ozm_option_getpbuf(&back->oh, OZM_KEY_MESSAGEIDIN, &ids), 1) << "the stored id replaces";
  EXPECT_STREQ(qe_option_get(back, OZM_KEY_MESSAGEIDIN), "in-1");
  pbuf_destroy(&ids);
  // The types have to come back too: the id needs its 64 bits, and the time must not return as a
  // plain number.
  EXPECT_EQ(ozm_option_get0(&back->oh, OZM_KEY_ORIGID)->u.value64, 1000000000000000LL);
  EXPECT_EQ(ozm_option_get0(&back->oh, OZM_KEY_SCTS)->valuetype, OZM_TYPE_TIME);
  qe_free0(back);

  // Every strict prefix either ends on an option boundary (accepted) or is refused.
  int accepted = 0;
  // Stops before the full length, which was accepted above. Length 0 counts as a prefix and is
  // accepted.
  for (size_t n = 0; n < value.size(); n++) {
    Exact e(value.substr(0, n));
    QE *part = qe_create_at(0);
    int rc = qe_unpack_options(part, e.p, e.n);
    if (rc == 0) accepted++;
    qe_free0(part);
  }
  // The walk passes one option that is not stored. If two options A and B are stored, the walk
  // counts 3, and the accepted strict prefixes are the empty one and the one ending after A: 2,
  // which is 3 - 1. A higher count would mean that a cut option was taken for a whole one.
  EXPECT_EQ(accepted, count_options(qe) - 1) << "one accepted prefix per option boundary";
  qe_free0(qe);

  // Key 2 with type 9, which does not exist. The length of such a value is unknown, so the reader
  // cannot skip it and must refuse the record.
  bytes unknown = bytes("\x02\x09\x00", 3);
  QE *bad = qe_create_at(0);
  EXPECT_EQ(qe_unpack_options(bad, unknown.data(), (int)unknown.size()), -1);
  qe_free0(bad);
}

// Uses a different value for nearly every field, so that two swapped fields would change the
// golden bytes. The caller frees the result with dlr_free.
dlr_t *fixture_dlr() {
  dlr_t *d = dlr_create();
  d->status = 1;
  d->flags = 0x200;
  d->created = 100;
  d->expires = 200;
  vbuf_append(&d->sourceaddr, "1");
  vbuf_append(&d->destaddr, "2");
  vbuf_append(&d->keyword, "k");
  d->delay.tv_sec = 5;
  d->delay.tv_usec = 7;
  // The list gets a destructor for its elements, so the strings appended to it are its own and are
  // not freed separately.
  d->parts = pbuf_create(4, 0, [](void *v) { vbuf_destroy((vbuf_t *)v); });
  pbuf_append(d->parts, vbuf_createbuf("p1"));
  ozm_option_addint(&d->options, 61, 1);
  vbuf_append(&d->client, "c");
  return d;
}

// A head of 48 bytes without keys, two of 4 bytes and five of 8, comes first. Then each field is a
// key and a value whose form depends on the key: strings have a 2-byte big-endian length, numbers
// are 4 or 8 little-endian bytes. Key 18 is followed by an option in its own format with its own
// key, here 61 as the INT 1. The keys are not in ascending order, and the writer's order is part
// of the golden value.
const bytes dlr_value = le32(1) + le32(0x200) + le64(100) + le64(200) + le64(0) + le64(0) +
                        le64(0) + bytes("\x00\x00\x01" "1", 4) + "\x0B" + le32(0) + "\x0C" +
                        le32(0) + bytes("\x02\x00\x01" "2", 4) + "\x0D" + le32(0) + "\x0E" +
                        le32(0) + bytes("\x04\x00\x01" "k", 4) + "\x0F" + le64(5) + "\x10" +
                        le32(7) + bytes("\x11\x00\x02" "p1", 5) +
                        bytes("\x12\x3D\x00\x01\x00\x00\x00", 7) + bytes("\x14\x00\x01" "c", 4);

TEST(StorageDlr, GoldenValueAndRoundTrip) {
  dlr_t *d = fixture_dlr();
  Vbuf o;
  storage_pack_dlr(&o.v, d);
  EXPECT_EQ(o.str(), dlr_value);
  dlr_free(d);

  Exact e(dlr_value);
  dlr_t *back = dlr_create();
  ASSERT_EQ(storage_unpack_dlr(back, e.p, e.n), 0);
  // The checks take one field of each kind: from the head, a number behind a key, a repeated
  // string and a nested option.
  EXPECT_EQ(back->expires, 200);
  EXPECT_EQ(back->delay.tv_usec, 7);
  ASSERT_EQ(pbuf_size(back->parts), 1);
  EXPECT_STREQ(vbuf_tostring((vbuf_t *)pbuf_getat(back->parts, 0)), "p1");
  EXPECT_EQ(ozm_oh_getint(&back->options, 61, 0), 1);
  Vbuf again;
  storage_pack_dlr(&again.v, back);
  EXPECT_EQ(again.str(), dlr_value);
  dlr_free(back);
}

TEST(StorageDlr, HeadAloneIsEnoughShorterFailsAndTruncationFails) {
  // 2 * 4 + 5 * 8 = 48 bytes, the part that has to be present in full; the fields after it are
  // optional.
  bytes head = dlr_value.substr(0, 48);
  struct Case {
    bytes value;
    int want;
  } cases[] = {
      {head.substr(0, 47), -1},
      {head, 0},
      {head + bytes("\x00\x00\x05" "ab", 5), -1},  // short string runs past the end
      {head + bytes("\x0B\x01\x00", 3), -1},       // int cut short
      {head + bytes("\x16\x01\x02", 3), 0},         // a key above 21 ends the record
  };
  for (const Case &c : cases) {
    Exact e(c.value);
    // The caller creates the record and unpacking fills it in, so it must be freed after a failure
    // as well.
    dlr_t *d = dlr_create();
    EXPECT_EQ(storage_unpack_dlr(d, e.p, e.n), c.want) << c.value.size();
    dlr_free(d);
  }
}

// A record written with any TON and NPI (a message stored before they were checked, or damaged)
// loads without undefined behaviour: each value is kept when its enum names it, else NOT_SET;
// the loaded record packs and loads again to the same values.
TEST(StorageDlr, NumberingOutsideTheEnumsLoadsAsNotSet) {
  struct Case {
    int ton, npi;            // written
    int want_ton, want_npi;  // loaded
  } cases[] = {
      {21, 40, -1, -1},   // the submit_sm of the report: dest_addr_ton 21
      {6, 18, 6, 18},     // the highest values of each
      {7, 2, -1, -1},     // one past the TONs; an NPI the enum leaves out
      {-1, -1, -1, -1},   // not set
      {-2, 19, -1, -1},
      {INT32_MIN, INT32_MAX, -1, -1},
      {5, 9, 5, 9},
  };
  const bytes head = dlr_value.substr(0, 48);
  for (const Case &c : cases) {
    // Adds the pair, such as 21/40, to any failure message from this round of the loop.
    SCOPED_TRACE(std::to_string(c.ton) + "/" + std::to_string(c.npi));
    Vbuf record;
    vbuf_append2(&record.v, head.data(), (int)head.size());
    // Written as plain numbers under their keys, since storage_pack_dlr would take them from enum
    // fields, which are not meant to hold such values.
    storage_packint(&record.v, DC_SOURCEADDRTON, c.ton);
    storage_packint(&record.v, DC_SOURCEADDRNPI, c.npi);
    storage_packint(&record.v, DC_DESTADDRTON, c.ton);
    storage_packint(&record.v, DC_DESTADDRNPI, c.npi);
    Exact e(record.str());
    dlr_t *d = dlr_create();
    ASSERT_EQ(storage_unpack_dlr(d, e.p, e.n), 0);
    EXPECT_EQ((int)d->sourceaddrin.ton, c.want_ton);
    EXPECT_EQ((int)d->sourceaddrin.npi, c.want_npi);
    EXPECT_EQ((int)d->destaddrin.ton, c.want_ton);
    EXPECT_EQ((int)d->destaddrin.npi, c.want_npi);
    // The second trip shows that -1 itself can be stored and loaded, so a value once replaced
    // stays NOT_SET.
    Vbuf again;
    storage_pack_dlr(&again.v, d);
    dlr_free(d);
    Exact e2(again.str());
    dlr_t *back = dlr_create();
    ASSERT_EQ(storage_unpack_dlr(back, e2.p, e2.n), 0);
    EXPECT_EQ((int)back->destaddrin.ton, c.want_ton);
    EXPECT_EQ((int)back->destaddrin.npi, c.want_npi);
    dlr_free(back);
  }
}

// The head has 12 bytes, the expiry in 8 and the charset in 4. The strings after it have a 4-byte
// little-endian length, not the 2-byte big-endian one of the dlr record, so the two field readers
// cannot be exchanged.
TEST(StorageSat, GoldenValueRoundTripAndLimits) {
  satentry_t *s = satentry_create();
  s->expire = 1000;
  s->origmessage_charset = 3;
  vbuf_append(&s->sourceaddr, "s");
  vbuf_append(&s->destaddr, "o");
  // These two strings are not part of the entry; they are passed beside it and stored under keys 0
  // and 5. Key 0 holds dest, while the destaddr of the entry goes under key 3.
  vbuf_t *dest = vbuf_createbuf("d"), *pool = vbuf_createbuf("P");
  Vbuf o;
  storage_pack_sat(&o.v, s, dest, pool);
  const bytes want = le64(1000) + le32(3) + bytes("\x00\x01\x00\x00\x00" "d", 6) +
                     bytes("\x03\x01\x00\x00\x00" "o", 6) + bytes("\x05\x01\x00\x00\x00" "P", 6) +
                     bytes("\x0A\x01\x00\x00\x00" "s", 6);
  EXPECT_EQ(o.str(), want);
  satentry_free(s);

  vbuf_t *pool2 = vbuf_create(0, 0), *dest2 = vbuf_create(0, 0);
  Exact e(want);
  // The order of the last two arguments is the reverse of packing: pool first, then dest. Both are
  // strings of the same type, so the compiler does not notice a swap; the different texts "P" and
  // "d" do.
  satentry_t *back = storage_unpack_sat(e.p, e.n, pool2, dest2);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(vbuf_tostring(pool2), "P");
  EXPECT_STREQ(vbuf_tostring(dest2), "d");
  EXPECT_STREQ(vbuf_tostring(&back->destaddr), "o");
  EXPECT_EQ(back->expire, 1000);
  satentry_free(back);

  // One byte less than the head. Both output strings may be null, as in the calls that follow.
  Exact eleven(want.substr(0, 11));
  EXPECT_EQ(storage_unpack_sat(eleven.p, eleven.n, nullptr, nullptr), nullptr);
  Exact tail3(want.substr(0, 12) + bytes("\x0A\x01\x00\x00", 4));
  satentry_t *ok = storage_unpack_sat(tail3.p, tail3.n, nullptr, nullptr);
  EXPECT_NE(ok, nullptr) << "a last key followed by 3 bytes ends the entry";
  satentry_free(ok);
  // Here the length is complete and the one byte it promises is missing, which is refused. In
  // tail3 the length itself was incomplete, and that counts as the end.
  Exact cut(want.substr(0, want.size() - 1));
  EXPECT_EQ(storage_unpack_sat(cut.p, cut.n, nullptr, nullptr), nullptr);
  for (vbuf_t *v : {dest, pool, pool2, dest2}) vbuf_destroy(v);
}

// Two fake connectors that route targets resolve by name.
struct FakeConnector {
  const char *name;
};
// The lookup returns addresses inside this array, so it has to outlive the targets that refer to
// them.
FakeConnector fakes[] = {{"smsc1"}, {"smsc2"}};

TEST(StorageKwsession, RoundTripWithTargetConnectorsAndOptions) {
  routetarget_names_t names = {};
  // Only the address and the name matter here, so a fake can pass as a connector_t. connector_name
  // casts back to the same fake type, and the two callbacks must agree on it.
  names.find_connector = [](slice_t n) -> connector_t * {
    for (FakeConnector &f : fakes)
      if (slice_cmp_ptr(n, f.name)) return (connector_t *)&f;
    return nullptr;
  };
  names.connector_name = [](const connector_t *c) {
    return slice_from_str(((const FakeConnector *)c)->name);
  };
  // The callbacks apply to all targets in the process until they are replaced, so the test takes
  // them out again at its end.
  routetarget_set_names(&names);

  kwsession_t *s = kwsession_create0();
  s->expires = 5000;
  s->lifetime = 60;
  vbuf_append(&s->sourceaddr, "111");
  vbuf_append(&s->destaddr, "222");
  s->target = routetarget_create();
  s->target->lb = 1;
  // Added in descending order so that a writer or reader that sorted the names would fail.
  rle_addout(s->target, slice_from_str("smsc2"), nullptr);
  rle_addout(s->target, slice_from_str("smsc1"), nullptr);
  vbuf_append(&s->target->username, "bob");
  pbuf_append(&s->target->options, ozm_option_create_string(38, "r", 1));
  Vbuf o;
  storage_pack_kwsession(&o.v, s);
  // The head has 16 bytes: 8 for the expiry and 4 each for the lifetime and lb. Key 3 repeats once
  // per connector, in the order they were added. Key 1 is followed by an option in its own format,
  // 38 as the string "r".
  const bytes want = le64(5000) + le32(60) + le32(1) + bytes("\x00\x03\x00\x00\x00" "222", 8) +
                     bytes("\x02\x03\x00\x00\x00" "111", 8) + bytes("\x04\x03\x00\x00\x00" "bob", 8) +
                     bytes("\x03\x05\x00\x00\x00" "smsc2", 10) +
                     bytes("\x03\x05\x00\x00\x00" "smsc1", 10) +
                     bytes("\x01\x26\x01\x01\x00\x00\x00" "r", 8);
  EXPECT_EQ(o.str(), want);
  kwsession_free2(s, 0);

  Exact e(want);
  kwsession_t *back = storage_unpack_kwsession(e.p, e.n);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->target, nullptr);
  EXPECT_EQ(back->target->lb, 1);
  EXPECT_EQ(back->lifetime, 60);
  EXPECT_EQ(pbuf_size(&back->target->outs), 2);
  EXPECT_TRUE(slice_cmp_ptr(routetarget_outname(back->target, 0), "smsc2"));
  Vbuf again;
  storage_pack_kwsession(&again.v, back);
  EXPECT_EQ(again.str(), want);
  kwsession_free2(back, 0);

  Exact fifteen(want.substr(0, 15));
  EXPECT_EQ(storage_unpack_kwsession(fifteen.p, fifteen.n), nullptr);
  // The missing byte belongs to the string of the nested option, so its failure has to reach the
  // whole record.
  Exact cut(want.substr(0, want.size() - 1));
  EXPECT_EQ(storage_unpack_kwsession(cut.p, cut.n), nullptr);
  Exact unknown(want.substr(0, 16) + bytes("\x09\x00\x00", 3));
  kwsession_t *ok = storage_unpack_kwsession(unknown.p, unknown.n);
  EXPECT_NE(ok, nullptr) << "an unknown key ends the record";
  kwsession_free2(ok, 0);
  routetarget_set_names(nullptr);
}

// This record has no head: each field is found by its key. 5D is followed by 8 bytes, 3D by 4 and
// 16 by a 4-byte length and text.
TEST(StorageQeinfo, RoundTripAnyOrderAndTruncation) {
  qeinfo_t info;
  qeinfo_init(&info);
  info.status = OZM_STATUS_DELIVERED;
  info.startsecs = 1234;
  vbuf_append(&info.username, "joe");
  Vbuf o;
  ASSERT_EQ(storage_pack_qeinfo(&o.v, &info), 0);
  const bytes want =
      bytes("\x5D") + le64(1234) + "\x3D" + le32(1) + bytes("\x16\x03\x00\x00\x00" "joe", 8);
  EXPECT_EQ(o.str(), want);
  qeinfo_destroy(&info);
  EXPECT_EQ(storage_pack_qeinfo(&o.v, nullptr), -1);

  // The text comes first this time, and the numbers differ from the first record, so nothing can
  // pass on a fixed position.
  const bytes reordered = bytes("\x16\x03\x00\x00\x00" "joe", 8) + "\x3D" + le32(5) + "\x5D" + le64(9);
  Exact e(reordered);
  qeinfo_t back;
  qeinfo_init(&back);
  ASSERT_EQ(storage_unpack_qeinfo(&back, e.p, e.n), 0);
  EXPECT_EQ(back.status, 5u);
  EXPECT_EQ(back.startsecs, 9);
  EXPECT_STREQ(vbuf_tostring(&back.username), "joe");
  // The key and four of the eight bytes of startsecs.
  Exact cut(want.substr(0, 5));
  EXPECT_EQ(storage_unpack_qeinfo(&back, cut.p, cut.n), -1);
  // An unknown key ends the record without an error, unlike a known key whose value is cut.
  Exact other(bytes("\x07\x01\x02", 3));
  EXPECT_EQ(storage_unpack_qeinfo(&back, other.p, other.n), 0);
  EXPECT_EQ(storage_unpack_qeinfo(nullptr, e.p, e.n), -1);
  qeinfo_destroy(&back);
}

TEST(StorageConnectorState, ZeroFlagsStoreNothing) {
  connectorstate_t st = {0};
  Vbuf o;
  storage_pack_connectorstate(&o.v, &st);
  EXPECT_EQ(o.str(), "");
  connectorstate_t back = {0x77};
  EXPECT_EQ(storage_unpack_connectorstate(&o.v, &back), 0);
  EXPECT_EQ(back.flags, 0x77) << "an empty record leaves the flags";
  st.flags = 1;
  storage_pack_connectorstate(&o.v, &st);
  EXPECT_EQ(o.str(), bytes("\x00\x01\x00\x00\x00", 5));
  // The stored value replaces the old flags: 0x77 becomes 1 and not 0x77 | 1.
  EXPECT_EQ(storage_unpack_connectorstate(&o.v, &back), 0);
  EXPECT_EQ(back.flags, 1);
  // Key 0 and two of the four value bytes. The length is given because the text begins with a zero
  // byte.
  vbuf_t *cut = vbuf_createbuf2("\x00\x01\x00", 3);
  EXPECT_EQ(storage_unpack_connectorstate(cut, &back), -1);
  vbuf_destroy(cut);
}

TEST(StorageKwstore, GoldenEntriesTwoBackAndUnfinishedDiscarded) {
  kwentry_t *a = kwentry_create();
  vbuf_append(&a->qeid_s, "7");
  vbuf_append(&a->kw, "r");
  a->dlr = 1;
  a->sent_at = 0;
  Vbuf o;
  storage_pack_kwentry(&o.v, a);
  // Each field is a key, a 4-byte length and text, and even dlr is written as the digit "1". A
  // sent_at of 0 is left out. The field with key 0 and text "X" closes the entry.
  const bytes one = bytes("\x01\x01\x00\x00\x00" "7", 6) + bytes("\xA3\x01\x00\x00\x00" "r", 6) +
                    bytes("\x13\x01\x00\x00\x00" "1", 6) + bytes("\x00\x01\x00\x00\x00" "X", 6);
  EXPECT_EQ(o.str(), one);
  a->dlr = -1;
  a->sent_at = 1700000000;
  vbuf_append(&a->kw_out, "smsc-9");
  // Appends to the same buffer, since a store value is a plain run of entries. With dlr at -1, a
  // later sent_at and a kw_out, this entry has a different set of fields.
  storage_pack_kwentry(&o.v, a);
  kwentry_free(a);
  // Without its closing field the third entry is not counted, though its only field is complete.
  bytes value = o.str() + bytes("\x01\x02\x00\x00\x00" "99", 7);  // a third, unfinished entry

  vbuf_t *key = vbuf_createbuf("111-222");
  pbuf_t result;
  pbuf_init(&result, 0, 0, kwentry_free);
  Exact e(value);
  // The size comes before the pointer here, the other way round from the other readers. The key is
  // passed in because the value does not contain it; each entry gets it.
  EXPECT_EQ(storage_unpack_kwstore_entries(&result, e.n, e.p, key), 2);
  ASSERT_EQ(pbuf_size(&result), 2);
  const kwentry_t *first = (const kwentry_t *)pbuf_getat(&result, 0);
  const kwentry_t *second = (const kwentry_t *)pbuf_getat(&result, 1);
  EXPECT_STREQ(vbuf_tostring(&first->key), "111-222");
  EXPECT_STREQ(vbuf_tostring(&second->key), "111-222");
  EXPECT_EQ(first->dlr, 1);
  EXPECT_STREQ(vbuf_tostring(&second->kw_out), "smsc-9");
  EXPECT_EQ(second->sent_at, 1700000000);
  // The id and kw fields, 6 bytes each, and then a field of length -1. The entry was never closed,
  // so none is added. The result is the count for this call, 0, while the list still holds the two
  // from before.
  Exact broken(one.substr(0, 12) + bytes("\x13\xFF\xFF\xFF\xFF", 5));
  EXPECT_EQ(storage_unpack_kwstore_entries(&result, broken.n, broken.p, key), 0);
  EXPECT_EQ(storage_unpack_kwstore_entries(&result, 0, e.p, key), 0);
  pbuf_destroy(&result);
  vbuf_destroy(key);
}

}  // namespace

namespace {

// Every prefix of a valid record is read without touching a byte past its end (the sanitizer
// watches the exact-size copies); the complete record is accepted.
TEST(StorageRecords, EveryPrefixIsReadWithinItsBounds) {
  dlr_t *d = fixture_dlr();
  Vbuf dlr;
  storage_pack_dlr(&dlr.v, d);
  dlr_free(d);
  satentry_t *s = satentry_create();
  vbuf_append(&s->subject, "Re: hi");
  vbuf_append(&s->origmessage, "hello");
  Vbuf sat;
  storage_pack_sat(&sat.v, s, nullptr, nullptr);
  satentry_free(s);
  qeinfo_t info;
  qeinfo_init(&info);
  vbuf_append(&info.username, "u");
  Vbuf qi;
  storage_pack_qeinfo(&qi.v, &info);
  qeinfo_destroy(&info);
  kwsession_t *ks = kwsession_create0();
  vbuf_append(&ks->destaddr, "1");
  // A target without connectors but with an option, so the prefixes also cut through a nested
  // option.
  ks->target = routetarget_create();
  pbuf_append(&ks->target->options, ozm_option_create_int(61, 2));
  Vbuf kws;
  storage_pack_kwsession(&kws.v, ks);
  kwsession_free2(ks, 0);

  for (int which = 0; which < 4; which++) {
    const bytes full = which == 0 ? dlr.str() : which == 1 ? sat.str() : which == 2 ? qi.str() : kws.str();
    // Runs up to and including the full size. A shorter prefix may be accepted or refused,
    // depending on where it ends, so only the complete record has a required result.
    for (size_t n = 0; n <= full.size(); n++) {
      Exact e(full.substr(0, n));
      bool whole = n == full.size();
      switch (which) {
        case 0: {
          dlr_t *r = dlr_create();
          int rc = storage_unpack_dlr(r, e.p, e.n);
          if (whole) {
            EXPECT_EQ(rc, 0);
          }
          dlr_free(r);
          break;
        }
        case 1: {
          satentry_t *r = storage_unpack_sat(e.p, e.n, nullptr, nullptr);
          if (whole) {
            EXPECT_NE(r, nullptr);
          }
          // r is null for a refused prefix and is passed on all the same, here and in the
          // kwsession case.
          satentry_free(r);
          break;
        }
        case 2: {
          qeinfo_t r;
          qeinfo_init(&r);
          int rc = storage_unpack_qeinfo(&r, e.p, e.n);
          if (whole) {
            EXPECT_EQ(rc, 0);
          }
          qeinfo_destroy(&r);
          break;
        }
        default: {
          kwsession_t *r = storage_unpack_kwsession(e.p, e.n);
          if (whole) {
            EXPECT_NE(r, nullptr);
          }
          kwsession_free2(r, 0);
          break;
        }
      }
    }
  }
}

}  // namespace
