// The delivery-report store: records made on the message road, the one-taker protocol, removal,
// the keyword index, list order, and the store's settings and limits. The backend is replaced by
// counters here, so saves and removals of stored copies are seen.
#include "services/dlr_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "tests/config/conf_fixture.h"
#include "tests/support/accessuser_fixture.h"

namespace {

struct {
  int saves = 0;
  int removes = 0;
  int fail_saves = 0;  // the next n saves fail
} db;

}  // namespace

int dlr_db_save(dlr_t *) {
  db.saves++;
  if (db.fail_saves > 0) {
    db.fail_saves--;
    return -1;
  }
  return 0;
}
int dlr_db_save_unsynced(dlr_t *dlr) { return dlr_db_save(dlr); }
void dlr_db_remove(dlr_t *) { db.removes++; }

namespace {

class DlrStore : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void SetUp() override {
    db = {};
    c_ = connector_create("smsc-in");
    cc_ = connectorchild_create(c_, 0);
  }
  void TearDown() override {
    for (QE *qe : qes_) qe_free0(qe);
    dlr_store_clear();
    if (cc_->au != nullptr) {
      accessuser_free(cc_->au);
      cc_->au = nullptr;
    }
    connectorchild_destroy(cc_);
    connector_free(c_);
  }
  QE *message(const char *id, const char *dest = "4917098765432") {
    QE *qe = qe_create_at(1700000000);
    if (id != nullptr) qe_option_add(qe, OZM_KEY_ID, id);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915112345678");
    if (dest != nullptr) qe_option_add(qe, OZM_KEY_DESTADDR, dest);
    qes_.push_back(qe);
    return qe;
  }
  static std::string text(const vbuf_t &v) { return std::string(vbuf_notnull(&v), vbuf_length(&v)); }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  std::vector<QE *> qes_;
};

// What a request makes: the value without the fake bit, the flags, and the fields taken from the
// message, the connector and the session's user.
TEST_F(DlrStore, RecordMadeFromTheRequest) {
  struct Case {
    dlrvalue_t value;
    int msgtype;
    dlrvalue_t status;
    int flags;  // of FAKE and HLR
  } cases[] = {
      {DLRVALUE_FAKE, OZM_MSGTYPE_NORMAL, 0, DLR_FLAG_FAKE},
      {DLRVALUE_FINAL, OZM_MSGTYPE_NORMAL, DLRVALUE_FINAL, 0},
      {DLRVALUE_FINAL | DLRVALUE_FAKE | DLRVALUE_NO_EXPIRY_REPORT, OZM_MSGTYPE_NORMAL,
       DLRVALUE_FINAL | DLRVALUE_NO_EXPIRY_REPORT, DLR_FLAG_FAKE},
      {DLRVALUE_FINAL, OZM_MSGTYPE_HLR_LOOKUP, DLRVALUE_FINAL, DLR_FLAG_HLR},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string id = "10" + std::to_string(n++);
    QE *qe = message(id.c_str());
    qe_option_addint(qe, OZM_KEY_MSGTYPE, c.msgtype);
    dlr_t *dlr = dlr_add0(cc_, qe, c.value);
    ASSERT_NE(dlr, nullptr) << id;
    EXPECT_EQ(dlr->status, c.status) << id;
    EXPECT_EQ(dlr->flags & (DLR_FLAG_FAKE | DLR_FLAG_HLR), c.flags) << id;
    EXPECT_EQ(dlr->busy, 1);
    EXPECT_NE(dlr->flags & DLR_FLAG_DIRTY, 0);
    EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, OZM_STATUS_UNKNOWN);
    dlr_release(dlr);
  }
  EXPECT_EQ(db.saves, 4);  // each first release saved its record
  EXPECT_EQ(dlr_count(), 4);

  // Fields: the originator's forms, its id, the report options, parts, the user and connector.
  connector_option_addint(c_, OZM_KEY_DLREXPIRES, 600);
  connector_option_add(c_, OZM_KEY_DLRADDRESS, "reports@example");
  c_->dlr_expires_status = OZM_STATUS_EXPIRED;
  cc_->au = test_accessuser("customer1");
  vbuf_set_slice(&cc_->au->routedlr, slice_from_str("back-route"));
  cc_->au->dlr_delay = {0, 300000};
  QE *qe = message("200", "4917000000001");
  qe_option_add(qe, OZM_KEY_ORIGDESTADDR, "017000000001");
  qe_option_addint(qe, OZM_KEY_DESTADDRTON, 2);
  qe_option_add(qe, OZM_KEY_MESSAGEIDIN, "client-ref");
  qe_option_add(qe, OZM_KEY_IMSI, "262011234567890");
  qe_option_add(qe, OZM_KEY_ROUTEDLR, "ignored: the user's route wins");
  dlr_t *dlr = dlr_add0(cc_, qe, DLRVALUE_FINAL);
  ASSERT_NE(dlr, nullptr);
  EXPECT_EQ(text(dlr->destaddr), "4917000000001");
  EXPECT_EQ(text(dlr->destaddrin.address), "017000000001");
  EXPECT_EQ(dlr->destaddrin.ton, 2);
  EXPECT_EQ(text(dlr->keywordin), "client-ref");
  EXPECT_EQ(dlr->parts, nullptr);
  EXPECT_EQ(ozm_oh_get_slice(&dlr->options, OZM_KEY_IMSI).len, 15u);
  EXPECT_EQ(text(dlr->route), "back-route");
  EXPECT_EQ(text(dlr->connectorname), "smsc-in");
  EXPECT_EQ(text(dlr->dlraddress), "reports@example");
  EXPECT_EQ(dlr->expires - dlr->created, 600);
  EXPECT_EQ(dlr->delay.tv_sec, 0);
  EXPECT_EQ(dlr->delay.tv_usec, 300000);
  EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, OZM_STATUS_EXPIRED);
  dlr_release(dlr);
}

