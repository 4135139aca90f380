// The search for a receipt's record: the search state prepared from the receipt and the
// connector's settings, the walk over the keyword index, and the two candidate tests.
//
// With a keyword only that keyword's records are candidates, in the order they were indexed; the
// first exact match wins, else the candidate with the longest common address tail (at least
// DLRMINMATCHLENGTH characters), the earlier one among equal tails. The tests run under the
// store lock and read only idle records, whose fields nobody changes meanwhile.
#include "services/dlr_match.h"

#include <string.h>

#include <charconv>
#include <limits>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "services/dlr_records.h"

namespace {

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// Busy records, records being removed and records without id are never candidates.
bool candidate(const dlr_t *dlr) {
  return dlr->busy == 0 && (dlr->flags & DLR_FLAG_FREEIT) == 0 && vbuf_length(&dlr->id) > 0;
}

// The value of a keyword made only of decimal digits, from 1 to 2^63 - 2; else 0.
long keyword_value(slice_t keyword) {
  long value = 0;
  const char *end = keyword.ptr + keyword.len;
  auto [ptr, ec] = std::from_chars(keyword.ptr, end, value, 10);
  if (ec != std::errc() || ptr != end || value < 1 || value == std::numeric_limits<long>::max())
    return 0;
  return value;
}

}  // namespace

int dlr_isnode(dlr_t *dlr, dlrfindarg_t *fa) {
  if (fa->perfect != nullptr || !candidate(dlr)) return 0;
  slice_t own = dlr->keyword_without_0;
  if (fa->keyword.len == 0 || own.len == 0) return 0;
  bool same = own.len <= fa->keyword.len && memcmp(own.ptr, fa->keyword.ptr, own.len) == 0;
  if (!same && (fa->keywordint == 0 || dlr->keywordint != fa->keywordint)) return 0;
  // A tail must beat the best one so far: at least DLRMINMATCHLENGTH characters at first.
  const int d =
      dlr_destmatch(slice_from_vbuf(&dlr->destaddr), fa->destaddr, fa->minmatchlengthdest + 1);
  if (d == DLR_DEST_EXACT) {
    fa->perfect = dlr;
    return 1;
  }
  if (d > fa->minmatchlengthdest) {
    fa->best = dlr;
    fa->minmatchlengthdest = d;
  }
  return 0;
}

int dlr_isnode_nokeyword(dlr_t *dlr, dlrfindarg_t *fa) {
  if (fa->perfect != nullptr || !candidate(dlr)) return 0;
  slice_t dest = slice_from_vbuf(&dlr->destaddr), source = slice_from_vbuf(&dlr->sourceaddr);
  if (fa->minmatchlengthdest >= 0 && (fa->destaddr.len == 0 || dest.len == 0)) return 0;
  if (fa->minmatchlengthsource >= 0 && (fa->sourceaddr.len == 0 || source.len == 0)) return 0;
  if (slice_equal(source, fa->sourceaddr) && slice_equal(dest, fa->destaddr)) {
    fa->perfect = dlr;
    return 1;
  }
  int s = dlr_matchend(source, fa->sourceaddr), d = dlr_matchend(dest, fa->destaddr);
  if ((s > fa->minmatchlengthsource && d >= fa->minmatchlengthdest) ||
      (s == fa->minmatchlengthsource && d > fa->minmatchlengthdest)) {
    fa->best = dlr;
    fa->minmatchlengthsource = s;
    fa->minmatchlengthdest = d;
  }
  return 0;
}

int dlr_findinbuf(dlr_t *const *records, size_t n, void *arg, dlr_t **found) {
  dlrfindarg_t *fa = static_cast<dlrfindarg_t *>(arg);
  for (size_t i = 0; i < n && fa->perfect == nullptr; i++) fa->func(records[i], fa);
  *found = fa->perfect != nullptr ? fa->perfect : fa->best;
  return fa->perfect != nullptr ? 1 : 0;
}

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *fa, const char *keyword, int len) {
  slice_t kw = {0, nullptr};
  if (keyword != nullptr && len > 0) slice_set(&kw, keyword, static_cast<uint32_t>(len));
  return dlr_takebykeyword(kw, dlr_findinbuf, fa);
}

dlr_t *dlr_findbykeyword(dlrfindarg_t *fa) {
  if (fa == nullptr || fa->func == nullptr) return nullptr;
  dlr_t *dlr = dlr_extract_in_kwmap(fa, fa->keyword.ptr, static_cast<int>(fa->keyword.len));
  if (dlr != nullptr)
    cc_log(fa->cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s keyword `%.*s' found %s (%s) flags 0x%x\n",
           "dlr_findbykeyword", name_of(fa->cc), static_cast<int>(fa->keyword.len),
           fa->keyword.ptr != nullptr ? fa->keyword.ptr : "", vbuf_notnull(&dlr->id),
           dlr == fa->perfect ? "exact" : "best tail", dlr_get_flags(dlr));
  else
    cc_log(fa->cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s keyword `%.*s' not found\n",
           "dlr_findbykeyword", name_of(fa->cc), static_cast<int>(fa->keyword.len),
           fa->keyword.ptr != nullptr ? fa->keyword.ptr : "");
  return dlr;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, int len, dlrinfo_t *info) {
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  dlrfindarg_t fa;
  memset(&fa, 0, sizeof(fa));
  fa.func = dlr_isnode;
  fa.info = info;
  fa.cc = cc;
  if (info != nullptr) {
    fa.destaddr = slice_from_vbuf(&info->destaddr);
    fa.sourceaddr = slice_from_vbuf(&info->sourceaddr);
  }
  if (c != nullptr &&
      (connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_DLRIGNOREKEYWORD) != 0) {
    fa.func = dlr_isnode_nokeyword;
  } else {
    if (keyword == nullptr || len <= 0) return nullptr;  // no candidate passes without one
    int skip = 0;
    while (skip < len && keyword[skip] == '0') skip++;
    if (skip == len) return nullptr;  // only zeros
    slice_set(&fa.keyword, keyword + skip, static_cast<uint32_t>(len - skip));
    fa.keywordint = keyword_value(fa.keyword);
  }
  int min = c != nullptr ? c->dlrminmatchlength : 0;
  fa.minmatchlengthdest = min - 1;
  fa.minmatchlengthsource = min - 1;
  return dlr_findbykeyword(&fa);
}
