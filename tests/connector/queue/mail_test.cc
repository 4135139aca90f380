// Selection on an ADDRESS=MX mail connector: an instance holding a session to one domain takes the
// entries for that domain first; with none left it gets an entry for another domain that has a
// free session, with that domain (one session counted for it); domains held back by their
// throttle or without a free session are passed over, and a session noted for an entry that is
// not taken is given back.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/list.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/serving_loops.h"

namespace {

constexpr const char *kConfig =
    "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=MX\n>\n";

multitime_t Now() {
  multitime_t now;
  connector_selection_now(&now);
  return now;
}

// The domain record of that name (made with the defaults when new), unlocked.
domaininfo_t *Domain(const std::string &name) {
  vbuf_t n, port;
  vbuf_init0(&n);
  vbuf_init0(&port);
  vbuf_append(&n, name.c_str());
  domaininfo_t *d = dns_getlockeddomain(&n, &port);
  dns_domainunlock(d);
  vbuf_freeptr(&n);
  vbuf_freeptr(&port);
  return d;
}

int Sessions(domaininfo_t *d) {
  dns_domainlock(d);
  const int n = d->sessions;
  dns_domainunlock(d);
  return n;
}

class MailSelect : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    dns_domain_settings_t defaults = {2, 0, 0, 300, 25};
    dns_configure_domain("*", &defaults);
    ASSERT_EQ(Create(kConfig), 0);
    c_ = connector_find(slice_t{4, "mail"});
    ASSERT_NE(c_, nullptr);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    ASSERT_TRUE(connector_getflags(c_, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX);
    cc_ = connector_createchild(c_);
    ASSERT_NE(cc_, nullptr);
  }
  void TearDown() override {
    Drain();
    if (cc_ != nullptr) cc_->domaininfo = nullptr;
    dns_destroy();
    ConnectorsTest::TearDown();
  }
  void Drain() {
    list_t *list = connector_getqueue_for(c_, 0, nullptr, nullptr);
    while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
  }
  std::string Put(const std::string &to) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, to.c_str());
    EXPECT_EQ(qe_db_getid(qe), 0);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_add_to_list(cc_, qe, nullptr, 0, 0), 0);
    return id;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(MailSelect, DomainTable) {
  struct Case {
    const char *what;
    std::vector<std::string> to;  // queue order; the case's number and ".example" follow "@"
    bool own_throttled;
    int taken;      // index into to, -1 none
    bool switches;  // the instance is told to switch to the taken entry's domain
  } cases[] = {
      {"own domain first", {"u@other", "u@own"}, false, 1, false},
      {"another domain with a free session", {"u@other"}, false, 0, true},
      {"own domain throttled, another taken", {"u@own", "u@other"}, true, 1, true},
      {"own domain throttled, nothing else", {"u@own"}, true, -1, false},
      {"another domain held back", {"u@slow"}, false, -1, false},
      {"another domain without a free session", {"u@full"}, false, -1, false},
      {"no domain at all", {"nobody"}, false, -1, false},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string suffix = std::to_string(++n) + ".example";
    domaininfo_t *own = Domain("own" + suffix);
    domaininfo_t *other = Domain("other" + suffix);
    dns_domain_settings_t one = {1, 0, 0, 300, 25};
    dns_configure_domain(("full" + suffix).c_str(), &one);
    domaininfo_t *full = Domain("full" + suffix);
    dns_domainlock(full);
    full->sessions = 1;
    dns_domainunlock(full);
    dns_pause(Domain("slow" + suffix));
    if (k.own_throttled) dns_pause(own);
    cc_->domaininfo = own;

    std::vector<std::string> ids;
    for (const std::string &to : k.to)
      ids.push_back(Put(to.find('@') != std::string::npos ? to + suffix : to));
    multitime_t now = Now();
    struct timeval next = now.wall;
    next.tv_sec += 1;
    domaininfo_t *switch_to = nullptr;
    QE *qe = connector_getqeorwait(cc_, 0, &switch_to, &now, nullptr, &next);
    EXPECT_EQ(qe != nullptr ? qe_id_s(qe) : "", k.taken < 0 ? "" : ids[k.taken]);
    if (k.switches) {
      EXPECT_EQ(switch_to, other);
      EXPECT_EQ(Sessions(other), 1);  // counted for the instance that switches
      dns_domainrelease(switch_to);
    } else {
      EXPECT_EQ(switch_to, nullptr);
      EXPECT_EQ(Sessions(other), 0);  // a noted session that was not used is given back
    }
    EXPECT_EQ(Sessions(full), 1);
    EXPECT_EQ(connector_queuesize(c_, 0, 0), static_cast<int>(k.to.size()) - (qe != nullptr));
    qe_free(qe);
    Drain();
  }
}

}  // namespace
