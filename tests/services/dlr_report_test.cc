// Delivery reports to the originator: the decision a record's request and flags make for a
// receipt, the report message built from record and receipt, part fan-out, HLR answers, the
// report that waits for a proxied client, and the gateway's own reports.
//
// Records and receipts are made by hand. The report reaches the queue hand-off, which is replaced
// here by a recorder, as are the store's backend and the later services the report step calls.
#include "services/dlr_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "message/queuetype.h"
#include "plugin/plugintype.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "services/proxy.h"

namespace {

struct Report {
  std::string connector, messageidin, origid, source, dest, route, routedlr, reasontext, imsi,
      charge, infotext;
  int status = 0, msgtype = 0, network_error = -99, message_error = 0;
};

Report read_report(const QE *qe) {
  auto text = [qe](int key) {
    slice_t s = qe_option_get_slice(qe, key);
    return std::string(s.ptr != nullptr ? s.ptr : "", s.len);
  };
  Report r;
  r.connector = text(OZM_KEY_CONNECTOR);
  r.messageidin = text(OZM_KEY_MESSAGEIDIN);
  r.origid = text(OZM_KEY_ORIGID);
  r.source = text(OZM_KEY_SOURCEADDR);
  r.dest = text(OZM_KEY_DESTADDR);
  r.route = text(OZM_KEY_ROUTE);
  r.routedlr = text(OZM_KEY_ROUTEDLR);
  r.reasontext = text(OZM_KEY_REASONTEXT);
  r.imsi = text(OZM_KEY_IMSI);
  r.charge = text(OZM_KEY_ORIGINAL_CHARGE);
  r.infotext = text(OZM_KEY_SMPP_DLR_TEXT);
  r.message_error = qe_option_getint(qe, OZM_KEY_MESSAGE_ERROR, 0);
  r.status = qe_option_getint(qe, OZM_KEY_STATUS, 0);
  r.msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, 0);
  r.network_error = qe_option_getint(qe, OZM_KEY_NETWORK_ERROR, -99);
  return r;
}

struct {
  std::vector<Report> routed;    // reports that reached the queue hand-off
  std::vector<QE *> held;        // routed reports kept for a later answer (proxied client)
  bool keep = false;             // keep routed reports instead of freeing them
  int refuse = 0;                // the hand-off's code (the report is freed on a refusal)
  std::vector<Report> hlr;       // answers handed to the HLR lookup
  std::vector<std::string> failures;  // failure_update: "<dest> <delivered>"
  std::vector<std::string> kwremoved;  // kwstore_remove: "<connector> <source> <dest> <kw>"
  std::vector<std::string> statuses;   // routelog_updatestatus: "<id> <status>"
  int saves = 0, removes = 0;
  int answers = 0, answer_status = -1;  // the receipt's post-response function
  // Plug-in calls: "<function> status=<n> qe=<msgtype or -> receipt=<status or ->".
  std::vector<std::string> plugin_calls;
} g;

std::string str(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

}  // namespace

// ---- recording doubles of the fixed points the report step reaches ----

