// Held receipts: what is held and what the held copy owns, the report once a record gets the
// SMSC id (leading zeros ignored), the last try after five seconds with the driver's answer, and
// the drop at a disconnect. Matching, the unmatched road and the report builder are scripted; the
// held list's clock is the test's.
#include "services/dlr_held.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

struct Report {
  std::string id;       // of the record; empty: none
  std::string keyword;  // of the receipt
  int status;
  std::string mess;
};
std::vector<Report> reports;
int unmatched_road = 0;     // receipts that took the unmatched road
connectorchild_t *disconnect_during_report = nullptr;  // an instance that drops mid-report
int failover_answer = 0;    // what the unmatched road returns

struct Answer {
  connectorchild_t *cc;
  int data;
  int status;
};
std::vector<Answer> answers;

time_t clock_secs = 1000;
time_t test_clock(struct timespec *) { return clock_secs; }

int answer(connectorchild_t *cc, void *data, int status) {
  answers.push_back({cc, *static_cast<int *>(data), status});
  return 0;
}

}  // namespace

int dlr_send2(connectorchild_t *, dlr_t *dlr, slice_t, slice_t, dlrinfo_t *info, qeid_t *) {
  reports.push_back({dlr != nullptr ? vbuf_notnull(&dlr->id) : "", vbuf_notnull(&info->keyword),
                     static_cast<int>(info->status),
                     std::string(info->mess.ptr != nullptr ? info->mess.ptr : "", info->mess.len)});
  if (dlr == nullptr) return 0;
  dlr_keepifneeded(dlr, static_cast<int>(info->status));
  return 1;
}

dlr_t *dlr_extract(connectorchild_t *, const char *keyword, int len, dlrinfo_t *) {
  return dlr_extractbykeyword(slice_t{static_cast<uint32_t>(len), keyword}, nullptr, nullptr);
}

int dlr_receipt_unmatched(connectorchild_t *, slice_t, slice_t, dlrinfo_t *, qeid_t *) {
  unmatched_road++;
  if (disconnect_during_report != nullptr) dlr_clear_unmatched(disconnect_during_report);
  return failover_answer;
}

namespace {

class DlrHeld : public testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    answers.clear();
    unmatched_road = 0;
    failover_answer = 0;
    disconnect_during_report = nullptr;
    clock_secs = 1000;
    dlr_held_set_clock(test_clock);
    c_ = connector_create("smsc-out");
    a_ = connectorchild_create(c_, 0);
    b_ = connectorchild_create(c_, 1);
  }
  void TearDown() override {
    dlr_clear_unmatched(a_);
    dlr_clear_unmatched(b_);
    dlr_held_set_clock(nullptr);
    dlr_store_clear();
    connectorchild_destroy(a_);
    connectorchild_destroy(b_);
    connector_free(c_);
  }
  // A receipt as a driver hands it over: texts in its own buffer, answer data on the heap.
  int hold(connectorchild_t *cc, const char *keyword, int status, int data, int *delayed,
           const char *dest = "") {
    std::string text = std::string("id:") + keyword + " stat:DELIVRD";
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.status = static_cast<ozm_status_t>(status);
    info.mess = slice_t{static_cast<uint32_t>(text.size()), text.data()};
    vbuf_set_slice(&info.keyword, slice_from_str(keyword));
    vbuf_set_slice(&info.destaddr, slice_from_str(dest));
    info.delayed = delayed;
    info.post_response = answer;
    int *d = static_cast<int *>(malloc(sizeof(int)));
    *d = data;
    info.proxydata = d;
    const int held = dlr_hold(cc, &info);
    EXPECT_EQ(info.proxydata == nullptr, held == 1);
    text.assign(text.size(), 'x');  // the driver's buffer is gone
    dlrinfo_destroy(&info);
    return held;
  }
  // An idle record of a sent message that has (or has not yet) its SMSC id.
  static void record(const char *id, const char *keyword, const char *dest = "") {
    dlr_t *dlr = dlr_create();
    vbuf_set_slice(&dlr->id, slice_from_str(id));
    vbuf_set_slice(&dlr->keyword, slice_from_str(keyword));
    vbuf_set_slice(&dlr->destaddr, slice_from_str(dest));
    dlr->expires = 2000000000;
    ASSERT_EQ(dlr_cache_from_load(dlr), 0);
  }

  connector_t *c_ = nullptr;
  connectorchild_t *a_ = nullptr;
  connectorchild_t *b_ = nullptr;
};

