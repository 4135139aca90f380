// The received delivery-status record and the proxy record of an instance (the stored records are
// tested with message/recordtypes).
#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlrtype.h"
#include "services/proxy.h"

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
