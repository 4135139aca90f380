// The store's compact idle form: a record given back and taken again has every field it had
// (texts set or unset, shared or long, times, numbering, parts, options and pointers), also after
// its taker changed it so that it no longer fits its old place; one too large to pack stays
// whole. Many records added and removed in turn stay found by id and by keyword, and listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/ozm.h"
#include "services/dlr_records.h"

namespace {

int veto(dlr_t *, int, void *) { return 1; }
int veto_data, dirinfo;

std::string text(const vbuf_t &v) {
  if (!vbuf_value_set(&v)) return "<unset>";
  return std::string(vbuf_notnull(&v), vbuf_length(&v));
}

void set(vbuf_t *v, const std::string &s) {
  vbuf_set_slice(v, slice_t{static_cast<uint32_t>(s.size()), s.data()});
}

// Every field the store keeps, one line each.
std::vector<std::string> fields(const dlr_t *d) {
  std::vector<std::string> f = {
      "id " + text(d->id),
      "status " + std::to_string(d->status),
      "times " + std::to_string(d->created) + " " + std::to_string(d->expires) + " " +
          std::to_string(d->expired) + " " + std::to_string(d->submitted) + " " +
          std::to_string(d->donets),
      "source " + text(d->sourceaddr) + " in " + text(d->sourceaddrin.address) + " " +
          std::to_string(d->sourceaddrin.ton) + "/" + std::to_string(d->sourceaddrin.npi),
      "dest " + text(d->destaddr) + " in " + text(d->destaddrin.address) + " " +
          std::to_string(d->destaddrin.ton) + "/" + std::to_string(d->destaddrin.npi),
      "keyword " + text(d->keyword) + " index " +
          std::string(d->keyword_without_0.ptr != nullptr ? d->keyword_without_0.ptr : "",
                      d->keyword_without_0.len) +
          " int " + std::to_string(d->keywordint),
      "keywordin " + text(d->keywordin),
      "connector " + text(d->connectorname) + " route " + text(d->route),
      "user " + text(d->xusername) + " client " + text(d->client) + " ip " + text(d->remoteip),
      "report " + text(d->dlraddress) + " pid " + text(d->dlrpid) + " arg " + text(d->pluginarg),
      "file " + text(d->filename),
      "flags " + std::to_string(d->flags),
      "delay " + std::to_string(d->delay.tv_sec) + "." + std::to_string(d->delay.tv_usec),
      "pointers " + std::to_string(reinterpret_cast<uintptr_t>(d->callback)) + " " +
          std::to_string(reinterpret_cast<uintptr_t>(d->callbackdata)) + " " +
          std::to_string(reinterpret_cast<uintptr_t>(d->dirinfo)),
  };
  for (int i = 0; i < pbuf_size(d->parts); i++)
    f.push_back("part " + text(*static_cast<const vbuf_t *>(pbuf_getat(d->parts, i))));
  for (int i = 0; i < ozm_oh_noptions(&d->options); i++) {
    const ozm_option_t *o = ozm_oh_at(&d->options, i);
    f.push_back("option " + std::to_string(o->key) + " " + text(o->vbuf));
  }
  return f;
}

void free_part(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

struct Row {
  const char *name;
  void (*fill)(dlr_t *d);
};

const Row kRows[] = {
    {"only an id", [](dlr_t *) {}},
    {"every field its own",
     [](dlr_t *d) {
       d->status = 31;
       d->created = 1700000000;
       d->expires = 1700262800;
       d->expired = 1700262900;
       d->submitted = 1700000003;
       d->donets = 1700000042;
       set(&d->sourceaddr, "4915100000001");
       typed_address_set(&d->sourceaddrin, slice_from_str("+4915100000001"),
                         OZM_ADDRTON_INTERNATIONAL, OZM_ADDRNPI_ISDN);
       set(&d->destaddr, "4917000000002");
       typed_address_set(&d->destaddrin, slice_from_str("017000000002"), OZM_ADDRTON_NATIONAL,
                         OZM_ADDRNPI_PRIVATE);
       set(&d->keyword, "000123");
       set(&d->keywordin, "orig-7");
       set(&d->connectorname, "smsc-in");
       set(&d->route, std::string(300, 'r'));  // past a one-byte length
       set(&d->xusername, "demo");
       set(&d->dlraddress, "http://reports.example/x");
       set(&d->dlrpid, "");  // set, empty
       set(&d->pluginarg, "arg");
       set(&d->filename, "spool/dlr/7");
       set(&d->remoteip, "127.0.0.1");
       set(&d->client, "shop");
       d->flags = DLR_FLAG_FAKE | DLR_FLAG_STORED | (5 << 4);
       d->delay = {2, 500000};
       d->parts = pbuf_create(2, 0, free_part);
       pbuf_append(d->parts, vbuf_createbuf("m-1"));
       pbuf_append(d->parts, vbuf_createbuf(""));
       ozm_option_add(&d->options, OZM_KEY_IMSI, "262011234567890");
       ozm_option_add(&d->options, OZM_KEY_MCC, "262");
       d->callback = veto;
       d->callbackdata = &veto_data;
       d->dirinfo = &dirinfo;
     }},
    {"texts shared, times equal, no delay",
     [](dlr_t *d) {
       d->created = 1700000000;
       d->expires = 1700000000;
       d->submitted = 1700000000;
       set(&d->sourceaddr, "4915100000001");
       typed_address_set(&d->sourceaddrin, slice_from_str("4915100000001"), OZM_ADDRTON_NOT_SET,
                         OZM_ADDRNPI_NOT_SET);
       set(&d->destaddr, "4915100000001");
       set(&d->keyword, "77");
       set(&d->keywordin, "77");
       set(&d->client, "rec");  // the id
       d->delay = {0, 0};
     }},
    {"negative and far times",
     [](dlr_t *d) {
       d->created = 0;
       d->expires = -5;
       d->donets = 4102444800;
       d->delay = {1, 0};
       set(&d->keyword, "0");  // only zeros: not indexed
     }},
};

class DlrCompact : public testing::Test {
 protected:
  static void SetUpTestSuite() { ozm_init_options(); }
  void TearDown() override { dlr_store_clear(); }
  // A record as its taker leaves it: made, filled, indexed and given back.
  static void Add(const std::string &id, void (*fill)(dlr_t *d)) {
    dlr_t *d = dlr_create();
    set(&d->id, id);
    fill(d);
    d->busy = 1;
    ASSERT_EQ(dlr_cache(d), 0) << id;
    dlr_release(d);
  }
  static std::vector<std::string> Expected(const std::string &id, void (*fill)(dlr_t *d)) {
    dlr_t *d = dlr_create();
    set(&d->id, id);
    fill(d);
    dlr_set_keyword_without_0(d);
    std::vector<std::string> f = fields(d);
    dlr_free(d);
    return f;
  }
};

TEST_F(DlrCompact, IdleRecordsComeBackWhole) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    Add("rec", row.fill);
    for (int pass = 0; pass < 2; pass++) {  // taken, given back unchanged, taken again
      dlr_t *d = dlr_extractbyid("rec", 3);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(fields(d), Expected("rec", row.fill));
      dlr_release(d);
    }
    dlr_store_clear();
  }
}

