// Option model: setters and their state rules, numeric readers, registry lookups, custom options,
// headers and the printed forms.
#include <gtest/gtest.h>

#include <string>

#include "base/vbuftype.h"
#include "message/ozm.h"

// Drives the option code from one option up to a whole header and its printed text, comparing the
// results with fixed strings and numbers. Registry fills the shared keyword table before the first
// test and drops it after the last, so lookups by name or number work throughout. The two holders
// release their option or header when a test leaves, even through a failed ASSERT. Printing also
// depends on the process-wide hide_passwords, so a test that changes it has to put it back.
extern int hide_passwords;

namespace {

struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

// Takes the length from the buffer rather than from a terminator, so zero bytes inside a value
// survive the comparison. A null buffer gives a marker text, and the expectation fails readably
// instead of crashing.
std::string text(const vbuf_t *v) { return v ? std::string(v->ptr, vbuf_length(v)) : "<null>"; }

struct OptionHolder {
  ozm_option_t opt;
  explicit OptionHolder(int key) { ozm_option_init_with_key(&opt, key); }
  ~OptionHolder() { ozm_option_clear(&opt); }
};

struct OhHolder {
  ozm_oh_t oh;
  OhHolder() { ozm_oh_init(&oh, 0); }
  ~OhHolder() { ozm_oh_destroy(&oh); }
};

TEST(OzmOption, FreshOptionIsAbsentAndNew) {
  OptionHolder h(OZM_KEY_STATUS);
  EXPECT_EQ(h.opt.valuetype, OZM_TYPE_NONE);
  EXPECT_EQ(h.opt.state, OZM_STATE_NEW);
  EXPECT_TRUE(ozm_option_isdeleted(&h.opt));
  EXPECT_EQ(ozm_option_get(&h.opt), nullptr);
  EXPECT_EQ(ozm_option_getint(&h.opt, 77), 77);
}

TEST(OzmOption, SameValueKeepsStateAndChangeTurnsSavedIntoUpdated) {
  OptionHolder h(OZM_KEY_STATUS);
  ozm_option_setint(&h.opt, 8);
  EXPECT_EQ(h.opt.state, OZM_STATE_NEW);
  EXPECT_EQ(text(&h.opt.vbuf), "8");
  ozm_option_setint(&h.opt, 9);
  EXPECT_EQ(h.opt.state, OZM_STATE_NEW) << "a NEW option never becomes UPDATED";
  // Set by hand as if the option had been stored: from SAVED a different value leads to UPDATED,
  // while 9 over 9 leaves the state alone.
  h.opt.state = OZM_STATE_SAVED;
  ozm_option_setint(&h.opt, 9);
  EXPECT_EQ(h.opt.state, OZM_STATE_SAVED);
  ozm_option_setint(&h.opt, 10);
  EXPECT_EQ(h.opt.state, OZM_STATE_UPDATED);
}

TEST(OzmOption, StringDifferingAfterEmbeddedZeroIsAChange) {
  OptionHolder h(OZM_KEY_MESSAGE);
  ozm_option_setstring(&h.opt, "ab\0c", 4);
  h.opt.state = OZM_STATE_SAVED;
  // Both texts agree up to the zero byte, so a comparison that stopped there would miss the change
  // from c to d and leave the state SAVED.
  ozm_option_setstring(&h.opt, "ab\0d", 4);
  EXPECT_EQ(h.opt.state, OZM_STATE_UPDATED);
  EXPECT_EQ(text(&h.opt.vbuf), std::string("ab\0d", 4));
}

TEST(OzmOption, DeletedOptionReadsAbsentUntilSetAgain) {
  OptionHolder h(OZM_KEY_DLR);
  ozm_option_setint(&h.opt, 1);
  ozm_option_setdeleted(&h.opt, 1);
  EXPECT_EQ(ozm_option_getint(&h.opt, -5), -5);
  EXPECT_EQ(ozm_option_get_vbuf(&h.opt), nullptr);
  // The value equals the one held before the deletion. The same-value rule must not skip this
  // call, or the option would stay deleted.
  ozm_option_setint(&h.opt, 1);
  EXPECT_FALSE(ozm_option_isdeleted(&h.opt));
  EXPECT_EQ(ozm_option_getint(&h.opt, -5), 1);
}

TEST(OzmOption, NumericReadersByType) {
  // Values outside 32 bits are clamped by the int reader, not cut: 5000000000 reads as 2147483647
  // and its negative as the lowest int, written below as -2147483647 - 1 because 2147483648 does
  // not fit an int.
  ozm_option_t *big = ozm_option_create_int64(1, 5000000000LL);
  ozm_option_t *small = ozm_option_create_int64(1, -5000000000LL);
  ozm_option_t *str = ozm_option_create_string(1, "123x", 4);
  ozm_option_t *word = ozm_option_create_string(1, "abc", 3);
  ozm_option_t *tm = ozm_option_create_time(1, 1700000000);
  EXPECT_EQ(ozm_option_getint(big, 0), 2147483647);
  EXPECT_EQ(ozm_option_getint(small, 0), -2147483647 - 1);
  EXPECT_EQ(ozm_option_getint64(big, 0), 5000000000LL);
  // Leading digits are enough, so 123x reads as 123; a text with none, such as abc, gives the
  // default 42.
  EXPECT_EQ(ozm_option_getint(str, 0), 123);
  EXPECT_EQ(ozm_option_getint(word, 42), 42);
  EXPECT_EQ(ozm_option_gettime(tm, 0), 1700000000);
  EXPECT_EQ(text(&big->vbuf), "5000000000");
  for (ozm_option_t *o : {big, small, str, word, tm}) ozm_option_free(o);
}

TEST(OzmOption, InitFromCopiesByTypeAndKeepsNoneAbsent) {
  ozm_option_t *src = ozm_option_create_string(OZM_KEY_ROUTE, "r1", 2);
  src->state = OZM_STATE_SAVED;
  ozm_option_t copy;
  ozm_option_init_from(&copy, src);
  EXPECT_EQ(copy.key, OZM_KEY_ROUTE);
  EXPECT_EQ(copy.state, OZM_STATE_NEW);
  EXPECT_EQ(text(ozm_option_get_vbuf(&copy)), "r1");
  ozm_option_clear(&copy);
  ozm_option_t *none = ozm_option_create(OZM_KEY_ROUTE);
  ozm_option_init_from(&copy, none);
  EXPECT_TRUE(ozm_option_isdeleted(&copy));
  ozm_option_clear(&copy);
  ozm_option_free(src);
  ozm_option_free(none);
}

TEST(OzmRegistry, LookupsByKeywordAndNumber) {
  // Numbers are read with C prefixes: 0x10 and octal 020 both mean 16. Names are case-sensitive,
  // and a number without an entry gives null just like an unknown name.
  struct Case {
    const char *text;
    int key;  // 0: no entry
  } cases[] = {{"MESSAGE", 16}, {"16", 16}, {"0x10", 16}, {"020", 16}, {"message", 0},
               {"300", 0},      {"7", 0},   {"", 0},     {"XCLIENT", 231}};
  for (const Case &c : cases) {
    const ozm_kwh_t *kwh = ozm_getkwh((int)strlen(c.text), c.text);
    EXPECT_EQ(kwh ? kwh->key : 0, c.key) << c.text;
  }
  // Unlike the entry lookup, this one lets a number without an entry through: 300 stays 300. An
  // unknown word gives 0, and digits too large for the result give -1.
  EXPECT_EQ(ozm_getkey(4, "NOPE"), 0);
  EXPECT_EQ(ozm_getkey(6, "STATUS"), 61);
  EXPECT_EQ(ozm_getkey(3, "300"), 300);
  EXPECT_EQ(ozm_getkey(20, "99999999999999999999"), -1);
  vbuf_t out;
  vbuf_init0(&out);
  ozm_getkeyword2(300, &out);
  EXPECT_EQ(text(&out), "0x12c");
  // The buffer still holds 0x12c, so this call must replace the text rather than append to it.
  ozm_getkeyword2(23, &out);
  EXPECT_EQ(text(&out), "PASSWORD");
  vbuf_freeptr(&out);
  EXPECT_EQ(ozm_getkeyword(24).len, 0u);
}

TEST(OzmRegistry, FlagsAndUserSettable) {
  EXPECT_TRUE(ozm_issystemkwh(ozm_getkwhfromkey(1)));
  EXPECT_TRUE(ozm_isdbcolumnkwh(ozm_getkwhfromkey(118)));
  EXPECT_FALSE(ozm_issystemkwh(ozm_getkwhfromkey(2)));
  EXPECT_FALSE(ozm_isdbcolumnkwh(ozm_getkwhfromkey(22)));
  EXPECT_TRUE(ozm_is_user_settable(nullptr));
  EXPECT_TRUE(ozm_is_user_settable(ozm_getkwhfromkey(OZM_KEY_ROUTE)));
  EXPECT_TRUE(ozm_is_user_settable(ozm_getkwhfromkey(OZM_KEY_CHARGE_RESELLER)));
  EXPECT_TRUE(ozm_is_user_settable(ozm_getkwhfromkey(OZM_KEY_DESTADDR)));
  EXPECT_FALSE(ozm_is_user_settable(ozm_getkwhfromkey(OZM_KEY_PASSWORD)));
  int count = 0;
  // Counts the entries among the keys 0 to 299, so adding or removing one there means changing the
  // expected total too.
  for (int k = 0; k < 300; k++) count += ozm_getkwhfromkey(k) != nullptr;
  EXPECT_EQ(count, 200);
}

TEST(OzmRegistry, StatusAndOperationNames) {
  EXPECT_EQ(ozm_getstatus("delivered"), 1);
  EXPECT_EQ(ozm_getstatus("42"), 42);
  EXPECT_EQ(ozm_getstatus(""), 0);
  EXPECT_EQ(ozm_getstatus("nonsense"), 0);
  EXPECT_EQ(ozm_getstatus(nullptr), 11);
  EXPECT_STREQ(ozm_getstatusstr(10), "RELAYED");
  EXPECT_STREQ(ozm_getstatusstr(0), "UNKNOWN");
  EXPECT_STREQ(ozm_getstatusstr(12), "UNKNOWN");
  EXPECT_STREQ(ozm_opname(102), "SENDMESSAGE_RESP");
  EXPECT_STREQ(ozm_opname(38), "GETTANDRELINFO");
  EXPECT_STREQ(ozm_opname(15), "UNKNOWN");
  EXPECT_STREQ(ozm_opname(115), "UNKNOWN");
}

TEST(OzmCustom, BuildsLengthPrefixedNameAndValue) {
  ozm_option_t *opt = ozm_option_create_custom_option("a=b", 3);
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->key, 199);
  // One length byte, then name and value with the equals sign dropped. The literal is split
  // because a and b are hex digits and would be read as part of the escape before them.
  EXPECT_EQ(text(&opt->vbuf), std::string("\x01" "ab", 3));
  ozm_option_free(opt);
  EXPECT_EQ(ozm_option_create_custom_option("ab", 2), nullptr);
  EXPECT_EQ(ozm_option_create_custom_option("abcd", 4), nullptr);
}