int connector_addqe_and_log(connectorchild_t *, connector_t *, QE *qe, int, qeid_t *id) {
  g.routed.push_back(read_report(qe));
  if (id != nullptr) id->i = 77;
  if (g.refuse != 0) {
    qe_free0(qe);
    return g.refuse;
  }
  if (g.keep)
    g.held.push_back(qe);
  else
    qe_free0(qe);
  return 0;
}
// The completion form: the report is recorded now and completed when the test says so (the
// synced write it would wait for), with the hand-off's code.
struct Pending {
  connector_addqe_done_t done;
  void *arg;
};
std::vector<Pending> g_pending;
void connector_addqe_and_log_async(connectorchild_t *, connector_t *, QE *qe, int,
                                   connector_addqe_done_t done, void *arg) {
  g.routed.push_back(read_report(qe));
  qe_free0(qe);
  g_pending.push_back({done, arg});
}
void complete_pending(int result) {
  std::vector<Pending> due;
  due.swap(g_pending);
  for (const Pending &p : due) p.done(p.arg, result, nullptr);
}
int dlr_db_save(dlr_t *) {
  g.saves++;
  return 0;
}
int dlr_db_save_unsynced(dlr_t *dlr) { return dlr_db_save(dlr); }
void dlr_db_remove(dlr_t *) { g.removes++; }
void failure_update(const char *dest, int len, int delivered) {
  g.failures.push_back(std::string(dest, len) + " " + std::to_string(delivered));
}
void hlrlookup_reply(connectorchild_t *, QE *qe) { g.hlr.push_back(read_report(qe)); }
int kwstore_remove(connector_t *connector, slice_t source, slice_t dest, slice_t kw) {
  g.kwremoved.push_back(std::string(connector != nullptr ? connector->name : "-") + " " +
                        str(source) + " " + str(dest) + " " + str(kw));
  return 0;
}
void routelog_updatestatus(const vbuf_t *id, const dlrinfo_t *info, int, int) {
  g.statuses.push_back(std::string(vbuf_notnull(id)) + " " + std::to_string(info->status));
}

int pluginconfig_have(const http_pluginconfig_t *, int) { return 1; }
int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep) {
  const QE *qe = request->qe;
  g.plugin_calls.push_back(
      std::to_string(request->function) + " status=" + std::to_string(request->result) +
      " qe=" + (qe != nullptr ? std::to_string(qe_option_getint(qe, OZM_KEY_MSGTYPE, 0)) : "-") +
      " receipt=" +
      (request->dlrinfo != nullptr ? std::to_string(request->dlrinfo->status) : "-"));
  pluginrequest_free(request);
  if (responsep != nullptr) *responsep = nullptr;
  return 0;
}

namespace {

int answer_receipt(connectorchild_t *, void *data, int status) {
  EXPECT_STREQ(static_cast<const char *>(data), "pdu-7");
  g.answers++;
  g.answer_status = status;
  return 0;
}

class DlrReport : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override {
    g = {};
    in_ = connector_create("esme-in");
    connectors_init();
    connector_add(in_);
    out_ = connector_create("smsc-out");
    cc_ = connectorchild_create(out_, 0);
  }
  void TearDown() override {
    for (QE *qe : g.held) qe_free0(qe);
    g.held.clear();
    dlr_store_clear();
    connectorchild_destroy(cc_);
    connector_free(out_);
    connectors_clear();
  }

  // A pending record as dlr_add0 leaves it (taken, indexed, dirty).
  dlr_t *record(const char *id, dlrvalue_t request, int flags = 0, const char *kwin = "in-1") {
    dlr_t *dlr = dlr_create();
    vbuf_set_slice(&dlr->id, slice_from_str(id));
    dlr->status = request;
    dlr->created = 1700000000;
    dlr->expires = dlr->created + 3600;
    vbuf_set_slice(&dlr->destaddr, slice_from_str("4917098765432"));
    typed_address_set(&dlr->destaddrin, slice_from_str("4917098765432"), 1, 1);
    vbuf_set_slice(&dlr->sourceaddr, slice_from_str("4915112345678"));
    typed_address_set(&dlr->sourceaddrin, slice_from_str("Shop"), 5, 0);
    vbuf_set_slice(&dlr->keyword, slice_from_str("000042"));
    vbuf_set_slice(&dlr->keywordin, slice_from_str(kwin));
    vbuf_set_slice(&dlr->connectorname, slice_from_str("esme-in"));
    dlr->flags = flags | DLR_FLAG_DIRTY;
    dlr->busy = 1;
    EXPECT_EQ(dlr_cache(dlr), 0);
    return dlr;
  }
  static bool present(const char *id) {
    dlr_t *dlr = dlr_extractbyid(id, static_cast<int>(strlen(id)));
    dlr_release(dlr);
    return dlr != nullptr;
  }
  dlrinfo_t receipt(int status) {
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.status = static_cast<ozm_status_t>(status);
    info.cc = cc_;
    vbuf_set_slice(&info.keyword, slice_from_str("42"));
    return info;
  }
  int send(dlr_t *dlr, dlrinfo_t *info) {
    return dlr_send2(cc_, dlr, slice_from_str("4915112345678"), slice_from_str("4917098765432"),
                     info, nullptr);
  }

