// Access-user records, address lists, OAuth token files and throttling without rules.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/oauth.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

// ---- address lists ----

namespace {

// A null slice pointer becomes "", because building a std::string from a null pointer is
// undefined. Slices that a failed call left at {0, nullptr} therefore compare equal to "".
std::string str(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

// Adds the entries in the order written, which the first-match rule depends on, and files each one
// as a source-address entry. The caller owns the list and must release it with acl_destroy.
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
  // The place in the record decides the name a refusal reports: a refusal from the first place is
  // "Connector Blacklist", one from the last is "General Whitelist". Both records share the same
  // black list, which is freed once at the end.
  acl_checklists_t only_black = {black, nullptr, nullptr, nullptr};
  acl_checklists_t with_white = {black, nullptr, nullptr, white};
  // Kept across the cases on purpose: "4977777" passes right after a refusal by "General
  // Whitelist" and still expects null, so a passing check has to clear the name left by the one
  // before.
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
    // Fresh slices for each token, so a result from the previous case cannot show through. When
    // the split returns -1 both parts must read as empty, even for "-secret" and "sysid-", where
    // one half is present.
    slice_t id = {0, nullptr}, pw = {0, nullptr};
    EXPECT_EQ(oauth_token_split_smpp(slice_from_str(c.token), &id, &pw), c.result) << c.token;
    EXPECT_EQ(str(id), c.id) << c.token;
    EXPECT_EQ(str(pw), c.password) << c.token;
  }
}

TEST(OauthToken, FileReadableByOthersIsNotUsed) {
  // A writable array, since mkdtemp replaces the X characters in place; afterwards it holds the
  // directory's real path.
  char tmpl[] = "/tmp/kivoauthXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/oauth.smsc1";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("{\"ACCESS_TOKEN\":\"x\"}", fp);
  fclose(fp);
  // Sets the mode explicitly, because the mode fopen gives a new file depends on the umask.
  chmod(path.c_str(), 0600);
  EXPECT_EQ(oauth_token_file_safe(path.c_str()), 1);
  chmod(path.c_str(), 0644);
  EXPECT_EQ(oauth_token_file_safe(path.c_str()), 0);
  // mkdtemp creates the directory with mode 0700, so access for others cannot be what makes this
  // 0.
  EXPECT_EQ(oauth_token_file_safe(tmpl), 0);  // a directory
  // The file has to go first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(tmpl);
  oauth_token_info_t info;
  // The record is uninitialised stack memory until this call; destroying it with a null token must
  // also work.
  oauth_token_info_init(&info);
  EXPECT_EQ(info.token, nullptr);
  oauth_token_info_destroy(&info);
}

TEST(Throttling, NoRulesMeansEveryMessagePasses) {
  throttling_result_t result;
  // One result record serves both calls below, with a single cleanup after them.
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
  // The white list holds only a destination entry, so sources are not measured against it: "124"
  // passes as a source although it does not match "4*".
  acl_add(c->aclwhite, slice_from_str("4*"), ACL_ACCESS_OK, ACL_USER_DESTADDR);
  connectorchild_t *cc = connectorchild_create(c, 0);
  // "456" passes as a destination, so its refusal in the last case comes from the user type 2
  // alone.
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
  // Without an instance there is no connector to take lists from, so even "123", refused above,
  // passes.
  EXPECT_EQ(security_docheck(nullptr, slice_from_str("123"), ACL_USER_SOURCEADDR), 1);
  // The instance was created on the connector, so it is destroyed before it.
  connectorchild_destroy(cc);
  connector_free(c);  // frees both lists
}

