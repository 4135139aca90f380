// The <qe> element of the XML export: the exact text for fixture entries, and an export, libxml2
// parse and read back that keeps every option byte for byte.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <utility>

#include "base/vbuftype.h"
#include "message/queuetype.h"

namespace {

// Exports queue entries as <qe> elements and reads them back. Two tests pin the exact text, while
// the others send an entry through export, an XML parser and the reader, then compare the result
// with the source. Options are compared as raw bytes and in number, because values may hold zero
// bytes and keys may repeat. Hold time and tries are not set as options here, so they are checked
// separately. The option registry has to be up before an entry is filled.
struct Registry : ::testing::Environment {
  void SetUp() override { ozm_init_options(); }
  void TearDown() override { ozm_options_shutdown(); }
};
const auto *registry_env = ::testing::AddGlobalTestEnvironment(new Registry);

std::string export_xml(QE *qe) {
  vbuf_t out;
  vbuf_init0(&out);
  queue_printxml_vbuf(&out, qe);
  std::string s(out.ptr, vbuf_length(&out));
  vbuf_freeptr(&out);
  return s;
}

// Parse an export with libxml2 and read its <qe> element back.
QE *reimport(const std::string &xml) {
  // The export yields a bare element, so a declaration and a root element are added to make a
  // complete document.
  std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<export>\n" + xml + "</export>\n";
  // XML_PARSE_NONET keeps the parser from fetching anything over the network. Text that is not
  // well formed gives no document, and the caller then gets null.
  xmlDocPtr d = xmlReadMemory(doc.data(), (int)doc.size(), "export.xml", nullptr, XML_PARSE_NONET);
  if (!d) return nullptr;
  QE *qe = nullptr;
  // The line breaks between elements are nodes too and are skipped. The document is freed before
  // the entry is returned, so the entry must not point into it.
  for (xmlNodePtr n = xmlDocGetRootElement(d)->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) qe = queue_readxml(n);
  xmlFreeDoc(d);
  return qe;
}

// Every option the walk passes, keyed by number and occurrence, with its bytes.
std::map<std::pair<int, int>, std::string> options_of(QE *qe) {
  std::map<std::pair<int, int>, std::string> all;
  // The callback captures nothing, so the map travels through the void pointer. The inner loop
  // looks for the first unused occurrence number: a second option with the same key is stored
  // under 1 and does not overwrite the first.
  qe_foreach_option(
      qe,
      [](ozm_option_t *opt, void *arg) {
        auto *m = (std::map<std::pair<int, int>, std::string> *)arg;
        int n = 0;
        while (m->count({opt->key, n})) n++;
        (*m)[{opt->key, n}] = std::string(opt->vbuf.ptr, vbuf_length(&opt->vbuf));
      },
      &all);
  return all;
}

TEST(QueueXml, FixtureEntryGivesExactElement) {
  QE *qe = qe_create_at(1000);
  qe_option_add(qe, OZM_KEY_ID, "42");
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "123");
  qe_option_add(qe, OZM_KEY_DESTADDR, "456");
  qe_option_add(qe, OZM_KEY_MESSAGE, "Hi");
  qe_option_add(qe, OZM_KEY_NOTE, "a<b & 'c'");
  qe_option_add(qe, 500, "x");
  qe_option_add_custom(qe, 3, "foo", "bar", 3);
  qe->tries = 2;
  // A key without a name is written with its number, as in num_500. The custom option packs the
  // length of its name, the name and the value into one hex string: 03, 666F6F for "foo", 626172
  // for "bar". The message type, status and priority appear although the test never sets them.
  EXPECT_EQ(export_xml(qe),
            "<qe>\n"
            " <id>42</id>\n"
            " <sourceaddr>123</sourceaddr>\n"
            " <destaddr>456</destaddr>\n"
            " <message encoding='hex'>4869</message>\n"
            " <msgtype>1</msgtype>\n"
            " <status>8</status>\n"
            " <qpriority>3</qpriority>\n"
            " <note>a&lt;b &amp; &apos;c&apos;</note>\n"
            " <num_500>x</num_500>\n"
            " <custom_option encoding='hex'>03666F6F626172</custom_option>\n"
            " <holduntil>1000</holduntil>\n"
            " <tries>2</tries>\n"
            "</qe>\n");
  qe_free0(qe);
}

// Both ports leave as one header element: 06 05 04, then 0B84 for 2948 and 23F0 for 9200. A hold
// time of 0 and no tries give no elements at all.
TEST(QueueXml, UdhAndNoHoldOrTries) {
  QE *qe = qe_create_at(0);
  qe_option_addint(qe, OZM_KEY_DESTPORT, 2948);
  qe_option_addint(qe, OZM_KEY_SOURCEPORT, 9200);
  qe_option_addint(qe, OZM_KEY_ENDSECS, 1700000000);
  EXPECT_EQ(export_xml(qe),
            "<qe>\n"
            " <udh encoding='hex'>0605040B8423F0</udh>\n"
            " <msgtype>1</msgtype>\n"
            " <status>8</status>\n"
            " <endsecs>1700000000</endsecs>\n"
            " <qpriority>3</qpriority>\n"
            "</qe>\n");
  qe_free0(qe);
}

