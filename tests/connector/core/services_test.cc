// The framework's services for drivers on connectors built from server.cfg, with the LevelDB
// message store: attaching a logged-in user (a second login gives the first back), the error code
// for a proxied client (same protocol, the SMPP/UCP map files, a code missing from them, an empty
// text), deleting a queued message by id (only a logged-in user's own unless administrator), the
// forwarded delete with and without source, and the name order of connectors.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/list.h"
#include "base/pbuf.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/store/tcdriver.h"
#include "policy/accesstype.h"
#include "services/dlr_messageinfo.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"

namespace {

struct Ended {
  std::string id;
  connector_event_t event;
  ozm_status_t status;
  int error;
  connectorchild_t *on;
};
std::vector<Ended> g_ended;

}  // namespace

// Double: the end of a message.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event, int,
                            ozm_status_t status, int errorcode, const char *) {
  g_ended.push_back({qe_id_s(qe), event, status, errorcode, cc});
  qe_free(qe);
}

namespace {

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n>\n"
    "CONNECTOR smpp2 <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n>\n"
    "CONNECTOR ucp <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2778\n>\n"
    "CONNECTOR ucp2 <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2779\n>\n"
    "CONNECTOR cimd <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2780\n>\n";

const char *const kNames[] = {"out", "smpp", "smpp2", "ucp", "ucp2", "cimd"};

class Services : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_ended.clear();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : kNames) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
      ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (const char *name : kNames) {
      connectorchild_t *cc = Cc(name);
      if (cc != nullptr) {
        accessuser_free(cc->au);
        cc->au = nullptr;
      }
      list_t *list = connector_getqueue_for(Conn(name), 0, nullptr, nullptr);
      while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
    }
    for (accessuser_t *au : users_) accessuser_free(au);
    ConnectorsTest::TearDown();
  }
  static connector_t *Conn(const char *name) {
    return connector_find(slice_t{static_cast<uint32_t>(strlen(name)), name});
  }
  static connectorchild_t *Cc(const char *name) { return connector_getchild(Conn(name), 0); }
  accessuser_t *User(const char *name, int perms = ACCESS_PERM_USER) {
    accessuser_t *au = test_accessuser(name);
    au->perms = perms;
    au->sessions = 1;  // the reference handed to the session
    return au;
  }
  // A queued message of the user on "out"; its id.
  static std::string Enqueue(const char *user) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_USERNAME, user);
    EXPECT_EQ(qe_db_getid(qe), 0);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_add_to_list(Cc("out"), qe, nullptr, 0, 0), 0);
    return id;
  }
  static int Queued() {
    return list_size(connector_getqueue_for(Conn("out"), 0, nullptr, nullptr));
  }
  // Pair cc with the instance of the named connector as its proxy partner.
  static void Pair(connectorchild_t *cc, const char *partner) {
    pbuf_append(&cc->proxyinfo->entries, proxyentryinfo_create(Cc(partner)));
  }
  static void Unpair(connectorchild_t *cc) { pbuf_clear(&cc->proxyinfo->entries); }
  // A map of the type read from a file of the test directory.
  map_t *Map(maptype_t type, const char *file, const std::string &lines) {
    dir_.write(file, lines);
    map_t *map = map_create(type);
    EXPECT_EQ(map_read(map, slice_from_str(dir_.path(file).c_str())), 0);
    return map;
  }

  std::vector<accessuser_t *> users_;  // freed at the end
};

// A second login on a session gives the first user back: its session count falls and the session
// answers to the new user.
TEST_F(Services, SecondLoginGivesTheFirstUserBack) {
  connectorchild_t *cc = Cc("smpp");
  accessuser_t *alice = User("alice");
  accessuser_t *bob = User("bob");
  users_ = {alice, bob};
  alice->sessions = 2;  // another session of alice stays
  connector_set_au(cc, alice);
  EXPECT_EQ(cc->au, alice);
  EXPECT_STREQ(cc->username, "alice");
  EXPECT_EQ(alice->sessions, 2);
  connector_set_au(cc, bob);
  EXPECT_EQ(cc->au, bob);
  EXPECT_STREQ(cc->username, "bob");
  EXPECT_EQ(alice->sessions, 1);
  EXPECT_EQ(bob->sessions, 1);
  cc->au = nullptr;  // the fixture frees the users
}

// The code a proxied client gets for its partner's refusal, by pairing.
TEST_F(Services, ProxiedErrorCodes) {
  map_free(static_cast<map_t *>(Conn("smpp")->ucp_to_smpp_map));  // the built-in rows
  Conn("smpp")->ucp_to_smpp_map = Map(MAP_INT, "ucp_to_smpp", "5 88\n24 69\n");
  Conn("ucp")->smpp_to_ucp_ec_map =
      Map(MAP_INT_STRING, "smpp_to_ucp", "88 104 throttled now\n20 4\n");
  struct Case {
    const char *what;
    const char *mine, *partner;  // partner null: no pairing
    int code;
    int want;
    const char *text;
  } const cases[] = {
      {"no partner", "smpp", nullptr, 5, 99, ""},
      {"same protocol", "smpp", "smpp2", 1234, 1234, ""},
      {"SMPP client, UCP partner, mapped", "smpp", "ucp2", 5, 88, ""},
      {"SMPP client, UCP partner, not in the map", "smpp", "ucp2", 6, 99, ""},
      {"UCP client, SMPP partner, mapped with text", "ucp", "smpp2", 88, 104, "throttled now"},
      {"UCP client, SMPP partner, mapped without text", "ucp", "smpp2", 20, 4, ""},
      {"UCP client, SMPP partner, not in the map", "ucp", "smpp2", 11, 99, ""},
      {"other pairing", "smpp", "cimd", 5, 99, ""},
  };
  vbuf_t text;
  vbuf_init0(&text);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    connectorchild_t *cc = Cc(k.mine);
    if (k.partner != nullptr) Pair(cc, k.partner);
    vbuf_init(&text);
    vbuf_append(&text, "left over");
    EXPECT_EQ(connector_proxied_error(cc, k.code, 99, &text), k.want);
    EXPECT_EQ(std::string(vbuf_notnull(&text), vbuf_length(&text)), k.text);
    Unpair(cc);
  }
  vbuf_freeptr(&text);
  map_free(static_cast<map_t *>(Conn("smpp")->ucp_to_smpp_map));
  Conn("smpp")->ucp_to_smpp_map = nullptr;
  map_free(static_cast<map_t *>(Conn("ucp")->smpp_to_ucp_ec_map));
  Conn("ucp")->smpp_to_ucp_ec_map = nullptr;
}

