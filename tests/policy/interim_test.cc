// Route targets (adding connectors and groups by name, copies) and access-user records.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "policy/accesstype.h"
#include "policy/routelisttype.h"
#include "message/ozm.h"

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

TEST(AccessUser, CreateNamesTheUserAndLeavesDelayUnset) {
  accessuser_t *au = accessuser_create("alice");
  EXPECT_STREQ(au->user, "alice");
  EXPECT_EQ(au->perms, ACCESS_PERM_USER);
  EXPECT_EQ(au->dlr_delay.tv_sec, -1);
  accessuser_free(au);
  accessuser_free(nullptr);
}
