// Lifetimes of the stored record types, and the keyword session's hooks to its route target and
// its store.
#include <gtest/gtest.h>

#include <string>

#include "message/record/recordtypes.h"
#include "message/storage.h"
#include "policy/routelisttype.h"
#include "tests/support/vbuf_fixture.h"

namespace {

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

// A TON or NPI taken from a message (any integer an option held) is kept only when its enum names
// it; anything else is NOT_SET, so no record ever holds a value its enum cannot.
TEST(TypedAddress, NumberingOutsideTheEnumsIsNotSet) {
  struct Case {
    int ton, npi, want_ton, want_npi;
  } cases[] = {
      {0, 0, 0, 0},    {6, 18, 6, 18},   {5, 14, 5, 14}, {-1, -1, -1, -1},
      {21, 2, -1, -1}, {7, 19, -1, -1},  {-2, 5, -1, -1}, {255, 255, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.ton) + "/" + std::to_string(c.npi));
    typed_address_t ta;
    typed_address_init(&ta);
    typed_address_set(&ta, slice_from_str("4912345"), c.ton, c.npi);
    EXPECT_EQ((int)ta.ton, c.want_ton);
    EXPECT_EQ((int)ta.npi, c.want_npi);
    EXPECT_EQ(ozm_addrton_known(c.ton), c.want_ton == c.ton ? 1 : 0);
    EXPECT_EQ(ozm_addrnpi_known(c.npi), c.want_npi == c.npi ? 1 : 0);
    typed_address_destroy(&ta);
  }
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

// The routing code installs the target operations; a program without it still reads and frees
// sessions safely: the target fields are read past, never half-applied.
TEST(KwSession, WithoutTargetOperationsTheTargetFieldsAreSkipped) {
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  s->target->lb = 1;
  vbuf_append(&s->target->username, "someone");
  vbuf_append(&s->destaddr, "4967890");
  pbuf_append(&s->target->options, ozm_option_create_int(138, 5));
  Vbuf with;
  storage_pack_kwsession(&with.v, s);

  const kwsession_target_ops_t saved = *kwsession_target_ops();
  kwsession_set_target_ops(nullptr);
  Vbuf without;
  storage_pack_kwsession(&without.v, s);
  kwsession_t *back = storage_unpack_kwsession(with.v.ptr, (int)vbuf_length(&with.v));
  kwsession_set_target_ops(&saved);

  EXPECT_LT(vbuf_length(&without.v), vbuf_length(&with.v));
  EXPECT_EQ(without.v.ptr[12], 0);  // no target: failover
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->target, nullptr);
  EXPECT_EQ(vbuf_strcmp(&back->destaddr, "4967890"), 0);
  kwsession_free2(back, 0);
  kwsession_free2(s, 0);
}

TEST(KwSession, FreeingWithRemoveAsksTheSessionStoreFirst) {
  static const kwsession_t *removed;
  removed = nullptr;
  kwsession_set_remove([](kwsession_t *session) { removed = session; });
  kwsession_t *kept = kwsession_create0();
  kwsession_free2(kept, 0);
  EXPECT_EQ(removed, nullptr);
  kwsession_t *gone = kwsession_create0();
  kwsession_free2(gone, 1);
  EXPECT_EQ(removed, gone);
  kwsession_set_remove(nullptr);
}

}  // namespace
