// Loading a DLL connector's driver library into its driver table: the functions found, the HTTP
// transport for drivers without one, their own transport otherwise, and what a failed or absent
// load leaves behind (an empty table and no instances). The drivers are the test libraries of
// tests/connector/drivers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/config/driver.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "plugin/plugintype.h"
#include "tests/config/conf_fixture.h"
#include "web/http.h"
#include "tests/support/logfiles.h"
#include "tests/support/serving_loops.h"

namespace {

struct ConnectorDeleter {
  void operator()(connector_t *c) const { connector_free(c); }
};
using ConnectorPtr = std::unique_ptr<connector_t, ConnectorDeleter>;

std::string DriverPath(const char *name) {
  const char *bindir = getenv("KIV_TEST_BINDIR");
  return std::string(bindir != nullptr ? bindir : ".") + "/tests/drivers/lib" + name + ".so";
}

// Whether the dynamic loader has the library in the process (the probe takes no lasting use).
bool IsLoaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

class DriverLibrary : public testing::Test {
 protected:
  void SetUp() override {
    vbuf_init0(&library_);
    vbuf_init0(&config_);
    NewConnector();
  }
  // An outgoing DLL connector with two instances, as its section left it before LIBRARY.
  void NewConnector() {
    c_.reset(connector_create("dll1"));
    c_->protocol = PROTOCOL_DLL;
    c_->type = 2;
    c_->instances = 2;
  }
  void TearDown() override {
    c_.reset();
    vbuf_freeptr(&library_);
    vbuf_freeptr(&config_);
  }

  int Open(const std::string &library, const char *config = "") {
    vbuf_init(&library_);
    vbuf_append(&library_, library.c_str());
    vbuf_init(&config_);
    vbuf_append(&config_, config);
    return connector_openlibrary(c_.get(), &library_, &config_);
  }
  std::set<int> Present() const {
    std::set<int> present;
    for (int n = 0; n < DLL_FUNCNO_LAST; n++)
      if (c_->protodriver->funcexists[n]) present.insert(n);
    return present;
  }
  bool TableEmpty() const {
    static const protodriver_t empty{};
    return memcmp(c_->protodriver, &empty, sizeof empty) == 0;
  }
  // A test hook of the loaded driver library.
  template <typename F>
  F Hook(const char *name) const {
    return reinterpret_cast<F>(dlsym(c_->dllhandle, name));
  }
  int DriverCalls(const char *what) const {
    auto calls = Hook<int (*)(const char *)>("testdriver_calls");
    return calls != nullptr ? calls(what) : -1;
  }

  ConnectorPtr c_;
  vbuf_t library_, config_;
};

TEST_F(DriverLibrary, WithoutTransportTheHttpTransportIsUsed) {
  ASSERT_EQ(Open(DriverPath("kiv_testdriver"), "mode=plain"), 1);
  const protodriver_t *pd = c_->protodriver;
  EXPECT_EQ(pd->flags, 0);
  // Login and message encoders exported; poll and logout not; the transport is HTTP's.
  EXPECT_EQ(Present(), (std::set<int>{DLL_FUNCNO_ENCODE_LOGIN, DLL_FUNCNO_ENCODE_MESSAGE,
                                      DLL_FUNCNO_TRANSPORT_INIT, DLL_FUNCNO_TRANSPORT_FREE,
                                      DLL_FUNCNO_TRANSPORT_WRITE2, DLL_FUNCNO_TRANSPORT_READ2}));
  EXPECT_EQ(pd->transport_init, httptransport_init);
  EXPECT_EQ(pd->transport_free, httptransport_free);
  EXPECT_EQ(pd->write2, httptransport_write);
  EXPECT_EQ(pd->read2, httptransport_read);
  EXPECT_EQ(pd->write, nullptr);
  EXPECT_EQ(pd->read, nullptr);
  EXPECT_NE(pd->shutdown, nullptr);
  EXPECT_EQ(pd->init, nullptr);
  EXPECT_EQ(pd->setmessagestatus2, nullptr);  // never taken from a library
  EXPECT_TRUE(protodriver_loaded(c_.get()));
  EXPECT_TRUE(protodriver_has(c_.get(), DLL_FUNCNO_ENCODE_MESSAGE));
  EXPECT_FALSE(protodriver_has(c_.get(), DLL_FUNCNO_ENCODE_POLL));
  EXPECT_FALSE(protodriver_has(c_.get(), DLL_FUNCNO_LAST));
  // driver_setup ran once, with LIBRARY_CONFIG.
  EXPECT_EQ(DriverCalls("setup"), 1);
  auto config = Hook<const char *(*)(void)>("testdriver_config");
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config(), "mode=plain");
}