TEST(OzmCustom, NameLongerThan254BytesIsRefused) {
  std::string ok = std::string(254, 'n') + "=v";
  std::string tooLong = std::string(255, 'n') + "=v";
  ozm_option_t *opt = ozm_option_create_custom_option(ok.data(), (int)ok.size());
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ((unsigned char)opt->vbuf.ptr[0], 254);
  ozm_option_free(opt);
  EXPECT_EQ(ozm_option_create_custom_option(tooLong.data(), (int)tooLong.size()), nullptr);
  OhHolder h;
  // Adding under 199 goes through the same limit, and the refusal leaves no empty slot in the
  // header.
  EXPECT_EQ(ozm_option_add2(&h.oh, 199, tooLong.data(), (int)tooLong.size()), nullptr);
  EXPECT_EQ(ozm_oh_noptions(&h.oh), 0);
}

TEST(OzmHeader, DeleteKeepsSlotsAndReplaceReusesThem) {
  OhHolder h;
  ozm_option_add(&h.oh, 97, "one");
  ozm_option_add(&h.oh, 97, "two");
  ozm_option_addint(&h.oh, 40, 5);
  ozm_option_add(&h.oh, 0, "ignored");
  EXPECT_EQ(ozm_oh_noptions(&h.oh), 3);
  EXPECT_EQ(text(ozm_oh_get_vbuf(&h.oh, 97)), "one");
  // Marks both options with key 97 deleted but leaves their slots, so the count stays 3 and the
  // replacement below finds a slot to reuse.
  ozm_option_delete(&h.oh, 97);
  EXPECT_EQ(ozm_oh_noptions(&h.oh), 3);
  EXPECT_EQ(ozm_oh_get(&h.oh, 97), nullptr);
  EXPECT_NE(ozm_oh_get_deleted(&h.oh, 97), nullptr);
  ozm_option_replace(&h.oh, 97, "three");
  EXPECT_EQ(ozm_oh_noptions(&h.oh), 3);
  EXPECT_EQ(text(ozm_oh_get_vbuf(&h.oh, 97)), "three");
  ozm_option_replaceint(&h.oh, 41, 9);
  EXPECT_EQ(ozm_oh_getint(&h.oh, 41, 0), 9);
  ozm_option_replace(&h.oh, 41, nullptr);
  EXPECT_EQ(ozm_oh_getint(&h.oh, 41, -1), -1);

  pbuf_t texts;
  // The list only borrows buffers that belong to the header; PBUF_NOFREE keeps pbuf_destroy from
  // freeing them as well.
  pbuf_init(&texts, 0, 0, PBUF_NOFREE);
  ozm_option_add(&h.oh, 97, "four");
  EXPECT_EQ(ozm_option_getpbuf(&h.oh, 97, &texts), 2);
  EXPECT_EQ(text((vbuf_t *)pbuf_getat(&texts, 1)), "four");
  pbuf_destroy(&texts);
}