// A merged message's originator id is its first part id, which empties it: the message reports
// through its parts. No destination, or no id, makes no record.
TEST_F(DlrStore, MergedMessagesAndRefusedRequests) {
  QE *merged = message("300");
  qe_option_add(merged, OZM_KEY_MESSAGEIDIN, "client-ref");
  qe_option_add(merged, OZM_KEY_PART_ID, "298");
  qe_option_add(merged, OZM_KEY_PART_ID, "299");
  dlr_t *dlr = dlr_add0(cc_, merged, DLRVALUE_FINAL);
  ASSERT_NE(dlr, nullptr);
  EXPECT_EQ(vbuf_length(&dlr->keywordin), 0u);
  ASSERT_NE(dlr->parts, nullptr);
  EXPECT_EQ(pbuf_size(dlr->parts), 2);
  dlr_release(dlr);

  EXPECT_EQ(dlr_add0(cc_, message("301", nullptr), DLRVALUE_FINAL), nullptr);
  EXPECT_EQ(dlr_add0(cc_, message(nullptr), DLRVALUE_FINAL), nullptr);  // never indexed
  EXPECT_EQ(dlr_count(), 1);
}

// One taker at a time; a release of an idle record changes nothing; a failed save keeps the
// record dirty for the next last release.
TEST_F(DlrStore, TakeAndRelease) {
  dlr_release(dlr_add0(cc_, message("400"), DLRVALUE_FINAL));
  dlr_t *a = dlr_extractbyid("400", 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dlr_extractbyid("400", 3), nullptr);
  EXPECT_EQ(dlr_extractbyqe(message("400")), nullptr);
  dlr_release(a);
  dlr_release(a);  // not taken: nothing changes
  EXPECT_EQ(a->busy, 0);
  EXPECT_EQ(dlr_extractbyid("4000", 4), nullptr);

  QE *report = message("400");
  qe_option_addint(report, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
  EXPECT_EQ(dlr_extractbyqe(report), nullptr);  // a report is never its own record

  int saves = db.saves;
  a = dlr_extractbyid("400", 3);
  dlr_change_flags(a, DLR_FLAG_DIRTY, 0);
  db.fail_saves = 1;
  dlr_release(a);
  EXPECT_EQ(db.saves, saves + 1);
  EXPECT_NE(dlr_get_flags(a) & DLR_FLAG_DIRTY, 0);
  a = dlr_extractbyid("400", 3);
  dlr_release(a);  // retried
  EXPECT_EQ(db.saves, saves + 2);
  EXPECT_EQ(dlr_get_flags(a) & DLR_FLAG_DIRTY, 0);
  EXPECT_NE(dlr_get_flags(a) & DLR_FLAG_STORED, 0);
}

// Removing a busy record marks it; it leaves at its last release, its stored copy with it unless
// it is to be kept.
TEST_F(DlrStore, RemovalOfABusyRecordWaitsForTheLastRelease) {
  dlr_t *dlr = dlr_add0(cc_, message("500"), DLRVALUE_FINAL);
  dlr_release(dlr);  // saved: a stored copy exists
  dlr = dlr_extractbyid("500", 3);
  dlr_remove(dlr);
  EXPECT_EQ(dlr_count(), 1);
  EXPECT_EQ(db.removes, 0);
  EXPECT_EQ(dlr_extractbyid("500", 3), nullptr);  // going: not found
  dlr_release(dlr);
  EXPECT_EQ(dlr_count(), 0);
  EXPECT_EQ(db.removes, 1);

  dlr = dlr_add0(cc_, message("501"), DLRVALUE_FINAL);
  dlr_release(dlr);
  dlr = dlr_extractbyid("501", 3);
  dlr_change_flags(dlr, DLR_FLAG_KEEP | DLR_FLAG_FREEIT, 0);
  dlr_release(dlr);
  EXPECT_EQ(dlr_count(), 0);
  EXPECT_EQ(db.removes, 1);  // kept in the backend
}

// The end of a report step: a permanent status, or a record already final, removes the record
// and its stored copy (even one marked to be kept); any other status keeps it.
TEST_F(DlrStore, KeepIfNeeded) {
  struct Case {
    int status;
    int flags;  // set before the step
    int kept;
  } cases[] = {
      {OZM_STATUS_DELIVERED, 0, 0},
      {OZM_STATUS_REJECTED, DLR_FLAG_KEEP, 0},
      {OZM_STATUS_INPROCESS, 0, 1},
      {OZM_STATUS_UNKNOWN, 0, 1},
      {OZM_STATUS_UNKNOWN, DLR_FLAG_FINAL, 0},  // expired: final whatever the status
  };
  EXPECT_EQ(dlr_keepifneeded(nullptr, OZM_STATUS_DELIVERED), 1);
  int n = 0;
  for (const Case &c : cases) {
    std::string id = "55" + std::to_string(n++);
    dlr_release(dlr_add0(cc_, message(id.c_str()), DLRVALUE_FINAL));  // saved: stored
    int removes = db.removes;
    dlr_t *dlr = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    ASSERT_NE(dlr, nullptr);
    dlr_change_flags(dlr, c.flags, 0);
    EXPECT_EQ(dlr_keepifneeded(dlr, c.status), c.kept) << c.status;
    dlr = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    EXPECT_EQ(dlr != nullptr, c.kept != 0) << c.status;
    EXPECT_EQ(db.removes - removes, c.kept ? 0 : 1) << c.status;
    dlr_release(dlr);
  }
}

// One record per id: a re-request while the record is busy leaves it to its holder (and undoes a
// pending removal); a second record for the id is refused, and removing that one leaves the
// first indexed.
TEST_F(DlrStore, OneRecordPerId) {
  QE *qe = message("600");
  dlr_t *held = dlr_add0(cc_, qe, DLRVALUE_FINAL);
  ASSERT_NE(held, nullptr);
  dlr_remove(held);  // marked while busy
  dlr_add(cc_, qe, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);
  EXPECT_EQ(dlr_count(), 1);
  dlr_release(held);
  EXPECT_EQ(dlr_count(), 1);  // the re-request kept it
  dlr_t *again = dlr_extractbyid("600", 3);
  EXPECT_EQ(again, held);
  dlr_release(again);

  dlr_add(cc_, qe, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);  // idle: updated in place
  EXPECT_EQ(held->status, DLRVALUE_FINAL | DLRVALUE_INTERMEDIATE);

  dlr_t *other = dlr_create();
  vbuf_set_slice(&other->id, slice_from_str("600"));
  EXPECT_EQ(dlr_cache(other), -1);
  dlr_remove(other);  // frees it; the id still leads to the first record
  dlr_t *first = dlr_extractbyid("600", 3);
  EXPECT_EQ(first, held);
  dlr_release(first);

  dlr_t *loaded = dlr_create();
  vbuf_set_slice(&loaded->id, slice_from_str("600"));
  EXPECT_EQ(dlr_cache_from_load(loaded), -1);  // the record in memory stays
  dlr_t *noid = dlr_create();
  EXPECT_EQ(dlr_cache_from_load(noid), -1);  // a loaded record without id is never indexed
  EXPECT_EQ(dlr_count(), 1);
}

// The keyword index ignores leading zeros; an empty or all-zero keyword is not indexed; a record
// re-keyed by its taker leaves its old keyword.
TEST_F(DlrStore, KeywordIndex) {
  struct Case {
    const char *keyword;
    const char *indexed;  // null: not in the index
    long number;
  } cases[] = {
      {"000123", "123", 123}, {"", nullptr, 0}, {"000", nullptr, 0}, {"ab12", "ab12", 0},
      {"42x", "42x", 42},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string id = "70" + std::to_string(n++);
    dlr_t *dlr = dlr_add0(cc_, message(id.c_str()), DLRVALUE_FINAL);
    vbuf_set_slice(&dlr->keyword, slice_from_str(c.keyword));
    ASSERT_EQ(dlr_cache(dlr), 0);
    EXPECT_EQ(dlr->keywordint, c.number) << c.keyword;
    dlr_release(dlr);
    if (c.indexed == nullptr) continue;
    dlr_t *found = dlr_extractbykeyword(slice_from_str(c.indexed), nullptr, nullptr);
    EXPECT_EQ(found, dlr) << c.keyword;
    dlr_release(found);
    found = dlr_extractbykeyword(slice_from_str(("00" + std::string(c.indexed)).c_str()), nullptr,
                                 nullptr);
    EXPECT_EQ(found, dlr) << c.keyword;
    dlr_release(found);
  }
  EXPECT_EQ(dlr_extractbykeyword(slice_from_str("0"), nullptr, nullptr), nullptr);

  dlr_t *dlr = dlr_extractbyid("700", 3);
  vbuf_set_slice(&dlr->keyword, slice_from_str("555"));
  dlr_cache(dlr);
  dlr_release(dlr);
  EXPECT_EQ(dlr_extractbykeyword(slice_from_str("123"), nullptr, nullptr), nullptr);
  dlr = dlr_extractbyid("700", 3);
  dlr_remove(dlr);
  dlr_release(dlr);
  EXPECT_EQ(dlr_extractbykeyword(slice_from_str("555"), nullptr, nullptr), nullptr);

  // Two records under one keyword come in insertion order; accept picks among them.
  for (const char *id : {"710", "711"}) {
    dlr_t *d = dlr_add0(cc_, message(id), DLRVALUE_FINAL);
    vbuf_set_slice(&d->keyword, slice_from_str("77"));
    dlr_cache(d);
    dlr_release(d);
  }
  auto second = [](const dlr_t *d, void *) { return vbuf_strcmp(&d->id, "711") == 0 ? 1 : 0; };
  dlr_t *first = dlr_extractbykeyword(slice_from_str("77"), nullptr, nullptr);
  EXPECT_EQ(vbuf_strcmp(&first->id, "710"), 0);
  dlr_t *two = dlr_extractbykeyword(slice_from_str("77"), nullptr, nullptr);  // first busy
  EXPECT_EQ(vbuf_strcmp(&two->id, "711"), 0);
  dlr_release(two);
  dlr_release(first);
  two = dlr_extractbykeyword(slice_from_str("77"), second, nullptr);
  EXPECT_EQ(vbuf_strcmp(&two->id, "711"), 0);
  dlr_release(two);
}

// The expiry list orders by the time as time_t, then the id: a "never" expiry far beyond 2^31
// seconds of difference stays behind due records.
TEST_F(DlrStore, ListsOrderByTimeThenId) {
  const time_t base = 1700000000;
  struct Case {
    const char *id;
    time_t expires;
  } cases[] = {
      {"b", base + 10},
      {"never", base + (static_cast<time_t>(1) << 33)},
      {"a", base + 10},
      {"old", base - (static_cast<time_t>(1) << 32)},
  };
  for (const Case &c : cases) {
    dlr_t *d = dlr_create();
    vbuf_set_slice(&d->id, slice_from_str(c.id));
    d->created = base;
    d->expires = c.expires;
    ASSERT_EQ(dlr_cache_from_load(d), 0);
  }
  std::vector<std::string> order;
  auto collect = [](const dlr_t *d, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(vbuf_notnull(&d->id));
    return 0;
  };
  dlr_list_foreach(DLR_LIST_EXPIRES, collect, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "a", "b", "never"}));

  // Times changed by a taker are followed at the next indexing.
  dlr_t *d = dlr_extractbyid("never", 5);
  d->expires = base;
  d->expired = base + 5;
  dlr_cache(d);
  dlr_mark_expired(d);
  dlr_release(d);
  order.clear();
  dlr_list_foreach(DLR_LIST_EXPIRES, collect, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "never", "a", "b"}));
  order.clear();
  dlr_list_foreach(DLR_LIST_EXPIRED, collect, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"never"}));
  d = dlr_extractbyid("never", 5);
  dlr_remove(d);
  dlr_release(d);
  order.clear();
  dlr_list_foreach(DLR_LIST_EXPIRED, collect, &order);
  EXPECT_TRUE(order.empty());
}