TEST(QueueXml, EveryOptionSurvivesExportAndImport) {
  QE *qe = qe_create_at(1234);
  qe_option_add(qe, OZM_KEY_ID, "987654321");
  // On its own this byte is not valid UTF-8, which the document declares, so it cannot be written
  // unchanged.
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "Caf\xE9");  // a byte above 0x7F
  qe_option_add(qe, OZM_KEY_DESTADDR, "+4912345");
  // The length is given because the value holds a zero byte: 3 + 1 + 3 + 1 = 8.
  qe_option_add2(qe, OZM_KEY_MESSAGE, "bin\0ary\x01", 8);
  qe_option_addint(qe, OZM_KEY_DESTADDRTON, 1);
  qe_option_addint(qe, OZM_KEY_CONCATSMSREF, 300);
  qe_option_addint(qe, OZM_KEY_CONCATSMSMAX, 3);
  qe_option_addint(qe, OZM_KEY_CONCATSMSSEQ, 2);
  qe_option_add(qe, OZM_KEY_REMOTEIP, "127.0.0.1");
  qe_option_add(qe, OZM_KEY_XUSERNAME, "alice");
  qe_option_add(qe, OZM_KEY_PASSWORD, "s3cret");
  qe_option_addint(qe, OZM_KEY_ENDMSECS, 250);
  qe_option_addint(qe, OZM_KEY_DELTIME, 1800000000);
  // An XML parser turns a raw carriage return into a line feed, so the last byte survives only if
  // it is written in another form.
  qe_option_add(qe, OZM_KEY_NOTE, "line one\nline\ttwo\r");
  qe_option_add(qe, OZM_KEY_REASON, "bell\x07 and escape\x1B");  // not carried by XML 1.0 text
  qe_option_add2(qe, OZM_KEY_ORIGINAL_UDH, "\x05\x00\x03\x01\x02\x01", 6);
  qe_option_add2(qe, OZM_KEY_SMPP_PDU_HEADER, "\x00\x00\x00\x10", 4);
  qe_option_add2(qe, OZM_KEY_MMS, "\x8c\x80\x98\x00", 4);
  qe_option_add_custom(qe, 4, "name", "v\x00l", 3);
  // An empty value has to come back as a present option, not vanish.
  qe_option_add(qe, 600, "");
  qe->tries = 4;

  std::string xml = export_xml(qe);
  QE *back = reimport(xml);
  ASSERT_NE(back, nullptr) << xml;
  EXPECT_EQ(options_of(back), options_of(qe)) << xml;
  EXPECT_EQ(back->holduntil.tv_sec, 1234);
  EXPECT_EQ(back->tries, 4);
  EXPECT_EQ(qe_id_i(back), 987654321);
  // Looks at the decoded field as well as the options; 300 needs the two-byte reference.
  EXPECT_EQ(back->udh->concatref, 300);
  EXPECT_EQ(back->deltime, 1800000000);
  EXPECT_EQ(export_xml(back), xml) << "a second export is identical";
  qe_free0(back);
  qe_free0(qe);
}

// The header generator drops a one-part concatenation unless told to keep it, so both export and
// import must ask for that. Here 07 01 01 is reference 7, maximum 1, sequence 1.
TEST(QueueXml, SinglePartConcatenationSurvivesExportAndImport) {
  QE *qe = qe_create_at(1000);
  qe_option_addint(qe, OZM_KEY_CONCATSMSREF, 7);
  qe_option_addint(qe, OZM_KEY_CONCATSMSMAX, 1);
  qe_option_addint(qe, OZM_KEY_CONCATSMSSEQ, 1);
  std::string xml = export_xml(qe);
  EXPECT_NE(xml.find("<udh encoding='hex'>050003070101</udh>"), std::string::npos) << xml;
  QE *back = reimport(xml);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(export_xml(back), xml);
  qe_free0(back);
  qe_free0(qe);
}

TEST(QueueXml, ReaderAcceptsHexOnAnyElementAndSkipsUnknownOrBad) {
  QE *qe = reimport(
      "<qe>\n"
      " <destaddr encoding='hex'>343536</destaddr>\n"
      " <message>plain text</message>\n"
      " <nosuchoption>1</nosuchoption>\n"
      " <note encoding='hex'>4G</note>\n"
      " <num_500>x</num_500>\n"
      " <num_99999999999>y</num_99999999999>\n"
      " <num_12x>z</num_12x>\n"
      "</qe>\n");
  ASSERT_NE(qe, nullptr);
  // The address and the message are found below yet not counted here, so they are held outside
  // this list; only option 500 is in it. The note is missing because 4G is not valid hex.
  EXPECT_EQ(ozm_oh_noptions(&qe->oh), 1) << "numbers out of range or with trailing text name nothing";
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_DESTADDR), "456");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_MESSAGE), "plain text");
  EXPECT_EQ(qe_option_get(qe, OZM_KEY_NOTE), nullptr);
  EXPECT_STREQ(qe_option_get(qe, 500), "x");
  qe_free0(qe);
  EXPECT_EQ(queue_readxml(nullptr), nullptr);
}

}  // namespace
