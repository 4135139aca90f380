// Parameters of API requests: form data split into pairs (bare values, two "=", dropped pairs,
// escapes), JSON members by type with their recodings, and the keyword table that files each
// parameter into its field or an entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/vbuftype.h"
#include "message/ozm.h"
#include "web/postdata.h"

namespace {

std::string Text(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

// One parameter as the record keeps it: "KEY=value" for a keyword's field or entry, "name=value"
// for an entry without keyword, "DESTADDR=..." per recipient.
std::vector<std::string> Contents(const postdata_t &pd) {
  std::vector<std::string> out;
  const struct {
    const char *name;
    const vbuf_t *field;
  } fields[] = {{"ID", &pd.id},         {"SOURCEADDR", &pd.sourceaddr}, {"USERNAME", &pd.username},
                {"PASSWORD", &pd.password}, {"MESSAGE", &pd.message},
                {"IMPERSONATED", &pd.impersonated}};
  for (const auto &f : fields)
    if (vbuf_length(f.field) > 0) out.push_back(std::string(f.name) + "=" + Text(f.field));
  for (int i = 0; i < pbuf_size(pd.dests); i++)
    out.push_back("DESTADDR=" + Text(static_cast<const vbuf_t *>(pbuf_getat(pd.dests, i))));
  for (int i = 0; i < pbuf_size(pd.entries); i++) {
    const auto *e = static_cast<const pdentry_t *>(pbuf_getat(pd.entries, i));
    std::string name = e->key != nullptr ? std::string("#") + e->key->keyword : Text(&e->keyname);
    out.push_back(name + "=" + Text(&e->value));
  }
  return out;
}

class Postdata : public testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    postdata_init(&pd_);
  }
  void TearDown() override { postdata_destroy(&pd_); }
  std::vector<std::string> Form(const std::string &text) {
    postdata_destroy(&pd_);
    postdata_init(&pd_);
    EXPECT_EQ(postdata_parse(slice_t{static_cast<uint32_t>(text.size()), text.data()},
                             postdata_add, &pd_),
              1);
    return Contents(pd_);
  }
  std::vector<std::string> Json(const std::string &text, int expect = 1) {
    postdata_destroy(&pd_);
    postdata_init(&pd_);
    EXPECT_EQ(postdata_parse_json(text.data(), static_cast<int>(text.size()), postdata_add, &pd_),
              expect)
        << text;
    return Contents(pd_);
  }
  postdata_t pd_;
};

using Params = std::vector<std::string>;

TEST_F(Postdata, FormTextSplitsIntoParameters) {
  struct Case {
    const char *text;
    Params want;
  } cases[] = {
      // A bare segment is one more value of the key before it.
      {"DESTADDR=46700000001&46700000002&MESSAGE=hi",
       {"MESSAGE=hi", "DESTADDR=46700000001", "DESTADDR=46700000002"}},
      // Two "=" in a segment: the text between them is the key.
      {"a=MESSAGE=hello", {"MESSAGE=hello"}},
      // Keys keep their case; a keyword's number selects it, in any base.
      {"message=lower&16=upper", {"MESSAGE=upper", "message=lower"}},
      {"0x10=hex&2=046", {"SOURCEADDR=046", "MESSAGE=hex"}},
      {"020=octal", {"MESSAGE=octal"}},
      // The sender is recoded from UTF-8 to ISO-8859-1.
      {"SOURCEADDR=S%C3%A9%E2%82%AC", {"SOURCEADDR=S\xe9?"}},
      // A number with trailing text, or without keyword, is a name of its own.
      {"16x=a&9999=b", {"16x=a", "9999=b"}},
      // Empty keys and empty values give nothing; the key stays for later values.
      {"=x&MESSAGE=&&MESSAGE&x", {"MESSAGE=x"}},
      {"lone&DESTADDR=1", {"DESTADDR=1"}},
      // Escapes and "+" in keys and values; CR and LF end a value like "&".
      {"MESS%41GE=a+b%26c%0d&ID=7\r\nUSERNAME=u\n", {"ID=7", "USERNAME=u", "MESSAGE=a b&c\r"}},
      // Other keywords become entries under their handle; the last value of a field wins.
      {"PASSWORD=p1&PASSWORD=p2&DCS=8&IMPERSONATED=bob",
       {"PASSWORD=p2", "IMPERSONATED=bob", "#DCS=8"}},
      {"", {}},
  };
  for (const Case &k : cases) EXPECT_EQ(Form(k.text), k.want) << k.text;
}

