// Message conversion on connectors built from server.cfg: when a text is kept as it is, which
// output form the core chooses (unicode originals, national tables, forced text and charcode,
// quoted replies in the chosen form), received texts, validity periods, TON/NPI, keyword and
// names, and driver input that is not well formed.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/text/gsmchar.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "connector/config/creation.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/accesstype.h"
#include "policy/mapping.h"
#include "tests/connector/connectors_fixture.h"

// Scripted doubles of the substitution list and the mapping table: each wraps the text it is
// given ("[...]" and "<...>") and records the direction of the mapping.
int g_mapping_direction = -1;
// Returns 1 when it has written a result and 0 when there is no list. In the second case result is
// not even initialised here, so a caller has to look at the return value before it uses the
// buffer.
int sublist_exec(const sublist_t *list, const vbuf_t *text, vbuf_t *result) {
  if (list == nullptr) return 0;
  vbuf_init(result);
  vbuf_appendbyte(result, '[');
  vbuf_appendbuf(result, text);
  vbuf_appendbyte(result, ']');
  return 1;
}
// The return values run the other way from sublist_exec: 0 means the output was written, -1 means
// there is no mapping and the output is untouched. The direction is recorded only on success, so a
// test that resets it to -1 can tell whether a mapping took place.
int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *text, vbuf_t *output) {
  if (mapping == nullptr) return -1;
  g_mapping_direction = direction;
  vbuf_init(output);
  vbuf_appendbyte(output, '<');
  vbuf_appendbuf(output, text);
  vbuf_appendbyte(output, '>');
  return 0;
}

