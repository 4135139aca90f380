// Lifetimes of the records that the binary record format packs.
//
// The two session hooks are installed on the main thread at start-up and only read afterwards.
// The report delay of new delivery-report records is an atomic, set at every refresh.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdint>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "message/record/recordtypes.h"

namespace {

// Builds and releases the heap records. A create function takes zeroed memory and then initialises
// the text buffers; the matching free function releases the same buffers, then other owned memory,
// and the record itself last. For report and SAT records a single list of buffers drives both
// directions. Sessions also depend on the two hooks kept here, which kwsession_free2 calls while
// the session is still whole.
void (*session_remove)(kwsession_t *session) = nullptr;
kwsession_target_ops_t target_ops = {};
// The table is held by value and has no null state of its own, so this flag tells an installed
// table from an empty one.
bool have_target_ops = false;

}  // namespace

// ---- addresses ----

void typed_address_init(typed_address_t *ta) {
  if (ta == nullptr) return;
  // A new address starts at numeric 0; NOT_SET is stored only when typed_address_set is given it
  // or an unnamed value.
  ta->ton = static_cast<ozm_addrton_t>(0);
  ta->npi = static_cast<ozm_addrnpi_t>(0);
  vbuf_init0(&ta->address);
}

int ozm_addrton_known(int ton) {
  // The test relies on the TON constants running without gaps from NOT_SET to SHORTCODE. A
  // constant added above SHORTCODE needs a new upper bound here, or it is read as NOT_SET.
  return ton >= OZM_ADDRTON_NOT_SET && ton <= OZM_ADDRTON_SHORTCODE;
}

int ozm_addrnpi_known(int npi) {
  // The values are listed instead of compared with a range, so a number lying between two named
  // constants is refused. A new NPI constant must be added here as well.
  switch (npi) {
    case OZM_ADDRNPI_NOT_SET:
    case OZM_ADDRNPI_UNKNOWN:
    case OZM_ADDRNPI_ISDN:
    case OZM_ADDRNPI_DATA:
    case OZM_ADDRNPI_TELEX:
    case OZM_ADDRNPI_LANDMOBILE:
    case OZM_ADDRNPI_NATIONAL:
    case OZM_ADDRNPI_PRIVATE:
    case OZM_ADDRNPI_ERMES:
    case OZM_ADDRNPI_IP:
    case OZM_ADDRNPI_WAP: return 1;
    default: return 0;
  }
}

ozm_addrton_t ozm_addrton_from_int(int ton) {
  return ozm_addrton_known(ton) ? static_cast<ozm_addrton_t>(ton) : OZM_ADDRTON_NOT_SET;
}

ozm_addrnpi_t ozm_addrnpi_from_int(int npi) {
  return ozm_addrnpi_known(npi) ? static_cast<ozm_addrnpi_t>(npi) : OZM_ADDRNPI_NOT_SET;
}

void typed_address_set(typed_address_t *ta, slice_t address, int ton, int npi) {
  if (ta == nullptr) return;
  // Bad numbering does not reject the address: TON and NPI are checked separately, so a valid NPI
  // is kept beside an unknown TON.
  vbuf_set_slice(&ta->address, address);
  ta->ton = ozm_addrton_from_int(ton);
  ta->npi = ozm_addrnpi_from_int(npi);
}

void typed_address_destroy(typed_address_t *ta) {
  if (ta == nullptr) return;
  vbuf_freeptr(&ta->address);
}

// ---- delivery-report records ----

namespace {

// dlr_create passes vbuf_init0 and dlr_free passes vbuf_freeptr, so a text added to dlr_t has to
// be listed here to be both initialised and released. The two typed addresses are handled
// separately by their callers.
template <typename Fn>
void dlr_texts(dlr_t *dlr, Fn fn) {
  vbuf_t *texts[] = {&dlr->id,         &dlr->sourceaddr, &dlr->destaddr,  &dlr->keyword,
                     &dlr->keywordin,  &dlr->connectorname, &dlr->route,  &dlr->xusername,
                     &dlr->dlraddress, &dlr->dlrpid,     &dlr->pluginarg, &dlr->remoteip,
                     &dlr->client,     &dlr->filename};
  for (vbuf_t *t : texts) fn(t);
}

// One microsecond count instead of a timeval, so a thread creating a record cannot combine the
// seconds of one setting with the microseconds of another.
std::atomic<int64_t> default_delay_us{1000000};  // before the settings are read: 1 second

}  // namespace

void dlr_set_default_delay(struct timeval delay) {
  // The cast comes before the multiplication to do it in 64 bits. A delay of 2 s and 500000 us is
  // stored as 2500000.
  default_delay_us.store(static_cast<int64_t>(delay.tv_sec) * 1000000 + delay.tv_usec);
}

