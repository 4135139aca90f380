// Which parts of concatenated messages a connector collects, and the key that groups the parts of
// one message: source, destination, the sending user (parts of different users never join) and
// the concatenation reference and count from the user data header.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/merge.h"
#include "message/ozm.h"
#include "message/queuetype.h"

namespace {

void append_text(std::string &out, const qe_text_t *t) {
  const slice_t s = qe_text_slice(t);
  if (s.ptr != nullptr) out.append(s.ptr, s.len);
}

}  // namespace

void qe_mergeinfo_free(void *entry) { free(entry); }

int connector_shouldmerge(connectorchild_t *cc, const QE *qe) {
  static const char kFunc[] = "connector_shouldmerge";
  if (qe == nullptr) return 0;
  const udh_t *udh = qe->udh;
  if (udh == nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s has no udh, leaving\n", kFunc, connector_ccname(cc),
           qe_id_s(qe));
    return 0;
  }
  if (udh->concatmax < 2) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts, leaving\n", kFunc,
           connector_ccname(cc), qe_id_s(qe));
    return 0;
  }
  // The count is one header byte: a larger one (from a stored record) is no header of ours.
  if (udh->concatseq < 1 || udh->concatseq > udh->concatmax ||
      udh->concatmax > CONNECTOR_MERGE_MAXPARTS) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s has invalid concat info, leaving\n", kFunc,
           connector_ccname(cc), qe_id_s(qe));
    return 0;
  }
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if (connector == nullptr) return 0;
  return (connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_MERGE) != 0;
}

void connector_build_mergekey(connectorchild_t *cc, const QE *qe, vbuf_t *key) {
  if (key == nullptr) return;
  if (qe == nullptr || qe->udh == nullptr) {
    vbuf_set_slice(key, slice_t{0, ""});
    return;
  }
  std::string k;
  append_text(k, &qe->sourceaddr);
  k += '/';
  append_text(k, &qe->destaddr);
  k += '/';
  append_text(k, &qe->username);
  k += '/';
  k += std::to_string(qe->udh->concatref);
  k += '/';
  k += std::to_string(qe->udh->concatmax);
  vbuf_set_slice(key, slice_t{static_cast<uint32_t>(k.size()), k.data()});
  const char *id = qe_id_s(qe);
  if (id == nullptr || id[0] == '\0') id = qe_option_get(qe, OZM_KEY_PART_ID);
  cc_log(cc, XLOG_DEBUG2, "%s: %s qe %s gets key `%s'\n", "connector_build_mergekey",
         connector_ccname(cc), id != nullptr ? id : "", k.c_str());
}
