// The queue text file: messages split by empty lines (the last one without), hexadecimal values of
// any length, numbers and texts, the file deleted after reading; emptying queues at shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/store/qe-db.h"
#include "message/store/queuefile.h"
#include "tests/message/store_fixture.h"

namespace {

// Checks that queued messages are read back from text files in a spool directory, and that
// in-memory queues are emptied at shutdown. The option registry is set up once before the tests
// and shut down after them. A load test writes a file, installs hooks through a Queue object that
// collects what the loader inserts, and then compares the return count, the collected messages and
// whether the file remains. The hooks are process-wide, so a Queue clears them when it goes. The
// flush test installs its own hooks and counts the stored records instead.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
// GoogleTest takes ownership of the environment; registering it in a static initialiser puts it in
// place before the tests run.
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

std::string opt(const QE *qe, int key) {
  int len = 0;
  const char *p = qe_option_get2(qe, key, &len);
  return p ? std::string(p, len) : "<none>";
}

struct Queue {
  std::vector<QE *> got;
  int dirs = 0;
  Queue() {
    queues_hooks_t h = {};
    h.insert = [](QE *qe, void *arg) {
      static_cast<Queue *>(arg)->got.push_back(qe);
      return 0;
    };
    h.insert_arg = this;
    // The tests pass the address of an int as the dirinfo, so each call adds one to that counter.
    h.dirinfo_addchild = [](dirinfo_t *d) { (*reinterpret_cast<int *>(d))++; };
    queues_set_hooks(&h);
  }
  ~Queue() {
    for (QE *qe : got) qe_free0(qe);
    queues_set_hooks(nullptr);
  }
};

TEST(QueueFile, TwoMessagesWithoutFinalEmptyLineAreBothQueuedAndTheFileDeleted) {
  SpoolDir spool;
  spool.write("queues.dat",
              "1 100\n2 4912345\n8 4917654321\n16 48656C6C6F\n25 3\n\n"
              "1 101\n59 smsc1\n14 050003AA0201\n61 2");
  Queue q;
  int dirs = 0;
  EXPECT_EQ(queues_loadfile(spool.path().c_str(), "queues.dat", reinterpret_cast<dirinfo_t *>(&dirs)),
            2);
  EXPECT_EQ(dirs, 2);
  EXPECT_FALSE(spool.exists("queues.dat"));
  ASSERT_EQ(q.got.size(), 2u);
  EXPECT_STREQ(q.got[0]->id_s, "100");
  EXPECT_EQ(opt(q.got[0], OZM_KEY_SOURCEADDR), "4912345");
  EXPECT_EQ(q.got[0]->sourceaddr.valuetype, OZM_TYPE_STRING);
  EXPECT_EQ(opt(q.got[0], OZM_KEY_MESSAGE), "Hello");
  EXPECT_EQ(qe_option_getint(q.got[0], OZM_KEY_MSGTYPE, 0), 3);
  EXPECT_STREQ(q.got[1]->id_s, "101");
  EXPECT_EQ(opt(q.got[1], OZM_KEY_CONNECTOR), "smsc1");
  ASSERT_NE(q.got[1]->udh, nullptr);
  // From 050003AA0201: five header bytes follow, and element 00 with length 3 holds reference AA,
  // two parts, part number 1.
  EXPECT_EQ(q.got[1]->udh->concatref, 0xAA);
  EXPECT_EQ(q.got[1]->udh->concatmax, 2);
  EXPECT_EQ(qe_option_getint(q.got[1], OZM_KEY_STATUS, 0), 2);
}

TEST(QueueFile, ValuesOfEveryKind) {
  SpoolDir spool;
  std::string longhex;
  for (int i = 0; i < 1500; i++) longhex += "41";
  spool.write("m.txt", "1 7\n5 " + longhex + "\n11 XYZ\n97 12\n103 99999999999\n"
                       "111 -2147483648\n   \nnot-a-line\n0 zero\n");
  Queue q;
  // Neither the line of blanks nor the two malformed lines after it yield a second message.
  EXPECT_EQ(queues_loadfile(spool.path().c_str(), "m.txt", nullptr), 1);
  ASSERT_EQ(q.got.size(), 1u);
  QE *qe = q.got[0];
  EXPECT_EQ(opt(qe, OZM_KEY_SOURCESUBADDRESS), std::string(1500, 'A'));  // past any fixed buffer
  EXPECT_EQ(opt(qe, OZM_KEY_DESTSUBADDRESS), "<none>");                  // not hexadecimal
  EXPECT_EQ(qe_option_gettype(qe, OZM_KEY_NOTE), OZM_TYPE_INT);
  // 99999999999 is above the 32-bit limit of 2147483647, so the digits are kept as text instead of
  // being cut to an int.
  EXPECT_EQ(opt(qe, OZM_KEY_REASON), "99999999999");
  EXPECT_EQ(qe_option_gettype(qe, OZM_KEY_REASON), OZM_TYPE_STRING);
  EXPECT_EQ(qe_option_gettype(qe, OZM_KEY_SUBJECT), OZM_TYPE_STRING);
  EXPECT_TRUE(spool.warned("option 11 in"));
}

TEST(QueueFile, MissingFileQueuesNothing) {
  SpoolDir spool;
  Queue q;
  EXPECT_EQ(queues_loadfile(spool.path().c_str(), "none.dat", nullptr), 0);
  EXPECT_EQ(queues_loadfile(nullptr, nullptr, nullptr), 0);
  spool.write("queues.dat", "1 5\n");
  queues_load();
  EXPECT_EQ(q.got.size(), 1u);
  EXPECT_FALSE(spool.exists("queues.dat"));
}

TEST(QueueFile, WithoutAQueueToLoadIntoTheFileStays) {
  SpoolDir spool;
  spool.write("queues.dat", "1 5\n");
  // No Queue object exists here, so no insert hook is installed and the messages would be lost if
  // the file were deleted.
  EXPECT_EQ(queues_loadfile(spool.path().c_str(), "queues.dat", nullptr), 0);
  EXPECT_TRUE(spool.exists("queues.dat"));
  queues_load();
  EXPECT_TRUE(spool.exists("queues.dat"));
}

TEST(QueueFlush, ClearedQueuesAreSavedWhenFlushingAndLeftStoredOtherwise) {
  SpoolDir spool;
  qe_db_setbackend(BACKEND_TC);
  ASSERT_EQ(qe_db_init(), 0);
  // Static, because the hook below must be a lambda without captures to convert to a plain
  // function pointer.
  static list_t *lists[2];
  for (list_t *&l : lists) l = list_create(LISTTYPE_LL, nullptr, nullptr);
  for (int i = 0; i < 4; i++) {
    QE *qe = qe_create_at(1);
    qe_option_add(qe, OZM_KEY_ID, std::to_string(i + 1).c_str());
    // Ids 1 and 3 go to the first list, 2 and 4 to the second, so the flush has to visit both.
    list_insert(lists[i % 2], qe);
  }
  queues_hooks_t h = {};
  h.foreach_connector_list = [](void (*clear)(connector_t *, list_t *, void *), void *arg) {
    for (list_t *l : lists) clear(nullptr, l, arg);
  };
  static int orphans_flushed = -1;
  h.orphans_flush = [](int flush) { orphans_flushed = flush; };
  queues_set_hooks(&h);
  queues_flush(1);
  EXPECT_EQ(orphans_flushed, 1);
  EXPECT_EQ(list_size(lists[0]) + list_size(lists[1]), 0);
  EXPECT_EQ(qe_tc_count(), 4);  // saved, and not removed again by the free
  for (list_t *l : lists) kivlist_free(l);
  queues_set_hooks(nullptr);
  qe_db_shutdown();
}

}  // namespace