// Only a receipt with an SMSC id and an answer function is held; holding sets the driver's flag.
TEST_F(DlrHeld, WhatIsHeld) {
  int delayed = 0;
  dlrinfo_t info;
  dlrinfo_init(&info);
  info.post_response = answer;
  EXPECT_EQ(dlr_hold(a_, &info), 0);  // no SMSC id
  vbuf_set_slice(&info.keyword, slice_from_str("42"));
  info.post_response = nullptr;
  info.delayed = &delayed;
  EXPECT_EQ(dlr_hold(a_, &info), 0);  // no answer function
  EXPECT_EQ(delayed, 0);
  dlrinfo_destroy(&info);
  EXPECT_EQ(dlr_held_count(), 0);

  EXPECT_EQ(hold(a_, "42", OZM_STATUS_DELIVERED, 1, &delayed), 1);
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(dlr_held_count(), 1);
}

// A record that gets the SMSC id reports the held receipt at once, with the receipt's own texts
// and status, whatever leading zeros either id has; the driver's answer follows and the caller
// keeps its use of the record.
TEST_F(DlrHeld, ReportedWhenTheRecordGetsItsSmscId) {
  int delayed = 0;
  ASSERT_EQ(hold(a_, "000042", OZM_STATUS_DELIVERED, 7, &delayed), 1);
  ASSERT_EQ(hold(a_, "43", OZM_STATUS_FAILED, 8, &delayed), 1);
  record("m1", "");
  dlr_t *dlr = dlr_extractbyid("m1", 2);
  ASSERT_NE(dlr, nullptr);
  vbuf_set_slice(&dlr->keyword, slice_from_str("42"));
  dlr_cache(dlr);
  dlr_post_delayed_reponse(a_, dlr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "m1");
  EXPECT_EQ(reports[0].keyword, "000042");
  EXPECT_EQ(reports[0].status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(reports[0].mess, "id:000042 stat:DELIVRD");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].cc, a_);
  EXPECT_EQ(answers[0].data, 7);
  EXPECT_EQ(answers[0].status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(dlr->busy, 1);  // the report ended its own use; a final one leaves at our release
  dlr_release(dlr);
  EXPECT_EQ(dlr_extractbyid("m1", 2), nullptr);
  EXPECT_EQ(dlr_held_count(), 1);

  record("m2", "");
  dlr = dlr_extractbyid("m2", 2);
  vbuf_set_slice(&dlr->keyword, slice_from_str("44"));
  dlr_cache(dlr);
  dlr_post_delayed_reponse(a_, dlr);  // nothing held for it
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(dlr->busy, 1);
  dlr_release(dlr);
}

// A record that gets the SMSC id takes a held receipt only when it passes the destination test of
// the receipt's connector, as a search would: with DLRMINMATCHLENGTH 4 an equal destination
// first, else the longest common tail of at least four characters, the earlier receipt among
// equal tails; with 0 the first receipt under the id.
TEST_F(DlrHeld, ReportedOnlyOnARecordOfItsDestination) {
  const char *const kDest = "4915100123";
  struct Case {
    const char *name;
    int minmatchlength;
    std::vector<const char *> held;  // the destinations of the receipts held for 42, in order
    int reported;                    // the one reported; -1 none
  } const cases[] = {
      {"another destination", 4, {"4917099999"}, -1},
      {"a tail of three", 4, {"777123"}, -1},
      {"no destination on the receipt", 4, {""}, -1},
      {"a tail of four", 4, {"880123"}, 0},
      {"the longest tail", 4, {"880123", "9100123"}, 1},
      {"an equal destination before a tail", 4, {"9100123", kDest}, 1},
      {"the earlier of equal tails", 4, {"880123", "990123"}, 0},
      {"by the id alone", 0, {"777123", kDest}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    answers.clear();
    c_->dlrminmatchlength = c.minmatchlength;
    int delayed = 0;
    for (size_t i = 0; i < c.held.size(); i++)
      ASSERT_EQ(hold(a_, "42", OZM_STATUS_DELIVERED, static_cast<int>(i), &delayed, c.held[i]), 1);
    record("m1", "", kDest);
    dlr_t *dlr = dlr_extractbyid("m1", 2);
    ASSERT_NE(dlr, nullptr);
    vbuf_set_slice(&dlr->keyword, slice_from_str("42"));
    dlr_cache(dlr);
    dlr_post_delayed_reponse(a_, dlr);
    if (c.reported < 0) {
      EXPECT_TRUE(reports.empty());
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(dlr_held_count(), static_cast<int>(c.held.size()));
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].id, "m1");
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].data, c.reported);
      EXPECT_EQ(dlr_held_count(), static_cast<int>(c.held.size()) - 1);
    }
    dlr_release(dlr);
    dlr_clear_unmatched(a_);
    dlr_store_clear();
  }
}

