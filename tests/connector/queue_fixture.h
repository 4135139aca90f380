// Test support for the queue tests: a fixture that empties the orphan list, a connector by name, a
// new message, one of a connector's lists by user key, the ids in a list or on the orphan list,
// every entry queued on a connector, and the records of the LevelDB message store with the
// connector each is stored under.
//
// Locks: QueueForEach holds the connector's queuelock during the walk; the others take only
// what the functions they call take.
#ifndef KIV_TESTS_CONNECTOR_QUEUE_FIXTURE_H
#define KIV_TESTS_CONNECTOR_QUEUE_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/orphans.h"
#include "tests/connector/connectors_fixture.h"

// Connectors with the store; the orphan list (entries that hand-offs and loads left without a
// connector) is emptied when the test ends, before the connectors and the store go.
class QueueTest : public ConnectorsTest {
 protected:
  void TearDown() override {
    orphans_flush(0);
    ConnectorsTest::TearDown();
  }
};

// The connector of that name (a failed expectation when there is none).
inline connector_t *QueueConnector(const char *name) {
  connector_t *c = connector_find(slice_from_str(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// The connector's list for that user key (made when create is set and it is new), or null.
inline list_t *QueueList(connector_t *c, const char *user, int create) {
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, user);
  list_t *l = connector_getqueue_for(c, create, &key, nullptr);
  vbuf_freeptr(&key);
  return l;
}

// A new message to dest: its MSGTYPE, DESTADDR and, when given, XUSERNAME.
inline QE *QueueMessage(const char *dest, const char *xuser = nullptr, int msgtype = 1) {
  QE *qe = qe_create();
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
  qe_option_add(qe, OZM_KEY_DESTADDR, dest);
  if (xuser != nullptr) qe_option_add(qe, OZM_KEY_XUSERNAME, xuser);
  return qe;
}

// The ids of a list's entries in list order.
inline std::vector<std::string> QueueIds(list_t *list) {
  std::vector<std::string> ids;
  list_foreach(
      list,
      [](void *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe)));
      },
      &ids);
  return ids;
}

// fn for every entry queued on c: lists in trie order, each in queue order.
inline void QueueForEach(connector_t *c, const std::function<void(QE *)> &fn) {
  mutex_lock(c->queuelock);
  tree_foreach(
      c->queues,
      [](void *list, void *arg) {
        list_foreach(
            static_cast<list_t *>(list),
            [](void *qe, void *f) {
              (*static_cast<const std::function<void(QE *)> *>(f))(static_cast<QE *>(qe));
            },
            arg);
      },
      const_cast<std::function<void(QE *)> *>(&fn));
  mutex_unlock(c->queuelock);
}

// The ids on the orphan list in its order.
inline std::vector<std::string> OrphanIds() {
  std::vector<std::string> ids;
  orphans_foreach(
      [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
      },
      &ids, 1);
  return ids;
}

// One record of the store: its id text and the name of the connector it is stored under.
struct StoredRecord {
  std::string id, connector;
};

// Every record of the store, in the store's order.
inline std::vector<StoredRecord> StoredRecords() {
  std::vector<StoredRecord> out;
  qe_leveldb_loadall_with(
      [](QE *qe, const char *name, void *arg) {
        static_cast<std::vector<StoredRecord> *>(arg)->push_back(
            {qe_id_s(qe), name != nullptr ? name : ""});
        qe_free2(qe, 0);
        return 0;
      },
      &out);
  return out;
}

// Id text -> connector name of every record in the store.
inline std::map<std::string, std::string> StoredConnectors() {
  std::map<std::string, std::string> out;
  for (const StoredRecord &r : StoredRecords()) out[r.id] = r.connector;
  return out;
}

#endif  // KIV_TESTS_CONNECTOR_QUEUE_FIXTURE_H
