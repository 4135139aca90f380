// Durability of the hand-off across a crash: a child process hands off messages on two
// connectors (one outgoing, one incoming with two users), through both the blocking and the
// completion form, and reports each acknowledged id through a pipe until it is killed with
// SIGKILL at a random point. The parent then recreates the connectors from the same server.cfg
// and loads the LevelDB store: every acknowledged id is queued again, once, on its connector and
// user list, and each list gives its entries in priority and id order.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/list.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/crash_child.h"

namespace {

constexpr const char *kConfig =
    "PERSISTFILES=1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";

constexpr int kMessages = 1000;
const char *const kLists[] = {"out", "in/alice", "in/bob"};  // where message i goes: i % 3

// One acknowledged hand-off, as the child reports it.
struct Ack {
  int64_t id;
  int32_t list;      // index into kLists
  int32_t priority;  // QPRIORITY
};

int PriorityOf(int i) { return i % 7 == 0 ? 1 : 3; }

QE *MessageFor(int i) {
  QE *qe = qe_create();
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, 1);
  qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
  qe_option_replaceint(qe, OZM_KEY_QPRIORITY, PriorityOf(i));
  if (i % 3 == 1) qe_option_add(qe, OZM_KEY_XUSERNAME, "alice");
  if (i % 3 == 2) qe_option_add(qe, OZM_KEY_XUSERNAME, "bob");
  return qe;
}

struct AsyncAck {
  int fd;
  Ack ack;
};

void report_async(void *arg, int result, const qeid_t *id) {
  AsyncAck *a = static_cast<AsyncAck *>(arg);
  if (result == 0 && id != nullptr) {
    a->ack.id = id->i;
    if (!crash_child_report(a->fd, a->ack)) _exit(3);
  }
  delete a;
}

class QueuePersist : public ConnectorsTest {
 protected:
  void Configure() {
    ASSERT_EQ(Create(kConfig), 0);
    connector_install_hooks();
  }
  static connector_t *Find(const char *name) { return connector_find(slice_from_str(name)); }
  static list_t *List(const char *where) {
    std::string w = where;
    const size_t slash = w.find('/');
    connector_t *c = Find(w.substr(0, slash).c_str());
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, slash == std::string::npos ? " " : w.substr(slash + 1).c_str());
    list_t *l = connector_getqueue_for(c, 0, &key, nullptr);
    vbuf_freeptr(&key);
    return l;
  }

  // The child: hands off every message (odd ones through the completion form, several in flight)
  // and reports each acknowledgement; then waits to be killed.
  static void Child(int fd) {
    if (qe_db_init() != 0) _exit(2);
    connector_t *targets[] = {Find("out"), Find("in"), Find("in")};
    connectorchild_t *cc = connector_getdummychild(Find("in"));
    for (int i = 0; i < kMessages; i++) {
      Ack ack{0, i % 3, PriorityOf(i)};
      if (i % 2 == 0) {
        qeid_t id{};
        if (connector_addqe_and_log(cc, targets[i % 3], MessageFor(i), 0, &id) != 0) _exit(4);
        ack.id = id.i;
        if (!crash_child_report(fd, ack)) _exit(3);
      } else {
        connector_addqe_and_log_async(cc, targets[i % 3], MessageFor(i), 0, report_async,
                                      new AsyncAck{fd, ack});
      }
    }
    for (;;) pause();
  }
};

TEST_F(QueuePersist, EveryAcknowledgedMessageIsQueuedAgainAfterAKill) {
  Configure();
  KillPointRandom rng;
  qe_db_shutdown();  // the child opens the store itself
  CrashChild child;
  ASSERT_TRUE(child.start(Child));
  const size_t want = 1 + rng() % kMessages;
  std::map<int64_t, Ack> acked;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (acked.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{child.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    Ack a;
    if (!child.read_report(&a)) break;
    EXPECT_TRUE(acked.emplace(a.id, a).second) << "id " << a.id << " acknowledged twice";
  }
  const int status = child.kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (Ack a; child.read_report(&a);) acked.emplace(a.id, a);
  ASSERT_GE(acked.size(), want);

  // The restart: the same configuration, the same store.
  connectors_free();
  Configure();
  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  std::map<int64_t, std::pair<int, int>> where;  // id -> (list it was found in, its priority)
  for (int l = 0; l < 3; l++) {
    SCOPED_TRACE(kLists[l]);
    std::vector<std::pair<int, int64_t>> order;  // (priority, id) as the list gives them
    while (QE *qe = static_cast<QE *>(list_extractfirst(List(kLists[l])))) {
      const int priority = qe_option_getint(qe, OZM_KEY_QPRIORITY, 3);
      EXPECT_TRUE(where.emplace(qe_id_i(qe), std::make_pair(l, priority)).second)
          << "id " << qe_id_i(qe) << " queued twice";
      order.emplace_back(priority, qe_id_i(qe));
      qe_free(qe);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  for (const auto &[id, ack] : acked) {
    auto it = where.find(id);
    ASSERT_NE(it, where.end()) << "acknowledged id " << id << " lost";
    EXPECT_EQ(it->second, std::make_pair(ack.list, ack.priority)) << "id " << id;
  }
  EXPECT_LE(where.size(), static_cast<size_t>(kMessages));
}

}  // namespace
