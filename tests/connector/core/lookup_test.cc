// A connector's overall state and the lookups by name: the state table over instance states with
// the hold and forced-closed marks, trailing blanks, removed connectors and the route targets'
// lookup.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "policy/routelisttype.h"
#include "tests/config/conf_fixture.h"

namespace {

// A registry, and the configuration of the groups (a temporary product directory).
class Registry : public ConfTest {
 protected:
  // The base fixture runs first because the group configuration lives in the temporary directory
  // it provides, and TearDown undoes the steps in the opposite order.
  void SetUp() override {
    ConfTest::SetUp();
    connectors_init();
    connectorgroups_init();
  }
  void TearDown() override {
    // Drops the name lookups that connector_install_hooks may have set, so that no route target
    // resolves names through a registry that is about to be freed.
    routetarget_set_names(nullptr);
    connectorgroups_cleanup();
    connectors_free();
    ConfTest::TearDown();
  }
  // The connector goes into the registry, so tests do not free what they get here; connectors_free
  // in TearDown ends it.
  connector_t *Add(const char *name, int type = 2) {
    connector_t *c = connector_create(name);
    c->type = type;
    connector_add(c);
    return c;
  }
};

TEST(ConnectorState, InstancesHoldAndForcedClose) {
  constexpr int kHold = CONNECTOR_FLAG_HOLD;
  constexpr int kForced = CONNECTOR_FLAG2_FORCED_CLOSED;
  const thread_state_t B = ZRTTHREADSTATE_BOUND, C = ZRTTHREADSTATE_CONNECTED,
                       I = ZRTTHREADSTATE_IDLE, E = ZRTTHREADSTATE_ERROR,
                       D = ZRTTHREADSTATE_DEAD, N = ZRTTHREADSTATE_NULL;
  struct {
    std::vector<thread_state_t> states;
    int flags, flags2;
    // The state sits in the low bits, with 0x10 added for hold and 0x1000 for forced closed:
    // 0x1014 is 0x1000 + 0x10 + 4. Forced closing also turns an all-idle connector's 2 into 4,
    // while connected (1), error (3) and bound (8) keep their value.
    int want;
  } cases[] = {
      {{}, 0, 0, 4},
      {{}, kHold, kForced, 0x1014},
      {{B, I, I}, 0, 0, 8},
      {{B, I, I}, kHold, 0, 0x18},
      {{C, I}, 0, 0, 1},
      {{C, B}, 0, 0, 8},
      {{I, I}, 0, 0, 2},
      {{E, E}, 0, 0, 3},
      {{E, I}, 0, 0, 4},
      {{D, I}, 0, 0, 4},
      {{N}, 0, 0, 4},
      {{I, I, I}, 0, kForced, 0x1004},
      {{C, I}, 0, kForced, 0x1001},
      {{E, E}, 0, kForced, 0x1003},
      // The forced-closed test sees the instances' state before the hold mark.
      {{I, I}, kHold, kForced, 0x1014},
      {{B}, kHold, kForced, 0x1018},
  };
  for (const auto &tc : cases) {
    // A new connector for each row keeps instances and flags of earlier rows out of the count. It
    // is never added to a registry, so the loop frees it itself.
    connector_t *c = connector_create("state");
    for (thread_state_t s : tc.states) cc_setstate(connector_createchild(c), s);
    connector_setflags(c, CONNECTOR_FLAGS_WORD0, tc.flags);
    connector_setflags(c, CONNECTOR_FLAGS_WORD1, tc.flags2);
    EXPECT_EQ(connector_getstate(c), tc.want)
        << tc.states.size() << " instances, flags 0x" << std::hex << tc.flags << " flags2 0x"
        << tc.flags2;
    connector_free(c);
  }
  // No connector at all reads the same as a connector without instances.
  EXPECT_EQ(connector_getstate(nullptr), 4);
}

TEST(ConnectorState, EndedInstancesDoNotCount) {
  connector_t *c = connector_create("state");
  connectorchild_t *bound = connector_createchild(c);
  // The second instance stays idle. Once the bound one has ended, the answer must be 2: 8 would
  // mean it still counts as bound, and 4 that it still counts as an instance that is not idle.
  connector_createchild(c);
  cc_setstate(bound, ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(connector_getstate(c), 8);
  connector_childexit(bound);
  EXPECT_EQ(connector_getstate(c), 2);
  connector_free(c);
}

TEST_F(Registry, LookupByName) {
  connector_t *smsc = Add("smsc1");
  connector_t *gone = Add("gone");
  connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  vbuf_t vb;
  vbuf_init0(&vb);
  struct {
    const char *name;
    // Non-zero lets the lookup return connectors marked as removed; with 0 they are passed over
    // although they are still registered.
    int find_gone;
    connector_t *want;
  } cases[] = {
      {"smsc1", 0, smsc},     {"smsc1  ", 0, smsc},   {"smsc1 \t", 0, smsc},
      {" smsc1", 0, nullptr}, {"smsc", 0, nullptr},   {"SMSC1", 0, nullptr},
      {"", 0, nullptr},       {"   ", 1, nullptr},    {"gone", 0, nullptr},
      {"gone", 1, gone},      {"gone ", 1, gone},     {"gone", 2, gone},  // any non-zero is 1
  };
  for (const auto &tc : cases) {
    std::string n = tc.name;
    EXPECT_EQ(connector_getbyname2(tc.name, tc.find_gone), tc.want) << "'" << n << "'";
    vbuf_set_slice(&vb, slice_from_str(tc.name));
    // The flag is reduced to 0 or 1 for this form, so the row with 2 tests the any-non-zero rule
    // on connector_getbyname2 only.
    EXPECT_EQ(connector_getbyname_vbuf(&vb, tc.find_gone ? 1 : 0), tc.want) << "'" << n << "'";
  }
  EXPECT_EQ(connector_getbyname("smsc1 "), smsc);
  EXPECT_EQ(connector_getbyname("gone"), nullptr);
  EXPECT_EQ(connector_getbyname(nullptr), nullptr);
  EXPECT_EQ(connector_getbyname_vbuf(nullptr, 1), nullptr);
  // Bit 0x1 alone decides for the length form.
  EXPECT_EQ(connector_get_by_name_and_len(4, "gone", 2), nullptr);
  // 3 contains bit 0x1 and finds the removed connector, whereas 2 above does not.
  EXPECT_EQ(connector_get_by_name_and_len(4, "gone", 3), gone);
  // The length bounds the name: "smsc1" within a longer text.
  EXPECT_EQ(connector_get_by_name_and_len(5, "smsc1xyz", 0), smsc);
  EXPECT_EQ(connector_get_by_name_and_len(0, "smsc1", 0), nullptr);
  EXPECT_EQ(connector_get_by_name_and_len(5, nullptr, 0), nullptr);
  vbuf_freeptr(&vb);
}

// The route targets resolve names through the installed lookups: blanks ignored, removed
// connectors never; a group name gives the group.
TEST_F(Registry, RouteTargetsUseTheLookup) {
  connector_t *smsc = Add("smsc1");
  connector_t *gone = Add("gone");
  connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  // Must precede rle_addout, which resolves the names through these hooks.
  connector_install_hooks();
  routetarget_t *target = routetarget_create();
  vbuf_t file;
  vbuf_init0(&file);
  for (const char *name : {"smsc1 ", "gone", "nosuch"})
    rle_addout(target, slice_from_str(name), &file);
  // Of the three names only "smsc1 " resolves; the removed and the unknown one add no entry. The
  // assertion stops the test before index 0 of an empty list is read.
  ASSERT_EQ(pbuf_size(&target->outs), 1);
  EXPECT_EQ(pbuf_getat(&target->outs, 0), smsc);
  routetarget_free(target);

  ASSERT_EQ(connectorgroup_create_all(build("CONNECTORGROUP grp <\nCONNECTOR=smsc1\n>\n"), 0), 0);
  // A fresh target, so the group is not mixed with the single connector added before.
  target = routetarget_create();
  rle_addout(target, slice_from_str("grp"), &file);
  EXPECT_EQ(target->group, connectorgroup_get(3, "grp"));
  // Needed beside the comparison above, which would also hold if both sides were null.
  EXPECT_NE(target->group, nullptr);
  routetarget_free(target);
  vbuf_freeptr(&file);
}

}  // namespace
