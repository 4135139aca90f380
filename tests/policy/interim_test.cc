// Route targets (adding connectors and groups by name, copies), access-user records, address
// lists, OAuth token files and throttling without rules.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "connector/connector.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/mapping.h"
#include "policy/oauth.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

namespace {

// Stand-ins for connectors and groups: their names, as static strings.
const char *const kConnectors[] = {"smsc1", "smsc2"};
const char *const kGroups[] = {"group1"};

connector_t *find_connector(slice_t name) {
  for (const char *c : kConnectors)
    if (slice_cmp_ptr(name, c)) return reinterpret_cast<connector_t *>(const_cast<char *>(c));
  return nullptr;
}

connectorgroup_t *find_group(slice_t name) {
  for (const char *g : kGroups)
    if (slice_cmp_ptr(name, g)) return reinterpret_cast<connectorgroup_t *>(const_cast<char *>(g));
  return nullptr;
}

slice_t connector_name(const connector_t *c) {
  return slice_from_str(reinterpret_cast<const char *>(c));
}

class RouteTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routetarget_names_t n = {find_connector, find_group, connector_name};
    routetarget_set_names(&n);
  }
  void TearDown() override { routetarget_set_names(nullptr); }
  int add(routetarget_t *t, const char *name) {
    return rle_addout(t, static_cast<int>(strlen(name)), name, nullptr);
  }
};

std::string str(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

}  // namespace

TEST_F(RouteTargetTest, ConnectorsAreAppendedInOrderAndUnknownNamesIgnored) {
  routetarget_t *t = routetarget_create();
  EXPECT_EQ(add(t, "smsc2"), 0);
  EXPECT_EQ(add(t, "nosuch"), 0);
  EXPECT_EQ(add(t, "smsc1"), 0);
  ASSERT_EQ(pbuf_size(&t->outs), 2);
  EXPECT_EQ(str(routetarget_outname(t, 0)), "smsc2");
  EXPECT_EQ(str(routetarget_outname(t, 1)), "smsc1");
  EXPECT_EQ(routetarget_outname(t, 2).len, 0u);
  // A target with connectors refuses a group.
  add(t, "group1");
  EXPECT_EQ(t->group, nullptr);
  routetarget_free(t);
}

TEST_F(RouteTargetTest, GroupExcludesConnectorsAndSecondGroup) {
  routetarget_t *t = routetarget_create();
  add(t, "group1");
  EXPECT_NE(t->group, nullptr);
  add(t, "smsc1");
  EXPECT_EQ(pbuf_size(&t->outs), 0);
  routetarget_free(t);
}

TEST_F(RouteTargetTest, DupCopiesConnectorsNamesAndOptionsButNotLoadBalancing) {
  routetarget_t *t = routetarget_create();
  add(t, "smsc1");
  t->lb = 1;
  vbuf_append(&t->username, "user");
  pbuf_append(&t->options, ozm_option_create_string(2, "123", 3));
  routetarget_t *copy = routetarget_dup(t);
  routetarget_free(t);
  EXPECT_EQ(copy->lb, 0);
  EXPECT_EQ(pbuf_size(&copy->outs), 1);
  EXPECT_EQ(vbuf_strcmp(&copy->username, "user"), 0);
  ASSERT_EQ(pbuf_size(&copy->options), 1);
  EXPECT_EQ(static_cast<ozm_option_t *>(pbuf_getat(&copy->options, 0))->key, 2);
  routetarget_free(copy);
  routetarget_t *empty = routetarget_dup(nullptr);
  EXPECT_EQ(pbuf_size(&empty->outs), 0);
  routetarget_free(empty);
}

// ---- address lists ----

namespace {

acl_t *list_of(acl_type_t type, std::initializer_list<std::pair<const char *, acl_action_t>> l) {
  acl_t *acl = acl_create(type);
  for (const auto &e : l) acl_add(acl, slice_from_str(e.first), e.second, ACL_USER_SOURCEADDR);
  return acl;
}

}  // namespace