TEST_F(DriverLibrary, OwnTransportIsUsed) {
  ASSERT_EQ(Open(DriverPath("kiv_testdriver_transport")), 1);
  protodriver_t *pd = c_->protodriver;
  EXPECT_EQ(pd->flags, PROTODRIVER_OWN_TRANSPORT | PROTODRIVER_REPORTS_SENDS);
  EXPECT_EQ(Present(), (std::set<int>{DLL_FUNCNO_ENCODE_MESSAGE, DLL_FUNCNO_ENCODE_POLL,
                                      DLL_FUNCNO_TRANSPORT_INIT, DLL_FUNCNO_TRANSPORT_FREE,
                                      DLL_FUNCNO_TRANSPORT_WRITE, DLL_FUNCNO_TRANSPORT_READ}));
  EXPECT_EQ(pd->write2, nullptr);
  EXPECT_EQ(pd->read2, nullptr);
  ASSERT_NE(pd->transport_init, httptransport_init);

  // The table's transport reaches the library's functions.
  connectorchild_t *cc = connector_getdummychild(c_.get());
  vbuf_t data;
  vbuf_init0(&data);
  int forceclose = -1, error = -1;
  pd->transport_init(cc);
  EXPECT_EQ(pd->write(cc, &data), 0);
  EXPECT_EQ(pd->read(cc, &data, &forceclose, &error), 0);
  pd->transport_free(cc);
  EXPECT_EQ(forceclose, 0);
  EXPECT_EQ(error, 0);
  for (const char *what : {"transport_init", "transport_write", "transport_read", "transport_free"})
    EXPECT_EQ(DriverCalls(what), 1) << what;
  vbuf_freeptr(&data);
}

TEST_F(DriverLibrary, NoInstancesOpensNothing) {
  const std::string path = DriverPath("kiv_testdriver");
  ASSERT_FALSE(IsLoaded(path));
  for (int instances : {0, -1}) {
    c_->instances = instances;
    EXPECT_EQ(Open(path), 1) << instances;
    EXPECT_EQ(c_->dllhandle, nullptr);
    EXPECT_TRUE(TableEmpty());
    EXPECT_FALSE(protodriver_loaded(c_.get()));
    EXPECT_FALSE(IsLoaded(path));
    EXPECT_EQ(c_->instances, instances);
  }
}

// Clearing a connector (as its section is read again, or when it is freed) gives its library back
// and leaves no entry of the table pointing into it.
TEST_F(DriverLibrary, ClearingTheConnectorEmptiesTheTable) {
  const std::string path = DriverPath("kiv_testdriver");
  ASSERT_EQ(Open(path), 1);
  ASSERT_TRUE(protodriver_loaded(c_.get()));
  connector_clear(c_.get(), 0);
  EXPECT_EQ(c_->dllhandle, nullptr);
  EXPECT_TRUE(TableEmpty());
  EXPECT_FALSE(protodriver_has(c_.get(), DLL_FUNCNO_ENCODE_MESSAGE));
  EXPECT_FALSE(IsLoaded(path));
}

// Each failure is reported at ERROR (seen with the connector logging nothing less severe) and
// leaves the connector with an empty table, no library held and no instances.
TEST_F(DriverLibrary, FailedLoadLeavesNoInstancesAndAnEmptyTable) {
  struct Case {
    std::string library;
    const char *text;
  } const cases[] = {
      {DriverPath("kiv_testdriver_missing"),
       "connector_openlibrary: dll1 Can't open library: "},
      {DriverPath("kiv_testdriver_nosetup"), "Can't find driver_setup: "},
      {"/tmp/driver.pl", "connector_openlibrary: dll1 uses perl which requires PERL_SERVER to be set"},
  };
  for (const Case &k : cases) {
    NewConnector();
    c_->loglevel = XLOG_ERROR;
    LogFiles log;
    EXPECT_EQ(Open(k.library), 0) << k.library;
    EXPECT_EQ(c_->instances, 0) << k.library;
    EXPECT_EQ(c_->dllhandle, nullptr) << k.library;
    EXPECT_TRUE(TableEmpty()) << k.library;
    EXPECT_FALSE(protodriver_has(c_.get(), DLL_FUNCNO_TRANSPORT_INIT)) << k.library;
    EXPECT_FALSE(IsLoaded(k.library)) << k.library;  // a library without driver_setup is closed
    EXPECT_NE(log.Text().find(k.text), std::string::npos) << k.library << "\n" << log.Text();
  }
}