// A message that asks the SMSC for a receipt without a report request gets a silent record; an
// existing record takes the outgoing connector's expiry status and the addresses as sent.
TEST_F(DlrStore, SubmitTimeRecords) {
  c_->dlrminmatchlength = 8;
  c_->dlr_expires_status = OZM_STATUS_DELETED;
  QE *qe = message("800");
  dlr_setsubmitted_or_fake(cc_, qe, slice_from_str("SENDER"), slice_from_str("+4917098765432"));
  dlr_t *dlr = dlr_extractbyid("800", 3);
  ASSERT_NE(dlr, nullptr);
  EXPECT_NE(dlr->flags & DLR_FLAG_FAKE, 0);
  EXPECT_EQ(dlr->status, DLRVALUE_FINAL);
  EXPECT_EQ(text(dlr->sourceaddr), "SENDER");
  EXPECT_EQ(text(dlr->sourceaddrin.address), "4915112345678");
  EXPECT_EQ(text(dlr->destaddr), "+4917098765432");
  EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, OZM_STATUS_DELETED);
  EXPECT_GT(dlr->submitted, 0);
  dlr_release(dlr);

  c_->dlrminmatchlength = 0;
  c_->dlr_expires_status = OZM_STATUS_FAILED;
  QE *asked = message("801");
  dlr_add(cc_, asked, DLRVALUE_FINAL);
  dlr_setsubmitted_or_fake(cc_, asked, slice_from_str("OTHER"), slice_from_str("X"));
  dlr = dlr_extractbyid("801", 3);
  EXPECT_EQ(dlr->flags & DLR_FLAG_FAKE, 0);
  EXPECT_EQ(text(dlr->sourceaddr), "4915112345678");  // no minimum match length: kept
  EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, OZM_STATUS_FAILED);
  dlr_release(dlr);

  QE *modify = message("802");
  qe_option_addint(modify, OZM_KEY_MSGTYPE, OZM_MSGTYPE_MODIFY);
  dlr_setsubmitted_or_fake(cc_, modify, slice_from_str("A"), slice_from_str("B"));
  EXPECT_EQ(dlr_count(), 2);
}