dlr_t *dlr_create(void) {
  dlr_t *dlr = static_cast<dlr_t *>(log_calloc(1, sizeof(dlr_t), "dlr_create"));
  dlr_texts(dlr, vbuf_init0);
  typed_address_init(&dlr->sourceaddrin);
  typed_address_init(&dlr->destaddrin);
  ozm_oh_init(&dlr->options, 0);
  // Loaded once so that both parts come from the same setting: 2500000 gives 2 seconds and 500000
  // microseconds.
  const int64_t us = default_delay_us.load();
  dlr->delay.tv_sec = static_cast<time_t>(us / 1000000);
  dlr->delay.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return dlr;
}

void dlr_free(dlr_t *dlr) {
  if (dlr == nullptr) return;
  dlr_texts(dlr, vbuf_freeptr);
  typed_address_destroy(&dlr->sourceaddrin);
  typed_address_destroy(&dlr->destaddrin);
  pbuf_free(dlr->parts);
  ozm_oh_destroy(&dlr->options);
  free(dlr);
}

// ---- SAT entries ----

namespace {

template <typename Fn>
void satentry_texts(satentry_t *e, Fn fn) {
  // The UUID is missing from this list because it is a plain byte block, which satentry_free
  // releases itself.
  vbuf_t *texts[] = {&e->sourceaddr, &e->sat_sourceaddr, &e->reference,  &e->username,
                     &e->route,      &e->messageid,      &e->references, &e->origmessage,
                     &e->sourcefullname, &e->destfullname, &e->subject,  &e->destaddr};
  for (vbuf_t *t : texts) fn(t);
}

}  // namespace

satentry_t *satentry_create(void) {
  satentry_t *e = static_cast<satentry_t *>(log_calloc(1, sizeof(satentry_t), "satentry_create"));
  satentry_texts(e, vbuf_init0);
  return e;
}

void satentry_free(satentry_t *entry) {
  if (entry == nullptr) return;
  satentry_texts(entry, vbuf_freeptr);
  free(entry->uuid);
  free(entry);
}

// ---- keyword-store entries ----

kwentry_t *kwentry_create(void) {
  kwentry_t *e = static_cast<kwentry_t *>(log_calloc(1, sizeof(kwentry_t), "kwentry_create"));
  vbuf_init0(&e->key);
  vbuf_init0(&e->kw);
  vbuf_init0(&e->kw_out);
  vbuf_init0(&e->qeid_s);
  return e;
}

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
  kwentry_t *e = kwentry_create();
  if (key != nullptr) vbuf_appendbuf(&e->key, key);
  return e;
}

void kwentry_free(void *entry) {
  kwentry_t *e = static_cast<kwentry_t *>(entry);
  if (e == nullptr) return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->kw);
  vbuf_freeptr(&e->kw_out);
  vbuf_freeptr(&e->qeid_s);
  free(e);
}

void kwentry_free_ptr(kwentry_t **entryp) {
  if (entryp == nullptr) return;
  kwentry_free(*entryp);
  *entryp = nullptr;
}

// ---- keyword sessions ----

kwsession_t *kwsession_create0(void) {
  kwsession_t *s =
      static_cast<kwsession_t *>(log_calloc(1, sizeof(kwsession_t), "kwsession_create0"));
  vbuf_init0(&s->sourceaddr);
  vbuf_init0(&s->destaddr);
  return s;
}

void kwsession_set_remove(void (*remove)(kwsession_t *session)) { session_remove = remove; }

void kwsession_set_target_ops(const kwsession_target_ops_t *ops) {
  // A null argument also clears the old function pointers, so none stays behind in the unused
  // table.
  target_ops = ops != nullptr ? *ops : kwsession_target_ops_t{};
  have_target_ops = ops != nullptr;
}

const kwsession_target_ops_t *kwsession_target_ops(void) {
  // Points at the copy held here, so the installer's own table need not outlive the call that
  // installed it.
  return have_target_ops ? &target_ops : nullptr;
}

void kwsession_free2(kwsession_t *session, int removeit) {
  if (session == nullptr) return;
  // Must come first: the hook receives the session with its UUID and addresses, which are released
  // below.
  if (removeit && session_remove != nullptr) session_remove(session);
  if (session->target != nullptr && have_target_ops && target_ops.free != nullptr)
    target_ops.free(session->target);
  vbuf_freeptr(&session->sourceaddr);
  vbuf_freeptr(&session->destaddr);
  free(session->uuid);
  free(session);
}
