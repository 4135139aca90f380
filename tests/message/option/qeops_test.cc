// Whole-QE operations: DCS rules, text character codes, duplicates that own their copies, freeing
// with the stored copy, and the text dump of external-program connectors.
#include <gtest/gtest.h>

#include <string>

#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "tests/message/store_fixture.h"

namespace {

// Runs the operations that treat a queue entry as a whole. Each test builds an entry in memory,
// applies one operation, and reads the outcome back through its options or its dumped text. The
// option registry is set up before the first test and shut down after the last, because the
// entries are filled through registry keys. The print tests share one helper that builds a filled
// entry and another that renders it; a null context leaves the decisions to qe_print itself. Only
// the test about freeing starts a store.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

std::string opt(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  return p ? std::string(p, len) : "<none>";
}

TEST(QeParseDcs, ClassAndCharacterCodeOfEachGroup) {
  // Passed as the default to qe_option_getint, so a missing option shows up as -99 and cannot be
  // mistaken for a stored 0, such as the message class 0 that 0xC8 gives.
  constexpr int none = -99;
  struct Case {
    int dcs, ret, charcode, msgclass, dcsopt, origcharcode;
  } cases[] = {
      {0x00, 0, none, none, none, none}, {0x08, 4, 4, none, none, 4}, {0x11, 1, 1, none, none, 1},
      {0x12, 2, 2, 2, none, 2},          {0xF6, 2, 2, 2, none, 2},    {0xC8, 0, none, 0, 200, none},
  };
  for (const Case &c : cases) {
    QE *qe = qe_create_at(1);
    EXPECT_EQ(qe_parsedcs(qe, c.dcs), c.ret) << c.dcs;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, none), c.charcode) << c.dcs;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGCLASS, none), c.msgclass) << c.dcs;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DCS, none), c.dcsopt) << c.dcs;
    // The DCS as received is recorded for every case, even for 0x00, which sets no character code,
    // and for 0xC8, which is also kept under OZM_KEY_DCS as 200.
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_ORIGINAL_DCS, none), c.dcs) << c.dcs;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_ORIGINAL_CHARCODE, none), c.origcharcode) << c.dcs;
    qe_free0(qe);
  }
}

// In these rows a text code of 4 or 32 replaces the input code, and any other text code leaves the
// input as it was: (3, 32) gives 32, while (4, 1) stays 4.
TEST(CharcodeOther, TextCodeWinsForPlainAndUnicodeSwaps) {
  struct Case {
    int in, text, want;
  } cases[] = {{4, 32, 32}, {4, 1, 4}, {1, 0, 1}, {0, 4, 4}, {3, 32, 32}, {32, 4, 4}, {2, 1, 2}};
  for (const Case &c : cases) EXPECT_EQ(charcode_other(c.in, c.text), c.want) << c.in << "," << c.text;
}

TEST(QeDuplicate, CopyOwnsItsOptionsAndHasNoIdentity) {
  QE *src = qe_create_at(1000);
  qe_option_add(src, OZM_KEY_ID, "77");
  qe_option_add(src, OZM_KEY_DESTADDR, "123");
  qe_option_add(src, OZM_KEY_NOTE, "note");
  qe_option_add(src, OZM_KEY_SUBJECT, "gone");
  // Adding and then deleting the subject checks that the copy does not bring a deleted option
  // back.
  qe_option_delete(src, OZM_KEY_SUBJECT);
  qe_option_add(src, OZM_KEY_REMOTEIP, "10.0.0.1");
  qe_option_addint(src, OZM_KEY_DESTPORT, 9200);
  // Set by hand, with no store running, to show that the copy does not inherit the mark of a
  // stored entry.
  src->flags |= QE_FLAG_STORED_TC;
  QE *dup = qe_duplicate(src);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup->id_s, "");
  EXPECT_EQ(dup->id_private, 0);
  EXPECT_EQ(dup->flags & QE_FLAG_STORED_TC, 0);
  EXPECT_EQ(opt(dup, OZM_KEY_DESTADDR), "123");
  EXPECT_EQ(opt(dup, OZM_KEY_NOTE), "note");
  EXPECT_EQ(opt(dup, OZM_KEY_SUBJECT), "<none>");
  EXPECT_EQ(opt(dup, OZM_KEY_REMOTEIP), "10.0.0.1");
  EXPECT_EQ(qe_option_getint(dup, OZM_KEY_DESTPORT, 0), 9200);
  EXPECT_EQ(dup->destaddr.state, OZM_STATE_NEW);
  // Changing the source after the copy was made would show up in the copy if both used the same
  // address buffer.
  qe_option_replace(src, OZM_KEY_DESTADDR, "changed");
  EXPECT_EQ(opt(dup, OZM_KEY_DESTADDR), "123");
  // The flag stood for no real record, so it is cleared again before the source is released.
  src->flags = 0;
  qe_free0(src);  // the copy must not share anything with the source
  EXPECT_EQ(opt(dup, OZM_KEY_NOTE), "note");
  qe_free0(dup);
  EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

