// Instance threads and start-up: registration failures, a busy port retried until it is free, the
// outgoing instance's pause after the start lock, the idle surplus leaving after INSTANCES is
// lowered, a modem line that cannot open, and the thread table after the cooperative stop.
//
// Connectors come from a small server.cfg; their threads run for real on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/queue/queue.h"
#include "connector/session/session.h"
#include "tests/connector/threads_fixture.h"

namespace {

// A socket listening on a free port of 127.0.0.1 (the port in *port), or -1.
int ListenAnywhere(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = -1;
  int fd = ListenAnywhere(&port);
  if (fd >= 0) close(fd);
  return port;
}

std::string Incoming(const char *name, int port, int instances) {
  return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=0\nINSTANCES=" +
         std::to_string(instances) + "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n>\n";
}

int Slots(connector_t *c) {
  mutex_lock(c->childlock);
  int n = 0;
  for (int i = 0; i < pbuf_size(c->children); i++) n += pbuf_getat(c->children, i) != nullptr;
  mutex_unlock(c->childlock);
  return n;
}

int DeathRow(connector_t *c) {
  mutex_lock(c->childlock);
  int n = pbuf_size(c->deathrow);
  mutex_unlock(c->childlock);
  return n;
}

// INSTANCES as a reload sets it (read by the instances under the flaglock).
void SetInstances(connector_t *c, int n) {
  mutex_lock(c->flaglock);
  c->instances = n;
  mutex_unlock(c->flaglock);
}

// Whether c listens (its sockets are changed under its accept lock).
bool ListenerOpen(connector_t *c) {
  mutex_lock(c->lock);
  const bool open = fdinfo_isopen(&c->fd) != 0;
  mutex_unlock(c->lock);
  return open;
}

int Current(connector_t *c) {
  mutex_lock(c->childlock);
  int n = c->current_instances;
  mutex_unlock(c->childlock);
  return n;
}

}  // namespace

class ConnectorThreads : public ThreadsTest {};

// A connector without type gets no instances, logged at every start. One whose port is taken
// gets its instance all the same, says once that it cannot listen yet (a later start leaves the
// retry to the instance), and listens within a pass of its instance once the port is free, with
// no new start.
TEST_F(ConnectorThreads, RegistrationFailuresAreLoggedAndABusyPortIsRetriedUntilFree) {
  int port = -1;
  int blocker = ListenAnywhere(&port);
  ASSERT_GE(blocker, 0);
  ASSERT_EQ(Create("CONNECTOR typeless <\nPROTOCOL=SMPP\nINSTANCES=0\nADDRESS=127.0.0.1:2775\n>\n" +
                   Incoming("busy", port, 1)),
            0);
  Start();
  connector_start_threads();
  EXPECT_EQ(LogCount("typeless Invalid type 0"), 2);
  // Said at the start that made the instance; the second start leaves the retry to it.
  EXPECT_EQ(LogCount("busy cannot listen on port " + std::to_string(port) + " yet"), 1);
  EXPECT_EQ(LogCount("Connector busy could not be registered"), 0);
  EXPECT_EQ(Current(Conn("busy")), 1);
  EXPECT_EQ(Current(Conn("typeless")), 0);

  close(blocker);
  EXPECT_TRUE(threads::WaitUntil([&] { return ListenerOpen(Conn("busy")); }, 5000));
  EXPECT_EQ(LogCount("Connector busy could not be registered"), 0);
}

// Nothing happens on an outgoing instance during the first second after the start lock.
TEST_F(ConnectorThreads, OutgoingInstanceWaitsASecondAfterTheStartLock) {
  ASSERT_EQ(Create("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=0\nINSTANCES=1\n"
                   "ADDRESS=127.0.0.1:" + std::to_string(FreePort()) + "\n>\n"),
            0);
  Start(/*hold=*/true);
  threads::Clock::time_point released = threads::Clock::now();
  Release();
  ASSERT_TRUE(WaitLog("connector_work_outgoing: (out,0) enter", 1, 5000));
  const long waited = threads::MsecsSince(released);
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, 3000);
}

// Lowered INSTANCES: the idle surplus ends at once, its slots empty and the count follows; the
// stop then ends the rest, and the thread table is back to its size.
TEST_F(ConnectorThreads, LoweredInstancesEndTheIdleSurplusAndStopEndsTheRest) {
  ASSERT_EQ(Create(Incoming("in", FreePort(), 3)), 0);
  connector_t *c = Conn("in");
  Start();
  ASSERT_TRUE(threads::WaitUntil([&] { return Current(c) == 3; }, 2000));
  EXPECT_GT(zrtthread_table_size(), threads_before_);

  SetInstances(c, 1);  // what a reload leaves
  ASSERT_TRUE(threads::WaitUntil([&] { return Current(c) == 1; }, 5000));
  EXPECT_EQ(Slots(c), 1);
  EXPECT_NE(connector_getchild(c, 0), nullptr);
  EXPECT_EQ(connector_getchild(c, 1), nullptr);
  EXPECT_EQ(connector_getchild(c, 2), nullptr);
  EXPECT_EQ(DeathRow(c), 2);
  EXPECT_GE(LogCount("max 1 instances, closing down"), 2);

  // A start now fills the slot again, as the next refresh would.
  SetInstances(c, 2);
  connector_start_threads();
  EXPECT_EQ(Current(c), 2);

  EXPECT_TRUE(Stop());
  EXPECT_EQ(Current(c), 0);
  EXPECT_EQ(DeathRow(c), 4);
  for (int i = 0; i < pbuf_size(c->deathrow); i++)
    EXPECT_EQ(cc_getstate(static_cast<connectorchild_t *>(pbuf_getat(c->deathrow, i))),
              ZRTTHREADSTATE_DEAD);
  EXPECT_EQ(zrtthread_table_size(), threads_before_);
}