// A change that makes the record larger moves it to a new place in every index; a re-key moves
// it under its new keyword; a text too long to pack keeps the record whole, still found.
TEST_F(DlrCompact, ChangedRecordsKeepTheirPlaces) {
  Add("a", kRows[1].fill);
  Add("b", kRows[1].fill);  // same keyword, after a
  dlr_t *d = dlr_extractbyid("a", 1);
  ASSERT_NE(d, nullptr);
  set(&d->route, std::string(2000, 'x'));
  set(&d->keyword, "0555");
  d->expires = 1700999999;
  ASSERT_EQ(dlr_cache(d), 0);
  dlr_release(d);
  d = dlr_extractbykeyword(slice_from_str("555"), nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(text(d->id), "a");
  EXPECT_EQ(text(d->route), std::string(2000, 'x'));
  EXPECT_EQ(d->expires, 1700999999);
  EXPECT_EQ(text(d->client), "shop");
  dlr_release(d);
  d = dlr_extractbykeyword(slice_from_str("123"), nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(text(d->id), "b");
  dlr_release(d);
  std::vector<std::string> order;
  dlr_list_foreach(
      DLR_LIST_EXPIRES,
      [](const dlr_t *r, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(text(r->id));
        return 0;
      },
      &order);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));

  d = dlr_extractbyid("b", 1);
  ASSERT_NE(d, nullptr);
  set(&d->route, std::string(70000, 'y'));  // beyond what a node holds
  dlr_release(d);
  d = dlr_extractbyid("b", 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(vbuf_length(&d->route), 70000u);
  EXPECT_EQ(dlr_extractbykeyword(slice_from_str("123"), nullptr, nullptr), nullptr);  // busy
  dlr_release(d);
  d = dlr_extractbykeyword(slice_from_str("123"), nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  dlr_change_flags(d, DLR_FLAG_FREEIT, 0);
  dlr_release(d);
  EXPECT_EQ(dlr_extractbyid("b", 1), nullptr);
  EXPECT_EQ(dlr_count(), 1);
}

// Enough records for the tables to grow several times; removing every third one (the tables
// close their gaps) leaves the others found by id and keyword, in list order.
TEST_F(DlrCompact, ManyRecordsAddedAndRemoved) {
  constexpr int kRecords = 5000;
  for (int i = 0; i < kRecords; i++) {
    dlr_t *d = dlr_create();
    set(&d->id, "id" + std::to_string(i));
    set(&d->keyword, std::to_string(100000 + (i % 2500)));  // two records per keyword
    d->created = 1700000000 + i / 100;
    d->expires = d->created + 3600;
    d->busy = 1;
    ASSERT_EQ(dlr_cache(d), 0);
    dlr_release(d);
  }
  for (int i = 0; i < kRecords; i += 3) {
    const std::string id = "id" + std::to_string(i);
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    ASSERT_NE(d, nullptr) << id;
    dlr_change_flags(d, DLR_FLAG_FREEIT, 0);
    dlr_release(d);
  }
  int left = 0;
  for (int i = 0; i < kRecords; i++) {
    const std::string id = "id" + std::to_string(i);
    dlr_t *d = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    EXPECT_EQ(d != nullptr, i % 3 != 0) << id;
    left += d != nullptr;
    dlr_release(d);
  }
  EXPECT_EQ(dlr_count(), left);
  EXPECT_EQ(dlr_list_size(DLR_LIST_TRIM), left);
  for (int k = 0; k < 2500; k++) {
    // Under each keyword records k and k + 2500, one of them kept: the earlier kept one first.
    const std::string kw = std::to_string(100000 + k);
    dlr_t *first = dlr_extractbykeyword(slice_from_str(kw.c_str()), nullptr, nullptr);
    ASSERT_NE(first, nullptr) << kw;
    EXPECT_EQ(text(first->id), "id" + std::to_string(k % 3 != 0 ? k : k + 2500));
    dlr_release(first);
  }
  time_t last = 0;
  int listed = 0;
  struct Walk {
    time_t *last;
    int *listed;
  } walk{&last, &listed};
  dlr_list_foreach(
      DLR_LIST_TRIM,
      [](const dlr_t *r, void *arg) {
        Walk *w = static_cast<Walk *>(arg);
        if (r->created < *w->last) return 1;
        *w->last = r->created;
        ++*w->listed;
        return 0;
      },
      &walk);
  EXPECT_EQ(listed, left);
}

}  // namespace
