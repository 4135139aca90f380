// The keyword a connector sends (after its REGEXP_KEYWORD substitutions and outgoing mapping) and
// the names of connector types.
#include "connector/connector.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "policy/mapping.h"

// Builds the keyword in out through two optional passes that share one scratch buffer. Each pass
// reads out and copies its result back only when it reports success, so a pass that does not match
// keeps the earlier text.
void connector_getkeyword(connector_t *connector, const QE *qe, vbuf_t *out) {
  if (out == nullptr) return;
  vbuf_init(out);
  slice_t keyword = qe_option_get_slice(qe, OZM_KEY_KEYWORD);
  if (keyword.ptr == nullptr) return;
  vbuf_append_slice(out, keyword);
  if (connector == nullptr) return;
  vbuf_t work;
  vbuf_init0(&work);
  if (connector->regexp_keyword != nullptr &&
      sublist_exec(connector->regexp_keyword, out, &work) > 0) {
    vbuf_init(out);
    vbuf_appendbuf(out, &work);
  }
  // Drops what the first pass left behind; the mapping then reads the keyword as already
  // substituted. It succeeds from 0 upwards, whereas the substitution needs more than 0.
  vbuf_init(&work);
  if (connector->mapping != nullptr &&
      mapping_apply(connector->mapping, MAPPINGTYPE_OUT, out, &work) >= 0) {
    vbuf_init(out);
    vbuf_appendbuf(out, &work);
  }
  vbuf_freeptr(&work);
}

const char *connector_gettypestr(int type) {
  switch (type) {
    case 1: return "IN";
    case 2: return "OUT";
    default: return "UNK";
  }
}