TEST(OzmHeader, CopySortAndSaved) {
  OhHolder from, to;
  ozm_option_add(&from.oh, 97, "n");
  ozm_option_addint(&from.oh, 40, 3);
  ozm_option_add(&from.oh, 33, "gone");
  ozm_option_delete(&from.oh, 33);
  // The text 77 becomes option 1, the two live options join it and the deleted 33 is left behind,
  // which makes 3.
  ozm_oh_copy("77", &from.oh, &to.oh);
  ASSERT_EQ(ozm_oh_noptions(&to.oh), 3);
  EXPECT_EQ(text(ozm_oh_get_vbuf(&to.oh, 1)), "77");
  ozm_oh_sort(&to.oh);
  EXPECT_EQ(ozm_oh_at(&to.oh, 0)->key, 1);
  EXPECT_EQ(ozm_oh_at(&to.oh, 1)->key, 40);
  EXPECT_EQ(ozm_oh_at(&to.oh, 2)->key, 97);
  ozm_oh_saved(&to.oh);
  EXPECT_EQ(ozm_oh_at(&to.oh, 2)->state, OZM_STATE_SAVED);

  // The header takes over the new option, so it is not freed here. It takes the place of the old
  // 97 and the count stays 3.
  ozm_oh_replace0(&to.oh, ozm_option_create_string(97, "replaced", 8));
  EXPECT_EQ(ozm_oh_noptions(&to.oh), 3);
  EXPECT_EQ(text(ozm_oh_get_vbuf(&to.oh, 97)), "replaced");
}

