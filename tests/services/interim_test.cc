// Record lifetimes of the delivery-report, SAT, keyword-session and keyword-store types.
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "services/dlrtype.h"
#include "services/kwsession.h"
#include "services/kwstore.h"
#include "services/proxy.h"
#include "services/sattype.h"

TEST(DlrRecord, CreateGivesEmptyTextsAndDefaultDelay) {
  dlr_t *dlr = dlr_create();
  EXPECT_EQ(vbuf_length(&dlr->id), 0u);
  EXPECT_EQ(dlr->delay.tv_sec, 1);
  EXPECT_EQ(ozm_oh_noptions(&dlr->options), 0);
  EXPECT_EQ(dlr->parts, nullptr);
  // Filled records free everything they own (checked by the address sanitizer).
  vbuf_append(&dlr->keyword, "0123456789abcdef0123456789");
  typed_address_set(&dlr->sourceaddrin, slice_from_str("4912345678901234567"), 1, 1);
  dlr->parts = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  pbuf_append(dlr->parts, vbuf_createbuf("part-1"));
  pbuf_append(&dlr->options.options, ozm_option_create_int(138, 5));
  dlr_free(dlr);
  dlr_free(nullptr);
}

TEST(DlrInfo, InitMarksNumbersUnsetAndDestroyFreesOwnedFields) {
  dlrinfo_t info;
  dlrinfo_init(&info);
  EXPECT_EQ(info.bufferedstatus, -1);
  EXPECT_EQ(info.network_error, -1);
  EXPECT_EQ(info.npdus, -1);
  EXPECT_EQ(info.message_error, 0);
  vbuf_append(&info.keyword, "a long SMSC message id of the receipt");
  info.proxydata = malloc(10);
  dlrinfo_destroy(&info);
  EXPECT_EQ(info.proxydata, nullptr);
  dlrinfo_t *heap = dlrinfo_create();
  dlrinfo_free_ptr(&heap);
  EXPECT_EQ(heap, nullptr);
}

TEST(SatEntry, FreeReleasesTextsAndUuid) {
  satentry_t *e = satentry_create();
  EXPECT_EQ(vbuf_length(&e->subject), 0u);
  vbuf_append(&e->origmessage, "the original text of the message, longer than inline");
  e->uuid = static_cast<unsigned char *>(calloc(1, SAT_UUID_LEN));
  satentry_free(e);
  satentry_free(nullptr);
}

TEST(KwEntry, CreateWithKeyCopiesTheKey) {
  vbuf_t *key = vbuf_createbuf("4912345-4967890");
  kwentry_t *e = kwentry_create_with_key(key);
  vbuf_destroy(key);
  EXPECT_EQ(vbuf_strcmp(&e->key, "4912345-4967890"), 0);
  kwentry_free_ptr(&e);
  EXPECT_EQ(e, nullptr);
}

TEST(KwSession, FreeReleasesTargetAndTexts) {
  kwsession_t *s = kwsession_create0();
  EXPECT_EQ(s->busy, 0);
  s->target = routetarget_create();
  vbuf_append(&s->target->username, "someone");
  vbuf_append(&s->sourceaddr, "491234567890123456");
  kwsession_free2(s, 0);
  kwsession_free2(nullptr, 1);
}

// An instance's proxy record: flags under their own lock, partners forgotten on request, and
// everything it holds freed with it.
TEST(ProxyInfo, FlagsPartnersAndLifetime) {
  connector_t *c = connector_create("smsc1");
  connectorchild_t *cc = connectorchild_create(c, 0);
  ASSERT_NE(cc->proxyinfo, nullptr);
  EXPECT_EQ(cc_setproxyflag(cc, PROXY_FLAG_RAW), PROXY_FLAG_RAW);
  EXPECT_EQ(cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING),
            PROXY_FLAG_RAW | PROXY_FLAG_DISCONNECTING);
  cc_clearproxyflag(cc, PROXY_FLAG_RAW);
  EXPECT_EQ(cc_getproxyflags(cc), PROXY_FLAG_DISCONNECTING);
  EXPECT_EQ(cc_getproxyflags(nullptr), 0);

  pbuf_append(&cc->proxyinfo->entries, proxyentryinfo_create(cc));
  proxytrninfo_t *relayed = proxytrninfo_create(7, proxyentryinfo_create(cc));
  tcmapput(cc->proxyinfo->trnmap, "\0\0\0\7", 4, &relayed, sizeof(relayed));
  cc_setproxystate(cc, PROXY_STATE_CONNECTED);
  EXPECT_EQ(cc_getproxystate(cc), PROXY_STATE_CONNECTED);
  connector_clearmyproxy(cc);
  EXPECT_EQ(pbuf_size(&cc->proxyinfo->entries), 0);
  EXPECT_EQ(cc_getproxystate(cc), PROXY_STATE_FREE);
  EXPECT_EQ(cc_getproxyflags(cc), 0);  // a free instance is not disconnecting
  connectorchild_destroy(cc);          // frees the relayed request with the record
  connector_free(c);
}
