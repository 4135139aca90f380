// The outgoing address road of a connector with prefix removal, prefix requirement and two
// replacement rules, beside the same edits done directly on std::string.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "base/list.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "connector/config/replace.h"
#include "message/ozm.h"
#include "message/queuetype.h"

namespace {

// Destinations that exercise every rule: removal, requirement and the two replacements.
const char *const kDests[] = {"0049170123456", "004915123456", "+4917012345", "17012345"};
constexpr int kNDests = 4;

const std::vector<std::pair<std::string, std::string>> kRules = {{"+491", "+4921"},
                                                                   {"+492", "+493"}};

// state.range(0): 1 when the source is asked for too (SAT pools, source rules, masquerading).
void BM_AddressRoadOut(benchmark::State &state) {
  const bool with_source = state.range(0) != 0;
  ozm_init_options();
  connector_t *c = connector_create("bench");
  c->protocol = PROTOCOL_SMPP;
  c->default_msgtype = OZM_MSGTYPE_NORMAL;
  connector_option_add(c, OZM_KEY_REMOVEPREFIX, "00");
  connector_option_add(c, OZM_KEY_REQUIREPREFIX, "+");
  c->replacements = list_create(LISTTYPE_LL, nullptr, replace_destroy);
  for (const auto &r : kRules)
    list_insertx(c->replacements,
                 replace_create(slice_from_str(r.first.c_str()), slice_from_str(r.second.c_str())));
  connectorchild_t *cc = c->dummychild;
  QE *qes[kNDests];
  for (int i = 0; i < kNDests; i++) {
    qes[i] = qe_create();
    qe_option_replace(qes[i], OZM_KEY_SOURCEADDR, "Shop");
    qe_option_replace(qes[i], OZM_KEY_DESTADDR, kDests[i]);
  }
  vbuf_t src, dst;
  vbuf_init0(&src);
  vbuf_init0(&dst);
  int n = 0;
  for (auto _ : state) {
    QE *qe = qes[n++ & (kNDests - 1)];
    int rc = connector_getaddresses(cc, qe, with_source ? &src : nullptr, &dst);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(dst.ptr);
  }
  state.SetItemsProcessed(state.iterations());
  vbuf_freeptr(&src);
  vbuf_freeptr(&dst);
  for (QE *qe : qes) qe_free0(qe);
  connector_free(c);
}

// The baseline: the same four edits on std::string, with no options, checks or logging.
void BM_AddressRawString(benchmark::State &state) {
  const std::string remove = "00", require = "+";
  std::string dst;
  int n = 0;
  for (auto _ : state) {
    dst.assign(kDests[n++ & (kNDests - 1)]);
    if (dst.compare(0, remove.size(), remove) == 0) dst.erase(0, remove.size());
    if (dst.compare(0, require.size(), require) != 0) dst.insert(0, require);
    for (const auto &r : kRules)
      if (dst.compare(0, r.first.size(), r.first) == 0) dst.replace(0, r.first.size(), r.second);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddressRoadOut)->Arg(0)->Arg(1);
BENCHMARK(BM_AddressRawString);

}  // namespace