TEST(AddressList, FirstMatchInFileOrderWithWildcardsAndRuns) {
  acl_t *acl = list_of(ACL_TYPE_BLACK, {{"491*", ACL_ACCESS_LOG},
                                        {"4912345", ACL_ACCESS_REJECT},
                                        {"4955555", ACL_ACCESS_REJECT},
                                        {"4955555", ACL_ACCESS_LOG}});
  struct Case {
    const char *address;
    acl_action_t want;
  } cases[] = {
      {"4912345", ACL_ACCESS_LOG},  // the wildcard comes first
      {"4955555", ACL_ACCESS_LOG},  // a later equal address replaced the earlier action
      {"4966666", ACL_ACCESS_NONE},
      {"", ACL_ACCESS_NONE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(xacl_get(acl, slice_from_str(c.address), ACL_USER_SOURCEADDR), c.want) << c.address;
  // Only source entries: a destination lookup is OK.
  EXPECT_EQ(xacl_get(acl, slice_from_str("1"), ACL_USER_DESTADDR), ACL_ACCESS_OK);
  acl_destroy(acl);
}

TEST(AddressList, EmptyAddressPassesBlackListsButNoWhiteList) {
  acl_t *black = list_of(ACL_TYPE_BLACK, {{"4912345", ACL_ACCESS_REJECT}});
  acl_t *white = list_of(ACL_TYPE_WHITE, {{"49*", ACL_ACCESS_OK}});
  acl_checklists_t only_black = {black, nullptr, nullptr, nullptr};
  acl_checklists_t with_white = {black, nullptr, nullptr, white};
  const char *by = nullptr;
  struct Case {
    const acl_checklists_t *lists;
    const char *address;
    acl_action_t want;
    const char *by;
  } cases[] = {
      {&only_black, "", ACL_ACCESS_OK, nullptr},
      {&only_black, "4912345", ACL_ACCESS_REJECT, "Connector Blacklist"},
      {&with_white, "", ACL_ACCESS_REJECT, "General Whitelist"},
      {&with_white, "4977777", ACL_ACCESS_OK, nullptr},
      {&with_white, "3312345", ACL_ACCESS_REJECT, "General Whitelist"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(acl_docheck(c.lists, slice_from_str(c.address), ACL_USER_SOURCEADDR, &by), c.want)
        << c.address;
    EXPECT_STREQ(by, c.by) << c.address;
  }
  acl_destroy(black);
  acl_destroy(white);
}

// ---- OAuth token files ----

TEST(OauthToken, SmppTokenSplitsAtTheFirstHyphen) {
  struct Case {
    const char *token;
    int result;
    const char *id, *password;
  } cases[] = {
      {"sysid-secret", 0, "sysid", "secret"},
      {"sysid-se-cret", 0, "sysid", "se-cret"},  // the password may hold hyphens
      {"nohyphen", -1, "", ""},
      {"-secret", -1, "", ""},
      {"sysid-", -1, "", ""},
  };
  for (const Case &c : cases) {
    slice_t id = {0, nullptr}, pw = {0, nullptr};
    EXPECT_EQ(oauth_token_split_smpp(slice_from_str(c.token), &id, &pw), c.result) << c.token;
    EXPECT_EQ(str(id), c.id) << c.token;
    EXPECT_EQ(str(pw), c.password) << c.token;
  }
}

TEST(OauthToken, FileReadableByOthersIsNotUsed) {
  char tmpl[] = "/tmp/kivoauthXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/oauth.smsc1";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("{\"ACCESS_TOKEN\":\"x\"}", fp);
  fclose(fp);
  chmod(path.c_str(), 0600);
  EXPECT_EQ(oauth_token_file_safe(path.c_str()), 1);
  chmod(path.c_str(), 0644);
  EXPECT_EQ(oauth_token_file_safe(path.c_str()), 0);
  EXPECT_EQ(oauth_token_file_safe(tmpl), 0);  // a directory
  unlink(path.c_str());
  rmdir(tmpl);
  oauth_token_info_t info;
  oauth_token_info_init(&info);
  EXPECT_EQ(info.token, nullptr);
  oauth_token_info_destroy(&info);
}

TEST(Throttling, NoRulesMeansEveryMessagePasses) {
  throttling_result_t result;
  throttling_result_init(&result);
  EXPECT_EQ(throttling_check(slice_from_str(""), nullptr, 1, 0, &result), THROTTLING_PASS);
  EXPECT_EQ(throttling_check_list(nullptr, nullptr, 0, 0, &result), THROTTLING_PASS);
  throttling_result_cleanup(&result);
}

// The address check of an instance asks its connector's lists: a black-listed source is refused,
// a destination must be on the white list, and an empty address is left to the roads to refuse.
TEST(SecurityCheck, ConnectorListsDecide) {
  connector_t *c = connector_create("smsc1");
  c->aclblack = acl_create(ACL_TYPE_BLACK);
  acl_add(c->aclblack, slice_from_str("123"), ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
  c->aclwhite = acl_create(ACL_TYPE_WHITE);
  acl_add(c->aclwhite, slice_from_str("4*"), ACL_ACCESS_OK, ACL_USER_DESTADDR);
  connectorchild_t *cc = connectorchild_create(c, 0);
  struct {
    const char *address;
    int usertype;
    int passes;
  } cases[] = {
      {"123", ACL_USER_SOURCEADDR, 0}, {"124", ACL_USER_SOURCEADDR, 1},
      {"456", ACL_USER_DESTADDR, 1},   {"789", ACL_USER_DESTADDR, 0},
      {"", ACL_USER_DESTADDR, 1},      {"456", 2, 0},
  };
  for (const auto &k : cases)
    EXPECT_EQ(security_docheck(cc, slice_from_str(k.address), k.usertype), k.passes)
        << k.address << " as " << k.usertype;
  EXPECT_EQ(security_docheck(nullptr, slice_from_str("123"), ACL_USER_SOURCEADDR), 1);
  connectorchild_destroy(cc);
  connector_free(c);  // frees both lists
}

// Without a masquerading scheme every call fails with the real scheme's input checks, so an
// address is never sent half-rewritten.
TEST(Masquerade, EveryCallFailsWithTheInputChecks) {
  char out[32];
  int outlen = sizeof(out);
  struct {
    const char *key;
    const char *digits;
    int want;
  } cases[] = {{"abcd", "123", -1}, {"abcde", "12a", -2}, {"abcde", "", -2}, {"abcde", "123", -1}};
  for (const auto &k : cases) {
    int len = static_cast<int>(strlen(k.digits));
    EXPECT_EQ(masquerade(k.key, k.digits, len, out, &outlen), k.want) << k.key << "/" << k.digits;
    EXPECT_EQ(demasquerade(k.key, k.digits, len, out, &outlen), k.want);
  }
}

