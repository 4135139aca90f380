// The search of a replace or modify request over every connector's queue: message id, addresses,
// the flags that make them required, raw messages, and the requester's ownership of the entry.
#include <gtest/gtest.h>

#include <string>

#include "base/list.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "message/option/qeops.h"
#include "tests/connector/connectors_fixture.h"

namespace {

const char kConfig[] =
    "CONNECTOR one <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR two <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n>\n";

struct EntrySpec {
  const char *connector, *id, *user, *xuser, *idin, *dest, *source;
  int msgtype;
};

// In id order: the first match within a list is the lowest id.
const EntrySpec kEntries[] = {
    {"one", "1", "alice", nullptr, "m1", "111", "900", 1},
    {"one", "2", "bob", nullptr, "m1", "111", "900", 1},         // same id, another user
    {"one", "3", "alice", nullptr, "m9", "111", "900", 19},      // raw
    {"two", "4", "alice", nullptr, nullptr, "444", nullptr, 1},  // no MESSAGEIDIN, no source
    {"two", "5", "carol", "alice", "m5", nullptr, "900", 1},     // alice's by XUSERNAME, no dest
};

class QueueFind : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
  }
  void Fill() {
    for (const EntrySpec &e : kEntries) {
      QE *qe = qe_create();
      qe_option_replace(qe, OZM_KEY_ID, e.id);
      qe_option_replace(qe, OZM_KEY_USERNAME, e.user);
      if (e.xuser != nullptr) qe_option_replace(qe, OZM_KEY_XUSERNAME, e.xuser);
      if (e.idin != nullptr) qe_option_replace(qe, OZM_KEY_MESSAGEIDIN, e.idin);
      if (e.dest != nullptr) qe_option_replace(qe, OZM_KEY_DESTADDR, e.dest);
      if (e.source != nullptr) qe_option_replace(qe, OZM_KEY_SOURCEADDR, e.source);
      qe_option_replaceint(qe, OZM_KEY_MSGTYPE, e.msgtype);
      ASSERT_EQ(connector_add_to_user(connector_getbyname(e.connector), qe, 0, 0), 0);
    }
  }
  static void Drain(const char *name) {
    connector_t *c = connector_getbyname(name);
    mutex_lock(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *list, void *) {
          while (QE *qe = static_cast<QE *>(list_extractfirst(static_cast<list_t *>(list))))
            qe_free(qe);
        },
        nullptr);
    mutex_unlock(c->queuelock);
  }
};

slice_t S(const char *text) { return slice_from_str(text); }

TEST_F(QueueFind, FindsOnlyTheRequestersMatchingEntry) {
  const struct {
    const char *what;
    const char *user;
    int isadmin;
    const char *id, *dest, *source;
    int flags;
    const char *want_id;  // null: none
    const char *want_connector;
  } cases[] = {
      // Without 0x4 an entry without MESSAGEIDIN (4) matches any id: searches by id set it.
      {"own entry by message id", "alice", 0, "m1", "", "", 0, "1", "one"},
      {"the other user's entry of the same id", "bob", 0, "m1", "", "", 0, "2", "one"},
      {"another user's entry is not found", "dave", 0, "m1", "", "", 0, nullptr, nullptr},
      {"no user name finds nothing", "", 0, "m1", "", "", 0, nullptr, nullptr},
      {"an administrator finds any user's", "dave", 1, "m1", "", "", 0, "1", "one"},
      {"owned by XUSERNAME", "alice", 0, "m5", "", "", 0x4, "5", "two"},
      {"raw messages never match", "alice", 0, "m9", "", "", 0x4, nullptr, nullptr},
      {"raw messages never match, administrator", "", 1, "m9", "", "", 0x4, nullptr, nullptr},
      {"destination must equal", "alice", 0, "", "444", "", 0, "4", "two"},
      {"entry without MESSAGEIDIN passes without 0x4", "alice", 0, "m4", "", "", 0, "4", "two"},
      {"entry without MESSAGEIDIN fails with 0x4", "alice", 0, "m4", "", "", 0x4, nullptr, nullptr},
      {"entry without SOURCEADDR passes without 0x8", "alice", 0, "", "444", "900", 0, "4", "two"},
      {"entry without SOURCEADDR fails with 0x8", "alice", 0, "", "444", "900", 0x8, "5", "two"},
      {"source must equal", "alice", 0, "m1", "", "901", 0x4, nullptr, nullptr},
      {"entry without DESTADDR passes", "alice", 0, "m5", "999", "900", 0xc, "5", "two"},
  };
  for (const auto &tc : cases) {
    Fill();
    qe_match_t match{};
    vbuf_init0(&match.username);
    vbuf_append(&match.username, tc.user);
    match.isadmin = tc.isadmin;
    match.id = S(tc.id);
    match.dest = S(tc.dest);
    match.source = S(tc.source);
    match.flags = tc.flags;
    connector_find_qe(&match);
    EXPECT_STREQ(match.qe != nullptr ? qe_id_s(match.qe) : "(none)",
                 tc.want_id != nullptr ? tc.want_id : "(none)")
        << tc.what;
    EXPECT_STREQ(match.target != nullptr ? match.target->name : "(none)",
                 tc.want_connector != nullptr ? tc.want_connector : "(none)")
        << tc.what;
    qe_free(match.qe);  // taken out: the caller's
    vbuf_freeptr(&match.username);
    Drain("one");
    Drain("two");
  }
}

}  // namespace
