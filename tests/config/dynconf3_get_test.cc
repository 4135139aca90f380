// Getters: INHERIT walks resolved at build time, found flags, value lists along the chain, type
// mismatches, the value walk, and the general pseudo-section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/dynconf3.h"
#include "tests/config/conf_fixture.h"

namespace {

class Dynconf3GetTest : public ConfTest {
 protected:
  const conf_section_t *connector(const char *name) {
    return dynconf3_find_section(conf_, CONF_SECTION_CONNECTOR, name);
  }
  std::vector<std::string> texts(const conf_section_t *section, conf_name_t name) {
    pbuf_t list;
    pbuf_init(&list, 8, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(section, name, CONF_TYPE_STRING, &list);
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&list); i++)
      out.emplace_back(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&list, i))));
    pbuf_destroy(&list);
    return out;
  }
};

TEST_F(Dynconf3GetTest, InheritedValueAnswersUnlessTheSectionSetsItself) {
  ASSERT_NE(build("CONNECTOR a <\nINSTANCES=4\nROUTE=ra\n>\n"
                  "CONNECTOR b <\nINHERIT=a\nROUTE=rb\n>\n"
                  "CONNECTOR c <\nINHERIT=b\n>\n"),
            nullptr);
  int found = -1;
  EXPECT_EQ(dynconf3_section_get_long_value_or_empty(connector("b"), CONF_CONNECTOR_INSTANCES, 1,
                                                     &found),
            4);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(dynconf3_section_get_long_value(connector("c"), CONF_CONNECTOR_INSTANCES, 1), 4);
  EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(connector("c"),
                                                                CONF_CONNECTOR_INSTANCES, 1),
            1);
  vbuf_t out;
  vbuf_init0(&out);
  dynconf3_section_get_vbuf(connector("c"), CONF_CONNECTOR_ROUTE, &out);
  EXPECT_STREQ(vbuf_tostring(&out), "rb");  // the nearest section that holds it
  vbuf_freeptr(&out);
  EXPECT_EQ(dynconf3_section_get_long_value_or_empty(connector("c"), CONF_CONNECTOR_MAXTRIES, 9,
                                                     &found),
            9);
  EXPECT_EQ(found, 0);
}

TEST_F(Dynconf3GetTest, InheritLoopEndsAndIsReportedOnce) {
  struct loop_case {
    const char *cfg;
    const char *start;
  } cases[] = {
      {"CONNECTOR a <\nINHERIT=b\n>\nCONNECTOR b <\nINHERIT=a\n>\n", "a"},
      {"CONNECTOR a <\nINHERIT=b\n>\nCONNECTOR b <\nINHERIT=c\n>\nCONNECTOR c <\nINHERIT=b\n>\n",
       "a"},
      {"CONNECTOR a <\nINHERIT=a\n>\n", "a"},
  };
  for (const loop_case &c : cases) {
    LogLines log;
    ASSERT_NE(build(c.cfg), nullptr) << c.cfg;
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(dynconf3_section_get_long_value(connector(c.start), CONF_CONNECTOR_MAXTRIES, 7), 7);
    EXPECT_EQ(log.count("section_get_parent: INHERIT loop detected for connector"), 1)
        << c.cfg << log.text();
  }
}

TEST_F(Dynconf3GetTest, InheritOfAnUnknownConnectorMeansNoParent) {
  LogLines log;
  ASSERT_NE(build("CONNECTOR a <\nINHERIT=nosuch\n>\n"), nullptr);
  EXPECT_EQ(dynconf3_section_get_long_value(connector("a"), CONF_CONNECTOR_INSTANCES, 3), 3);
  EXPECT_EQ(log.count("loop"), 0);
}

TEST_F(Dynconf3GetTest, AppendPbufCollectsTheChainFarthestFirst) {
  ASSERT_NE(build("CONNECTOR top <\nACCESS=t\n>\n"
                  "CONNECTOR p <\nINHERIT=top\nACCESS=p\n>\n"
                  "CONNECTOR a <\nINHERIT=p\nACCESS=a1\nACCESS=a2\n>\n"),
            nullptr);
  EXPECT_EQ(texts(connector("a"), CONF_CONNECTOR_ACCESS),
            (std::vector<std::string>{"t", "p", "a1", "a2"}));
  EXPECT_TRUE(texts(nullptr, CONF_CONNECTOR_ACCESS).empty());

  pbuf_t urls;
  pbuf_init(&urls, 8, 0, PBUF_NOFREE);
  dynconf3_section_append_pbuf(connector("a"), CONF_CONNECTOR_ACCESS, CONF_TYPE_INTEGER, &urls);
  EXPECT_EQ(pbuf_size(&urls), 0);  // other wanted types append nothing
  pbuf_destroy(&urls);
}