// After five seconds a held receipt is matched once more with its own status; when it still
// matches nothing it takes the unmatched road, and its answer is UNKNOWN unless that road passed
// it on.
TEST_F(DlrHeld, LastTryAfterFiveSeconds) {
  struct Case {
    const char *name;
    bool keyed;    // a record got the SMSC id meanwhile (without re-keying's call)
    int failover;  // what the unmatched road returns
    int answered;
    int unmatched;
  } cases[] = {
      {"matched late", true, 0, OZM_STATUS_DELIVERED, 0},
      {"unmatched", false, 0, OZM_STATUS_UNKNOWN, 1},
      {"passed to failover", false, 1, OZM_STATUS_DELIVERED, 1},
  };
  for (const Case &c : cases) {
    reports.clear();
    answers.clear();
    unmatched_road = 0;
    failover_answer = c.failover;
    int delayed = 0;
    ASSERT_EQ(hold(a_, "42", OZM_STATUS_DELIVERED, 1, &delayed), 1);
    clock_secs += 4;
    dlr_trim_unmatched();
    EXPECT_TRUE(answers.empty()) << c.name;
    if (c.keyed) record("m1", "42");
    clock_secs += 1;
    dlr_trim_unmatched();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.answered) << c.name;
    EXPECT_EQ(unmatched_road, c.unmatched) << c.name;
    if (c.keyed) {
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_EQ(reports[0].status, OZM_STATUS_DELIVERED) << c.name;
    }
    EXPECT_EQ(dlr_held_count(), 0) << c.name;
    dlr_store_clear();
  }
}

// A disconnect drops the instance's held receipts at once, unanswered; the others stay.
TEST_F(DlrHeld, DisconnectDropsTheInstancesReceipts) {
  int delayed = 0;
  ASSERT_EQ(hold(a_, "42", OZM_STATUS_DELIVERED, 1, &delayed), 1);
  ASSERT_EQ(hold(b_, "43", OZM_STATUS_DELIVERED, 2, &delayed), 1);
  ASSERT_EQ(hold(a_, "44", OZM_STATUS_DELIVERED, 3, &delayed), 1);
  dlr_clear_unmatched(a_);
  EXPECT_EQ(dlr_held_count(), 1);
  record("m1", "");
  dlr_t *dlr = dlr_extractbyid("m1", 2);
  vbuf_set_slice(&dlr->keyword, slice_from_str("42"));
  dlr_cache(dlr);
  dlr_post_delayed_reponse(a_, dlr);
  EXPECT_TRUE(reports.empty());
  dlr_release(dlr);
  clock_secs += 5;
  dlr_trim_unmatched();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data, 2);
  EXPECT_EQ(answers[0].cc, b_);
}

// An instance that disconnects while its receipt is being tried once more gets no answer on the
// next session: the receipt is still reported, its answer dropped.
TEST_F(DlrHeld, DisconnectDuringTheLastTryDropsTheAnswer) {
  int delayed = 0;
  ASSERT_EQ(hold(a_, "42", OZM_STATUS_DELIVERED, 1, &delayed), 1);
  disconnect_during_report = a_;
  clock_secs += 5;
  dlr_trim_unmatched();
  EXPECT_EQ(unmatched_road, 1);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(dlr_held_count(), 0);
}

}  // namespace