// Names the few keys the dumps use. Null means the key has no name, and the dump then writes a
// question mark, the number and a text value in hex.
const char *dump_name(int key) {
  switch (key) {
    case 23: return "pw";
    case 2: return "src";
    case 14: return "udh";
    case 199: return "custom";
    default: return nullptr;
  }
}

TEST(OzmPrint, DumpHidesPasswordHexesUnknownAndBinaryFields) {
  OhHolder h;
  ozm_option_add(&h.oh, 2, "123");
  ozm_option_add(&h.oh, 23, "secret");
  ozm_option_add(&h.oh, 500, "AB");
  ozm_option_add2(&h.oh, 14, "\x05\x00", 2);
  ozm_option_add(&h.oh, 199, "k=a b");
  // Keys whose values are dumped in hex although they have a name; -1 ends the list.
  const int binary[] = {14, -1};
  vbuf_t out;
  vbuf_init0(&out);
  int saved = hide_passwords;
  hide_passwords = 1;
  ozm_print(&h.oh, &out, dump_name, binary);
  EXPECT_EQ(text(&out), "src:123 pw:* ?500:4142 udh:0500 custom:k=a+b");
  hide_passwords = 0;
  vbuf_init(&out);
  ozm_print(&h.oh, &out, dump_name, binary);
  EXPECT_EQ(text(&out), "src:123 pw:secret ?500:4142 udh:0500 custom:k=a+b");
  hide_passwords = 1;

  vbuf_t value;
  vbuf_init0(&value);
  vbuf_append(&value, "secret");
  vbuf_init(&out);
  // The single-field printers append, with a space before each field. Under an unknown key a
  // number stays decimal, 7, while a text goes out in hex: s is 73, e is 65.
  ozm_print_vbuf(&out, &value, 23, dump_name, 0);
  ozm_print_int(&out, 7, 600, dump_name);
  ozm_print_vbuf(&out, &value, 600, dump_name, 0);
  EXPECT_EQ(text(&out), " pw:* ?600:7 ?600:736563726574");
  vbuf_freeptr(&value);
  hide_passwords = saved;
  vbuf_freeptr(&out);
}