// An instance that ends has its route worker ended first: when its slot is empty (and it may be
// freed from death row) the worker has left, also when only INSTANCES told it to go.
TEST_F(ConnectorThreads, RetiredInstanceOutlivesItsRouteWorker) {
  ASSERT_EQ(Create(Incoming("in", FreePort(), 2)), 0);
  connector_t *c = Conn("in");
  connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ROUTE_WORKERS);
  Start();
  ASSERT_TRUE(WaitLog("connector_routeworker: (in,1) Enter", 1, 3000));
  ASSERT_TRUE(WaitLog("connector_routeworker: (in,0) Enter", 1, 3000));

  SetInstances(c, 1);  // the instances take turns at the lock: the surplus may wait a few polls
  ASSERT_TRUE(threads::WaitUntil([&] { return Current(c) == 1; }, 10000));
  EXPECT_EQ(LogCount("connector_routeworker: (in,1) Exit"), 1);
  EXPECT_EQ(LogCount("connector_routeworker: (in,0) Exit"), 0);

  EXPECT_TRUE(Stop());
  EXPECT_EQ(LogCount("connector_routeworker: (in,0) Exit"), 1);
}

// A registration with INSTANCES 0 (as a reload leaves it) closes the listening sockets, and the
// instance polling them ends.
TEST_F(ConnectorThreads, InstancesZeroClosesTheListenersItsInstancePolls) {
  ASSERT_EQ(Create(Incoming("in", FreePort(), 1)), 0);
  connector_t *c = Conn("in");
  Start();
  ASSERT_TRUE(WaitLog("(in,0) poll for 1 fd's", 2, 5000));
  SetInstances(c, 0);
  connector_start_threads();
  EXPECT_FALSE(fdinfo_isopen(&c->fd));
  EXPECT_TRUE(threads::WaitUntil([&] { return Current(c) == 0; }, 5000));
}

// An incoming instance whose modem line does not open ends at once.
TEST_F(ConnectorThreads, ModemThatCannotOpenEndsTheIncomingInstance) {
  ASSERT_EQ(Create("CONNECTOR gsm <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=0\nINSTANCES=1\n"
                   "MODEM=ttyKIV9\nADDRESS=127.0.0.1:2775\n>\n"),
            0);
  connector_t *c = Conn("gsm");
  c->conntype = 2;
  Start();
  ASSERT_TRUE(threads::WaitUntil([&] { return DeathRow(c) == 1; }, 3000));
  EXPECT_EQ(Current(c), 0);
  EXPECT_FALSE(fdinfo_isopen(&c->fd));
  EXPECT_EQ(LogCount("(gsm,0) could not open modem, terminating"), 1);
  EXPECT_EQ(LogCount("exit thread for (gsm,0)"), 1);
}

// An instance freed from death row while its machine still holds the message it was connecting
// for gives the message back to the queue instead of losing it.
TEST_F(ConnectorThreads, FreeingARetiredInstanceGivesBackTheMachinesMessage) {
  ASSERT_EQ(Create("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=1\nINSTANCES=0\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"),
            0);
  connector_t *c = Conn("out");
  connectorchild_t *cc = connector_createchild(c);
  cc->csm = csm_create(&cc->cond);
  ASSERT_NE(cc->csm, nullptr);
  zrtcond_lock(&cc->cond);
  cc->csm->qe = Taken("out");
  zrtcond_unlock(&cc->cond);
  connector_childretire(cc);
  ASSERT_EQ(pbuf_size(c->deathrow), 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_DEAD);
  pbuf_clear(c->deathrow);  // frees the instance
  list_t *queue = connector_getqueue_for(c, 0, nullptr, nullptr);
  EXPECT_EQ(queue != nullptr ? list_size(queue) : 0, 1);
}

// The machine's default fetch runs its selection holding the instance's condition, as every
// selection does (the machine calls it with that lock released): it waits while another thread
// holds the condition.
TEST_F(ConnectorThreads, MachineFetchSelectsUnderTheInstanceCondition) {
  ASSERT_EQ(Create("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=1\nINSTANCES=0\n"
                   "ADDRESS=127.0.0.1:2775\n>\n"),
            0);
  connectorchild_t *cc = connector_createchild(Conn("out"));
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_WRITER);
  std::atomic<bool> done{false};
  zrtcond_lock(&cc->cond);
  std::thread fetcher([&] {
    EXPECT_EQ(csm_hooks_default()->fetch(&ct), nullptr);  // nothing queued
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  zrtcond_unlock(&cc->cond);
  fetcher.join();
  EXPECT_TRUE(done.load());
  ct_destroy(&ct);
}
