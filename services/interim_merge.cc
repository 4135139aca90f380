// Stand-in until incoming merging and its joining land: parts pass as they came, texts append.
//
// No incoming part is taken for merging (merge_in_add). The bodies of reassembled message parts
// are joined without character-code conversion of mixed parts or headers: the parts' MESSAGE texts
// are appended in part order as they stand, the message takes the character code of the first
// part, and the total length is returned. A part that is missing (null) adds nothing.
#include <string>

#include "base/pbuf.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "services/cmr.h"
#include "services/merge_in.h"

int merge_bodies(connectorchild_t * /*cc*/, QE *target, pbuf_t *parts) {
  if (target == nullptr) return 0;
  std::string body;
  const QE *first = nullptr;
  for (int i = 0; i < pbuf_size(parts); i++) {
    const auto *part = static_cast<const QE *>(pbuf_getat(parts, i));
    if (part == nullptr) continue;
    if (first == nullptr) first = part;
    const slice_t text = qe_text_slice(&part->message);
    if (text.ptr != nullptr) body.append(text.ptr, text.len);
  }
  qe_option_replace2(target, OZM_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
  if (first != nullptr && qe_int_live(&first->charcode))
    qe_option_replaceint(target, OZM_KEY_CHARCODE, first->charcode.value);
  return static_cast<int>(body.size());
}

// No connector merges incoming parts yet, so every part is routed as it came.
__attribute__((weak)) int merge_in_add(connectorthread_t * /*ct*/, QE * /*qe*/, vbuf_t * /*idbuf*/) {
  return 0;
}
