// Queue sizes and the queue limits: the per-user lists are counted, the queue service's count is
// asked at most once a second, MAXQUEUESIZE makes a connector full for target choice and the soft
// limit only asks the caller to slow down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "message/backend.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"
#include "tests/config/conf_fixture.h"

namespace {

// A connector whose queue lists hold real entries (freed with the connector).
class Queued {
 public:
  explicit Queued(const char *name) : c_(connector_create(name)) {
    c_->type = 2;
    connectors_init();
    connector_add(c_);
    connector_createchild(c_);
  }
  Queued(const Queued &) = delete;
  Queued &operator=(const Queued &) = delete;

  // n more entries in the list of that user (" " for the shared list).
  void Add(const char *user, int n) {
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, user);
    list_t *l = static_cast<list_t *>(tree_getvalue(c_->queues, &key));
    if (l == nullptr) {
      l = list_create(LISTTYPE_LL, nullptr, nullptr);
      tree_setvalue(c_->queues, &key, l);  // freed with its entries by the connector
    }
    vbuf_freeptr(&key);
    for (int i = 0; i < n; i++) list_insert(l, qe_create());
  }
  connector_t *get() const { return c_; }

 private:
  connector_t *c_;
};

class QueueSizeTest : public testing::Test {
 protected:
  void TearDown() override { connectors_free(); }
};

TEST_F(QueueSizeTest, CountsEveryUserList) {
  Queued q("out");
  EXPECT_EQ(connector_queuesize(q.get(), 100, 0), 0);
  q.Add(" ", 3);
  q.Add("alice", 2);
  q.Add("bob", 1);
  EXPECT_EQ(connector_queuesize(q.get(), 100, 0), 6);
  EXPECT_EQ(connector_queuesize(q.get(), 100, 1), 6);  // no queue service: nothing stored
  EXPECT_EQ(connector_queuesize(nullptr, 100, 1), 0);
}

int g_service_asked = 0;
int ServiceQueueSize(connector_t *) {
  g_service_asked++;
  return 40;
}

TEST_F(QueueSizeTest, QueueServiceIsAskedAtMostOnceASecond) {
  qe_db_backend_t service = {};
  service.queuesize = ServiceQueueSize;
  qe_db_register_service(&service);
  qe_db_setbackend(BACKEND_SERVICE);
  Queued q("out");
  q.Add(" ", 2);
  g_service_asked = 0;
  const struct {
    time_t now;
    int asked;
  } steps[] = {{100, 1}, {100, 1}, {101, 1}, {102, 2}, {102, 2}};
  for (const auto &s : steps) {
    EXPECT_EQ(connector_queuesize(q.get(), s.now, 1), 42) << s.now;
    EXPECT_EQ(g_service_asked, s.asked) << s.now;
  }
  EXPECT_EQ(connector_queuesize(q.get(), 200, 0), 2);  // the lists alone
  EXPECT_EQ(g_service_asked, 2);
  qe_db_setbackend(BACKEND_TC);
  qe_db_register_service(nullptr);
}

TEST_F(QueueSizeTest, LimitsOfTargetChoice) {
  const struct {
    int max, soft, entries, want;
  } cases[] = {
      {-1, -1, 1000, CONNECTOR_QUEUE_ROOM},      // no limits
      {10, -1, 9, CONNECTOR_QUEUE_ROOM},
      {10, -1, 10, CONNECTOR_QUEUE_FULL},
      {0, -1, 0, CONNECTOR_QUEUE_FULL},          // a limit of 0 is always reached
      {-1, 5, 4, CONNECTOR_QUEUE_ROOM},
      {-1, 5, 5, CONNECTOR_QUEUE_SLOW_DOWN},
      {10, 5, 7, CONNECTOR_QUEUE_SLOW_DOWN},
      {10, 5, 12, CONNECTOR_QUEUE_FULL},         // the hard limit is tested first
  };
  for (const auto &tc : cases) {
    Queued q("out");
    q.get()->maxqueuesize = tc.max;
    q.get()->maxqueuesize_soft = tc.soft;
    q.Add(" ", tc.entries);
    time_t now = 0;
    EXPECT_EQ(connector_maxqueuesize_reached(q.get(), &now), tc.want)
        << tc.max << "/" << tc.soft << " with " << tc.entries;
    if (tc.max >= 0 || tc.soft >= 0) {
      EXPECT_GT(now, 0);  // the reading is handed back
    }
    connectors_free();
  }
  time_t given = 12345;
  Queued q("out");
  q.get()->maxqueuesize = 1;
  EXPECT_EQ(connector_maxqueuesize_reached(q.get(), &given), CONNECTOR_QUEUE_ROOM);
  EXPECT_EQ(given, 12345);
  EXPECT_EQ(connector_maxqueuesize_reached(nullptr, nullptr), CONNECTOR_QUEUE_ROOM);
}

class QueueLimitGroupTest : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    connectorgroups_init();
  }
  void TearDown() override {
    connectorgroups_cleanup();
    connectors_free();
    ConfTest::TearDown();
  }
};

TEST_F(QueueLimitGroupTest, FullMemberIsPassedOverWhileAnotherIsUsable) {
  Queued first("first");
  Queued second("second");
  first.get()->maxqueuesize = 10;
  first.Add(" ", 9);
  dynconf3_t *conf = build("CONNECTORGROUP g <\nCONNECTOR=first\nCONNECTOR=second\n>\n");
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(connectorgroup_create_all(conf, 0), 0);
  int err = -1;
  EXPECT_EQ(connector_get_routing_target(slice_from_str("g"), nullptr, &err), first.get());
  first.Add(" ", 1);  // now 10 of 10
  EXPECT_EQ(connector_get_routing_target(slice_from_str("g"), nullptr, &err), second.get());
  EXPECT_EQ(err, 0);
  // Named directly, the full connector is still the target: the limit steers group choice only.
  EXPECT_EQ(connector_get_routing_target(slice_from_str("first"), nullptr, &err), first.get());
}

}  // namespace