TEST_F(Dynconf3GetTest, GeneralListsAndUrls) {
  ASSERT_NE(build("TANDREL_PEER=http://127.0.0.1:1/\nTANDREL_PEER=http://127.0.0.1:2/\n"
                  "IP_ALLOW=a\nIP_ALLOW=b\n"),
            nullptr);
  pbuf_t list;
  pbuf_init(&list, 8, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_append_pbuf(conf_, CONF_IP_ALLOW, CONF_TYPE_STRING, &list);
  ASSERT_EQ(pbuf_size(&list), 2);
  EXPECT_STREQ(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(&list, 1))), "b");
  pbuf_destroy(&list);
  EXPECT_NE(dynconf3_get_url_value(conf_, CONF_TANDREL_PEER), nullptr);
  EXPECT_EQ(dynconf3_get_url_value(conf_, CONF_TANDREL_ME), nullptr);
  EXPECT_EQ(dynconf3_get_url_value(nullptr, CONF_TANDREL_PEER), nullptr);
}

TEST_F(Dynconf3GetTest, TypeMismatchGivesTheEmptyField) {
  ASSERT_NE(build("CONNECTOR a <\nROUTE=x\nINSTANCES=3\n>\nCONNECTOR e <\n>\n"), nullptr);
  // A text keyword read as a number is 0; a number read as a text is empty but found.
  EXPECT_EQ(dynconf3_section_get_long_value(connector("a"), CONF_CONNECTOR_ROUTE, 5), 0);
  vbuf_t out, defval;
  vbuf_init0(&out);
  vbuf_init0(&defval);
  int found = 0;
  dynconf3_section_get_string_value_or_empty(connector("a"), CONF_CONNECTOR_INSTANCES, &out,
                                             &found);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(vbuf_length(&out), 0u);
  vbuf_append(&defval, "dflt");
  dynconf3_section_get_string_value_or(connector("e"), CONF_CONNECTOR_ROUTE, &defval, &out);
  EXPECT_STREQ(vbuf_tostring(&out), "dflt");
  dynconf3_section_get_string_value_or(connector("a"), CONF_CONNECTOR_ROUTE, &defval, &out);
  EXPECT_STREQ(vbuf_tostring(&out), "x");
  dynconf3_section_get_string_value_or(nullptr, CONF_CONNECTOR_ROUTE, &defval, &out);
  EXPECT_STREQ(vbuf_tostring(&out), "dflt");
  vbuf_freeptr(&out);
  vbuf_freeptr(&defval);
  EXPECT_EQ(dynconf3_section_get_long_value(nullptr, CONF_CONNECTOR_INSTANCES, 6), 6);
  EXPECT_EQ(dynconf3_section_get_url_value(nullptr, CONF_CONNECTOR_ADDRESS), nullptr);
}

TEST_F(Dynconf3GetTest, ValueWalkGoesByIdThenValueOrder) {
  ASSERT_NE(build("CONNECTOR a <\nROUTE=r1\nACCESS=x\nROUTE=r2\nINHERIT=b\n>\n"
                  "CONNECTOR b <\nNOTE=n\n>\n"),
            nullptr);
  std::vector<std::string> seen;
  dynconf3_section_foreach_value(
      connector("a"),
      [](const conf_value_t *value, const conf_value_info_t *info) {
        static_cast<std::vector<std::string> *>(info->arg)->push_back(
            std::string(vbuf_tostring(&info->entry->name)) + "=" +
            vbuf_tostring(&value->string_value));
      },
      &seen);
  // ACCESS (id 1) first, INHERIT before ROUTE by id; no inherited values.
  EXPECT_EQ(seen, (std::vector<std::string>{"ACCESS=x", "INHERIT=b", "ROUTE=r1", "ROUTE=r2"}));
}

TEST_F(Dynconf3GetTest, GeneralPseudoSectionIsVisitedOnceEvenWhenEmpty) {
  ASSERT_NE(build("CONNECTOR a <\n>\n"), nullptr);
  int calls = 0;
  std::string name;
  struct visit {
    int *calls;
    std::string *name;
  } arg{&calls, &name};
  dynconf3_foreach_section(
      conf_, CONF_SECTION_GENERAL,
      [](slice_t n, conf_section_t *section, void *a) {
        visit *v = static_cast<visit *>(a);
        ++*v->calls;
        v->name->assign(n.ptr, n.len);
        EXPECT_EQ(section->section_no, CONF_SECTION_GENERAL);
        EXPECT_EQ(dynconf3_section_get_long_value(section, CONF_NODEID, 4), 4);
      },
      &arg);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(name, "general");
  dynconf3_foreach_section(nullptr, CONF_SECTION_CONNECTOR,
                           [](slice_t, conf_section_t *, void *) { FAIL(); }, nullptr);
}

}  // namespace