// When several encodings are asked for, one wins: hex before URL, URL before CDATA. In hex, a is
// 61, the space 20 and the opening angle bracket 3C.
TEST(OzmPrint, OptionPrintFlagsInPrecedenceOrder) {
  ozm_option_t *opt = ozm_option_create_string(97, "a <b>", 5);
  struct Case {
    unsigned flags;
    const char *want;
  } cases[] = {
      {OZM_FLAG_HEX | OZM_FLAG_URLENCODED, "61203C623E"},
      {OZM_FLAG_URLENCODED | OZM_FLAG_CDATAENCODED, "a+%3Cb%3E"},
      {OZM_FLAG_CDATAENCODED, "a &lt;b&gt;"},
      {0, "a <b>"},
  };
  vbuf_t out;
  vbuf_init0(&out);
  for (const Case &c : cases) {
    vbuf_init(&out);
    ozm_option_print(opt, &out, c.flags);
    EXPECT_EQ(text(&out), c.want) << c.flags;
  }
  ozm_option_t *custom = ozm_option_create_custom_option("Name=x y", 8);
  vbuf_init(&out);
  ozm_option_print(custom, &out, OZM_FLAG_CUSTOM_OPTION);
  EXPECT_EQ(text(&out), "Name=x+y");
  vbuf_init(&out);
  ozm_option_print(custom, &out, OZM_FLAG_CUSTOM_OPTION | OZM_FLAG_CUSTOM_OPTION_FOR_MIME);
  EXPECT_EQ(text(&out), "Name: x y");
  ozm_option_t *pw = ozm_option_create_string(23, "secret", 6);
  vbuf_init(&out);
  ozm_option_print(pw, &out, OZM_FLAG_HEX);
  EXPECT_EQ(text(&out), "*");
  vbuf_freeptr(&out);
  ozm_option_free(opt);
  ozm_option_free(custom);
  ozm_option_free(pw);
}

}  // namespace