TEST(DlrStatus, PermanentStatuses) {
  for (int s = 0; s <= 12; s++) {
    bool permanent = s == 1 || s == 3 || s == 4 || s == 5 || s == 6 || s == 7 || s == 9;
    EXPECT_EQ(dlr_permanentstatus(s) != 0, permanent) << s;
  }
}

TEST(DlrInfoMatch, InstanceAndKeyword) {
  dlrinfo_t info;
  dlrinfo_init(&info);
  connectorchild_t *a = reinterpret_cast<connectorchild_t *>(&info);  // only compared
  info.cc = a;
  EXPECT_TRUE(dlrinfo_match_cc(&info, a));
  EXPECT_FALSE(dlrinfo_match_cc(&info, nullptr));
  dlr_t *dlr = dlr_create();
  vbuf_set_slice(&dlr->keyword, slice_from_str("000042"));
  vbuf_set_slice(&info.keyword, slice_from_str("42"));
  EXPECT_FALSE(dlr_matchinfo(&info, dlr));  // byte equality
  vbuf_set_slice(&info.keyword, slice_from_str("000042"));
  EXPECT_TRUE(dlr_matchinfo(&info, dlr));
  dlr_free(dlr);
  dlrinfo_destroy(&info);
}

// ---- settings ----

class DlrSettings : public ConfTest {
 protected:
  void TearDown() override {
    dlr_store_clear();
    ConfTest::TearDown();
  }
  dlr_settings_t refresh(const std::string &cfg) {
    dynconf3_t *conf = build(cfg);
    EXPECT_NE(conf, nullptr) << cfg;
    dlr_refresh(conf);
    return dlr_get_settings();
  }
};