  connector_t *in_ = nullptr;
  connector_t *out_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

int veto(dlr_t *, int, void *) { return 0; }

// Whether a report is made and whether the record stays, for each request, flag and status.
TEST_F(DlrReport, DecisionByRequestFlagsAndStatus) {
  struct Case {
    const char *what;
    dlrvalue_t request;
    int flags;
    int status;
    bool callback_veto;
    bool report, kept;
  } cases[] = {
      {"final only, intermediate status", DLRVALUE_FINAL, 0, OZM_STATUS_INPROCESS, false, false,
       true},
      {"intermediate wanted", DLRVALUE_INTERMEDIATE, 0, OZM_STATUS_INPROCESS, false, true, true},
      {"final, delivered", DLRVALUE_FINAL, 0, OZM_STATUS_DELIVERED, false, true, false},
      {"failure only, delivered", DLRVALUE_FAILURE_ONLY, 0, OZM_STATUS_DELIVERED, false, false,
       false},
      {"failure only, failed", DLRVALUE_FAILURE_ONLY, 0, OZM_STATUS_FAILED, false, true, false},
      {"success only, failed", DLRVALUE_FINAL | DLRVALUE_SUCCESS_ONLY, 0, OZM_STATUS_FAILED,
       false, false, false},
      {"success only, expiry", DLRVALUE_FINAL | DLRVALUE_SUCCESS_ONLY, DLR_FLAG_EXPIRED,
       OZM_STATUS_UNKNOWN, false, false, true},
      {"expired sends whatever the status", DLRVALUE_FINAL, DLR_FLAG_EXPIRED, OZM_STATUS_UNKNOWN,
       false, true, true},
      {"fake wins over expired", DLRVALUE_FINAL, DLR_FLAG_FAKE | DLR_FLAG_EXPIRED,
       OZM_STATUS_EXPIRED, false, false, false},
      {"callback veto", DLRVALUE_FINAL, 0, OZM_STATUS_DELIVERED, true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g = {};
    dlr_t *dlr = record("m1", c.request, c.flags);
    if (c.callback_veto) dlr->callback = veto;
    dlrinfo_t info = receipt(c.status);
    EXPECT_EQ(send(dlr, &info), 1);
    dlrinfo_destroy(&info);
    ASSERT_EQ(g.routed.size(), c.report ? 1u : 0u);
    if (c.report) {
      EXPECT_EQ(g.routed[0].status, c.status);
    }
    EXPECT_EQ(present("m1"), c.kept);
    dlr_t *kept = dlr_extractbyid("m1", 2);
    if (kept != nullptr) {
      EXPECT_EQ((dlr_get_flags(kept) & DLR_FLAG_SENT) != 0, c.report);
    }
    dlr_release(kept);
    if (c.kept) {
      EXPECT_GE(g.saves, 1);  // kept and saved
    }
    // The keyword-store entry goes with a record whose report was made.
    EXPECT_EQ(g.kwremoved.size(), c.report && !c.kept ? 1u : 0u);
    // The status store hears of every receipt; permanent statuses feed the destination back-off.
    EXPECT_EQ(g.statuses.size(), 1u);
    EXPECT_EQ(g.failures.size(), dlr_permanentstatus(c.status) ? 1u : 0u);
    dlr_store_clear();
  }
}

// The report carries the originator's id, its addresses, the report route and the receipt's
// details; the record's options are replaced by the receipt's network values.
TEST_F(DlrReport, ReportMessageFromRecordAndReceipt) {
  dlr_t *dlr = record("m2", DLRVALUE_FINAL);
  ozm_option_add(&dlr->options, OZM_KEY_IMSI, "262011111111111");
  ozm_option_add(&dlr->options, OZM_KEY_ORIGINAL_CHARGE, "2*0.10");
  dlrinfo_t info = receipt(OZM_STATUS_FAILED);
  info.err = slice_from_str("absent subscriber");
  info.network_error = 0;
  info.imsi = slice_from_str("262029999999999");
  EXPECT_EQ(send(dlr, &info), 1);
  dlrinfo_destroy(&info);
  ASSERT_EQ(g.routed.size(), 1u);
  const Report &r = g.routed[0];
  EXPECT_EQ(r.msgtype, OZM_MSGTYPE_DLR);
  EXPECT_EQ(r.status, OZM_STATUS_FAILED);
  EXPECT_EQ(r.connector, "smsc-out");
  EXPECT_EQ(r.messageidin, "in-1");
  EXPECT_EQ(r.origid, "m2");
  EXPECT_EQ(r.source, "Shop");  // as the originator sent it
  EXPECT_EQ(r.dest, "4917098765432");
  EXPECT_EQ(r.route, "");
  EXPECT_EQ(r.routedlr, "esme-in");
  EXPECT_EQ(r.reasontext, "absent subscriber");
  EXPECT_EQ(r.network_error, 0);  // 0 is a value, only negative is unset
  EXPECT_EQ(r.imsi, "262029999999999");
  EXPECT_EQ(r.charge, "2*0.10");
  ASSERT_EQ(g.statuses.size(), 1u);
  EXPECT_EQ(g.statuses[0], "m2 3");
  ASSERT_EQ(g.kwremoved.size(), 1u);
  EXPECT_EQ(g.kwremoved[0], "esme-in Shop 4917098765432 in-1");
}

TEST_F(DlrReport, ExplicitRouteAndCallersSource) {
  QE *qe = dlr_createqe(nullptr, nullptr, OZM_STATUS_DELIVERED);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_MSGTYPE, 0), OZM_MSGTYPE_DLR);
  EXPECT_EQ(qe_option_get_slice(qe, OZM_KEY_CONNECTOR).len, 0u);
  dlr_t *dlr = record("m3", DLRVALUE_FINAL);
  vbuf_set_slice(&dlr->route, slice_from_str("back"));
  dlr_addroute(qe, dlr);
  Report r = read_report(qe);
  EXPECT_EQ(r.route, "back");
  EXPECT_EQ(r.routedlr, "");
  qe_free0(qe);

