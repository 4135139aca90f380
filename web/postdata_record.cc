// The parameter record of one API request and its entries: creation and release. Every field is
// owned by the record; both functions accept a missing record.
#include <initializer_list>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "web/postdata.h"

namespace {

void dest_free(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

}  // namespace

void postdata_init(postdata_t *pd) {
  if (pd == nullptr) return;
  pd->msgtype = OZM_MSGTYPE_NORMAL;
  pd->dests = pbuf_create(4, 0, dest_free);
  pd->entries = pbuf_create(8, 0, pdentry_free);
  for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                    &pd->impersonated})
    vbuf_init0(v);
}

void postdata_destroy(postdata_t *pd) {
  if (pd == nullptr) return;
  pbuf_free_ptr(&pd->dests);
  pbuf_free_ptr(&pd->entries);
  for (vbuf_t *v : {&pd->id, &pd->sourceaddr, &pd->username, &pd->password, &pd->message,
                    &pd->impersonated})
    vbuf_freeptr(v);
}

pdentry_t *pdentry_create(void) {
  auto *e = static_cast<pdentry_t *>(log_calloc(1, sizeof(pdentry_t), "pdentry"));
  vbuf_init0(&e->keyname);
  vbuf_init0(&e->value);
  return e;
}

void pdentry_free(void *entry) {
  auto *e = static_cast<pdentry_t *>(entry);
  if (e == nullptr) return;
  vbuf_freeptr(&e->keyname);
  vbuf_freeptr(&e->value);
  zrt_free(e);
}
