// The blocking hand-off: the entry is saved on the calling thread, between the two halves of
// queue/handoff.cc, and the code is returned once it is queued (or refused).
#include "base/vbuftype.h"
#include "connector/queue/queue_int.h"
#include "connector/receive/seams.h"
#include "message/store/qe-db.h"

int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                            qeid_t *id) {
  if (qe == nullptr) return 0;
  connector_handoff_t h;
  h.cc = cc;
  h.connector = connector;
  h.qe = qe;
  h.flags = flags;
  const int refused = connector_handoff_first(&h);
  if (id != nullptr && h.has_id) *id = h.id;
  if (refused != CONNECTOR_HANDOFF_GO_ON) return refused;
  int rc = 0;
  if (connector_handoff_must_save(&h)) {
    vbuf_t scratch;
    vbuf_init3(&scratch, 4096, 0);
    rc = qe_db_save(connector, qe, &scratch);
    vbuf_freeptr(&scratch);
  }
  return connector_handoff_second(&h, rc);
}