TEST_F(Postdata, FormMissingTextIsFalse) {
  EXPECT_EQ(postdata_parse(slice_t{0, nullptr}, postdata_add, &pd_), 0);
  EXPECT_EQ(postdata_parse(slice_t{3, "a=b"}, nullptr, nullptr), 1);
}

TEST_F(Postdata, MsgtypeIsDecimal) {
  Form("MSGTYPE=3");
  EXPECT_EQ(pd_.msgtype, OZM_MSGTYPE_BINARY);
  Form("MSGTYPE=x");
  EXPECT_EQ(pd_.msgtype, OZM_MSGTYPE_NOT_SET);
  Form("ID=1");
  EXPECT_EQ(pd_.msgtype, OZM_MSGTYPE_NORMAL);
}

TEST_F(Postdata, JsonMembersByType) {
  struct Case {
    const char *text;
    Params want;
  } cases[] = {
      // MESSAGE stays UTF-8; other strings are recoded to ISO-8859-1 ("?" outside it).
      {R"({"message":"h\u00e9 \u20ac","SourceAddr":"S\u00e9\u20ac"})",
       {"SOURCEADDR=S\xe9?", "MESSAGE=h\xc3\xa9 \xe2\x82\xac"}},
      // Selected by number, the same keywords are treated alike; SOURCEADDR is recoded once.
      {R"({"2":"\u00e9","16":"\u00e9","14":"\u0001"})",
       {"SOURCEADDR=\xe9", "MESSAGE=\xc3\xa9", "#UDH=01"}},
      {R"({"destaddr":"1","DESTADDR":"2","dcs":8,"x":"\u00e9"})",
       {"DESTADDR=1", "DESTADDR=2", "#DCS=8", "X=\xe9"}},
      // UDH: the Latin-1 bytes as upper-case hexadecimal.
      {R"({"udh":"\u0005\u0000\u00ff"})", {"#UDH=0500FF"}},
      // Booleans, reals, null, arrays and objects are dropped; so are empty strings.
      {R"({"a":true,"b":1.5,"c":null,"d":[1],"e":{"f":1},"g":"","ID":-12})", {"ID=-12"}},
      {"{}", {}},
  };
  for (const Case &k : cases) EXPECT_EQ(Json(k.text), k.want) << k.text;
}

TEST_F(Postdata, JsonThatIsNoObjectIsFalse) {
  for (const char *text : {"", "[1,2]", "\"MESSAGE\"", "12", "{\"a\":", "{\"a\":1} x", "null"})
    EXPECT_EQ(Json(text, 0), Params{}) << text;
  EXPECT_EQ(postdata_parse_json(nullptr, 0, postdata_add, &pd_), 0);
  EXPECT_EQ(postdata_parse_json("{\"a\":1}", 7, nullptr, nullptr), 1);
}

TEST_F(Postdata, AddIgnoresWhatIsMissing) {
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, "MESSAGE");
  postdata_add(nullptr, &key, "x", 1);
  postdata_add(&pd_, nullptr, "x", 1);
  postdata_add(&pd_, &key, nullptr, 1);
  postdata_add(&pd_, &key, "x", 0);
  EXPECT_EQ(Contents(pd_), Params{});
  vbuf_freeptr(&key);
  postdata_init(nullptr);
  postdata_destroy(nullptr);
  pdentry_free(nullptr);
}

}  // namespace