namespace {

// Copies by length, not up to a NUL, because UCS-2 and 8-bit texts contain zero bytes.
std::string str(const vbuf_t &v) { return std::string(v.ptr, v.len); }

// Writes one to three bytes, so ch must be between 0 and 0xFFFF. For example 0x15F takes the
// second branch: 0x15F >> 6 is 5, giving C5, and the low six bits are 1F, giving 9F.
void put_utf8(std::string &out, int32_t ch) {
  if (ch < 0x80) {
    out += (char)ch;
  } else if (ch < 0x800) {
    out += (char)(0xC0 | (ch >> 6));
    out += (char)(0x80 | (ch & 0x3F));
  } else {
    out += (char)(0xE0 | (ch >> 12));
    out += (char)(0x80 | ((ch >> 6) & 0x3F));
    out += (char)(0x80 | (ch & 0x3F));
  }
}

// Unpacked GSM codes read with the national locking and single shift tables, as UTF-8.
std::string gsm_to_utf8(const std::string &gsm, int base, int secondary) {
  const int32_t *lock = gsm_locking_table(base), *shift = gsm_shift_table(secondary);
  std::string out;
  for (size_t i = 0; i < gsm.size(); i++) {
    // The mask keeps the index inside the 128 entries of the table, whatever the top bit of the
    // byte is.
    unsigned b = (unsigned char)gsm[i] & 0x7F;
    int32_t ch = lock[b];
    // An escape takes the next byte with it and reads that one from the shift table. An escape
    // that ends the text has no partner and is looked up in the locking table like any other code.
    if (b == GSM_ESC_CODE && i + 1 < gsm.size()) ch = shift[(unsigned char)gsm[++i] & 0x7F];
    // A negative table entry stands for no character and adds nothing to the output.
    if (ch >= 0) put_utf8(out, ch);
  }
  return out;
}

std::string ucs2_to_utf8(const std::string &ucs2) {
  vbuf_t v;
  vbuf_init0(&v);
  conv_ucs2_to_utf8(ucs2.data(), (int)ucs2.size(), &v);
  // The copy has to be made before the buffer is freed.
  std::string out = str(v);
  vbuf_freeptr(&v);
  return out;
}

// Builds a connector from configuration text and runs messages through it. Messages from Qe() and
// users from Instance() stay owned by the fixture until TearDown, so tests do not free them, while
// connectors built in a loop are released by the test with connectors_free().
class Convert : public ConnectorConfTest {
 protected:
  // Messages and users go first, then the base class cleans up its own part. A test that attached
  // a user to an instance clears that pointer beforehand with TearDownUser.
  void TearDown() override {
    for (QE *qe : qes_) qe_free0(qe);
    for (accessuser_t *au : users_) accessuser_free(au);
    ConnectorConfTest::TearDown();
  }
  // One connector "c" of that section body; general lines go before it.
  connector_t *Make(const std::string &body, const std::string &general = "") {
    int r = Create(general + "CONNECTOR c <\n" + body + ">\n");
    // -99 gives a null connector, which the tests catch with ASSERT_NE. Any other non-zero result
    // is recorded as a failure with the section body, and the lookup still runs.
    if (r == -99) return nullptr;
    EXPECT_EQ(r, 0) << body;
    return connector_find(slice_t{1, "c"});
  }
  // The extra lines are put inside the section after the basic ones, so each must end with its own
  // newline.
  connector_t *Smpp(const std::string &extra = "") {
    return Make("PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra);
  }
  connector_t *SmppIn(const std::string &extra = "") {
    return Make("PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra);
  }
  QE *Qe() {
    QE *qe = qe_create();
    qes_.push_back(qe);
    return qe;
  }
  // The instance a driver would use; with a user whose VP limits are given.
  connectorchild_t *Instance(connector_t *c, int min_vp = -1, int max_vp = -1) {
    connectorchild_t *cc = connector_getdummychild(c);
    // The user is made only when min_vp is 0 or more. A test that wants just an upper limit
    // therefore passes 0 as the minimum, since with -1 the maximum would be ignored.
    if (cc != nullptr && min_vp >= 0) {
      accessuser_t *au = test_accessuser("u");
      au->min_vp = min_vp;
      au->max_vp = max_vp;
      users_.push_back(au);
      // The instance only borrows the user; users_ keeps the ownership.
      cc->au = au;
    }
    return cc;
  }
  void TearDownUser(connectorchild_t *cc) {
    // Detaches the user without freeing it, so that the connectors can be released while the
    // fixture still holds the user for TearDown.
    if (cc != nullptr) cc->au = nullptr;
  }
  // The message's text sent on c: the charcode and the bytes.
  int Out(connector_t *c, QE *qe, int src, std::string *bytes) {
    vbuf_t out;
    vbuf_init0(&out);
    // A value that no conversion is expected to return. If the core did not write dest, the
    // comparison with r below would fail.
    int dest = -99;
    int r = connector_formatmessage_out(Instance(c), qe, src, &dest, &out);
    EXPECT_EQ(r, dest);
    *bytes = str(out);
    vbuf_freeptr(&out);
    return r;
  }

  std::vector<QE *> qes_;
  std::vector<accessuser_t *> users_;
};

// ---- keeping a text ----

TEST(RecodeKeepIt, SevenRulesInOrder) {
  // Short names for the encoding bits, so that a row of the table stays readable.
  constexpr uint32_t G = OZM_ENCODING_GSM_DEFAULT, L = OZM_ENCODING_LATIN1,
                     U16 = OZM_ENCODING_UTF16, U8 = OZM_ENCODING_UTF8, J = OZM_ENCODING_UTF8_JSON,
                     H = OZM_ENCODING_HEX;
  // The number in front of each reason is the rule that decides the row, and the order matters.
  // The first row is 8-bit text with HEX allowed, which rule 2 would keep, but its locking table
  // makes rule 1 answer first. Likewise GSM going out is kept by rule 5 when GSM_DEFAULT is the
  // only bit allowed, and falls to rule 6 once UTF16 is added.
  struct Row {
    const char *why;
    int src;
    uint32_t allowed;
    int locking, shift;
    mappingtype_t dir;
    bool keep;
  } rows[] = {
      {"1: a national table in the header: never kept", CHARCODE_8BIT, H, 1, 0, MAPPINGTYPE_IN,
       false},
      {"1: shift table alone", CHARCODE_GSM, G, 0, 2, MAPPINGTYPE_IN, false},
      {"2: 8-bit with HEX", CHARCODE_8BIT, H | J, 0, 0, MAPPINGTYPE_OUT, true},
      {"3: UTF8_JSON converts", CHARCODE_UTF8, U8 | J, 0, 0, MAPPINGTYPE_IN, false},
      {"3: HEX converts Latin-1", CHARCODE_LATIN1, L | H, 0, 0, MAPPINGTYPE_IN, false},
      {"4: 8-bit kept", CHARCODE_8BIT, G | U16, 0, 0, MAPPINGTYPE_OUT, true},
      {"5: Latin-1 to exactly LATIN1", CHARCODE_LATIN1, L, 0, 0, MAPPINGTYPE_OUT, true},
      {"5: GSM to exactly GSM_DEFAULT", CHARCODE_GSM, G, 0, 0, MAPPINGTYPE_OUT, true},
      {"6: outgoing GSM with more allowed", CHARCODE_GSM, G | U16, 0, 0, MAPPINGTYPE_OUT, false},
      {"6: outgoing UCS-2", CHARCODE_UCS2, U16, 0, 0, MAPPINGTYPE_OUT, false},
      {"7: incoming GSM", CHARCODE_GSM, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN, true},
      {"7: incoming Latin-1", CHARCODE_LATIN1, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN, true},
      {"7: incoming UCS-2", CHARCODE_UCS2, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN, true},
      {"7: incoming UTF-8", CHARCODE_UTF8, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN, true},
      {"7: incoming UTF-8 without UTF8", CHARCODE_UTF8, G | U16, 0, 0, MAPPINGTYPE_IN, false},
      {"7: negative source kept", -3, G, 0, 0, MAPPINGTYPE_IN, true},
      {"7: UNKNOWN converted", CHARCODE_UNKNOWN, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN,
       false},
      {"7: NUMERIC converted", CHARCODE_NUMERIC, CONNECTOR_ENCODINGS_IN, 0, 0, MAPPINGTYPE_IN,
       false},
  };
  for (const Row &r : rows) {
    // Zeroed for each row, so the fields that the table does not name cannot influence the answer.
    recode_params_t p = {};
    p.allowed_output_encodings = r.allowed;
    p.locking_table = (uint8_t)r.locking;
    p.shift_table = (uint8_t)r.shift;
    EXPECT_EQ(recode_keep_it(r.src, &p, r.dir), r.keep) << r.why;
  }
  // Without parameters nothing is kept, not even 8-bit text, which rule 4 would otherwise keep.
  EXPECT_FALSE(recode_keep_it(CHARCODE_8BIT, nullptr, MAPPINGTYPE_IN));
}

// ---- the core, outgoing ----

TEST_F(Convert, UnicodeOriginalStaysUnicodeOnlyWithDisabledDowngrade) {
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  const std::string ucs2("\0H\0i", 4);
  for (bool flag : {true, false}) {
    connector_t *c = Smpp(flag ? "DISABLE_UCS2_DOWNGRADE=1\n" : "");
    ASSERT_NE(c, nullptr);
    QE *qe = Qe();
    qe_option_add2(qe, OZM_KEY_MESSAGE, ucs2.data(), (int)ucs2.size());
    // Tells the core that the text was unicode from the start. Both passes store it, so the
    // connector's flag alone makes the difference: 4 bytes of UCS-2 with it, the 2 bytes "Hi" in
    // GSM without it.
    qe_option_addint(qe, OZM_KEY_ORIGINAL_CHARCODE, CHARCODE_UCS2);
    std::string bytes;
    int r = Out(c, qe, CHARCODE_UCS2, &bytes);
    if (flag) {
      EXPECT_EQ(r, CHARCODE_UCS2);
      EXPECT_EQ(bytes, ucs2);
    } else {
      EXPECT_EQ(r, CHARCODE_GSM);
      EXPECT_EQ(bytes, "Hi");
    }
    // The next pass builds another connector with the same name, so this one has to go first.
    connectors_free();
  }
}

TEST_F(Convert, NationalTablesChosenByTheRecoderGoIntoANewHeader) {
  connector_t *c = Smpp("NLT_SUPPORT=1\n");
  ASSERT_NE(c, nullptr);
  // The literal is split after \x87 because a hex escape takes in as many hex digits as follow,
  // and the 'a' would become part of it.
  const std::string text = "\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC5\x9Fimdi";  // Turkish
  QE *qe = Qe();
  qe_option_add(qe, OZM_KEY_MESSAGE, text.c_str());
  // Makes sure the message starts without a header, so that the one found after the conversion
  // must have been created by it.
  ASSERT_EQ(qe->udh, nullptr);
  std::string bytes;
  ASSERT_EQ(Out(c, qe, CHARCODE_UTF8, &bytes), CHARCODE_GSM);
  ASSERT_NE(qe->udh, nullptr);
  // The choice between locking table, shift table or both is left to the recoder. What counts is
  // that the codes, read back with the tables named in the header, give the original text.
  EXPECT_TRUE(qe->udh->locking_table != 0 || qe->udh->shift_table != 0);
  EXPECT_EQ(gsm_to_utf8(bytes, qe->udh->locking_table, qe->udh->shift_table), text);
}

TEST_F(Convert, ForcedMessageAndForcedCharcode) {
  // Charcode 3 is Latin-1. "Hello" has the same bytes in GSM and Latin-1, so in the last three
  // rows only the returned charcode shows whether the forced value was applied.
  struct Row {
    const char *extra;
    int src;
    int want_charcode;
    const char *want_text;
  } rows[] = {
      {"FORCE_MESSAGE=Service closed\n", CHARCODE_LATIN1, CHARCODE_GSM, "Service closed"},
      // The bytes are not converted again.
      {"FORCE_CHARCODE=3\n", CHARCODE_LATIN1, CHARCODE_LATIN1, "Hello"},
      // A unicode source under NOUCS2MAPPING (the default) ends before the forced charcode.
      {"FORCE_CHARCODE=3\n", CHARCODE_UTF8, CHARCODE_GSM, "Hello"},
      {"FORCE_CHARCODE=3\nNOUCS2MAPPING=0\n", CHARCODE_UTF8, CHARCODE_LATIN1, "Hello"},
  };
  for (const Row &r : rows) {
    connector_t *c = Smpp(r.extra);
    ASSERT_NE(c, nullptr) << r.extra;
    QE *qe = Qe();
    qe_option_add(qe, OZM_KEY_MESSAGE, "Hello");
    std::string bytes;
    EXPECT_EQ(Out(c, qe, r.src, &bytes), r.want_charcode) << r.extra << r.src;
    EXPECT_EQ(bytes, r.want_text) << r.extra;
    connectors_free();
  }
}

// A quoted reply is appended in the form the recoder chose for the text: GSM, UCS-2, or GSM with
// national tables; its separator defaults to the built-in line.
TEST_F(Convert, QuotedReplyIsWrittenInTheChosenForm) {
  // The extra lines steer the recoder to one form, and want_charcode checks that it was really
  // chosen. GSM with and without national tables share one charcode, so those cases are told apart
  // later by the header.
  struct Row {
    const char *why;
    const char *extra;
    const char *text;  // UTF-8
    const char *separator;
    int want_charcode;
  } rows[] = {
      {"GSM, no separator", "NOUCS2MAPPING=0\n", "Yes", nullptr, CHARCODE_GSM},
      {"GSM, separator in Latin-1", "NOUCS2MAPPING=0\n", "Yes", "-- w\xE4re --", CHARCODE_GSM},
      {"UCS-2 chosen", "NOUCS2MAPPING=0\n", "\xE4\xBD\xA0\xE5\xA5\xBD", nullptr, CHARCODE_UCS2},
      {"national tables chosen", "NOUCS2MAPPING=0\nNLT_SUPPORT=1\n", "a\xC4\x9F", nullptr,
       CHARCODE_GSM},
      {"NOUCS2MAPPING (the default) ends before the reply", "", "Yes", nullptr, CHARCODE_GSM},
  };
  // One letter that the default GSM alphabet lacks and one that it has, so the result shows which
  // alphabet the reply was written in.
  const std::string quoted = "\xC5\x9Fu \xC3\xA9t\xC3\xA9";  // Turkish and Latin letters
  for (const Row &r : rows) {
    connector_t *c = Smpp(r.extra);
    ASSERT_NE(c, nullptr) << r.why;
    // Set on the connector, not on the message. The option is read as Latin-1: the byte E4 given
    // here is expected back as the two UTF-8 bytes C3 A4.
    if (r.separator != nullptr) connector_option_add(c, OZM_KEY_QUOTEDREPLY_SEPARATOR, r.separator);
    QE *qe = Qe();
    qe_option_add(qe, OZM_KEY_MESSAGE, r.text);
    qe_option_add(qe, OZM_KEY_QUOTEDREPLY, quoted.c_str());
    std::string bytes;
    ASSERT_EQ(Out(c, qe, CHARCODE_UTF8, &bytes), r.want_charcode) << r.why;
    std::string sep =
        r.separator == nullptr ? "--- Original message below ---" : "-- w\xC3\xA4re --";
    // Expected layout: the text, an empty line, the separator, a line end, the quoted text. It is
    // built in UTF-8, and the output is decoded to UTF-8 before the two are compared.
    std::string want = std::string(r.text) + "\n\n" + sep + "\n" + quoted;
    // The row without extra lines runs with NOUCS2MAPPING on, where the conversion ends early and
    // only the text itself is sent.
    if (r.extra[0] == '\0') want = r.text;
    std::string got;
    if (r.want_charcode == CHARCODE_UCS2) {
      got = ucs2_to_utf8(bytes);
    } else {
      // The message has no header unless one was needed, and table 0 then stands for the default
      // alphabet.
      int base = qe->udh ? qe->udh->locking_table : 0, sec = qe->udh ? qe->udh->shift_table : 0;
      got = gsm_to_utf8(bytes, base, sec);
      // Without national tables the Turkish letter has no GSM form.
      size_t at = want.find("\xC5\x9F");
      // The letter takes two bytes in UTF-8 and is sent as one space, so "\xC5\x9Fu" is expected
      // as " u". With a national table or in UCS-2 it has to survive, and the expected text stays
      // as it is.
      if (base == 0 && sec == 0 && at != std::string::npos) want.replace(at, 2, " ");
    }
    EXPECT_EQ(got, want) << r.why;
    connectors_free();
  }
}

// A text the recoder wrote JSON-escaped gets its quoted reply escaped the same way.
TEST_F(Convert, QuotedReplyAfterJsonEscapedText) {
  connector_t *c = Smpp("NOUCS2MAPPING=0\n");
  ASSERT_NE(c, nullptr);
  QE *qe = Qe();
  qe_option_add(qe, OZM_KEY_QUOTEDREPLY, "say \"no\"");
  // With the JSON bit present a UTF-8 text is converted and not kept, which is what makes the
  // recoder escape it.
  const uint32_t allowed = OZM_ENCODING_UTF8 | OZM_ENCODING_UTF8_JSON;
  vbuf_t out, want;
  vbuf_init0(&out);
  vbuf_init0(&want);
  ASSERT_EQ(connector_formatmessage2(c, qe, CHARCODE_UTF8, CHARCODE_UTF8, allowed,
                                     MAPPINGTYPE_OUT, "\"ok\"", 4, &out),
            CHARCODE_UTF8);
  // The reference is the complete text recoded in one go. The core recodes the message and appends
  // the reply in separate steps, and both ways must give the same bytes.
  const std::string whole = "\"ok\"\n\n--- Original message below ---\nsay \"no\"";
  recode_params_t p = {};
  p.allowed_output_encodings = allowed;
  ASSERT_EQ(recode(whole.data(), (int)whole.size(), CHARCODE_UTF8, &want, &p), CHARCODE_UTF8);
  // Without this check the comparison below would also pass if neither side had escaped the
  // quotes.
  EXPECT_NE(str(want), whole);  // the form escapes
  EXPECT_EQ(str(out), str(want));
  vbuf_freeptr(&out);
  vbuf_freeptr(&want);
}

// The reply is stored on the message as in the outgoing tests, and the direction argument alone
// keeps it out of the result.
TEST_F(Convert, IncomingDirectionNeverAppendsTheQuotedReply) {
  connector_t *c = SmppIn();
  ASSERT_NE(c, nullptr);
  QE *qe = Qe();
  qe_option_add(qe, OZM_KEY_QUOTEDREPLY, "old");
  vbuf_t out;
  vbuf_init0(&out);
  EXPECT_EQ(connector_formatmessage2(c, qe, CHARCODE_LATIN1, CHARCODE_LATIN1,
                                     CONNECTOR_ENCODINGS_IN, MAPPINGTYPE_IN, "new", 3, &out),
            CHARCODE_LATIN1);
  EXPECT_EQ(str(out), "new");
  vbuf_freeptr(&out);
}

// Mapping, then REGEXP_MESSAGE, on the converted text; skipped for 8-bit with NOBINARYMAPPING and
// for unicode sources with NOUCS2MAPPING (both on by default).
TEST_F(Convert, MappingAndSubstitutionsFollowTheMappingFlags) {
  // The brackets show the order of the steps: "[<Hi>]" means the mapping ran first and the
  // substitution worked on its result. A text that comes back without brackets went through
  // neither.
  struct Row {
    const char *why;
    const char *extra;
    mappingtype_t dir;
    int src;
    std::string text;
    std::string want;
  } rows[] = {
      {"outgoing Latin-1", "", MAPPINGTYPE_OUT, CHARCODE_LATIN1, "Hi", "[<Hi>]"},
      {"incoming 8-bit, NOBINARYMAPPING", "", MAPPINGTYPE_IN, CHARCODE_8BIT, "\x01\x02",
       "\x01\x02"},
      {"incoming 8-bit, mapping allowed", "NOBINARYMAPPING=0\n", MAPPINGTYPE_IN, CHARCODE_8BIT,
       "\x01\x02", "[<\x01\x02>]"},
      {"outgoing UTF-8, NOUCS2MAPPING", "", MAPPINGTYPE_OUT, CHARCODE_UTF8, "Hi", "Hi"},
      {"outgoing UTF-8, mapping allowed", "NOUCS2MAPPING=0\n", MAPPINGTYPE_OUT, CHARCODE_UTF8,
       "Hi", "[<Hi>]"},
  };
  for (const Row &r : rows) {
    // The file only has to exist for the MAPPING line; its content is irrelevant, as the double of
    // mapping_apply never looks at it.
    dir_.write("map.txt", "");
    connector_t *c = Smpp(std::string("MAPPING=map.txt\nREGEXP_MESSAGE=s/a/b/\n") + r.extra);
    ASSERT_NE(c, nullptr) << r.why;
    // A missing mapping would make the double return -1, and the row would then fail for a reason
    // that has nothing to do with the flags.
    ASSERT_NE(c->mapping, nullptr);
    // Cleared for each row, so a direction left by an earlier row cannot satisfy the check below.
    g_mapping_direction = -1;
    vbuf_t out;
    vbuf_init0(&out);
    // Incoming rows use the general set for received texts, outgoing rows what this connector
    // supports.
    uint32_t allowed =
        r.dir == MAPPINGTYPE_IN ? CONNECTOR_ENCODINGS_IN : c->supported_output_encodings;
    connector_formatmessage2(c, Qe(), r.src, r.src, allowed, r.dir, r.text.data(),
                             (int)r.text.size(), &out);
    EXPECT_EQ(str(out), r.want) << r.why;
    // Rows whose text stays unchanged have no mapping call, so there is no direction to compare.
    if (r.want != r.text) {
      EXPECT_EQ(g_mapping_direction, (int)r.dir) << r.why;
    }
    vbuf_freeptr(&out);
    connectors_free();
  }
}

// Here the order is the reverse of that for message texts: the substitution gives "[STOP]" and the
// mapping wraps it to "<[STOP]>". The double does not carry out s/STOP/END/, so the word itself
// stays.
TEST_F(Convert, KeywordTakesSubstitutionThenOutgoingMapping) {
  dir_.write("map.txt", "");
  connector_t *c = Smpp("MAPPING=map.txt\nREGEXP_KEYWORD=s/STOP/END/\n");
  ASSERT_NE(c, nullptr);
  QE *qe = Qe();
  qe_option_add(qe, OZM_KEY_KEYWORD, "STOP");
  vbuf_t out;
  vbuf_init0(&out);
  connector_getkeyword(c, qe, &out);
  EXPECT_EQ(str(out), "<[STOP]>");
  EXPECT_EQ(g_mapping_direction, MAPPING_OUT);
  vbuf_freeptr(&out);
}

// ---- received texts ----

TEST_F(Convert, ReceivedTextsAreStoredWithTheirCharcode) {
  // Texts are std::string with explicit lengths, since two of the rows contain zero bytes. The
  // return value is compared with the stored length, not the received one: the three bytes of the
  // UCS-2 row lose their incomplete last character and give 2.
  struct Row {
    const char *why;
    int declared;  // -1: no CHARCODE
    std::string text;
    int want_charcode;
    std::string want_text;
  } rows[] = {
      {"no charcode: read as the soft default GSM", -1, "Hello", CHARCODE_GSM, "Hello"},
      {"Latin-1 kept", CHARCODE_LATIN1, "caf\xE9", CHARCODE_LATIN1, "caf\xE9"},
      {"8-bit byte for byte", CHARCODE_8BIT, std::string("\x00\xFF\x1B\x0A", 4), CHARCODE_8BIT,
       std::string("\x00\xFF\x1B\x0A", 4)},
      {"UCS-2 cut to an even length", CHARCODE_UCS2, std::string("\0A\0", 3), CHARCODE_UCS2,
       std::string("\0A", 2)},
      {"UTF-8 kept", CHARCODE_UTF8, "\xE2\x82\xAC", CHARCODE_UTF8, "\xE2\x82\xAC"},
  };
  for (const Row &r : rows) {
    connector_t *c = SmppIn();
    ASSERT_NE(c, nullptr);
    QE *qe = Qe();
    // For -1 the option is left out altogether, which is not the same as storing a charcode of -1.
    if (r.declared >= 0) qe_option_addint(qe, OZM_KEY_CHARCODE, r.declared);
    int n = connector_formatmessage_in(Instance(c), qe, r.text.data(), (int)r.text.size());
    EXPECT_EQ(n, (int)r.want_text.size()) << r.why;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), r.want_charcode) << r.why;
    int len = 0;
    const char *msg = qe_option_get2(qe, OZM_KEY_MESSAGE, &len);
    // Guards the string constructor, which must not be given a null pointer, so a missing text
    // shows up as an ordinary mismatch.
    EXPECT_EQ(std::string(msg != nullptr ? msg : "", len), r.want_text) << r.why;
    connectors_free();
  }
}

// GSM input whose header asks for a national table is read with it and never kept; the tables
// are cleared in the header, the recoder decides them anew.
TEST_F(Convert, ReceivedNationalTableIsDecodedAndCleared) {
  connector_t *c = SmppIn();
  ASSERT_NE(c, nullptr);
  // The code is looked up in the table instead of being written here as a number, and the test
  // stops if the table lacks the letter.
  int code = -1;
  for (int i = 0; i < 128; i++)
    if (gsm_locking_table(1)[i] == 0x015F) code = i;  // s with cedilla
  ASSERT_GE(code, 0);
  QE *qe = Qe();
  qe->udh = udh_create(0);
  qe->udh->locking_table = 1;
  qe_option_addint(qe, OZM_KEY_CHARCODE, CHARCODE_GSM);
  // This array has no terminating NUL; the length of 2 in the call is what ends the text.
  const char text[] = {'a', (char)code};
  connector_formatmessage_in(Instance(c), qe, text, 2);
  int charcode = qe_option_getint(qe, OZM_KEY_CHARCODE, -1);
  int len = 0;
  const char *msg = qe_option_get2(qe, OZM_KEY_MESSAGE, &len);
  std::string stored(msg != nullptr ? msg : "", len);
  // Either unicode form is accepted, as the choice belongs to the recoder. The stored bytes are
  // brought to UTF-8 before they are compared.
  ASSERT_TRUE(charcode == CHARCODE_UTF8 || charcode == CHARCODE_UCS2) << charcode;
  EXPECT_EQ(charcode == CHARCODE_UCS2 ? ucs2_to_utf8(stored) : stored, "a\xC5\x9F");
  EXPECT_EQ(qe->udh->locking_table, 0);
}

// The lines of the conversion steps, as an operator reads them at the debug level.
TEST_F(Convert, ConversionStepsAreLogged) {
  // Each setting makes one step act and so write its line. MAX_VP=5, for example, lowers the
  // stored period of 60, and FORCE_SOURCEADDRTON=2 replaces the given value of 1.
  connector_t *c = Smpp("DISABLE_UCS2_DOWNGRADE=1\nNOUCS2MAPPING=0\nFORCE_CHARCODE=3\nMAX_VP=5\n"
                        "FORCE_SOURCEADDRTON=2\n");
  ASSERT_NE(c, nullptr);
  // Created after the connector, so that lines written while the configuration is read are not
  // among those counted.
  LogLines log;
  QE *qe = Qe();
  // A single UCS-2 character, hence the "2 bytes into 2 bytes" expected below.
  qe_option_add2(qe, OZM_KEY_MESSAGE, "\0H", 2);
  qe_option_addint(qe, OZM_KEY_ORIGINAL_CHARCODE, CHARCODE_UCS2);
  qe_option_addint(qe, OZM_KEY_VP, 60);
  std::string bytes;
  Out(c, qe, CHARCODE_UCS2, &bytes);
  connector_get_vp(c, qe);
  connector_setaddrton(c, qe, 0, 1, 1);
  // These strings are compared with the wording of the log as it stands, so changing a message in
  // the core also means changing it here. A count of 1 also catches a step that runs twice.
  EXPECT_EQ(log.count("original charcode is 4 (UCS2)"), 1);
  EXPECT_EQ(log.count("restricting original unicode to to one of 0x10"), 1);
  EXPECT_EQ(log.count("encoded 2 bytes into 2 bytes in charset 4 (UCS2)"), 1);
  EXPECT_EQ(log.count("overriding with FORCE_CHARCODE 3"), 1);
  EXPECT_EQ(log.count("is sent with vp 5"), 1);
  EXPECT_EQ(log.count("source out force=2 default=0 val=1 -> newval=2"), 1);
}

TEST_F(Convert, CharcodeOfAMessageFallsBackToTheGeneralDefault) {
  // 32 is the number of the UTF-8 charcode. The third row shows that an UNKNOWN stored on the
  // message counts as a value of its own and is not replaced by the general default; only a
  // missing option is.
  struct Row {
    const char *general;
    int qe_charcode;  // -1: none
    int want;
  } rows[] = {
      {"DEFAULT_CHARCODE_TEXT=32\n", -1, CHARCODE_UTF8},
      {"DEFAULT_CHARCODE_TEXT=32\n", CHARCODE_LATIN1, CHARCODE_LATIN1},
      {"DEFAULT_CHARCODE_TEXT=32\n", CHARCODE_UNKNOWN, CHARCODE_UNKNOWN},
      {"", -1, CHARCODE_UNKNOWN},
  };
  for (const Row &r : rows) {
    connector_t *c =
        Make("PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n", r.general);
    ASSERT_NE(c, nullptr);
    QE *qe = Qe();
    if (r.qe_charcode >= 0) qe_option_addint(qe, OZM_KEY_CHARCODE, r.qe_charcode);
    EXPECT_EQ(connector_getcharcode(c, qe), r.want) << r.general << r.qe_charcode;
    connectors_free();
  }
}

TEST_F(Convert, ReceivedTextWithoutCharcodeIsReadAsTheSoftDefault) {
  // The general default is UTF-8 here, yet the text must still be stored as GSM. The log lines
  // show that the core saw the value 32 and did not use it for the received text.
  connector_t *c = Make("PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n",
                        "DEFAULT_CHARCODE_TEXT=32\n");
  ASSERT_NE(c, nullptr);
  LogLines log;
  QE *qe = Qe();
  EXPECT_EQ(connector_formatmessage_in(Instance(c), qe, "Hi", 2), 2);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), CHARCODE_GSM);
  EXPECT_EQ(log.count("qe-charcode 0 connector default in"), 1);
  EXPECT_EQ(log.count("global default 32"), 1);
  EXPECT_EQ(log.count("interpreting input as 1 (GSM-7)"), 1);
}