  // Without the addresses as received the report falls back to the caller's source.
  vbuf_set_slice(&dlr->sourceaddrin.address, slice_t{0, nullptr});
  vbuf_set_slice(&dlr->sourceaddr, slice_t{0, nullptr});
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  EXPECT_EQ(dlr_send2(cc_, dlr, slice_from_str("caller"), slice_from_str("4917098765432"), &info,
                      nullptr),
            1);
  dlrinfo_destroy(&info);
  ASSERT_EQ(g.routed.size(), 1u);
  EXPECT_EQ(g.routed[0].source, "caller");
}

// A merged message reports through its parts: each part's originator gets its own id; the parent
// sends nothing and goes. A missing part is skipped.
TEST_F(DlrReport, PartsReportEachOnTheirOwn) {
  dlr_release(record("p1", DLRVALUE_FINAL, 0, "client-1"));
  dlr_release(record("p2", DLRVALUE_FINAL, 0, "client-2"));
  dlr_t *parent = record("whole", DLRVALUE_FINAL, 0, "");
  parent->submitted = 1700000100;
  parent->parts = pbuf_create(3, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
  for (const char *id : {"p1", "gone", "p2"}) {
    vbuf_t src;
    vbuf_init0(&src);
    vbuf_set_slice(&src, slice_from_str(id));
    pbuf_append(parent->parts, vbuf_dup(&src));
    vbuf_freeptr(&src);
  }
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  EXPECT_EQ(send(parent, &info), 1);
  dlrinfo_destroy(&info);
  ASSERT_EQ(g.routed.size(), 2u);
  EXPECT_EQ(g.routed[0].messageidin, "client-1");
  EXPECT_EQ(g.routed[1].messageidin, "client-2");
  EXPECT_FALSE(present("whole"));
  EXPECT_FALSE(present("p1"));
  EXPECT_FALSE(present("p2"));
}

// An HLR lookup's answer goes to the waiting request, never through routing.
TEST_F(DlrReport, HlrRecordAnswersTheLookup) {
  dlr_t *dlr = record("h1", DLRVALUE_FINAL, DLR_FLAG_HLR);
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  info.mcc = slice_from_str("262");
  EXPECT_EQ(send(dlr, &info), 1);
  dlrinfo_destroy(&info);
  EXPECT_TRUE(g.routed.empty());
  ASSERT_EQ(g.hlr.size(), 1u);
  EXPECT_EQ(g.hlr[0].origid, "h1");
  EXPECT_FALSE(present("h1"));
}

// On a proxied session the report is made even when the request would not want it, and the
// record's fate and the receipt's answer wait until the client answered the report.
TEST_F(DlrReport, ProxiedReportDecidesOnTheClientsAnswer) {
  cc_setproxystate(cc_, PROXY_STATE_CONNECTED);
  g.keep = true;
  dlr_t *dlr = record("x1", DLRVALUE_FINAL);
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  info.post_response = answer_receipt;
  info.proxydata = strdup("pdu-7");
  EXPECT_EQ(send(dlr, &info), 1);
  EXPECT_EQ(info.proxydata, nullptr);  // the report took it
  dlrinfo_destroy(&info);
  ASSERT_EQ(g.held.size(), 1u);
  EXPECT_EQ(g.answers, 0);
  EXPECT_FALSE(present("x1"));  // still taken by the waiting report
  EXPECT_EQ(g.removes + static_cast<int>(g.kwremoved.size()), 0);

  QE *report = g.held[0];
  ASSERT_NE(report->more, nullptr);
  ASSERT_NE(report->more->dlr_post_response, nullptr);
  report->more->dlr_post_response(cc_, report, 0);
  EXPECT_EQ(g.answers, 1);
  EXPECT_EQ(g.answer_status, 0);
  EXPECT_EQ(report->more->dlr_post_response, nullptr);
  EXPECT_EQ(report->more->dlr_proxydata, nullptr);
  EXPECT_EQ(g.kwremoved.size(), 1u);
  EXPECT_EQ(dlr_count(), 0);
  // A second call (the framework's terminate after the response) finds nothing left to do.
  EXPECT_EQ(dlr_post_response(cc_, report, 0), 0);
  EXPECT_EQ(g.answers, 1);
  cc_setproxystate(cc_, PROXY_STATE_FREE);
}

// With a proxy partner the report is made whatever the request says (here a silent record) and
// waits for the client's answer.
TEST_F(DlrReport, ProxyPartnerAlwaysGetsTheReport) {
  connectorchild_t *partner = connector_createchild(in_);
  ASSERT_NE(partner, nullptr);
  ASSERT_NE(cc_->proxyinfo, nullptr);
  {
    MutexGuard guard(&cc_->proxyinfo->lock);
    pbuf_append(&cc_->proxyinfo->entries, proxyentryinfo_create(partner));
  }
  ASSERT_EQ(connector_getmyproxycc(cc_), partner);
  g.keep = true;
  dlr_t *dlr = record("x3", DLRVALUE_FINAL, DLR_FLAG_FAKE);
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  EXPECT_EQ(send(dlr, &info), 1);
  dlrinfo_destroy(&info);
  ASSERT_EQ(g.held.size(), 1u);
  EXPECT_EQ(dlr_count(), 1);  // waits with the report
  dlr_post_response(cc_, g.held[0], 0);
  EXPECT_EQ(dlr_count(), 0);
  {
    MutexGuard guard(&cc_->proxyinfo->lock);
    pbuf_clear(&cc_->proxyinfo->entries);
  }
}

// A waiting report that the receive path refuses is freed without its hook: the record's step
// ends at once instead of leaving it taken for good, and the receipt is answered all the same.
TEST_F(DlrReport, RefusedProxiedReportEndsTheRecord) {
  cc_setproxystate(cc_, PROXY_STATE_SLAVE);
  g.refuse = 1;
  dlr_release(record("x2", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE));
  for (int status : {OZM_STATUS_INPROCESS, OZM_STATUS_DELIVERED}) {
    dlr_t *dlr = dlr_extractbyid("x2", 2);
    ASSERT_NE(dlr, nullptr) << status;
    dlrinfo_t info = receipt(status);
    info.post_response = answer_receipt;
    info.proxydata = strdup("pdu-7");
    EXPECT_EQ(send(dlr, &info), 1);
    dlrinfo_destroy(&info);
  }
  EXPECT_EQ(g.routed.size(), 2u);
  EXPECT_EQ(dlr_count(), 0);  // kept after the intermediate report, removed after the final one
  EXPECT_EQ(g.answers, 2);
  EXPECT_EQ(g.answer_status, 0);
  cc_setproxystate(cc_, PROXY_STATE_FREE);
}

// A receipt its driver can answer later does not wait for its report's save: the report goes to
// the completion form of the hand-off, the answer data is taken (the driver's answer delayed),
// and the receipt is answered once, when the report is queued or refused. The parts of one
// record, and a caller that wants the report's id, use the blocking form: the answer is the
// caller's as before.
TEST_F(DlrReport, ReceiptAnsweredOnceItsReportIsQueued) {
  for (int result : {0, 20}) {
    SCOPED_TRACE(result);
    g = {};
    dlr_t *dlr = record("a1", DLRVALUE_FINAL);
    dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
    int delayed = 0;
    info.delayed = &delayed;
    info.post_response = answer_receipt;
    info.proxydata = strdup("pdu-7");
    EXPECT_EQ(send(dlr, &info), 1);
    EXPECT_EQ(info.proxydata, nullptr);
    EXPECT_EQ(delayed, 1);
    dlrinfo_destroy(&info);
    ASSERT_EQ(g.routed.size(), 1u);
    ASSERT_EQ(g_pending.size(), 1u);
    EXPECT_EQ(g.answers, 0) << "answered before the report was on disk";
    EXPECT_FALSE(present("a1"));  // a final report ends the record when it is handed on
    complete_pending(result);
    EXPECT_EQ(g.answers, 1);
    EXPECT_EQ(g.answer_status, 0);
  }

  g = {};
  dlr_t *parent = record("p1", DLRVALUE_FINAL);
  dlr_release(record("p1-1", DLRVALUE_FINAL));
  dlr_release(record("p1-2", DLRVALUE_FINAL));
  parent->parts = pbuf_create(2, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  pbuf_append(parent->parts, vbuf_createbuf2("p1-1", 4));
  pbuf_append(parent->parts, vbuf_createbuf2("p1-2", 4));
  dlrinfo_t info = receipt(OZM_STATUS_DELIVERED);
  info.post_response = answer_receipt;
  info.proxydata = strdup("pdu-7");
  EXPECT_EQ(send(parent, &info), 1);
  EXPECT_EQ(g.routed.size(), 2u);
  EXPECT_TRUE(g_pending.empty());
  EXPECT_NE(info.proxydata, nullptr) << "the caller answers a record of parts itself";
  dlrinfo_destroy(&info);

  dlr_t *dlr = record("a2", DLRVALUE_FINAL);
  dlrinfo_t with_id = receipt(OZM_STATUS_DELIVERED);
  with_id.post_response = answer_receipt;
  with_id.proxydata = strdup("pdu-7");
  qeid_t id = {};
  EXPECT_EQ(dlr_send2(cc_, dlr, slice_from_str("4915112345678"), slice_from_str("4917098765432"),
                      &with_id, &id),
            1);
  EXPECT_TRUE(g_pending.empty());
  EXPECT_EQ(id.i, 77);
  EXPECT_NE(with_id.proxydata, nullptr);
  dlrinfo_destroy(&with_id);
  EXPECT_EQ(g.answers, 0);
}

// ORIGINAL_CHARGE is the number of PDUs, "*" and the charge when both are there; else it goes.
TEST_F(DlrReport, ChargeTextOfTheSentMessage) {
  struct Case {
    int pdus;
    const char *charge;
    const char *want;  // null: no option
  } cases[] = {{3, "0.05", "3*0.05"}, {1, "", "1*"}, {-1, "0.05", nullptr}, {2, nullptr, nullptr}};
  for (const Case &c : cases) {
    dlr_t *dlr = dlr_create();
    ozm_option_add(&dlr->options, OZM_KEY_ORIGINAL_CHARGE, "old");
    QE *qe = qe_create_at(1700000000);
    if (c.pdus >= 0) qe_option_addint(qe, OZM_KEY_PDUSEQMAX, c.pdus);
    if (c.charge != nullptr) qe_option_add(qe, OZM_KEY_CHARGE, c.charge);
    dlr_update_charge(cc_, dlr, qe);
    const char *got = ozm_oh_get(&dlr->options, OZM_KEY_ORIGINAL_CHARGE);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.pdus;
    } else {
      EXPECT_STREQ(got, c.want) << c.pdus;
    }
    qe_free0(qe);
    dlr_free(dlr);
  }
}

// The connector's plug-ins see the gateway's receipt before the report (before_dlr) and the
// report message with its status after it was built (after_dlr).
TEST_F(DlrReport, PluginsSeeReceiptAndReport) {
  http_pluginconfig_t *plugin = http_pluginconfig_create();
  auto *usage = static_cast<pluginusage_t *>(calloc(1, sizeof(pluginusage_t)));
  usage->pluginconfig = plugin;
  vbuf_init0(&usage->arg);
  out_->plugins =
      pbuf_create(1, 0, [](void *u) { pluginusage_xfree(static_cast<pluginusage_t *>(u)); });
  pbuf_append(out_->plugins, usage);
  dlr_release(record("pl", DLRVALUE_FINAL));
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, "pl");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
  dlr_send(cc_, qe, OZM_STATUS_EXPIRED, 0, nullptr);
  qe_free0(qe);
  const std::vector<std::string> want = {"8 status=0 qe=- receipt=5", "4 status=5 qe=5 receipt=-"};
  EXPECT_EQ(g.plugin_calls, want);
  EXPECT_EQ(g.routed.size(), 1u);
  http_pluginconfig_free(plugin);
}