TEST(QeFree, RemovesTheStoredCopyUnlessToldNotTo) {
  // Declared first, so it is destroyed last, after the store has been shut down at the end of the
  // test.
  SpoolDir spool;
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  QE *a = qe_create_at(1);
  qe_option_add(a, OZM_KEY_ID, "1");
  QE *b = qe_create_at(1);
  qe_option_add(b, OZM_KEY_ID, "2");
  ASSERT_EQ(qe_db_save(nullptr, a, nullptr), 0);
  ASSERT_EQ(qe_db_save(nullptr, b, nullptr), 0);
  // qe_free also removes the stored record, while qe_free2 with 0 releases only the memory. Of the
  // two saved entries one therefore remains, and the null call changes nothing.
  qe_free(a);
  qe_free2(b, 0);
  qe_free(nullptr);
  EXPECT_EQ(qe_tc_count(), 1);
  qe_db_shutdown();
}

// A QE of an external-program connector with options of every kind of line.
QE *dump_fixture() {
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, "42");
  qe_option_add(qe, OZM_KEY_CONNECTOR, "ext1");
  qe_option_add(qe, OZM_KEY_NOTE, "hello");
  qe_option_add(qe, OZM_KEY_DESTSUBADDRESS, "ab");
  qe_option_add(qe, OZM_KEY_PASSWORD, "secret");
  qe_option_addint(qe, OZM_KEY_PROTOCOLID, 5);
  qe_option_addint(qe, OZM_KEY_SOURCEADDRTON, 1);
  qe_option_addint(qe, OZM_KEY_SOURCEADDRNPI, 1);
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  qe_option_add(qe, OZM_KEY_USERNAME, "alice");
  qe_option_addint(qe, OZM_KEY_STARTSECS, 1700000000);
  qe_option_add(qe, OZM_KEY_MESSAGE, "Hi");
  return qe;
}

// The two addresses go to qe_print as separate buffers and not as options of the entry. The text
// is copied out before the buffers are freed, and the entry stays with the caller.
std::string dump(const qe_print_ctx_t *ct, QE *qe, const char *src, const char *dst) {
  vbuf_t s, d, out;
  vbuf_init0(&s);
  vbuf_init0(&d);
  vbuf_init0(&out);
  vbuf_append(&s, src);
  vbuf_append(&d, dst);
  qe_print(ct, qe, &out, &s, &d);
  std::string text(out.ptr, out.len);
  vbuf_freeptr(&s);
  vbuf_freeptr(&d);
  vbuf_freeptr(&out);
  return text;
}

// Compares the whole dump, so the order of lines is pinned as well as their content. Each line is
// an option number, a tab and a value; the subaddress and the text are in hex, so "ab" gives 6162
// and "Hi" gives 4869.
TEST(QePrint, FixtureMessageGivesTheExpectedText) {
  QE *qe = dump_fixture();
  EXPECT_EQ(dump(nullptr, qe, "4912345", "4917654321"),
            "1\t42\n25\t1\n59\text1\n11\t6162\n97\thello\n2\t4912345\n3\t1\n4\t1\n"
            "8\t4917654321\n19\t1\n43\t5\n22\talice\n61\t8\n93\t1700000000\n118\t3\n"
            "28\t0\n16\t4869\n");
  qe_free0(qe);
}

TEST(QePrint, ConnectorDecisionsComeFromTheContext) {
  QE *qe = dump_fixture();
  // Zero-initialised, so every callback not set below is null and no print flag is on.
  qe_print_ctx_t ct = {};
  ct.destaddrton = [](void *, const QE *) { return 2; };
  ct.dlr = [](void *, const QE *) { return 0; };
  ct.vp = [](void *, const QE *, int *v) {
    *v = 1440;
    return 1;
  };
  ct.convert_text = [](void *, const QE *, vbuf_t *out) {
    vbuf_append(out, "hi");
    return 1;
  };
  ct.dcs = [](void *, const QE *, int) { return 0; };
  std::string text = dump(&ct, qe, "a", "b");
  // The leading line feed ties the match to the start of a line; without it "9\t2" would also be
  // found inside a line "19\t2".
  EXPECT_NE(text.find("\n9\t2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n19\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\n18\t1440\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n28\t1\n113\t0\n16\t6869\n"), std::string::npos) << text;
  qe_free0(qe);
}