// Driver input that is not well formed: unknown and negative charcodes, lengths that do not fit,
// null text, truncated UTF-8 and UCS-2. Every case gives a defined charcode and a stored text.
TEST_F(Convert, BadDriverTextsGiveADefinedResult) {
  connector_t *c = SmppIn();
  ASSERT_NE(c, nullptr);
  // These rows ask only for a result that is not negative and a message option unless the length
  // is 0. The exact text is left open, because broken input may be shortened or replaced. The null
  // text with length 40 and the length of -5 check that a wrong length is not trusted.
  struct Row {
    int charcode;
    const char *text;
    int len;
  } rows[] = {
      {99, "abc", 3},        {-7, "abc", 3},          {CHARCODE_UTF8, "\xE2\x82", 2},
      {CHARCODE_UCS2, "\xD8", 1}, {CHARCODE_GSM, "\x7F\x80\xFF", 3}, {CHARCODE_LATIN1, nullptr, 40},
      {CHARCODE_LATIN1, "x", -5}, {CHARCODE_NUMERIC, "12a", 3},
  };
  for (const Row &r : rows) {
    QE *qe = Qe();
    qe_option_addint(qe, OZM_KEY_CHARCODE, r.charcode);
    int n = connector_formatmessage_in(Instance(c), qe, r.text, r.len);
    EXPECT_GE(n, 0) << r.charcode;
    EXPECT_TRUE(qe_option_gettype(qe, OZM_KEY_MESSAGE) != 0 || n == 0) << r.charcode;
  }
  // A charcode the recoder cannot read loses no text: its bytes are read as they are, with a
  // warning for a value that is no charcode at all.
  struct Kept {
    int charcode;
    mappingtype_t dir;
    const char *text;
    int warnings;
  } kept[] = {
      {99, MAPPINGTYPE_IN, "abc", 1},
      {CHARCODE_NUMERIC, MAPPINGTYPE_IN, "12a", 0},
      {-7, MAPPINGTYPE_OUT, "abc", 1},
      {CHARCODE_NUMERIC, MAPPINGTYPE_OUT, "0123", 0},
  };
  for (const Kept &k : kept) {
    // A new collector for each row, so the warnings of an earlier row are not counted again.
    LogLines log;
    QE *qe = Qe();
    std::string bytes;
    // Incoming texts carry their charcode as an option of the message, outgoing ones get it as the
    // source argument. Both ways must end in GSM with the bytes unchanged.
    if (k.dir == MAPPINGTYPE_IN) {
      qe_option_addint(qe, OZM_KEY_CHARCODE, k.charcode);
      EXPECT_EQ(connector_formatmessage_in(Instance(c), qe, k.text, (int)strlen(k.text)),
                (int)strlen(k.text)) << k.charcode;
      int len = 0;
      const char *msg = qe_option_get2(qe, OZM_KEY_MESSAGE, &len);
      bytes.assign(msg != nullptr ? msg : "", len);
      EXPECT_EQ(qe_option_getint(qe, OZM_KEY_CHARCODE, -1), CHARCODE_GSM) << k.charcode;
    } else {
      qe_option_add(qe, OZM_KEY_MESSAGE, k.text);
      EXPECT_EQ(Out(c, qe, k.charcode, &bytes), CHARCODE_GSM) << k.charcode;
    }
    EXPECT_EQ(bytes, k.text) << k.charcode;
    // NUMERIC is a known charcode, so it is read as bytes without the warning; 99 and -7 give it
    // once.
    EXPECT_EQ(log.count("unknown charcode " + std::to_string(k.charcode) + ", text read as bytes"),
              k.warnings) << k.charcode;
  }
  // A header naming national tables that do not exist: read with the default alphabet.
  {
    QE *qe = Qe();
    qe->udh = udh_create(0);
    // The test treats 13 and 200 as numbers without a table. They must not be used to look one up,
    // and both fields are expected to be 0 afterwards.
    qe->udh->locking_table = 13;
    qe->udh->shift_table = 200;
    qe_option_addint(qe, OZM_KEY_CHARCODE, CHARCODE_GSM);
    EXPECT_EQ(connector_formatmessage_in(Instance(c), qe, "abc", 3), 3);
    EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MESSAGE), "abc");
    EXPECT_EQ(qe->udh->locking_table, 0);
    EXPECT_EQ(qe->udh->shift_table, 0);
  }
  // Without a message there is nowhere to store the text, which gives -1 and not a length of 0.
  EXPECT_EQ(connector_formatmessage_in(Instance(c), nullptr, "x", 1), -1);
  // No connector, no QE: the defaults of an empty configuration.
  vbuf_t out;
  vbuf_init0(&out);
  EXPECT_EQ(connector_formatmessage2(nullptr, nullptr, CHARCODE_LATIN1, CHARCODE_GSM,
                                     OZM_ENCODING_GSM_DEFAULT, MAPPINGTYPE_OUT, "ok", 2, &out),
            CHARCODE_GSM);
  EXPECT_EQ(str(out), "ok");
  // The outgoing call answers missing arguments with 0, unlike the incoming one above. The
  // charcode pointer may be null as well.
  EXPECT_EQ(connector_formatmessage_out(nullptr, nullptr, CHARCODE_LATIN1, nullptr, &out), 0);
  vbuf_freeptr(&out);
  // INT_MIN means that there is no validity period; 0 could not serve for that, as it is a valid
  // value.
  EXPECT_EQ(connector_get_vp(nullptr, nullptr), INT_MIN);
  EXPECT_EQ(connector_getaddrton(c, nullptr, 0, 0, slice_t{0, nullptr}), -1);
  // These two calls return nothing to compare; the check is that they come back at all.
  connector_setaddrton(nullptr, nullptr, 0, 0, 1);
  connector_checkvp(nullptr, nullptr, 5);
  int vp = 0;
  EXPECT_EQ(cc_get_inbound_vp(nullptr, INT_MIN, &vp), nullptr);
  EXPECT_EQ(connector_gettypestr(INT_MIN), std::string("UNK"));
  // A missing output buffer is an error even when the text and charcodes are usable.
  EXPECT_EQ(connector_formatmessage2(c, nullptr, 1, 1, 1, MAPPINGTYPE_OUT, "x", 1, nullptr), -1);
}

