// The list-valued connector keys: prefix replacements, substitution lists, the anchored
// destination pattern, SAT pool lists, proxy partners, local domains and local IP lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/config/replace.h"
#include "connector/core/core.h"
#include "tests/config/conf_fixture.h"

namespace {

// Texts as the configuration hands multi-valued keys over: a pbuf of vbuf_t.
struct Values {
  explicit Values(std::initializer_list<const char *> texts) {
    pbuf_init(&pbuf, 8, 8, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    for (const char *t : texts) pbuf_append(&pbuf, vbuf_createbuf(t));
  }
  ~Values() { pbuf_destroy(&pbuf); }
  Values(const Values &) = delete;
  Values &operator=(const Values &) = delete;
  pbuf_t pbuf;
};

// Log lines need a product directory for their files.
class ConnectorParse : public testing::Test {
 protected:
  KivDir dir_;
};

std::string Str(const vbuf_t *v) { return std::string(vbuf_notnull(v), vbuf_length(v)); }

// "old>new" for every entry, in list order, joined with blanks.
std::string Entries(list_t *list) {
  std::string out;
  if (list == nullptr) return "<null>";
  list_foreach(
      list,
      [](void *item, void *arg) {
        auto *r = static_cast<replace_t *>(item);
        auto *s = static_cast<std::string *>(arg);
        if (!s->empty()) *s += ' ';
        *s += Str(&r->oldstr) + ">" + Str(&r->newstr);
      },
      &out);
  return out;
}

struct ReplaceCase {
  std::vector<const char *> values;
  const char *entries;
  const char *log;  // a text the log must hold, or null
};

const ReplaceCase kReplace[] = {
    {{"0049/0,0044/0"}, "0049>0 0044>0", "connector_parsereplaceentry: Add `0049' -> `0'\n"},
    {{"a/b/c/d"}, "a>b c>d", nullptr},
    {{"\\/x/y"}, "/x>y", nullptr},
    {{"abc,"}, "<null>", "connector_parsereplaceentry: Ignore `abc'\n"},
    {{"abc"}, "<null>", nullptr},  // still in its old part at the end: dropped
    {{"/49"}, ">49", nullptr},     // an empty old part puts the new one in front
    {{" 00 49 / 0 , ,1\\ 2/3"}, "0049>0 1 2>3", nullptr},
    {{"a\\,b/c\\/d"}, "a,b>c/d", nullptr},
    {{"1/", "2/x", ""}, "1> 2>x", nullptr},  // every value into one list
    {{}, "<null>", nullptr},
    {{", ,"}, "<null>", nullptr},
};

TEST_F(ConnectorParse, ReplacePrefixLists) {
  for (const ReplaceCase &rc : kReplace) {
    Values values{};
    for (const char *v : rc.values) pbuf_append(&values.pbuf, vbuf_createbuf(v));
    LogLines log;
    list_t *list = connector_parsereplacelist(&values.pbuf);
    const std::string &text = log.text();
    std::string label = rc.values.empty() ? "(none)" : rc.values[0];
    EXPECT_EQ(Entries(list), rc.entries) << label;
    if (rc.log != nullptr) {
      EXPECT_NE(text.find(rc.log), std::string::npos) << text;
    }
    if (list != nullptr) kivlist_free(list);
  }
}

TEST_F(ConnectorParse, RegexpListHasAnEntryPerValueAndNoneWithoutValues) {
  Values none{};
  EXPECT_EQ(connector_parseregexplist(&none.pbuf), nullptr);
  Values two{"s/^00/+/", "s/x/y/"};
  sublist_t *list = connector_parseregexplist(&two.pbuf);
  EXPECT_NE(list, nullptr);
  sublist_free(list);
}

bool Matches(pcre2_code *code, const char *subject) {
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0, 0,
                       md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

TEST_F(ConnectorParse, ValidDestaddrPatternIsAnchoredAlternation) {
  connector_t *c = connector_create("c1");
  {
    Values values{"49[0-9]+", "44"};
    LogLines log;
    pcre2_code *code = connector_compile_regexplist(c, &values.pbuf);
    const std::string &text = log.text();
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(Matches(code, "4917"));
    EXPECT_TRUE(Matches(code, "4400"));
    EXPECT_FALSE(Matches(code, "0049"));  // anchored at the start
    pcre2_code_free(code);
    EXPECT_NE(text.find("connector_compile_regexplist: c1 valid destaddr `44'\n"),
              std::string::npos);
  }
  {
    Values bad{"4[9"};
    LogLines log;
    EXPECT_EQ(connector_compile_regexplist(c, &bad.pbuf), nullptr);
    EXPECT_NE(log.text().find("connector_compile_regexplist: c1 compiled regexp `(4[9)' failed: "
                              "error `missing terminating ] for character class' at pos 5\n"),
              std::string::npos)
        << log.text();
  }
  connector_free(c);
}

TEST_F(ConnectorParse, UnknownSatPoolsLeaveTheirSlots) {
  connector_t *c = connector_create("c1");
  Values names{"p1", "p2"};
  LogLines log;
  pbuf_t *pools = connector_findsatpools(c, &names.pbuf);
  log.text();
  ASSERT_NE(pools, nullptr);
  EXPECT_EQ(pbuf_size(pools), 2);
  EXPECT_EQ(pbuf_getat(pools, 0), nullptr);
  EXPECT_EQ(log.count("connector_findsatpools: c1 can't find SAT pool p"), 2);
  EXPECT_NE(log.text().find("can't find SAT pool p2\n"), std::string::npos);
  pbuf_free(pools);
  connector_free(c);
}

struct ProxyCase {
  const char *value;
  const char *partners;  // names joined with blanks; null: no list
  int flags;
};

const ProxyCase kProxy[] = {
    {"a, b", "a b", 4},
    {"a,b/LB", "a b", 2},
    {"a/MULTI", "a", 0x10},
    {"a", "a", 0},
    {"a/lb", "a", 0},            // flag texts are exact
    {"a/LB,b", "a", 0},          // the flags part ends the list
    {" ,a  b,,c ", "a b c", 4},
    {"", nullptr, 0},
    {" , ", nullptr, 0},
};

TEST_F(ConnectorParse, ProxyPartnerLists) {
  for (const ProxyCase &pc : kProxy) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, pc.value);
    proxyconfig_t *config = proxy_parse(&v);
    vbuf_freeptr(&v);
    if (pc.partners == nullptr) {
      EXPECT_EQ(config, nullptr) << pc.value;
      continue;
    }
    ASSERT_NE(config, nullptr) << pc.value;
    std::string names;
    for (int i = 0; i < pbuf_size(&config->entries); i++) {
      auto *e = static_cast<proxyentry_t *>(pbuf_getat(&config->entries, i));
      if (!names.empty()) names += ' ';
      names += Str(&e->name);
      EXPECT_EQ(e->connector, nullptr);
    }
    EXPECT_EQ(names, pc.partners) << pc.value;
    EXPECT_EQ(config->flags, pc.flags) << pc.value;
    proxy_clear(config);
  }
}

TEST_F(ConnectorParse, LocalDomains) {
  EXPECT_EQ(connector_parsedomains(""), nullptr);
  EXPECT_EQ(connector_parsedomains(" , "), nullptr);
  LogLines log;
  pbuf_t *d = connector_parsedomains("example.com, example.org\tmail.example.net,");
  log.text();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(pbuf_size(d), 3);
  EXPECT_EQ(Str(static_cast<vbuf_t *>(pbuf_getat(d, 0))), "example.com");
  EXPECT_EQ(Str(static_cast<vbuf_t *>(pbuf_getat(d, 2))), "mail.example.net");
  EXPECT_NE(log.text().find("connector_parsedomains: Add local domain example.org\n"),
            std::string::npos);
  pbuf_free(d);
}

struct IpsCase {
  const char *value;
  int entries;      // -1: refused
  const char *log;  // a text the log must hold, or null
};

const IpsCase kIps[] = {
    {"10.0.0.0/8, ::1", 2, "connector_parseips: parsing local ips `10.0.0.0/8, ::1'\n"},
    {"10.0.0.1;", -1, "connector_parseips: Parse error at pos 8 in `10.0.0.1;'\n"},
    {"192.168.1.1 fe80::1/64,127.0.0.1", 3, nullptr},
    {"", 0, nullptr},
    {"localhost", -1, "Parse error at pos 0 in `localhost'\n"},
    {"10.0.0.0/", -1, "Parse error at pos 9 in `10.0.0.0/'\n"},
    {"10.0.0.0/8x", -1, "Parse error at pos 10"},
    {"10.0.0.0/33", -1, "connector_parseips: Can't parse address 10.0.0.0\n"},
    {"1.2.3", -1, "connector_parseips: Can't parse address 1.2.3\n"},
};

TEST_F(ConnectorParse, LocalIpLists) {
  for (const IpsCase &ic : kIps) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, ic.value);
    LogLines log;
    pbuf_t *ips = connector_parseips(&v);
    vbuf_freeptr(&v);
    const std::string &text = log.text();
    if (ic.entries < 0) {
      EXPECT_EQ(ips, nullptr) << ic.value;
    } else {
      ASSERT_NE(ips, nullptr) << ic.value;
      EXPECT_EQ(pbuf_size(ips), ic.entries) << ic.value;
    }
    if (ic.log != nullptr) {
      EXPECT_NE(text.find(ic.log), std::string::npos) << text;
    }
    pbuf_free(ips);
  }
}

}  // namespace