TEST_F(DlrSettings, KeysAndDefaults) {
  struct Case {
    const char *cfg;
    int maxsize, reject;
    long delay_sec, delay_usec;
  } cases[] = {
      {"", 1000000, 1005000, 1, 0},
      {"DLRSSIZE=10\n", 10, 5010, 1, 0},
      {"DLRSSIZE=10\nDLRSSIZE_REJECT=-1\n", 10, -1, 1, 0},
      {"DLR_DELAY=2.5\n", 1000000, 1005000, 2, 500000},
      {"DLR_DELAY=0\n", 1000000, 1005000, 0, 0},
      {"", 1000000, 1005000, 1, 0},  // the key gone again: back to the default
  };
  for (const Case &c : cases) {
    dlr_settings_t s = refresh(c.cfg);
    EXPECT_EQ(s.maxsize, c.maxsize) << c.cfg;
    EXPECT_EQ(s.reject, c.reject) << c.cfg;
    EXPECT_EQ(s.delay.tv_sec, c.delay_sec) << c.cfg;
    EXPECT_EQ(s.delay.tv_usec, c.delay_usec) << c.cfg;
    dlr_t *made = dlr_create();  // a record made now is held as configured
    EXPECT_EQ(made->delay.tv_sec, c.delay_sec) << c.cfg;
    EXPECT_EQ(made->delay.tv_usec, c.delay_usec) << c.cfg;
    dlr_free(made);
    EXPECT_EQ(s.vp, 3600);
    EXPECT_EQ(s.expires_status, OZM_STATUS_UNKNOWN);
    EXPECT_EQ(s.expires_error, -1);
  }
}

// The reject size refuses new requests once the store holds that many records; a negative one
// never does. Loading stops at DLRSSIZE and skips records long expired.
TEST_F(DlrSettings, StoreLimits) {
  refresh("DLRSSIZE=1\nDLRSSIZE_REJECT=2\n");
  EXPECT_TRUE(dlr_allow_new());
  const time_t now = 1700000000;
  dlr_t *probe = dlr_create();
  probe->expires = now;
  EXPECT_TRUE(dlr_allow_load(probe, now));
  for (const char *id : {"1", "2"}) {
    dlr_t *d = dlr_create();
    vbuf_set_slice(&d->id, slice_from_str(id));
    d->expires = now;
    ASSERT_EQ(dlr_cache_from_load(d), 0);
  }
  EXPECT_FALSE(dlr_allow_new());
  EXPECT_FALSE(dlr_allow_load(probe, now));
  refresh("DLRSSIZE=10\nDLRSSIZE_REJECT=-1\n");
  EXPECT_TRUE(dlr_allow_new());
  EXPECT_TRUE(dlr_allow_load(probe, now + 86400));
  EXPECT_FALSE(dlr_allow_load(probe, now + 86401));
  dlr_free(probe);
}

}  // namespace
