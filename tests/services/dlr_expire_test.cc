// The expiry pass of the delivery-report store: which due records get an expiry report and with
// which status, which are dropped silently, the records of a removed connector, the ancient step
// and trimming to DLRSSIZE. Reports are recorded by a scripted report builder that ends each
// record's step as the store says; time moves with TIME_OFFSET.
#include "services/dlr_expire.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/dlr.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"
#include "tests/config/conf_fixture.h"

namespace {

struct Report {
  std::string id;
  int status;
  int bufferedstatus;
  connectorchild_t *cc;
};
std::vector<Report> reports;

}  // namespace

// The report builder: every report is made unless the record is fake; the step then ends as the
// store decides (a final record is removed).
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, slice_t, slice_t, dlrinfo_t *info, qeid_t *) {
  if (dlr == nullptr) return 0;
  if ((dlr_get_flags(dlr) & DLR_FLAG_FAKE) == 0)
    reports.push_back({std::string(vbuf_notnull(&dlr->id)), static_cast<int>(info->status),
                       info->bufferedstatus, cc});
  dlr_keepifneeded(dlr, static_cast<int>(info->status));
  return 1;
}

namespace {

constexpr time_t kHour = DLR_ANCIENT_SECS;

class DlrExpire : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    reports.clear();
    set_time_offset(0);
    connectors_init();
    c_ = connector_create("smsc-in");
    connector_add(c_);
    now_ = xgetsecs2("test");
    settings("DLRVP=3600\n");
  }
  void TearDown() override {
    set_time_offset(0);
    dlr_store_clear();
    connectors_free();
    ConfTest::TearDown();
  }
  void settings(const std::string &cfg) {
    dynconf3_t *conf = build(cfg);
    ASSERT_NE(conf, nullptr) << cfg;
    dlr_refresh(conf);
  }
  // An idle record of connector `connector`, created `age` seconds ago, due in `due` seconds.
  dlr_t *add(const std::string &id, time_t age, time_t due, dlrvalue_t value = DLRVALUE_FINAL,
             int flags = 0, const char *connector = "smsc-in") {
    dlr_t *dlr = dlr_create();
    vbuf_set_slice(&dlr->id, slice_from_str(id.c_str()));
    vbuf_set_slice(&dlr->connectorname, slice_from_str(connector));
    dlr->status = value;
    dlr->flags = flags;
    dlr->created = now_ - age;
    dlr->expires = now_ + due;
    EXPECT_EQ(dlr_cache_from_load(dlr), 0) << id;
    return dlr;
  }
  // Move the wall clock to `secs` after the test's start and run one pass.
  void pass_at(time_t secs) {
    set_time_offset(static_cast<int>(secs));
    dlr_checkexpire();
  }
  static bool present(const char *id) {
    dlr_t *dlr = dlr_extractbyid(id, static_cast<int>(strlen(id)));
    dlr_release(dlr);
    return dlr != nullptr;
  }
  static bool listed(dlr_list_t list, const char *id) {
    return dlr_list_foreach(
               list, [](const dlr_t *d, void *arg) {
                 return strcmp(vbuf_notnull(&d->id), static_cast<const char *>(arg)) == 0 ? 1 : 0;
               },
               const_cast<char *>(id)) != 0;
  }

  connector_t *c_ = nullptr;
  time_t now_ = 0;
};

// Due records: the expiry status from the record, else DLR_EXPIRES_STATUS; DLR_EXPIRES_ERROR as
// the detailed status; a record that already reported an intermediate status is expired like any
// other; a request without expiry reports and a fake record are dropped without one; a record
// not yet due stays.
TEST_F(DlrExpire, DueRecordsGetTheirExpiryReport) {
  settings("DLR_EXPIRES_STATUS=5\nDLR_EXPIRES_ERROR=7\n");
  struct Case {
    const char *id;
    dlrvalue_t value;
    int flags;
    time_t due;
    int status;  // of the report; 0: none
    bool stays;
  } cases[] = {
      {"1", DLRVALUE_FINAL, 0, -10, OZM_STATUS_EXPIRED, false},
      {"2", DLRVALUE_FINAL, OZM_STATUS_UNKNOWN << 4, -10, OZM_STATUS_UNKNOWN, false},
      {"3", DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE, DLR_FLAG_SENT, -10, OZM_STATUS_EXPIRED, false},
      {"4", DLRVALUE_FINAL | DLRVALUE_NO_EXPIRY_REPORT, 0, -10, 0, false},
      {"5", DLRVALUE_FINAL, DLR_FLAG_FAKE, -10, 0, false},
      {"6", DLRVALUE_FINAL, 0, 100, 0, true},
  };
  for (const Case &c : cases) add(c.id, 60, c.due, c.value, c.flags);
  pass_at(0);
  for (const Case &c : cases) {
    const Report *got = nullptr;
    for (const Report &r : reports)
      if (r.id == c.id) got = &r;
    if (c.status == 0) {
      EXPECT_EQ(got, nullptr) << c.id;
    } else {
      ASSERT_NE(got, nullptr) << c.id;
      EXPECT_EQ(got->status, c.status) << c.id;
      EXPECT_EQ(got->bufferedstatus, 7) << c.id;
      EXPECT_EQ(got->cc, connector_getdummychild(c_)) << c.id;
    }
    EXPECT_EQ(present(c.id), c.stays) << c.id;
  }
  EXPECT_EQ(dlr_count(), 1);
  reports.clear();
  pass_at(200);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "6");
}