// ---- validity period ----

TEST_F(Convert, ValidityPeriodOfReceivedMessages) {
  // A forced value skips the user's limits: 5 stays 5 although the user allows 10 to 20. Otherwise
  // the value of the PDU comes before the default, and the limits are applied last, so 1440 with a
  // maximum of 60 becomes 60. A maximum of 0 sets no upper limit, as the rows with 100 and 0 show.
  struct Row {
    const char *why;
    const char *extra;
    int min_vp, max_vp;  // -1: no user
    int pdu_vp;          // INT_MIN: none
    int want;            // INT_MIN: no VP stored
    const char *source;
  } rows[] = {
      {"FORCE_VP empty removes the VP", "FORCE_VP=\n", -1, -1, 30, INT_MIN, nullptr},
      {"forced as it is", "FORCE_VP=5\n", 10, 20, 30, 5, "forced"},
      {"the PDU's", "DEFAULT_VP=7\n", -1, -1, 30, 30, "message"},
      {"the default", "DEFAULT_VP=7\n", -1, -1, INT_MIN, 7, "default"},
      {"none", "", -1, -1, INT_MIN, INT_MIN, nullptr},
      {"user max lowers", "", 0, 60, 1440, 60, "user max"},
      {"user min raises", "", 100, 0, 30, 100, "user min"},
      {"user min gives a value to none", "", 100, 0, INT_MIN, 100, "user min"},
      {"within the limits", "", 10, 60, 30, 30, "message"},
  };
  for (const Row &r : rows) {
    connector_t *c = SmppIn(r.extra);
    ASSERT_NE(c, nullptr) << r.why;
    connectorchild_t *cc = Instance(c, r.min_vp, r.max_vp);
    ASSERT_NE(cc, nullptr);
    if (r.source != nullptr || r.want == INT_MIN) {
      int vp = 0;
      const char *source = cc_get_inbound_vp(cc, r.pdu_vp, &vp);
      // For the empty FORCE_VP the source name is not checked; what matters there is the removal
      // tested below.
      if (strcmp(r.extra, "FORCE_VP=\n") != 0) {
        EXPECT_STREQ(source, r.source) << r.why;
        if (r.source != nullptr) {
          EXPECT_EQ(vp, r.want) << r.why;
        }
      }
    }
    QE *qe = Qe();
    // The old value separates three outcomes: it is overwritten by a new period, removed by an
    // empty FORCE_VP, or left alone.
    qe_option_addint(qe, OZM_KEY_VP, 999);  // what an earlier step stored
    connector_checkvp(cc, qe, r.pdu_vp);
    // When no period is found and nothing is forced, the earlier 999 has to remain. With the empty
    // FORCE_VP the option must be gone, so INT_MIN comes back as the fallback of the read.
    int expect = r.want == INT_MIN && r.source == nullptr && strcmp(r.extra, "FORCE_VP=\n") != 0
                     ? 999
                     : r.want;
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_VP, INT_MIN), expect) << r.why;
    // Must come before connectors_free, while the instance still exists.
    TearDownUser(cc);
    connectors_free();
  }
}