// Deleting by id: a session with a logged-in user deletes only that user's message unless the
// user is an administrator; a caller without a user deletes any. A deleted message ends DELETED
// on the dummy instance of the connector that queued it; an id no queue holds changes nothing.
TEST_F(Services, DeleteByIdRespectsTheLoggedInUser) {
  struct Case {
    const char *what;
    const char *login;  // null: no user
    int perms;
    const char *owner;
    bool deleted;
  } const cases[] = {
      {"no user, any message", nullptr, 0, "bob", true},
      {"own message", "alice", ACCESS_PERM_USER, "alice", true},
      {"another user's message", "alice", ACCESS_PERM_USER, "bob", false},
      {"administrator, another user's message", "root", ACCESS_PERM_ADMIN, "bob", true},
  };
  connectorchild_t *cc = Cc("smpp");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_ended.clear();
    if (k.login != nullptr) connector_set_au(cc, User(k.login, k.perms));
    const std::string id = Enqueue(k.owner);
    connector_delete_qe(cc, id.c_str());
    EXPECT_EQ(Queued(), k.deleted ? 0 : 1);
    ASSERT_EQ(g_ended.size(), k.deleted ? 1u : 0u);
    if (k.deleted) {
      EXPECT_EQ(g_ended[0].id, id);
      EXPECT_EQ(g_ended[0].event, CONNECTOR_EVENT_DELETE);
      EXPECT_EQ(g_ended[0].status, OZM_STATUS_DELETED);
      EXPECT_EQ(g_ended[0].error, 0);
      EXPECT_EQ(g_ended[0].on, connector_getdummychild(Conn("out")));
    }
    connector_delete_qe(cc, "999999999999");  // no queue holds it
    EXPECT_EQ(Queued(), k.deleted ? 0 : 1);
    EXPECT_EQ(g_ended.size(), k.deleted ? 1u : 0u);
    qe_free(static_cast<QE *>(list_extractfirst(connector_getqueue_for(Conn("out"), 0, nullptr,
                                                                       nullptr))));
    accessuser_free(cc->au);
    cc->au = nullptr;
  }
}

// The forwarded delete: a DELETE message with the SMSC's id and the destination; with TON and NPI
// of -1 it has no source, else the source with the TON and NPI given.
TEST_F(Services, ForwardedDeleteCarriesSourceOnlyWithTonAndNpi) {
  dlr_messageinfo_t info = {};
  vbuf_init_slice(&info.id, slice_from_str("100000000000042"));
  vbuf_init_slice(&info.keyword, slice_from_str("smsc-77"));
  vbuf_init_slice(&info.destaddr, slice_from_str("4915100000"));
  vbuf_init_slice(&info.sourceaddr, slice_from_str("4711"));
  vbuf_init0(&info.qeid);
  struct Case {
    int ton, npi;
    const char *source;  // null: none
  } const cases[] = {{-1, -1, nullptr}, {1, 1, "4711"}, {5, 0, "4711"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ton);
    QE *qe = connector_build_forward_delete_qe(Cc("ucp"), &info, k.ton, k.npi);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, 0), OZM_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MESSAGEID), "smsc-77");
    EXPECT_STREQ(qe_option_get(qe, OZM_KEY_DESTADDR), "4915100000");
    if (k.source == nullptr) {
      EXPECT_EQ(qe_option_get(qe, OZM_KEY_SOURCEADDR), nullptr);
    } else {
      EXPECT_STREQ(qe_option_get(qe, OZM_KEY_SOURCEADDR), k.source);
      EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEADDRTON, -1), k.ton);
      EXPECT_EQ(qe_option_getint(qe, OZM_KEY_SOURCEADDRNPI, -1), k.npi);
    }
    qe_free(qe);
  }
  for (vbuf_t *v : {&info.id, &info.keyword, &info.destaddr, &info.sourceaddr, &info.qeid})
    vbuf_freeptr(v);
}

// Connector listings sort by name.
TEST_F(Services, ConnectorsSortByName) {
  pbuf_t list;
  pbuf_init(&list, 8, 8, PBUF_NOFREE);
  for (const char *name : {"ucp2", "out", "smpp", "cimd"}) pbuf_append(&list, Conn(name));
  pbuf_sort(&list, connector_order_by_name);
  std::vector<std::string> names;
  for (int i = 0; i < pbuf_size(&list); i++)
    names.push_back(connector_name(static_cast<connector_t *>(pbuf_getat(&list, i))));
  EXPECT_EQ(names, (std::vector<std::string>{"cimd", "out", "smpp", "ucp2"}));
  pbuf_destroy(&list);
}

}  // namespace
