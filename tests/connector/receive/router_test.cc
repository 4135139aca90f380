// The loop of ROUTE connectors on its instance thread: queued messages go back into routing;
// one that routing refuses ends REJECTED with the refusal's code instead of vanishing.
//
// Connectors come from a small server.cfg; messages are stored in the LevelDB message store of
// the temporary spool directory, as routing would have queued them.
#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "connector/queue/queue.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "tests/connector/threads_fixture.h"

namespace {

// "r" routes what it holds to "out", which has no instances (so it keeps what it gets); "loop"
// routes back to itself, which routing refuses.
const char kConfig[] =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=0\nINSTANCES=0\n"
    "ADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR r <\nPROTOCOL=ROUTE\nINSTANCES=1\nROUTE=out\n>\n"
    "CONNECTOR loop <\nPROTOCOL=ROUTE\nINSTANCES=1\nROUTE=loop\n>\n";

int Queued(connector_t *c) {
  list_t *list = connector_getqueue_for(c, 0, nullptr, nullptr);
  return list != nullptr ? list_size(list) : 0;
}

}  // namespace

class ConnectorRouter : public ThreadsTest {
 protected:
  void SetUp() override {
    ThreadsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
  }
  // Store and queue a message on the connector, as routing does; its id text.
  std::string Queue(const char *name, const char *text) {
    std::string id = QueueStored(name, text);
    EXPECT_NE(id, "");
    return id;
  }
};

// Every queued message is handed to routing and lands where the ROUTE connector's route sends it;
// the originals leave the ROUTE connector's queue and the store.
TEST_F(ConnectorRouter, QueuedMessagesAreRoutedAgain) {
  const std::string a = Queue("r", "one"), b = Queue("r", "two");
  ASSERT_EQ(Queued(Conn("r")), 2);
  Start();
  ASSERT_TRUE(threads::WaitUntil([&] { return Queued(Conn("out")) == 2; }, 5000));
  EXPECT_EQ(Queued(Conn("r")), 0);
  EXPECT_TRUE(threads::WaitUntil([&] { return qe_db_queuesize(Conn("r")) == 0; }, 3000));
  EXPECT_EQ(LogCount(a + " routed again as"), 1);
  EXPECT_EQ(LogCount(b + " routed again as"), 1);
  EXPECT_EQ(LogCount("refused by routing"), 0);
}

// A message routing refuses is not dropped: it ends REJECTED with the refusal's code, logged as
// such, and its stored copy goes.
TEST_F(ConnectorRouter, RefusedMessageEndsRejectedWithTheCode) {
  const std::string id = Queue("loop", "looping");
  Start();
  ASSERT_TRUE(WaitLog(id + " refused by routing with 20", 1, 5000));
  EXPECT_TRUE(threads::WaitUntil([&] { return Queued(Conn("loop")) == 0; }, 3000));
  EXPECT_TRUE(threads::WaitUntil([&] { return qe_db_queuesize(Conn("loop")) == 0; }, 3000));
  EXPECT_TRUE(WaitLog("REJECT ERR (info=\"20\") 001:" + id + " ", 1, 3000));
  EXPECT_EQ(Queued(Conn("out")), 0);
}