// Every refresh unloads the driver and loads it anew: a library that has gone by then leaves the
// connector without instances and with an empty table, and nothing of the old library is called.
TEST_F(DriverLibrary, LibraryGoneAtRefresh) {
  char templ[] = "/tmp/kivdllXXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string copy = std::string(templ) + "/libdriver.so";
  std::filesystem::copy_file(DriverPath("kiv_testdriver"), copy);

  ASSERT_EQ(Open(copy), 1);
  ASSERT_EQ(Open(copy), 1);  // loading again gives the earlier use back first
  // A fresh copy of the library: the first one was shut down and closed before.
  EXPECT_EQ(DriverCalls("setup"), 1);
  EXPECT_EQ(DriverCalls("shutdown"), 0);
  connector_unload_plugins(c_.get(), nullptr);
  EXPECT_TRUE(TableEmpty());
  EXPECT_EQ(c_->dllhandle, nullptr);
  EXPECT_FALSE(protodriver_loaded(c_.get()));
  EXPECT_FALSE(IsLoaded(copy));

  ASSERT_EQ(Open(copy), 1);  // the next refresh
  EXPECT_EQ(c_->instances, 2);
  connector_unload_plugins(c_.get(), nullptr);
  std::filesystem::remove_all(templ);
  {
    LogFiles log;
    EXPECT_EQ(Open(copy), 0);
    EXPECT_NE(log.Text().find("Can't open library: "), std::string::npos);
  }
  EXPECT_EQ(c_->instances, 0);
  EXPECT_EQ(c_->dllhandle, nullptr);
  EXPECT_TRUE(TableEmpty());
}

TEST_F(DriverLibrary, DefaultTransportOnlyWithoutInitAndWrite) {
  struct Case {
    int own;  // function number the driver brings, 0 none
    bool http;
  } const cases[] = {{0, true},
                     {DLL_FUNCNO_TRANSPORT_INIT, false},
                     {DLL_FUNCNO_TRANSPORT_WRITE, false},
                     {DLL_FUNCNO_TRANSPORT_READ2, true}};
  for (const Case &k : cases) {
    *c_->protodriver = protodriver_t{};
    c_->protodriver->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = 1;
    if (k.own != 0) c_->protodriver->funcexists[k.own] = 1;
    connector_protodriver_setdefault(c_.get());
    std::set<int> want = {DLL_FUNCNO_ENCODE_MESSAGE};
    if (k.http)
      want.insert({DLL_FUNCNO_TRANSPORT_INIT, DLL_FUNCNO_TRANSPORT_FREE,
                   DLL_FUNCNO_TRANSPORT_WRITE2, DLL_FUNCNO_TRANSPORT_READ2});
    else
      want.insert(k.own);
    EXPECT_EQ(Present(), want) << k.own;
    EXPECT_EQ(c_->protodriver->write2 == httptransport_write, k.http) << k.own;
  }
  connector_protodriver_setdefault(nullptr);
}

// A ".pl" LIBRARY is a script for the external engine, which needs PERL_SERVER in the
// configuration being applied (not the current one).
class DriverScript : public ConfTest {
 protected:
  int OpenScript() {
    ConnectorPtr c(connector_create("dll3"));
    c->instances = 1;
    vbuf_t library, config;
    vbuf_init0(&library);
    vbuf_init0(&config);
    vbuf_append(&library, "driver.pl");
    int rc = connector_openlibrary(c.get(), &library, &config);
    EXPECT_EQ(c->instances, rc == 1 ? 1 : 0);
    vbuf_freeptr(&library);
    vbuf_freeptr(&config);
    return rc;
  }
};

