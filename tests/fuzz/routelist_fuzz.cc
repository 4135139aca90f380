// Fuzz target: a routing file (the input, written to a private in-memory file) parsed into a
// snapshot, then a few messages routed through it with the index and with a plain scan, which must
// agree. The file is made once per process and only rewritten for each input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/routelist_int.h"
#include "policy/routelisttype.h"

namespace {

const char *const kConnectors[] = {"a", "b", "c", "in1"};

connector_t *find_connector(slice_t name) {
  for (const char *c : kConnectors)
    if (slice_cmp_ptr(name, c)) return reinterpret_cast<connector_t *>(const_cast<char *>(c));
  return nullptr;
}
connectorgroup_t *find_group(slice_t name) {
  return slice_cmp_ptr(name, "g") ? reinterpret_cast<connectorgroup_t *>(const_cast<char *>("g"))
                                  : nullptr;
}
slice_t connector_name(const connector_t *c) {
  return slice_from_str(reinterpret_cast<const char *>(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  thread_loglevel = XLOG_CRITICAL;
  static int fd = -1;
  static const std::string path = [] {
    ozm_init_options();
    routetarget_names_t n = {};
    n.find_connector = find_connector;
    n.find_group = find_group;
    n.connector_name = connector_name;
    routetarget_set_names(&n);
    // An anonymous memory file, read through its descriptor's name: nothing to remove.
    fd = memfd_create("kivroutefuzz", 0);
    if (fd < 0) abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0)
    abort();
  routelist_pin_t snap = routelist_parse(slice_from_str(path.c_str()), nullptr);
  static const char *const kMessages[][4] = {
      {"4670", "123", "in1", "hello"}, {"12", "", "in2", ""}, {"", "1", "", "x"}, {"abc", "abc", "a", "A"}};
  for (const auto &m : kMessages) {
    QE *qe = qe_create_at(1700000000);
    if (*m[0]) qe_option_add(qe, OZM_KEY_DESTADDR, m[0]);
    if (*m[1]) qe_option_add(qe, OZM_KEY_SOURCEADDR, m[1]);
    if (*m[2]) qe_option_add(qe, OZM_KEY_CONNECTOR, m[2]);
    if (*m[3]) qe_option_add(qe, OZM_KEY_KEYWORD, m[3]);
    rle_matcharg_t indexed, plain;
    rle_matcharg_init(&indexed, nullptr, qe);
    rle_matcharg_init(&plain, nullptr, qe);
    routelist_scan(snap.get(), &indexed, 0);
    routelist_scan(snap.get(), &plain, 1);
    if (indexed.prefixrle != plain.prefixrle || indexed.kwrle != plain.kwrle ||
        indexed.connrle != plain.connrle || indexed.starrle != plain.starrle ||
        indexed.kwrle_weak != plain.kwrle_weak || indexed.pluginrle != plain.pluginrle)
      abort();
    rle_matcharg_done(&indexed);
    rle_matcharg_done(&plain);
    routelist_decide(nullptr, snap.get(), qe, nullptr, 0);
    qe_free0(qe);
  }
  return 0;
}
