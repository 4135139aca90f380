// Plug-in records without configured plug-ins, and counted library handles.
#include <gtest/gtest.h>

#include "message/sql/dbtype.h"
#include "plugin/plugintype.h"

// Exercises the plug-in layer with no plug-in configured, so lookups, calls and database profiles
// must come back empty without failing. Further tests cover the copying of requests and the
// opening of shared libraries, whose handles are counted per library.
TEST(Plugin, NothingConfiguredAnswersFunctionNotOffered) {
  EXPECT_EQ(plugin_find("any"), nullptr);
  auto *request = static_cast<pluginrequest_t *>(malloc(sizeof(pluginrequest_t)));
  pluginrequest_init(request, 3);
  vbuf_append(&request->ccarg, "an argument longer than the inline store");
  pluginresponse_t *response = pluginresponse_create();
  // The call sets the pointer it is given to null, so a second one is passed and response stays
  // available for the free below.
  pluginresponse_t *answer = response;
  EXPECT_EQ(plugin_call(nullptr, request, &answer), 0);  // the request is consumed
  EXPECT_EQ(answer, nullptr);
  pluginresponse_free_ptr(&response);
  EXPECT_EQ(response, nullptr);
  int visits = 0;
  plugin_foreach_ro([](const http_pluginconfig_t *, void *arg) { ++*static_cast<int *>(arg); },
                    &visits);
  EXPECT_EQ(visits, 0);
}

TEST(Plugin, RequestCopyKeepsFunctionAndArgument) {
  pluginrequest_t request;
  pluginrequest_init(&request, 7);
  request.result = 3;
  vbuf_append(&request.ccarg, "arg");
  pluginrequest_t *copy = pluginrequest_dup(&request);
  // The original is cleared before the copy is checked, which shows that the copy has its own
  // storage for the argument.
  pluginrequest_clear(&request);
  EXPECT_EQ(copy->function, 7);
  EXPECT_EQ(copy->result, 3);
  EXPECT_EQ(vbuf_strcmp(&copy->ccarg, "arg"), 0);
  pluginrequest_free(copy);
  pluginusage_t *usage = pluginusage_create();
  vbuf_append(&usage->arg, "x");
  pluginusage_xfree(usage);
}

TEST(Plugin, LibraryHandlesAreSharedAndCounted) {
  void *a = dll_open("libm.so.6");
  ASSERT_NE(a, nullptr);
  // Opening the library again returns the same handle, and each open is matched by one close.
  void *b = dll_open("libm.so.6");
  EXPECT_EQ(a, b);
  dll_close(a);
  dll_close(b);
  EXPECT_EQ(dll_open("/no/such/library.so"), nullptr);
  dll_close(nullptr);
  http_pluginconfig_t *config = http_pluginconfig_create();
  vbuf_append(&config->library, "libm.so.6");
  vbuf_append(&config->function, "cos");
  EXPECT_EQ(http_pluginconfig_open(config), 1);
  vbuf_init(&config->function);
  vbuf_append(&config->function, "no_such_function");
  // The library still loads, but it has no such symbol, so the result is 0.
  EXPECT_EQ(http_pluginconfig_open(config), 0);
  http_pluginconfig_free(config);
}

TEST(Plugin, DatabaseProfileOfAnUnconfiguredPluginGetsNoDriver) {
  dbprofile_t profile{};
  vbuf_init0(&profile.name);
  vbuf_init0(&profile.pluginname);
  vbuf_append(&profile.name, "sms");
  vbuf_append(&profile.pluginname, "dbplug");
  db_plugin_register(&profile);
  // The profile names a plug-in that is not configured, so registration leaves the function
  // pointers null.
  EXPECT_EQ(profile.func_exec, nullptr);
  EXPECT_EQ(profile.func_init, nullptr);
  db_plugin_register(nullptr);
  vbuf_freeptr(&profile.name);
  vbuf_freeptr(&profile.pluginname);
}