TEST_F(Convert, ValidityPeriodToSend) {
  // MAX_VP only lowers a period: 1440 becomes 60, while 30 stays. Zero is a real limit and gives
  // 0, whereas -1 or no setting means no limit. A message without a period does not get one from
  // the limit.
  struct Row {
    const char *extra;
    int qe_vp;  // INT_MIN: none
    int want;
  } rows[] = {
      {"MAX_VP=0\n", 1440, 0},          {"MAX_VP=0\n", INT_MIN, INT_MIN},
      {"MAX_VP=60\n", 1440, 60},        {"MAX_VP=60\n", 30, 30},
      {"MAX_VP=-1\n", 1440, 1440},      {"", 1440, 1440},
  };
  for (const Row &r : rows) {
    connector_t *c = Smpp(r.extra);
    ASSERT_NE(c, nullptr) << r.extra;
    QE *qe = Qe();
    if (r.qe_vp != INT_MIN) qe_option_addint(qe, OZM_KEY_VP, r.qe_vp);
    EXPECT_EQ(connector_get_vp(c, qe), r.want) << r.extra << r.qe_vp;
    connectors_free();
  }
}

// ---- TON and NPI ----

TEST_F(Convert, TonAndNpiPrecedence) {
  // The order is forced value, value of the message, automatic pair or default. The automatic rows
  // give 5 and 0 for letters and 3 and 0 for a short code without any configured pair.
  struct Row {
    const char *why;
    const char *extra;
    int qe_ton;  // -1: none
    int dest;
    const char *address;
    int want_ton, want_npi;
  } rows[] = {
      {"forced beats the message", "FORCE_SOURCEADDRTON=2\nFORCE_SOURCEADDRNPI=9\n", 1, 0,
       "123456", 2, 9},
      {"the message beats the default", "DEFAULT_SOURCEADDRTON=4\n", 1, 0, "123456", 1, 0},
      {"the default", "DEFAULT_DESTADDRTON=4\nDEFAULT_DESTADDRNPI=8\n", -1, 1, "123456", 4, 8},
      {"automatic: alphanumeric", "AUTOMATICTONNPI=1\n", -1, 0, "Shop", 5, 0},
      {"automatic: short code", "AUTOMATICTONNPI=1\n", -1, 0, "1234", 3, 0},
      {"automatic: not for the destination",
       "AUTOMATICTONNPI=1\nDEFAULT_DESTADDRTON=1\nDEFAULT_DESTADDRNPI=1\n", -1, 1, "Shop", 1, 1},
  };
  for (const Row &r : rows) {
    connector_t *c = Smpp(r.extra);
    ASSERT_NE(c, nullptr) << r.why;
    QE *qe = Qe();
    if (r.qe_ton >= 0) {
      qe_option_addint(qe, r.dest ? OZM_KEY_DESTADDRTON : OZM_KEY_SOURCEADDRTON, r.qe_ton);
      // Stored as 0 and not left out, so the first row shows a forced NPI of 9 winning over a
      // value that is present.
      qe_option_addint(qe, r.dest ? OZM_KEY_DESTADDRNPI : OZM_KEY_SOURCEADDRNPI, 0);
    }
    // The length comes first in slice_t.
    slice_t addr{(uint32_t)strlen(r.address), r.address};
    EXPECT_EQ(connector_getaddrton(c, qe, r.dest, 1, addr), r.want_ton) << r.why;
    EXPECT_EQ(connector_getaddrnpi(c, qe, r.dest, 1, addr), r.want_npi) << r.why;
    connectors_free();
  }
}

