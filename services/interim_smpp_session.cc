// Stand-in until the delivery-report store's cancel lands: cancels and modifies match nothing.
//
// Weak, so a test program scripts them: no record matches, nothing is forwarded, a record is freed
// plainly, a modified request changes nothing.
#include <stdlib.h>

#include "base/vbuftype.h"
#include "services/dlr_cancel.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void dlr_delete_qe(connectorchild_t * /*cc*/, slice_t /*sourceaddr*/,
                            slice_t /*destaddr*/, pbuf_t * /*result*/, slice_t /*keyword*/,
                            pbuf_t * /*forwarded*/) {}

KIV_WEAK void dlr_forward_cancel(connectorchild_t * /*cc*/, pbuf_t * /*forwarded*/, int /*ton*/,
                                 int /*npi*/) {}

KIV_WEAK void dlr_messageinfo_free(dlr_messageinfo_t *info) {
  if (info == nullptr) return;
  vbuf_freeptr(&info->id);
  vbuf_freeptr(&info->keyword);
  vbuf_freeptr(&info->destaddr);
  vbuf_freeptr(&info->sourceaddr);
  vbuf_freeptr(&info->qeid);
  free(info);
}

KIV_WEAK int dlr_modify_status(connectorchild_t * /*cc*/, QE * /*qe*/, int /*wanted*/) { return 0; }
