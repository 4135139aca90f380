// Fuzz target: FLOOD values. A value that makes a filter has an interval and a ring size in range,
// and its canonical form "<seconds>:<allowed>" makes the same filter; for a small count, one
// destination is then allowed exactly that many messages within the interval and refused after.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/flood.h"

namespace {

flood_t *parse(const std::string &text) {
  vbuf_t *v = vbuf_create(16, 16);
  slice_t slice;
  slice_set(&slice, text.data(), static_cast<uint32_t>(text.size()));
  vbuf_set_slice(v, slice);
  flood_t *f = flood_from_string(v);
  vbuf_destroy(v);
  return f;
}

connectorchild_t *instance() {
  static connectorchild_t *cc = [] {
    ozm_init_options();
    return connectorchild_create(connector_create("fuzz"), 1);
  }();
  return cc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  const std::string text(reinterpret_cast<const char *>(data), size);
  flood_t *f = parse(text);
  if (f == nullptr) return 0;
  if (f->interval <= 0 || f->count < 2) __builtin_trap();
  flood_t *again = parse(std::to_string(f->interval) + ":" + std::to_string(f->count - 1));
  if (again == nullptr || again->interval != f->interval || again->count != f->count)
    __builtin_trap();
  flood_free(again);

  if (f->count <= 64) {
    connectorchild_t *cc = instance();
    cc->connector->flood_filter = f;
    QE *qe = qe_create();
    qe_option_replace2(qe, OZM_KEY_DESTADDR, "4670", 4);
    const time_t now = 1000;
    for (int i = 0; i < f->count; i++) {
      const int rc = flood_isok(cc, qe, now + (i > 0 ? f->interval - 1 : 0));
      if (rc != (i < f->count - 1 ? 0 : 8)) __builtin_trap();
    }
    if (flood_size(f) != 1) __builtin_trap();
    qe_free0(qe);
    cc->unbindreceived = 0;
    cc->connector->flood_filter = nullptr;
  }
  flood_free(f);
  return 0;
}