TEST_F(Convert, StoringTonAndNpi) {
  connector_t *c = SmppIn("FORCE_SOURCEADDRTON_IN=2\nDEFAULT_DESTADDRTON_IN=4\n");
  ASSERT_NE(c, nullptr);
  // In the calls below the third argument is 0 for the source and 1 for the destination address,
  // and the fourth is 0 for incoming, which is why the settings ending in _IN apply.
  QE *qe = Qe();
  connector_setaddrton(c, qe, 0, 0, 1);   // forced wins over the given value
  connector_setaddrton(c, qe, 1, 0, -1);  // the default for none given
  connector_setaddrnpi(c, qe, 1, 0, 6);   // the given value
  connector_setaddrnpi(c, qe, 0, 0, -1);  // nothing set anywhere: nothing stored
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEADDRTON, -1), 2);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DESTADDRTON, -1), 4);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_DESTADDRNPI, -1), 6);
  // -1 is the fallback passed to the read, so getting it back means the option was never stored.
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEADDRNPI, -1), -1);
}

// ---- keyword and names ----

TEST_F(Convert, KeywordAndNames) {
  connector_t *c = Smpp();
  ASSERT_NE(c, nullptr);
  QE *qe = Qe();
  vbuf_t out;
  vbuf_init0(&out);
  // The buffer is filled beforehand to show that the keyword replaces the content and is not
  // appended. A message without a keyword must leave it empty, not with the old text.
  vbuf_append(&out, "stale");
  connector_getkeyword(c, qe, &out);
  EXPECT_EQ(str(out), "");
  qe_option_add(qe, OZM_KEY_KEYWORD, "STOP");
  connector_getkeyword(c, qe, &out);
  EXPECT_EQ(str(out), "STOP");
  vbuf_freeptr(&out);

  // Only 1 and 2 have names. The values on both sides of them, and a negative one, must give "UNK"
  // and not read outside a table.
  struct {
    int type;
    const char *name;
  } types[] = {{1, "IN"}, {2, "OUT"}, {0, "UNK"}, {3, "UNK"}, {-1, "UNK"}};
  for (auto &t : types) EXPECT_STREQ(connector_gettypestr(t.type), t.name);
  // The numbers are not consecutive: BOUND is 8, and nothing is claimed here about 5 to 7.
  struct {
    int state;
    const char *name;
  } states[] = {{1, "CONN"}, {2, "IDLE"}, {3, "ERROR"}, {4, "DEAD"}, {8, "BOUND"}};
  for (auto &s : states) EXPECT_STREQ(connector_getstatestr(s.state), s.name);
}

}  // namespace
