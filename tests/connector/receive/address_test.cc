// The incoming and outgoing address roads of a connector, in one table: each row configures a
// connector, sends a source and a destination down one road and checks the result code and the
// addresses that come out.
#include "tests/support/accessuser_fixture.h"
#include "base/list.h"
#include "connector/receive/address.h"
#include "connector/config/replace.h"
#include "policy/acl.h"
#include "tests/base/log_fixture.h"
#include "tests/connector/opts_fixture.h"

namespace {

// Selects both the function a row calls, connector_setaddresses for kIn and connector_getaddresses
// for kOut, and the last index of addressinfo in SetRule (0 for kIn, 1 for kOut).
enum Road { kIn, kOut };
// First index of addressinfo: a default address fills in for an empty one, a forced address
// replaces whatever was given.
enum { kDefault = 0, kForced = 1 };
// Second index of addressinfo. The values are array positions, so they must match the layout of
// the connector's table.
enum { kSrc = 0, kDst = 1 };

// Sets one configured address for one road. An empty text still counts as configured: a forced ""
// destination makes the row fail with CONNECTOR_ADDR_INVALID_DEST instead of letting "123"
// through.
void SetRule(connector_t *c, int kind, int which, Road road, const char *text) {
  vbuf_t *v = &c->addressinfo[kind][which][road == kIn ? 0 : 1].address;
  vbuf_init(v);
  vbuf_append2(v, text, static_cast<int>(strlen(text)));  // set, also when empty
}

// Builds a rule list from old prefix and new prefix pairs. The order of the pairs matters, since
// each rule works on the result of the one before: {"1","21"} then {"2","3"} turns 15 into 215 and
// then 315. The list is created with replace_destroy as the destructor of its rules.
list_t *Rules(std::initializer_list<std::pair<const char *, const char *>> rules) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, replace_destroy);
  for (const auto &r : rules)
    list_insertx(list, replace_create(slice_from_str(r.first), slice_from_str(r.second)));
  return list;
}

// The list is created on first use, so several calls on one connector add to the same list. The
// type decides whether the entry is matched against the source or the destination.
void Blacklist(connector_t *c, const char *address, acl_user_type_t type) {
  if (c->aclblack == nullptr) c->aclblack = acl_create(ACL_TYPE_BLACK);
  acl_add(c->aclblack, slice_from_str(address), ACL_ACCESS_REJECT, type);
}

// Compiles the pattern as given, without anchors or options. That "123ab" is refused for "[0-9]+"
// therefore has to come from the road under test demanding a full match, not from the pattern.
void ValidDest(connector_t *c, const char *pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  c->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern),
                                       PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  // A fatal assertion leaves just this helper; the row that called it still runs on and reports
  // its own mismatch.
  ASSERT_NE(c->valid_destaddr_in, nullptr);
}

// One row of the table. The rows are filled by position, so a field added or moved here shifts the
// values of every row.
struct Case {
  const char *what;
  Road road;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*setup)(connector_t *c);
  const char *source, *dest;
  int msgtype, subtype;  // subtype 0: none
  int rc;
  // Rows that expect an error put null here, which must not reach the string comparisons.
  const char *out_source, *out_dest;  // checked when rc is 0
  int forced_source;                  // incoming road: what forced_source reports
};

// For rows that need no configuration: the loop calls setup without a null check.
void None(connector_t *) {}

// Removal comes before the required prefix: 0049123 becomes 49123 and then +49123.
void RemoveAndRequire(connector_t *c) {
  connector_option_add(c, OZM_KEY_REMOVEPREFIX, "00");
  connector_option_add(c, OZM_KEY_REQUIREPREFIX, "+");
}

// Addresses longer than the rewriting buffer, and a prefix longer than the room in front of it.
const std::string kLongIn = "00" + std::string(250, '5');
// 252 characters go in; two are removed and one is added, so 251 come out. The table keeps c_str()
// pointers into these strings, so they must be defined above it and outlive it.
const std::string kLongOut = "+" + std::string(250, '5');
// 101 characters, which a rule puts in place of the two characters "+1".
const std::string kWidePrefix = "+" + std::string(100, '9');
const std::string kWideOut = kWidePrefix + "5";
// 180 characters go in. Without "00" and with "+" there are 179, and swapping "+1" for the
// 101-character prefix gives 278, so the address outgrows its input late, in the replacement step.
const std::string kNearlyLongIn = "001" + std::string(177, '5');
const std::string kNearlyLongOut = kWidePrefix + std::string(177, '5');
// The rule matches "+1", so it depends on the required "+" being added first: 15 becomes +15, then
// the wide prefix followed by 5.
void WideRule(connector_t *c) {
  RemoveAndRequire(c);
  c->replacements = Rules({{"+1", kWidePrefix.c_str()}});
}

