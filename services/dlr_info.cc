// Received delivery statuses (dlrinfo_t): the lifetimes of the records that drivers fill from a
// receipt and hand to matching, and the two comparisons matching uses. No state, no locks.
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "services/dlrtype.h"

void dlrinfo_init(dlrinfo_t *info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  info->bufferedstatus = -1;
  info->network_error = -1;
  info->npdus = -1;
  vbuf_init0(&info->keyword);
  vbuf_init0(&info->sourceaddr);
  vbuf_init0(&info->destaddr);
}

dlrinfo_t *dlrinfo_create(void) {
  dlrinfo_t *info = static_cast<dlrinfo_t *>(log_malloc(sizeof(dlrinfo_t), "dlrinfo_create"));
  dlrinfo_init(info);
  return info;
}

void dlrinfo_destroy(dlrinfo_t *info) {
  if (info == nullptr) return;
  vbuf_freeptr(&info->keyword);
  vbuf_freeptr(&info->sourceaddr);
  vbuf_freeptr(&info->destaddr);
  free(info->proxydata);  // a report that took it over left null here
  info->proxydata = nullptr;
}

void dlrinfo_free(dlrinfo_t *info) {
  if (info == nullptr) return;
  dlrinfo_destroy(info);
  free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **infop) {
  if (infop == nullptr) return;
  dlrinfo_free(*infop);
  *infop = nullptr;
}

int dlrinfo_match_cc(const dlrinfo_t *info, const connectorchild_t *cc) {
  return info != nullptr && info->cc == cc;
}

int dlr_matchinfo(const dlrinfo_t *info, const dlr_t *dlr) {
  if (info == nullptr || dlr == nullptr) return 0;
  return slice_equal(slice_from_vbuf(&info->keyword), slice_from_vbuf(&dlr->keyword));
}
