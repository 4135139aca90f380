// The received delivery-status record (the stored records are tested with message/recordtypes).
#include <gtest/gtest.h>

#include "services/dlrtype.h"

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