// Expected values stand in the order rc, source, destination, forced_source. The last one is
// compared on the incoming road alone, so its 0 in outgoing rows says nothing.
const Case kCases[] = {
    // Forced and default addresses.
    {"forced destination", kOut, [](connector_t *c) { SetRule(c, kForced, kDst, kOut, "999"); },
     "1", "123", 1, 0, 0, "1", "999", 0},
    {"forced empty destination", kOut, [](connector_t *c) { SetRule(c, kForced, kDst, kOut, ""); },
     "1", "123", 1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"forced destination in", kIn, [](connector_t *c) { SetRule(c, kForced, kDst, kIn, "777"); },
     "1", "123", 1, 0, 0, "1", "777", 0},
    {"forced empty destination in", kIn,
     [](connector_t *c) { SetRule(c, kForced, kDst, kIn, ""); }, "1", "123", 1, 0,
     CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"forced source in", kIn, [](connector_t *c) { SetRule(c, kForced, kSrc, kIn, "SHOP"); },
     "1", "123", 1, 0, 0, "SHOP", "123", 1},
    {"forced empty source in is not reported", kIn,
     [](connector_t *c) { SetRule(c, kForced, kSrc, kIn, ""); }, "1", "123", 1, 0, 0, "", "123",
     0},
    {"default source fills an empty one", kOut,
     [](connector_t *c) { SetRule(c, kDefault, kSrc, kOut, "GW"); }, "", "123", 1, 0, 0, "GW",
     "123", 0},
    {"default source leaves a given one", kOut,
     [](connector_t *c) { SetRule(c, kDefault, kSrc, kOut, "GW"); }, "555", "123", 1, 0, 0,
     "555", "123", 0},
    {"default source in", kIn, [](connector_t *c) { SetRule(c, kDefault, kSrc, kIn, "DEF"); },
     "", "123", 1, 0, 0, "DEF", "123", 0},
    // Prefixes.
    {"remove and require prefix", kOut,
     [](connector_t *c) {
       connector_option_add(c, OZM_KEY_REMOVEPREFIX, "00");
       connector_option_add(c, OZM_KEY_REQUIREPREFIX, "+");
     },
     "1", "0049123", 1, 0, 0, "1", "+49123", 0},
    {"a long address", kOut, RemoveAndRequire, "1", kLongIn.c_str(), 1, 0, 0, "1",
     kLongOut.c_str(), 0},
    {"a prefix wider than the room in front", kOut, WideRule, "1", "15", 1, 0, 0, "1",
     kWideOut.c_str(), 0},
    {"a wide prefix on a nearly long address", kOut, WideRule, "1", kNearlyLongIn.c_str(), 1, 0,
     0, "1", kNearlyLongOut.c_str(), 0},
    {"require leaves a '+' address alone", kOut,
     [](connector_t *c) {
       // Neither option changes +49123: it does not start with "00", and it already has the "+",
       // which must not be doubled.
       connector_option_add(c, OZM_KEY_REMOVEPREFIX, "00");
       connector_option_add(c, OZM_KEY_REQUIREPREFIX, "+");
     },
     "1", "+49123", 1, 0, 0, "1", "+49123", 0},
    {"source prefixes", kOut,
     [](connector_t *c) {
       // The source has its own pair of options: 0049170 becomes +49170 while the destination
       // 0049123 keeps its zeros.
       connector_option_add(c, OZM_KEY_REMOVEPREFIX_SOURCEADDR, "00");
       connector_option_add(c, OZM_KEY_REQUIREPREFIX_SOURCEADDR, "+");
     },
     "0049170", "0049123", 1, 0, 0, "+49170", "0049123", 0},
    {"prefix options do not apply on the way in", kIn,
     [](connector_t *c) { connector_option_add(c, OZM_KEY_REMOVEPREFIX, "00"); }, "1",
     "0049123", 1, 0, 0, "1", "0049123", 0},
    // Replacement rules, each on the result of the one before.
    {"two replacement rules", kOut,
     [](connector_t *c) { c->replacements = Rules({{"1", "21"}, {"2", "3"}}); }, "1", "15", 1,
     0, 0, "1", "315", 0},
    {"two replacement rules in", kIn,
     [](connector_t *c) { c->replacements_in = Rules({{"1", "21"}, {"2", "3"}}); }, "1", "15",
     1, 0, 0, "1", "315", 0},
    {"empty old prefix prefixes everything", kOut,
     [](connector_t *c) { c->replacements = Rules({{"", "9"}}); }, "1", "15", 1, 0, 0, "1",
     "915", 0},
    {"source replacement rules", kOut,
     [](connector_t *c) { c->replacements_source = Rules({{"0", "+49"}}); }, "0170", "15", 1, 0,
     0, "+49170", "15", 0},
    {"source replacement rules in", kIn,
     [](connector_t *c) { c->replacements_source_in = Rules({{"+49", "0"}}); }, "+49170", "15",
     1, 0, 0, "0170", "15", 0},
    // E-mail on a connector for normal messages keeps what comes before the first '@'.
    {"e-mail out", kOut, None, "a@b", "user@example.com", 6, 0, 0, "a", "user", 0},
    {"e-mail in", kIn, None, "a@b", "user@example.com", 6, 0, 0, "a", "user", 0},
    {"e-mail on an MMS connector", kOut,
     [](connector_t *c) { c->default_msgtype = OZM_MSGTYPE_MMS; }, "a@b", "u@x", 6, 0, 0, "a@b",
     "u@x", 0},
    // Checks: 8 for the destination, 9 for the source.
    {"empty destination", kOut, None, "1", "", 1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr,
     nullptr, 0},
    {"blocked destination", kOut,
     [](connector_t *c) { Blacklist(c, "666", ACL_USER_DESTADDR); }, "1", "666", 1, 0,
     CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"blocked source", kOut, [](connector_t *c) { Blacklist(c, "666", ACL_USER_SOURCEADDR); },
     "666", "123", 1, 0, CONNECTOR_ADDR_INVALID_SOURCE, nullptr, nullptr, 0},
    {"blocked destination in", kIn,
     [](connector_t *c) { Blacklist(c, "666", ACL_USER_DESTADDR); }, "1", "666", 1, 0,
     CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"blocked source in", kIn, [](connector_t *c) { Blacklist(c, "666", ACL_USER_SOURCEADDR); },
     "666", "123", 1, 0, CONNECTOR_ADDR_INVALID_SOURCE, nullptr, nullptr, 0},
    {"the check sees the rewritten address", kOut,
     [](connector_t *c) {
       // The list holds "+666" but the message says 666, so the row is refused only if the check
       // runs after the prefix has been added.
       Blacklist(c, "+666", ACL_USER_DESTADDR);
       connector_option_add(c, OZM_KEY_REQUIREPREFIX, "+");
     },
     "1", "666", 1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    // Message types that need no destination.
    {"query in", kIn, None, "1", "", 13, 0, 0, "1", "", 0},
    {"delete in", kIn, None, "1", "", 14, 0, 0, "1", "", 0},
    {"modify in needs one", kIn, None, "1", "", 17, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr,
     nullptr, 0},
    {"normal in needs one", kIn, None, "1", "", 1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr,
     nullptr, 0},
    {"query out", kOut, None, "1", "", 13, 0, 0, "1", "", 0},
    {"delete out", kOut, None, "1", "", 14, 0, 0, "1", "", 0},
    {"modify out", kOut, None, "1", "", 17, 0, 0, "1", "", 0},
    {"login out", kOut, None, "1", "", 18, 0, 0, "1", "", 0},
    {"normal with subtype 131 out", kOut, None, "1", "", 1, 131, 0, "1", "", 0},
    {"normal with another subtype out", kOut, None, "1", "", 1, 130, CONNECTOR_ADDR_INVALID_DEST,
     nullptr, nullptr, 0},
    {"query response out needs one", kOut, None, "1", "", 15, 0, CONNECTOR_ADDR_INVALID_DEST,
     nullptr, nullptr, 0},
    // VALID_DESTADDR_IN must match the whole destination.
    {"valid destination", kIn, [](connector_t *c) { ValidDest(c, "[0-9]+"); }, "1", "12345", 1,
     0, 0, "1", "12345", 0},
    {"invalid destination", kIn, [](connector_t *c) { ValidDest(c, "[0-9]+"); }, "1", "12a45",
     1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"partly valid destination", kIn, [](connector_t *c) { ValidDest(c, "[0-9]+"); }, "1",
     "123ab", 1, 0, CONNECTOR_ADDR_INVALID_DEST, nullptr, nullptr, 0},
    {"the pattern sees the rewritten destination", kIn,
     [](connector_t *c) {
       // The received 0170 does not match this pattern; 49170, the result of the rule below, does.
       ValidDest(c, "49[0-9]+");
       c->replacements_in = Rules({{"0", "49"}});
     },
     "1", "0170", 1, 0, 0, "1", "49170", 0},
    // Masquerading that fails (only digits are masqueraded) leaves the address as it was.
    {"masquerade error out", kOut,
     [](connector_t *c) {
       // With two characters kept, the part to masquerade is "123a5", and its letter makes the
       // step fail. The result code must still be 0.
       vbuf_append(&c->masqkey, "ABCDE");
       c->prefixlength = 2;
     },
     "49123a5", "123", 1, 0, 0, "49123a5", "123", 0},
    {"unmasquerade error in", kIn,
     [](connector_t *c) {
       vbuf_append(&c->masqkey, "ABCDE");
       c->prefixlength = 2;
     },
     "1", "4912345", 1, 0, 0, "1", "4912345", 0},
};

class AddressRoads : public ConnectorOpts {};

// All rows share one connector and one message, so each relies on Reset to drop what the row
// before configured.
TEST_F(AddressRoads, Table) {
  for (const Case &k : kCases) {
    Reset();
    k.setup(c_);
    // Set before the addresses are handled because the type decides whether an empty destination
    // is accepted: incoming type 13 passes without one, type 17 does not.
    qe_option_replaceint(qe_, OZM_KEY_MSGTYPE, k.msgtype);
    if (k.subtype != 0) qe_option_replaceint(qe_, OZM_KEY_MSGSUBTYPE, k.subtype);
    std::string source, dest;
    int forced = 0;
    int rc;
    if (k.road == kIn) {
      rc = connector_setaddresses(cc_, qe_, static_cast<int>(strlen(k.source)), k.source,
                                  static_cast<int>(strlen(k.dest)), k.dest, &forced);
      source = Text(qe_option_get_slice(qe_, OZM_KEY_SOURCEADDR));
      dest = Text(qe_option_get_slice(qe_, OZM_KEY_DESTADDR));
    } else {
      // On this road the addresses are read from the message and the results go to separate
      // buffers; on the incoming road it is the other way round.
      qe_option_replace(qe_, OZM_KEY_SOURCEADDR, k.source);
      qe_option_replace(qe_, OZM_KEY_DESTADDR, k.dest);
      vbuf_t s, d;
      vbuf_init0(&s);
      vbuf_init0(&d);
      rc = connector_getaddresses(cc_, qe_, &s, &d);
      // Copied into strings here, since the buffers are freed before the comparisons below.
      source = Text(&s);
      dest = Text(&d);
      vbuf_freeptr(&s);
      vbuf_freeptr(&d);
      // The outgoing road never changes the message itself.
      EXPECT_EQ(Text(qe_option_get_slice(qe_, OZM_KEY_DESTADDR)), k.dest) << k.what;
    }
    // Not fatal, so one failing row does not hide the rest; the row's name identifies it in the
    // output.
    EXPECT_EQ(rc, k.rc) << k.what;
    // Error rows end here: their expected addresses are null.
    if (k.rc != 0) continue;
    EXPECT_EQ(source, k.out_source) << k.what;
    EXPECT_EQ(dest, k.out_dest) << k.what;
    if (k.road == kIn) {
      EXPECT_EQ(forced, k.forced_source) << k.what;
    }
  }
}

// Masquerading is tried only on an address longer than the kept prefix, on the outgoing source
// and the incoming destination; a failure is logged and the address goes on unchanged.
TEST_F(AddressRoads, MasqueradeIsTriedWhereItAppliesAndItsErrorIsLogged) {
  struct {
    const char *what;
    Road road;
    const char *source, *dest;
    // An address as long as this is not tried: "49" with 2. In the last case the source "4" is
    // ruled out the same way with 1, so a logged error could come only from the destination.
    int prefixlength;
    const char *logged;  // null: not tried
  } const cases[] = {
      {"outgoing source", kOut, "49123a5", "123", 2, "qe_masq: (smsc1,-1) Masquerade error"},
      {"incoming destination", kIn, "1", "4912345", 2, "qe_unmasq: (smsc1,-1) Masquerade error"},
      {"address within the kept prefix", kOut, "49", "123", 2, nullptr},
      {"outgoing destination is not masqueraded", kOut, "4", "4912345", 1, nullptr},
  };
  for (const auto &k : cases) {
    Reset();
    vbuf_append(&c_->masqkey, "ABCDE");
    c_->prefixlength = k.prefixlength;
    // A new capture for each case keeps the errors expected from the first two out of the text
    // searched for the last two.
    CapturedLog log;
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    int rc;
    if (k.road == kIn) {
      rc = connector_setaddresses(cc_, qe_, static_cast<int>(strlen(k.source)), k.source,
                                  static_cast<int>(strlen(k.dest)), k.dest, nullptr);
      // Copies the stored addresses into the same buffers the outgoing road fills, so both roads
      // share the checks below.
      vbuf_append_slice(&s, qe_option_get_slice(qe_, OZM_KEY_SOURCEADDR));
      vbuf_append_slice(&d, qe_option_get_slice(qe_, OZM_KEY_DESTADDR));
    } else {
      qe_option_replace(qe_, OZM_KEY_SOURCEADDR, k.source);
      qe_option_replace(qe_, OZM_KEY_DESTADDR, k.dest);
      rc = connector_getaddresses(cc_, qe_, &s, &d);
    }
    EXPECT_EQ(rc, 0) << k.what;
    EXPECT_EQ(Text(&s), k.source) << k.what;
    EXPECT_EQ(Text(&d), k.dest) << k.what;
    const std::string text = log.Text();
    if (k.logged != nullptr)
      EXPECT_NE(text.find(k.logged), std::string::npos) << k.what << "\n" << text;
    else
      EXPECT_EQ(text.find("Masquerade error"), std::string::npos) << k.what << "\n" << text;
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
  }
}

// The rewritten address and the received one are kept side by side: 0171 is stored as 49171 in
// DESTADDR and stays 0171 in ORIGDESTADDR.
TEST_F(AddressRoads, IncomingKeepsTheReceivedAddresses) {
  c_->replacements_in = Rules({{"0", "49"}});
  ASSERT_EQ(connector_setaddresses(cc_, qe_, 4, "0170", 4, "0171", nullptr), 0);
  EXPECT_EQ(Text(qe_option_get_slice(qe_, OZM_KEY_ORIGSOURCEADDR)), "0170");
  EXPECT_EQ(Text(qe_option_get_slice(qe_, OZM_KEY_ORIGDESTADDR)), "0171");
  EXPECT_EQ(Text(qe_option_get_slice(qe_, OZM_KEY_DESTADDR)), "49171");
  // An empty source is stored as no source at all.
  QE *q = qe_create();
  // An old value is put in first, so the null found below shows that an empty source removes the
  // option rather than merely not adding it.
  qe_option_replace(q, OZM_KEY_SOURCEADDR, "old");
  ASSERT_EQ(connector_setaddresses(cc_, q, 0, "", 3, "123", nullptr), 0);
  EXPECT_EQ(qe_option_get(q, OZM_KEY_SOURCEADDR), nullptr);
  EXPECT_EQ(qe_option_get(q, OZM_KEY_ORIGSOURCEADDR), nullptr);
  qe_free0(q);
}

// Both the connector and the logged-in user force a source here; the user's wins, and it is
// reported through forced just like the connector's.
TEST_F(AddressRoads, UsersForcedSourceOverridesTheConnectors) {
  SetRule(c_, kForced, kSrc, kIn, "CONN");
  accessuser_t *au = test_accessuser("alice");
  vbuf_append(&au->forcesourceaddr, "ALICE");
  cc_->au = au;
  int forced = 0;
  ASSERT_EQ(connector_setaddresses(cc_, qe_, 1, "1", 3, "123", &forced), 0);
  EXPECT_EQ(Text(qe_option_get_slice(qe_, OZM_KEY_SOURCEADDR)), "ALICE");
  EXPECT_EQ(forced, 1);
  // Detached before it is freed, so that the instance is not left with a dangling pointer.
  cc_->au = nullptr;
  accessuser_free(au);
}

// The same message gives a different destination depending on the connector's protocol alone. The
// source buffer may be null when just the destination is wanted.
TEST_F(AddressRoads, PapTakesTheMmsDestination) {
  c_->protocol = PROTOCOL_PAP;
  qe_option_replace(qe_, OZM_KEY_DESTADDR, "123");
  qe_option_replace(qe_, OZM_KEY_MMSDESTADDR, "456");
  vbuf_t d;
  vbuf_init0(&d);
  ASSERT_EQ(connector_getaddresses(cc_, qe_, nullptr, &d), 0);
  EXPECT_EQ(Text(&d), "456");
  c_->protocol = PROTOCOL_SMPP;
  // The buffer still holds "456" from the first call; expecting exactly "123" also checks that the
  // result replaces old content instead of being appended to it.
  ASSERT_EQ(connector_getaddresses(cc_, qe_, nullptr, &d), 0);
  EXPECT_EQ(Text(&d), "123");
  vbuf_freeptr(&d);
}

}  // namespace