TEST(QePrint, SystemOptionsOnlyWhenAskedAndPasswordsHidden) {
  QE *qe = dump_fixture();
  EXPECT_EQ(dump(nullptr, qe, "", "").find("\n23\t"), std::string::npos);
  qe_print_ctx_t ct = {};
  ct.flags = QE_PRINT_SYSTEM_OPTIONS;
  std::string text = dump(&ct, qe, "", "");
  EXPECT_NE(text.find("\n23\t*\n"), std::string::npos) << text;
  // Searches the whole dump, so the password may not appear under another number either.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  qe_free0(qe);
}

TEST(QePrint, MessageWithoutTextHasNoTextLines) {
  QE *qe = qe_create_at(5);
  qe_option_add(qe, OZM_KEY_ID, "9");
  std::string text = dump(nullptr, qe, "", "");
  // With position 0, rfind tests only for a prefix. The first line has no line feed before it, so
  // the "\n" patterns used elsewhere could not match it.
  EXPECT_EQ(text.rfind("1\t9\n", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  for (const char *line : {"\n16\t", "\n28\t", "\n113\t"}) EXPECT_EQ(text.find(line), std::string::npos);
  qe_free0(qe);
}

TEST(QePrint, CustomOptionsOnlyWhenTheConnectorAllowsThem) {
  QE *qe = qe_create_at(5);
  qe_option_add(qe, OZM_KEY_ID, "9");
  qe_option_add(qe, OZM_KEY_SMPPOPTION, "1400=ab");
  qe_option_add_custom(qe, 3, "foo", "a b", 3);
  std::string plain = dump(nullptr, qe, "", "");
  EXPECT_EQ(plain.find("\n178\t"), std::string::npos);
  EXPECT_EQ(plain.find("\n199\t"), std::string::npos);
  qe_print_ctx_t ct = {};
  ct.flags = QE_PRINT_ALLOW_CUSTOM_OPTIONS_OUT;
  std::string allowed = dump(&ct, qe, "", "");
  EXPECT_NE(allowed.find("\n178\t1400=ab\n"), std::string::npos) << allowed;
  // Stops before the blank in "a b", so the way the blank is written is not pinned here.
  EXPECT_NE(allowed.find("\n199\tfoo=a"), std::string::npos) << allowed;
  qe_free0(qe);
}

// A sender-controlled value with a line feed and a tab must not add lines of its own.
TEST(QePrint, ValuesWithControlCharactersAreRefused) {
  SpoolDir spool;
  QE *qe = qe_create_at(5);
  qe_option_add(qe, OZM_KEY_ID, "9");
  // Written out as it stands, this value would add a line "22\tmallory", and 22 is the number that
  // carries the user name.
  qe_option_add(qe, OZM_KEY_SUBJECT, "hi\n22\tmallory");
  qe_option_add(qe, OZM_KEY_NOTE, "fine");
  std::string text = dump(nullptr, qe, "x\ry", "");
  EXPECT_EQ(text.find("mallory"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\n97\tfine\n"), std::string::npos) << text;
  EXPECT_TRUE(spool.warned("option 111 of 9 holds control characters"));
  qe_option_add(qe, OZM_KEY_ID, "x\n22\tmallory");
  text = dump(nullptr, qe, "", "");
  EXPECT_EQ(text.rfind("1\t\n25\t", 0), 0u) << text;
  EXPECT_EQ(text.find("mallory"), std::string::npos) << text;
  vbuf_t out, v;
  vbuf_init0(&out);
  vbuf_init0(&v);
  vbuf_append(&v, "a\tb");
  qe_appendnotnull(&out, 97, &v);
  qe_appendnotdefault(&out, 42, 3, 3);
  qe_appendnotdefault(&out, 42, 4, 3);
  // Only the last call writes: the first value holds a tab, and the second equals its default of
  // 3. Each appended line starts with its line feed.
  EXPECT_STREQ(out.ptr, "\n42\t4");
  vbuf_freeptr(&out);
  vbuf_freeptr(&v);
  qe_free0(qe);
}

}  // namespace
