// Receipts racing removals: one thread makes, re-requests and re-keys records while another takes
// them by keyword or id and removes them. Run in the sanitizer build, a record freed while still
// indexed or used after its removal shows as a fault; at the end every id is in memory at most
// once and the store's count matches the ids still findable.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/ozmstatus.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_records.h"

namespace {

constexpr int kIds = 64;
constexpr int kRounds = 20000;

std::string id_of(int n) { return "9" + std::to_string(n); }

TEST(DlrStress, TakeReleaseRemoveFromTwoThreads) {
  ozm_init_options();
  std::vector<QE *> qes;
  for (int n = 0; n < kIds; n++) {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, OZM_KEY_ID, id_of(n).c_str());
    qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
    qes.push_back(qe);
  }
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    for (int r = 0; r < kRounds; r++) {
      int n = r % kIds;
      dlr_add(nullptr, qes[n], DLRVALUE_FINAL);  // new, updated, or left to a busy holder
      if (dlr_t *d = dlr_extractbyqe(qes[n])) {
        // The SMSC's id arrives: re-key under the store's index.
        vbuf_set_slice(&d->keyword, slice_from_str(("00" + std::to_string(n % 8)).c_str()));
        dlr_cache(d);
        dlr_release(d);
      }
    }
    stop = true;
  });
  std::thread receiver([&] {
    int r = 0;
    while (!stop) {
      std::string kw = std::to_string(r % 8);
      if (dlr_t *d = dlr_extractbykeyword(slice_from_str(kw.c_str()), nullptr, nullptr)) {
        d->donets = r;  // the taker's field
        if (r % 3 == 0) dlr_remove(d);  // busy: marked, goes at the release below
        dlr_release(d);
      }
      std::string id = id_of(r % kIds);
      if (dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()))) {
        dlr_change_flags(d, DLR_FLAG_FREEIT, DLR_FLAG_DIRTY);  // a final status
        dlr_release(d);
      }
      r++;
    }
  });
  maker.join();
  receiver.join();

  int findable = 0;
  for (int n = 0; n < kIds; n++) {
    std::string id = id_of(n);
    if (dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()))) {
      findable++;
      dlr_release(d);
    }
  }
  EXPECT_EQ(dlr_count(), findable);
  dlr_store_clear();
  EXPECT_EQ(dlr_count(), 0);
  for (QE *qe : qes) qe_free0(qe);
}

// The same race on the real roads: one thread queues messages and gives them the SMSC's ids
// (dlr_update), the other matches receipts for those ids, some final (the record goes), some
// not. Silent records, so no report is routed.
TEST(DlrStress, ReceiptsMatchedWhileRecordsAreRekeyed) {
  ozm_init_options();
  std::vector<QE *> qes;
  for (int n = 0; n < kIds; n++) {
    QE *qe = qe_create_at(1700000000);
    qe_option_add(qe, OZM_KEY_ID, id_of(n).c_str());
    qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
    qes.push_back(qe);
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int r = 0; r < kRounds; r++) {
      int n = r % kIds;
      dlr_add(nullptr, qes[n], DLRVALUE_FINAL | DLRVALUE_FAKE);
      dlr_update(nullptr, qes[n], slice_from_str(("00" + std::to_string(n % 8)).c_str()));
    }
    stop = true;
  });
  std::thread receiver([&] {
    for (int r = 0; !stop; r++) {
      dlrinfo_t info;
      dlrinfo_init(&info);
      info.status = r % 2 == 0 ? OZM_STATUS_DELIVERED : OZM_STATUS_INPROCESS;
      vbuf_set_slice(&info.keyword, slice_from_str(std::to_string(r % 8).c_str()));
      info.err = slice_from_str("000");
      dlr_extract_and_send(nullptr, slice_t{}, slice_from_str("4917098765432"), &info, nullptr);
      dlrinfo_destroy(&info);
    }
  });
  sender.join();
  receiver.join();

  int findable = 0;
  for (int n = 0; n < kIds; n++) {
    std::string id = id_of(n);
    if (dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()))) {
      findable++;
      dlr_release(d);
    }
  }
  EXPECT_EQ(dlr_count(), findable);
  dlr_store_clear();
  for (QE *qe : qes) qe_free0(qe);
}

}  // namespace
