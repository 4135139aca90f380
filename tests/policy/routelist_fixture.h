// Test support for routing files: stand-in connectors and one group known to the route-target
// lookups by name, two routing plug-ins, routing files written to a private directory, and
// messages built from their addresses, in-connector, keyword and destination network.
//
// Included by one file of a test program: it defines the program's plug-in lookup and call.
#ifndef KIV_TESTS_POLICY_ROUTELIST_FIXTURE_H
#define KIV_TESTS_POLICY_ROUTELIST_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "plugin/plugintype.h"
#include "policy/routelist_int.h"
#include "policy/routelisttype.h"

namespace routelist_test {

// Stand-ins for connectors and groups: their names, as static strings.
inline const char *const kConnectors[] = {"a", "b", "c", "smsc1", "in1", "in2"};
inline const char *const kGroups[] = {"g"};

inline connector_t *find_connector(slice_t name) {
  for (const char *c : kConnectors)
    if (slice_cmp_ptr(name, c)) return reinterpret_cast<connector_t *>(const_cast<char *>(c));
  return nullptr;
}

inline connectorgroup_t *find_group(slice_t name) {
  for (const char *g : kGroups)
    if (slice_cmp_ptr(name, g)) return reinterpret_cast<connectorgroup_t *>(const_cast<char *>(g));
  return nullptr;
}

inline slice_t connector_name(const connector_t *c) {
  return slice_from_str(reinterpret_cast<const char *>(c));
}

inline std::string str(slice_t s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.len); }

inline std::string name_of(const connector_t *c) {
  return c != nullptr ? reinterpret_cast<const char *>(c) : "";
}

struct Msg {
  Msg(std::string d = "", std::string s = "", std::string i = "", std::string k = "",
      std::string n = "")
      : dest(std::move(d)), source(std::move(s)), in(std::move(i)), keyword(std::move(k)),
        destnetwork(std::move(n)) {}
  std::string dest, source, in, keyword, destnetwork;
};

inline QE *make_qe(const Msg &m) {
  QE *qe = qe_create_at(1700000000);
  if (!m.dest.empty()) qe_option_add(qe, OZM_KEY_DESTADDR, m.dest.c_str());
  if (!m.source.empty()) qe_option_add(qe, OZM_KEY_SOURCEADDR, m.source.c_str());
  if (!m.in.empty()) qe_option_add(qe, OZM_KEY_CONNECTOR, m.in.c_str());
  if (!m.keyword.empty()) qe_option_add(qe, OZM_KEY_KEYWORD, m.keyword.c_str());
  if (!m.destnetwork.empty()) qe_option_add(qe, OZM_KEY_DESTNETWORK, m.destnetwork.c_str());
  return qe;
}

class RoutingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    routetarget_names_t n = {};
    n.find_connector = find_connector;
    n.find_group = find_group;
    n.connector_name = connector_name;
    routetarget_set_names(&n);
    char templ[] = "/tmp/kivroutingXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    routetarget_set_names(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Write a file under the private directory; its absolute path.
  std::string Write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  routelist_pin_t Parse(const std::string &text, int *allok = nullptr) {
    std::string path = Write("routing", text);
    return routelist_parse(slice_t{static_cast<uint32_t>(path.size()), path.c_str()}, allok);
  }
  // The connector a message goes to (empty for none), checked against a scan of every line.
  std::string Route(const routelist_pin_t &snap, const Msg &m, int *err = nullptr) {
    QE *qe = make_qe(m);
    connector_t *c = routelist_decide(nullptr, snap.get(), qe, err, 0);
    qe_free0(qe);
    QE *again = make_qe(m);
    connector_t *linear = routelist_decide(nullptr, snap.get(), again, nullptr, 1);
    qe_free0(again);
    EXPECT_EQ(c, linear) << "indexed and plain scans differ for " << m.dest;
    return name_of(c);
  }

  std::string dir_;
};

// Routing plug-ins: "byplug" routes every message to the connector named by its keyword (no
// route without one), "failing" refuses every message with 69.
inline http_pluginconfig_t plugins[2];

}  // namespace routelist_test

http_pluginconfig_t *plugin_find(const char *name) {
  if (strcmp(name, "byplug") == 0) return &routelist_test::plugins[0];
  if (strcmp(name, "failing") == 0) return &routelist_test::plugins[1];
  return nullptr;
}

int plugin_call(http_pluginconfig_t *plugin, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  std::string keyword = routelist_test::str(qe_option_get_slice(request->qe, OZM_KEY_KEYWORD));
  pluginrequest_free(request);
  *responsep = pluginresponse_create();
  if (plugin == &routelist_test::plugins[1]) {
    (*responsep)->errorcode = 69;
    return 1;
  }
  vbuf_append(&(*responsep)->route, keyword.c_str());
  return 0;
}

#endif  // KIV_TESTS_POLICY_ROUTELIST_FIXTURE_H