TEST_F(DriverScript, PerlServerIsReadFromTheRunsConfiguration) {
  dir_.write("engine.sh", "#!/bin/sh\n");
  chmod(dir_.path("engine.sh").c_str(), 0755);
  const std::string with = "PERL_SERVER=" + dir_.path("engine.sh") + "\n";
  struct Case {
    std::string cfg;
    bool refused;  // the PERL_SERVER message
  } const cases[] = {{"", true}, {with, false}};
  for (const Case &k : cases) {
    ASSERT_NE(build(k.cfg), nullptr) << k.cfg;
    connector_library_setconf(conf_);
    ASSERT_EQ(connector_library_getconf(), conf_);
    LogFiles log;
    // No engine can be started yet, so the script never loads; only the reason differs.
    EXPECT_EQ(OpenScript(), 0) << k.cfg;
    EXPECT_EQ(log.Text().find("requires PERL_SERVER to be set") != std::string::npos, k.refused)
        << k.cfg;
    connector_library_setconf(nullptr);
  }
}

// Through the creation run: a DLL section loads its library, each reload loads it anew, and a
// library that can no longer be loaded at a reload leaves the connector without instances and with an empty
// table (its previous driver is not kept).
class DriverReload : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
  }
  void TearDown() override {
    connectors_free();
    connector_retired_free();
    for (dynconf3_t *c : older_) dynconf3_discard(c);
    ConfTest::TearDown();
  }
  int Run(const std::string &library, int update) {
    // Earlier configurations live until the test ends (a reload reads the new one only).
    if (conf_ != nullptr) older_.push_back(conf_);
    // Two connectors on one library: each run must still load the file as it is now.
    std::string cfg;
    for (const char *name : {"dll1", "dll2"})
      cfg += std::string("CONNECTOR ") + name + " <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=2\n"
             "ADDRESS=http://127.0.0.1:1/\nLIBRARY=" + library + "\nLIBRARY_CONFIG=a=1\n>\n";
    dir_.write("server.cfg", cfg);
    use_process_environment();
    conf_ = dynconf3_new();
    EXPECT_NE(conf_, nullptr);
    if (conf_ == nullptr) return -99;
    return connector_createall(conf_, update, 0);
  }
  static connector_t *Dll1() { return connector_find(slice_t{4, "dll1"}); }
  static connector_t *Dll2() { return connector_find(slice_t{4, "dll2"}); }

  std::vector<dynconf3_t *> older_;
};

TEST_F(DriverReload, LibraryGoneAtAReload) {
  const std::string copy = dir_.path("libdriver.so");
  std::filesystem::copy_file(DriverPath("kiv_testdriver"), copy);
  ASSERT_EQ(Run(copy, 0), 0);
  connector_t *c = Dll1();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->instances, 2);
  EXPECT_TRUE(protodriver_has(c, DLL_FUNCNO_ENCODE_MESSAGE));
  EXPECT_EQ(c->protodriver->write2, httptransport_write);

  ASSERT_EQ(Run(copy, 1), 0);  // the library is still there
  EXPECT_EQ(Dll1(), c);
  EXPECT_EQ(c->instances, 2);
  EXPECT_TRUE(protodriver_has(c, DLL_FUNCNO_ENCODE_MESSAGE));
  // Loaded anew, not another use of the old copy: the fresh library was set up once for each of
  // the two connectors.
  auto calls = reinterpret_cast<int (*)(const char *)>(dlsym(c->dllhandle, "testdriver_calls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls("setup"), 2);

  // The configuration refuses a LIBRARY file that does not exist, so what reaches the loader is
  // a file that is no longer a library (an upgrade that left it empty).
  std::filesystem::remove(copy);
  dir_.write("libdriver.so", "");
  ASSERT_EQ(Run(copy, 1), 0);
  EXPECT_EQ(Dll1(), c);
  static const protodriver_t empty{};
  for (connector_t *each : {Dll1(), Dll2()}) {
    ASSERT_NE(each, nullptr);
    EXPECT_EQ(each->instances, 0) << each->name;
    EXPECT_FALSE(protodriver_loaded(each)) << each->name;
    EXPECT_EQ(memcmp(each->protodriver, &empty, sizeof empty), 0) << each->name;
  }
  connector_retired_free();
  EXPECT_FALSE(IsLoaded(copy));  // nothing holds the old library any more
}

TEST(DriverHooks, DllConnectorGetsTransactionPollAndLogoutHooks) {
  ConnectorPtr c(connector_create("dll2"));
  dll_func_setup(c.get());
  EXPECT_NE(c->func_trninfo_init, nullptr);
  EXPECT_NE(c->func_pollreceive, nullptr);
  ASSERT_NE(c->func_logout, nullptr);
  EXPECT_EQ(c->func_logout(nullptr), 0);
  dll_func_setup(nullptr);
}

}  // namespace
