// The <dlr> element: records exported from the store and imported back, field for field, with the
// parts, options, peer address, client and delay a report needs; older files without those
// children; and an element without id.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "daemon/xmlspool.h"
#include "message/ozm.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"
#include "services/store_xml.h"

namespace {

std::string text(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

void set(vbuf_t *v, const std::string &s) {
  vbuf_set_slice(v, slice_t{static_cast<uint32_t>(s.size()), s.data()});
}

class XmlDlr : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override { dlr_db_setbackend(0); }  // records in memory only
  void TearDown() override { dlr_store_clear(); }

  static std::string Export() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fputs("<kiv>\n", f);
    dlr_export(f);
    fputs("</kiv>\n", f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
  }
  // Every <dlr> element of the document through the import's reader.
  static void Import(const std::string &xml) {
    xmlDoc *doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "kiv.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr) << xml;
    for (xmlNode *n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next)
      if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "dlr") == 0)
        persist_parsexml_dlr(doc, n, nullptr);
    xmlFreeDoc(doc);
  }
  static dlr_t *Take(const char *id) { return dlr_extractbyid(id, static_cast<int>(strlen(id))); }
};

TEST_F(XmlDlr, ExportAndImportKeepEveryField) {
  dlr_t *d = dlr_create();
  set(&d->id, "m1");
  d->status = static_cast<dlrvalue_t>(3);
  d->flags = DLR_FLAG_SENT | (5 << 4) | DLR_FLAG_STORED | DLR_FLAG_LEVELDB;
  d->created = 1700000000;
  d->expires = 4102444800;  // after 2038
  d->submitted = 1700000005;
  set(&d->sourceaddr, "4915112345678");
  typed_address_set(&d->sourceaddrin, slice_from_str("015112345678"), 2, 1);
  set(&d->destaddr, "4917098765432");
  typed_address_set(&d->destaddrin, slice_from_str("+4917098765432"), 1, 1);
  set(&d->keyword, "000042");
  set(&d->keywordin, "orig<&>\"1\"");
  set(&d->connectorname, "smpp-in");
  set(&d->route, "back");
  set(&d->xusername, "alice");
  set(&d->dlraddress, "4900");
  set(&d->dlrpid, "64");
  set(&d->pluginarg, std::string("bin\x01\x02", 5));
  set(&d->remoteip, "127.0.0.1");
  set(&d->client, "shop");
  d->delay = {2, 500000};
  d->parts = pbuf_create(2, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
  pbuf_append(d->parts, vbuf_createbuf("m1-a"));
  pbuf_append(d->parts, vbuf_createbuf("m1-b"));
  ozm_option_add(&d->options, OZM_KEY_IMSI, "262011234567890");
  ozm_option_add(&d->options, OZM_KEY_MCC, "262");
  ASSERT_EQ(dlr_save(d), 0);

  const std::string xml = Export();
  dlr_store_clear();
  Import(xml);
  ASSERT_EQ(dlr_count(), 1) << xml;
  dlr_t *b = Take("m1");
  ASSERT_NE(b, nullptr) << xml;
  EXPECT_EQ(b->status, 3);
  // What the old process had stored says nothing about this one's stores.
  EXPECT_EQ(b->flags & ~DLR_FLAG_STORED, DLR_FLAG_SENT | (5 << 4)) << xml;
  EXPECT_EQ(b->created, 1700000000);
  EXPECT_EQ(b->expires, 4102444800);
  EXPECT_EQ(b->submitted, 1700000005);
  EXPECT_EQ(text(b->sourceaddr), "4915112345678");
  EXPECT_EQ(text(b->sourceaddrin.address), "015112345678");
  EXPECT_EQ(b->sourceaddrin.ton, 2);
  EXPECT_EQ(b->sourceaddrin.npi, 1);
  EXPECT_EQ(text(b->destaddrin.address), "+4917098765432");
  EXPECT_EQ(text(b->keyword), "000042");
  EXPECT_EQ(text(b->keywordin), "orig<&>\"1\"");
  EXPECT_EQ(text(b->connectorname), "smpp-in");
  EXPECT_EQ(text(b->route), "back");
  EXPECT_EQ(text(b->xusername), "alice");
  EXPECT_EQ(text(b->dlraddress), "4900");
  EXPECT_EQ(text(b->dlrpid), "64");
  EXPECT_EQ(text(b->pluginarg), std::string("bin\x01\x02", 5));
  EXPECT_EQ(text(b->remoteip), "127.0.0.1");
  EXPECT_EQ(text(b->client), "shop");
  EXPECT_EQ(b->delay.tv_sec, 2);
  EXPECT_EQ(b->delay.tv_usec, 500000);
  ASSERT_EQ(pbuf_size(b->parts), 2) << xml;
  EXPECT_EQ(text(*static_cast<vbuf_t *>(pbuf_getat(b->parts, 1))), "m1-b");
  EXPECT_STREQ(ozm_oh_get(&b->options, OZM_KEY_IMSI), "262011234567890");
  EXPECT_STREQ(ozm_oh_get(&b->options, OZM_KEY_MCC), "262");
  dlr_release(b);
  // Found under its keyword again.
  dlr_t *k = dlr_extractbykeyword(slice_from_str("42"), nullptr, nullptr);
  EXPECT_NE(k, nullptr);
  dlr_release(k);
}

// A file written before the later children existed loads; unknown children are ignored; an
// element without id is refused before it is indexed.
TEST_F(XmlDlr, OlderAndIncompleteElements) {
  Import(
      "<kiv>\n<dlr>\n <id>m2</id>\n <expires>1800000000</expires>\n <keyword>7</keyword>\n"
      " <dlrpid>65</dlrpid>\n <future>x</future>\n</dlr>\n"
      "<dlr>\n <keyword>8</keyword>\n</dlr>\n"
      "<dlr>\n <id>m3</id>\n <delay>not a number</delay>\n "
      "<parts><other>x</other></parts>\n</dlr>\n"
      "</kiv>\n");
  EXPECT_EQ(dlr_count(), 2);
  dlr_t *b = Take("m2");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(text(b->dlrpid), "65");
  EXPECT_EQ(b->parts, nullptr);
  EXPECT_EQ(b->delay.tv_sec, dlr_get_settings().delay.tv_sec);  // the default delay
  dlr_release(b);
  EXPECT_EQ(dlr_extractbykeyword(slice_from_str("8"), nullptr, nullptr), nullptr);
  dlr_t *c = Take("m3");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pbuf_size(c->parts), 0);
  dlr_release(c);
}

// A TON or NPI the enums do not name (also one beyond int, which must not wrap to a named one)
// loads as not set; a named one beside them as it is.
TEST_F(XmlDlr, UnnamedTonAndNpiLoadAsNotSet) {
  Import(
      "<kiv>\n<dlr>\n <id>m4</id>\n <sourceaddrton>21</sourceaddrton>\n"
      " <sourceaddrnpi>99</sourceaddrnpi>\n <destaddrton>2</destaddrton>\n"
      " <destaddrnpi>4294967297</destaddrnpi>\n</dlr>\n</kiv>\n");
  dlr_t *d = Take("m4");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sourceaddrin.ton, OZM_ADDRTON_NOT_SET);
  EXPECT_EQ(d->sourceaddrin.npi, OZM_ADDRNPI_NOT_SET);
  EXPECT_EQ(d->destaddrin.ton, OZM_ADDRTON_NATIONAL);
  EXPECT_EQ(d->destaddrin.npi, OZM_ADDRNPI_NOT_SET);
  dlr_release(d);
}

}  // namespace
