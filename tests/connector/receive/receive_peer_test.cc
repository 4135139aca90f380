// What a peer may not set on a message it submits: HTTP_HEADERS comes off every received message,
// whatever road it takes into receive processing (straight, after the before-receive plug-ins, a
// driver's message record), before any plug-in sees it; what a plug-in sets afterwards stays, and
// so does the option of a message the gateway routes again.
//
// Connectors come from a small server.cfg (no threads); `in` has one scripted plug-in that, when
// asked, adds its own header line before receive. Messages are queued on `out` and read back.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/qeops.h"
#include "message/ozm.h"
#include "message/record/messagetype.h"
#include "plugin/plugintype.h"
#include "tests/connector/receive_fixture.h"

// ---- the scripted plug-in ----

namespace {

http_pluginconfig_t *g_plugin = nullptr;
bool g_plugin_sets = false;  // the plug-in adds "X-Plugin: 1" before receive
int g_plugin_calls = 0;
std::vector<std::string> g_seen;  // the HTTP_HEADERS values the plug-in found

std::vector<std::string> Headers(const QE *qe) {
  pbuf_t values;
  pbuf_init(&values, 4, 4, PBUF_NOFREE);
  ozm_option_getpbuf(&qe->oh, OZM_KEY_HTTP_HEADERS, &values);
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(&values); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(&values, i));
    out.emplace_back(vbuf_notnull(v), vbuf_length(v));
  }
  pbuf_destroy(&values);
  return out;
}

}  // namespace

http_pluginconfig_t *plugin_find(const char *) {
  if (g_plugin == nullptr) g_plugin = http_pluginconfig_create();
  return g_plugin;
}

int pluginconfig_have(const http_pluginconfig_t *, int function) {
  return function == CONNECTOR_PLUGIN_BEFORE_RECEIVE;
}

int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep) {
  g_plugin_calls++;
  if (request->qe != nullptr) {
    g_seen = Headers(request->qe);
    if (g_plugin_sets) qe_option_add(request->qe, OZM_KEY_HTTP_HEADERS, "X-Plugin: 1");
  }
  pluginrequest_free(request);
  if (responsep != nullptr) *responsep = pluginresponse_create();
  return 0;
}

namespace {

const char *const kConfig =
    "PERSISTFILES=1\n"
    "ORPHANSSIZE=-1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17210\n"
    "ROUTE=out\nPLUGIN=headers\n>\n";

class ReceivePeer : public testing::Test {
 protected:
  void SetUp() override {
    g_plugin_sets = false;
    g_plugin_calls = 0;
    g_seen.clear();
    receive_stores_setup(spool_, kConfig);
    if (HasFatalFailure()) return;
    connector_t *in = connector_find(slice_from_str("in"));
    ASSERT_NE(in, nullptr);
    cc_ = connector_createchild(in);
    ASSERT_NE(cc_, nullptr);
  }
  void TearDown() override {
    connector_t *out = connector_find(slice_from_str("out"));
    if (out != nullptr && out->queue != nullptr)
      while (QE *qe = static_cast<QE *>(list_extractfirst(out->queue))) qe_free(qe);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    connector_totalqueuesize_clear();
    connectors_free();
    qe_seqno_shutdown();
    dynconf3_destroy();
    unsetenv("KIVDIR");
    http_pluginconfig_free(g_plugin);
    g_plugin = nullptr;
  }
  // A message as the peer sent it: two header lines of its own (one with a line end inside) and
  // an ordinary option beside them.
  QE *FromPeer() {
    QE *qe = connector_createqe(cc_);
    qe_option_replace(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, OZM_KEY_MESSAGE, "hi");
    qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-Evil: a\r\nInjected: b");
    qe_option_add(qe, OZM_KEY_HTTP_HEADERS, "X-Second: 2");
    qe_option_replace(qe, OZM_KEY_MSC, "kept");
    return qe;
  }
  // The message queued on `out` (taken off the queue), or null.
  static QE *Queued() {
    connector_t *out = connector_find(slice_from_str("out"));
    return out != nullptr && out->queue != nullptr
               ? static_cast<QE *>(list_extractfirst(out->queue))
               : nullptr;
  }

  SpoolDir spool_;
  connectorchild_t *cc_ = nullptr;
};

using Lines = std::vector<std::string>;

// Each road into receive processing, with and without a plug-in that sets its own line.
TEST_F(ReceivePeer, PeerHeadersGoBeforePluginsAndPluginHeadersStay) {
  enum class Road { kStraight, kPlugins, kRecord };
  struct Case {
    const char *what;
    Road road;
    bool plugin_sets;
    Lines queued;
  } cases[] = {
      {"straight into receive processing", Road::kStraight, true, {}},
      {"after the before-receive plug-ins", Road::kPlugins, false, {}},
      {"a plug-in's own line", Road::kPlugins, true, {"X-Plugin: 1"}},
      {"a driver's message record", Road::kRecord, false, {}},
      {"a driver's message record, a plug-in's own line", Road::kRecord, true, {"X-Plugin: 1"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_plugin_sets = k.plugin_sets;
    g_plugin_calls = 0;
    g_seen = {"not called"};
    qeid_t id;
    int rc = -1;
    if (k.road == Road::kRecord) {
      message_t m;
      message_init(&m);
      vbuf_append(&m.sourceaddr, "4711");
      vbuf_append(&m.destaddr, "4917612345678");
      vbuf_append(&m.message, "hi");
      ozm_option_add(&m.oh, OZM_KEY_HTTP_HEADERS, "X-Evil: a\r\nInjected: b");
      ozm_option_add(&m.oh, OZM_KEY_MSC, "kept");
      rc = connector_handle_message(cc_, &m, &id);
      message_destroy(&m);
    } else {
      QE *qe = FromPeer();
      if (k.road == Road::kPlugins) {
        ASSERT_EQ(connector_plugin(cc_, CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 0);
      }
      rc = connector_handle_received(cc_, qe, &id, nullptr);
    }
    ASSERT_EQ(rc, 0);
    // A plug-in that ran never saw the peer's lines.
    EXPECT_EQ(g_seen, k.road == Road::kStraight ? Lines{"not called"} : Lines{});
    QE *queued = Queued();
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(Headers(queued), k.queued);
    EXPECT_STREQ(qe_option_get(queued, OZM_KEY_MSC), "kept");
    qe_free(queued);
  }
}

// A queued message is the gateway's: handed to receive processing again (as a ROUTE connector
// does with a copy), it keeps the line a plug-in set. One that no peer built keeps its lines too.
TEST_F(ReceivePeer, MessagesRoutedAgainKeepTheirHeaders) {
  g_plugin_sets = true;
  QE *qe = FromPeer();
  ASSERT_EQ(connector_plugin(cc_, CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 0);
  qeid_t id;
  ASSERT_EQ(connector_handle_received(cc_, qe, &id, nullptr), 0);
  QE *queued = Queued();
  ASSERT_NE(queued, nullptr);
  QE *again = qe_duplicate(queued);
  qe_free(queued);
  ASSERT_EQ(connector_handle_received(cc_, again, &id, nullptr), 0);
  queued = Queued();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(Headers(queued), (Lines{"X-Plugin: 1"}));
  qe_free(queued);

  QE *own = FromPeer();
  own->flags &= ~QE_FLAG_FROM_PEER;  // as the gateway's own message carries no mark
  ASSERT_EQ(connector_handle_received(cc_, own, &id, nullptr), 0);
  queued = Queued();
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(Headers(queued), (Lines{"X-Evil: a\r\nInjected: b", "X-Second: 2"}));
  qe_free(queued);
}

}  // namespace