// The gateway's own report: source, charge text, SET_DLR_TEXT and the protocol error.
TEST_F(DlrReport, GatewaysOwnReport) {
  dlr_release(record("g1", DLRVALUE_FINAL));
  QE *qe = qe_create_at(1700000000);
  qe_option_add(qe, OZM_KEY_ID, "g1");
  qe_option_add(qe, OZM_KEY_ORIGSOURCEADDR, "orig");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915112345678");
  qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
  qe_option_add(qe, OZM_KEY_MESSAGE, "a text longer than twenty bytes");
  qe_option_addint(qe, OZM_KEY_PDUSEQMAX, 2);
  qe_option_add(qe, OZM_KEY_CHARGE, "0.10");
  connector_setflags(out_, 1, CONNECTOR_FLAG2_SET_DLR_TEXT);
  dlr_send(cc_, qe, OZM_STATUS_REJECTED, 0x45, "refused by SMSC");
  ASSERT_EQ(g.routed.size(), 1u);
  const Report &r = g.routed[0];
  EXPECT_EQ(r.status, OZM_STATUS_REJECTED);
  EXPECT_EQ(r.reasontext, "refused by SMSC");
  EXPECT_EQ(r.charge, "2*0.10");
  EXPECT_EQ(r.messageidin, "in-1");
  EXPECT_EQ(r.infotext, "a text longer than t");
  EXPECT_EQ(r.message_error, 0x45);
  EXPECT_FALSE(present("g1"));
  // Without a record nothing happens.
  dlr_send(cc_, qe, OZM_STATUS_REJECTED, 0x45, nullptr);
  EXPECT_EQ(g.routed.size(), 1u);
  qe_free0(qe);
}

}  // namespace
