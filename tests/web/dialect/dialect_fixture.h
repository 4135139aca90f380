// Test support for the client dialects: outgoing HTTP connectors of every dialect built from
// server.cfg, a thread context on one of them, messages from 4711 to 49176, and the request a
// dialect builds for a message on a connector.
#ifndef KIV_TESTS_WEB_DIALECT_DIALECT_FIXTURE_H
#define KIV_TESTS_WEB_DIALECT_DIALECT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/gsmchar.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "web/http.h"
#include "web/httpclient.h"

// The server.cfg block of an outgoing HTTP connector of that PROTOCOL value at the URL.
inline std::string dialect_connector(const char *name, const char *protocol, const char *url,
                                     const char *extra = "") {
  return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
         "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + url + "\n" + extra + ">\n";
}

class DialectTest : public ConnectorsTest {
 protected:
  // The connectors of the test; the default set: one of each dialect.
  virtual std::string Config() const {
    return dialect_connector("form", "HTTP", "http://127.0.0.1:18091/send") +
           dialect_connector("creds", "HTTP", "http://127.0.0.1:18091/send?k=1",
                             "USERNAME=al ice\nPASSWORD=s&cret\nALLOW_CUSTOM_OPTIONS_OUT=1\n") +
           dialect_connector("system", "HTTP", "http://127.0.0.1:18091/send",
                             "SYSTEM_OPTIONS=1\n") +
           dialect_connector("json", "HTTP-JSON", "http://127.0.0.1:18091/json",
                             "USERNAME=jo\nPASSWORD=pw\n") +
           dialect_connector("jsonauth", "HTTP-JSON", "http://127.0.0.1:18091/json",
                             "USERNAME=jo\nPASSWORD=pw\nXAUTH=1\n") +
           dialect_connector("dynamic", "HTTP-DYNAMIC",
                             "http://127.0.0.1:18091/t?password=hush&to={DESTADDR}&id={ID}") +
           dialect_connector("tyntec", "HTTP-TYNTECHLR", "http://127.0.0.1:18091/hlr/{DESTADDR}") +
           dialect_connector("mobileway", "HTTP-MOBILEWAY", "http://127.0.0.1:18091/mw") +
           dialect_connector("swapcom", "HTTP-SWAPCOM", "http://127.0.0.1:18091/sw",
                             "USERNAME=sw\nPASSWORD=secret\n") +
           dialect_connector("syniverse", "HTTP-SYNIVERSEHLR", "http://127.0.0.1:18091/s");
  }
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(Config()), 0);
    connector_install_hooks();
  }
  void TearDown() override {
    for (http_request_t *req : reqs_) {
      http_request_destroy(req);
      delete req;
    }
    for (connectorthread_t *ct : cts_) connectorthread_free(ct);
    for (QE *qe : qes_) qe_free0(qe);
    ConnectorsTest::TearDown();
  }
  connectorthread_t *Ct(const char *name) {
    cts_.push_back(connectorthread_create(Instance(name), CT_FLAG_WRITER));
    return cts_.back();
  }
  // A message from 4711 to 49176 with that text in that charcode (freed with the test).
  QE *Qe(const std::string &text, int charcode = CHARCODE_LATIN1) {
    QE *qe = qe_create();
    qe_db_getid(qe);
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, charcode);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "49176");
    qes_.push_back(qe);
    return qe;
  }
  static std::string Id(const QE *qe) { return qe_id_s(qe); }
  // The request that http_gendata builds for the message on the named connector, its URI and
  // method set first (as the sending roads do); *rc gets the result.
  http_request_t *Gen(const char *name, QE *qe, int *rc = nullptr,
                      http_method_t method = HTTP_METHOD_GET) {
    http_request_t *req = new http_request_t;
    http_request_init(req);
    req->nmethod = method;
    reqs_.push_back(req);
    connectorthread_t *ct = Ct(name);
    http_request_set_url(req, nullptr, ct->cc->connector);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    connector_getaddresses(ct->cc, qe, &source, &dest);
    int result = http_gendata(req, ct, qe, nullptr, &source, &dest);
    if (rc != nullptr) *rc = result;
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return req;
  }
  static std::string Str(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

  std::vector<connectorthread_t *> cts_;
  std::vector<QE *> qes_;
  std::vector<http_request_t *> reqs_;
};

#endif  // KIV_TESTS_WEB_DIALECT_DIALECT_FIXTURE_H