// A busy record is not expired in that pass but in a later one; a record being removed never.
TEST_F(DlrExpire, BusyRecordExpiresInALaterPass) {
  add("1", 60, -10);
  dlr_t *held = dlr_extractbyid("1", 1);
  pass_at(0);
  EXPECT_TRUE(reports.empty());
  dlr_release(held);
  pass_at(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, OZM_STATUS_UNKNOWN);  // the default expiry status
  EXPECT_EQ(dlr_count(), 0);
}

// A record whose connector is gone gets no report; it leaves the store size but is still trimmed
// and on the expired list, so it is dropped an hour after its expiry time.
TEST_F(DlrExpire, RecordOfARemovedConnectorIsDroppedLater) {
  add("1", 60, -10, DLRVALUE_FINAL, 0, "gone");
  pass_at(0);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(present("1"));
  EXPECT_EQ(dlr_count(), 0);
  EXPECT_TRUE(listed(DLR_LIST_TRIM, "1"));
  EXPECT_TRUE(listed(DLR_LIST_EXPIRED, "1"));
  pass_at(kHour - 10);  // an hour after its expiry time, not more
  EXPECT_TRUE(present("1"));
  pass_at(kHour - 9);
  EXPECT_FALSE(present("1"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(DlrExpire, Ancient) {
  dlr_expire_arg_t pass = {1000000, nullptr, nullptr};
  struct Case {
    time_t expires, expired;
    bool ancient;
  } cases[] = {
      {1000000 - kHour, 0, false},
      {1000000 - kHour - 1, 0, true},
      {1000000, 1000000 - kHour - 1, true},
      {1000000, 1000000 - kHour, false},
      {2000000, 0, false},
  };
  dlr_t *dlr = dlr_create();
  for (const Case &c : cases) {
    dlr->expires = c.expires;
    dlr->expired = c.expired;
    EXPECT_EQ(dlr_isancient(dlr, &pass) != 0, c.ancient) << c.expires << " " << c.expired;
  }
  dlr_free(dlr);
}

// Trimming drops the oldest idle records without reports while the store holds DLRSSIZE records
// or more (so one new record fits); a busy one stays. A store below its size is not trimmed.
TEST_F(DlrExpire, TrimToTheStoreSize) {
  struct Case {
    const char *cfg;
    std::vector<std::string> left;  // of records 1 (oldest) to 4; 2 is busy
  } cases[] = {
      {"DLRSSIZE=0\n", {"2"}},
      {"DLRSSIZE=3\n", {"2", "4"}},
      {"DLRSSIZE=10\n", {"1", "2", "3", "4"}},
      {"DLRSSIZE=-1\n", {"1", "2", "3", "4"}},  // no limit
  };
  for (const Case &c : cases) {
    for (int i = 1; i <= 4; i++) add(std::to_string(i), 100 - i, 1000);
    settings(c.cfg);
    dlr_t *busy = dlr_extractbyid("2", 1);
    pass_at(0);
    dlr_release(busy);
    std::vector<std::string> left;
    for (int i = 1; i <= 4; i++)
      if (present(std::to_string(i).c_str())) left.push_back(std::to_string(i));
    EXPECT_EQ(left, c.left) << c.cfg;
    EXPECT_TRUE(reports.empty()) << c.cfg;
    dlr_store_clear();
  }
}

// DLRSSIZE=-1 is "no limit": the configuration is taken (the trim table above keeps every record).
TEST_F(DlrExpire, MinusOneStoreSizeIsTaken) {
  EXPECT_NE(build("DLRSSIZE=-1\n"), nullptr);
}

}  // namespace
