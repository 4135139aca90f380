// Decoded messages: initial values, text-model parsing and the SQL log column tables.
#include <gtest/gtest.h>

#include <string>

#include "base/vbuftype.h"
#include "connector/send/qepdu.h"
#include "message/record/messagetype.h"

namespace {

// Covers a decoded message from its initial values to its release, the splitting of a text into
// options according to a model, and the lookup of log tables and their columns. The parser walks
// model and text together: each model word names the option that receives the next piece of text,
// and the separator after the word decides where that piece ends. Results are read from an option
// list that each parsing case owns. The option registry is set up once before all tests.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

TEST(Message, InitialValues) {
  message_t *m = message_create();
  ASSERT_NE(m, nullptr);
  // The smallest int, written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(m->vp, -2147483647 - 1);
  EXPECT_EQ(m->sourceport, -1);
  EXPECT_EQ(m->destport, -1);
  EXPECT_EQ(m->concatsmsref, -1);
  EXPECT_EQ(m->destaddr_ton, OZM_ADDRTON_NOT_SET);
  EXPECT_EQ(m->sourceaddr_npi, OZM_ADDRNPI_NOT_SET);
  EXPECT_EQ(m->charcode, 0);
  EXPECT_EQ(m->deltime, 0);
  // Gives message_free a text, an option and a PDU to release, not just an empty message.
  vbuf_append(&m->message, "text");
  ozm_option_add(&m->oh, OZM_KEY_NOTE, "n");
  pbuf_append(&m->pdus, qepdu_create());
  message_free(m);
  message_init(nullptr);
}

// The PDU module installs its own release; every message made afterwards frees its PDUs with it.
TEST(Message, PdusAreFreedByTheInstalledRelease) {
  // Static because a lambda passed as a plain function pointer cannot capture a local. It is reset
  // by hand since its value would otherwise carry over when the tests are repeated in one process.
  static int released;
  released = 0;
  message_set_pdu_free([](void *pdu) {
    released++;
    free(pdu);
  });
  message_t *m = message_create();
  pbuf_append(&m->pdus, malloc(8));
  pbuf_append(&m->pdus, malloc(8));
  message_free(m);
  // Taken out again so that messages made by later tests do not use this lambda.
  message_set_pdu_free(nullptr);
  EXPECT_EQ(released, 2);
}

struct Parsed {
  ozm_oh_t oh;
  Parsed(const char *model, const std::string &text, int kwmaxlen, int charset = 3) {
    ozm_oh_init(&oh, 0);
    parse_message(&oh, model, text.data(), (int)text.size(), kwmaxlen, charset);
  }
  ~Parsed() { ozm_oh_destroy(&oh); }
  std::string get(int key) const {
    int len = 0;
    const char *p = ozm_oh_get2(&oh, key, &len);
    return p ? std::string(p, len) : "<none>";
  }
};

// A comma in the model ends a value at the next comma, a blank ends it at white space. MESSAGE
// after KEYWORD gets the keyword as well: with a limit of 2, "INFO two words" gives the keyword
// "IN" and the message "IN two words". When the text runs out, as with "123" for three model
// words, the next option is added empty and the one after it is not added.
TEST(ParseMessage, ModelCases) {
  struct Case {
    const char *why;
    const char *model;
    std::string text;
    int kwmaxlen;
    int key1;
    const char *want1;
    int key2;
    const char *want2;
  } cases[] = {
      {"keyword then message", "KEYWORD MESSAGE", "INFO two words", 10, OZM_KEY_KEYWORD, "INFO",
       OZM_KEY_MESSAGE, "INFO two words"},
      {"cut keyword stays in front", "KEYWORD MESSAGE", "INFO two words", 2, OZM_KEY_KEYWORD, "IN",
       OZM_KEY_MESSAGE, "IN two words"},
      {"comma-separated address", "DESTADDR,MESSAGE", "123,hello", 10, OZM_KEY_DESTADDR, "123",
       OZM_KEY_MESSAGE, "hello"},
      {"unknown model word consumes nothing", "FOO,DESTADDR,MESSAGE", "123,hello", 10,
       OZM_KEY_DESTADDR, "123", OZM_KEY_MESSAGE, "hello"},
      {"text ends before the model", "DESTADDR,SOURCEADDR,MESSAGE", "123", 10, OZM_KEY_SOURCEADDR,
       "", OZM_KEY_MESSAGE, "<none>"},
      {"origin is consumed without option", "ORIGIN,DESTADDR,MESSAGE", "x,5,hi", 10,
       OZM_KEY_ORIGIN, "<none>", OZM_KEY_DESTADDR, "5"},
      {"latin-1 white space ends a blank-separated value", "KEYWORD MESSAGE", "STOP\tnow", 10,
       OZM_KEY_KEYWORD, "STOP", OZM_KEY_MESSAGE, "STOP\tnow"},
      {"number instead of keyword", "8,16", "42,body", 10, OZM_KEY_DESTADDR, "42", OZM_KEY_MESSAGE,
       "body"},
  };
  for (const Case &c : cases) {
    Parsed p(c.model, c.text, c.kwmaxlen);
    EXPECT_EQ(p.get(c.key1), c.want1) << c.why;
    EXPECT_EQ(p.get(c.key2), c.want2) << c.why;
  }
}

// The character set decides what counts as white space. With 1 the line feed ends the keyword;
// with 2 it is ordinary data, so the whole text becomes the keyword and nothing is left for the
// message.
TEST(ParseMessage, GsmLineFeedEndsBlankSeparatedKeyword) {
  Parsed gsm("KEYWORD MESSAGE", "HELP\nme", 10, 1);
  EXPECT_EQ(gsm.get(OZM_KEY_KEYWORD), "HELP");
  Parsed raw("KEYWORD MESSAGE", "HELP\nme", 10, 2);
  EXPECT_EQ(raw.get(OZM_KEY_KEYWORD), "HELP\nme");
  EXPECT_EQ(raw.get(OZM_KEY_MESSAGE), "<none>");
}

TEST(ParseMessage, EmptyModelOrTextAddsNothing) {
  Parsed a("", "text", 10);
  EXPECT_EQ(ozm_oh_noptions(&a.oh), 0);
  // Set up by hand because Parsed takes a std::string and could not pass a null text.
  ozm_oh_t oh;
  ozm_oh_init(&oh, 0);
  parse_message(&oh, "MESSAGE", nullptr, 0, 10, 3);
  EXPECT_EQ(ozm_oh_noptions(&oh), 0);
  ozm_oh_destroy(&oh);
}

// Each call returns the position where the next one continues and reports the separator that ended
// the word: a comma after DESTADDR, 0 at the end of the model. A further call at the end returns
// null, which stops a loop over the words.
TEST(ParseGetKeyword, WalksKeywordsAndSeparators) {
  slice_t kw;
  int sep = -1;
  const char *p = parse_getkeyword("DESTADDR,MESSAGE", &kw, &sep);
  EXPECT_TRUE(slice_cmp_ptr(kw, "DESTADDR"));
  EXPECT_EQ(sep, ',');
  p = parse_getkeyword(p, &kw, &sep);
  EXPECT_TRUE(slice_cmp_ptr(kw, "MESSAGE"));
  EXPECT_EQ(sep, 0);
  EXPECT_EQ(parse_getkeyword(p, &kw, &sep), nullptr);
}

TEST(TableInfo, TablesAndColumns) {
  // Table names are matched without regard to case: this lower-case name and "FilterLog" below
  // both find their tables.
  const tableinfo_t *cl = tableinfo_find("connectorlog");
  ASSERT_NE(cl, nullptr);
  EXPECT_STREQ(cl->name, "CONNECTORLOG");
  EXPECT_STREQ(cl->idname, "logid");
  EXPECT_EQ(tableinfo_findcol(cl, OZM_KEY_STATUS), nullptr) << "STATUS is a filter log column only";
  ASSERT_NE(tableinfo_findcol(cl, OZM_KEY_SCTS), nullptr);
  EXPECT_EQ(tableinfo_findcol(cl, OZM_KEY_SCTS)->valuetype, OZM_TYPE_TIME);
  const tableinfo_t *fl = tableinfo_find("FilterLog");
  ASSERT_NE(fl, nullptr);
  ASSERT_NE(tableinfo_findcol(fl, OZM_KEY_ID), nullptr);
  EXPECT_EQ(tableinfo_findcol(fl, OZM_KEY_ID)->valuetype, OZM_TYPE_INT64)
      << "ids of nodes above 0 need 64 bits";
  int n = 0;
  // The column list ends with an entry whose key is 0, so a new column has to go before it. The
  // count is pinned, and adding or removing a column means changing it here.
  for (const ozm_colinfo_t *c = cl->dbcols; c->key; c++) n++;
  EXPECT_EQ(n, 33);
  n = 0;
  for (const ozm_colinfo_t *c = fl->dbcols; c->key; c++) n++;
  EXPECT_EQ(n, 24);
  EXPECT_EQ(tableinfo_find("routelog"), nullptr);
  // A null table is accepted, so the result of a failed lookup can be passed straight on.
  EXPECT_EQ(tableinfo_findcol(nullptr, 1), nullptr);
}

}  // namespace
