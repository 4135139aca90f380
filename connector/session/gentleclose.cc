// Closing an instance gently (connector_gentleclose): its reader is asked to stop reading and
// given up to ten seconds to finish what it reads, then it is stopped and waited for
// (cc_closereader), and only then is the connection torn down (connector_disconnect).
//
// Runs on the instance's own thread; while it waits it serves refresh pauses as the writer, so a
// reload can pause it meanwhile.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

constexpr const char *kFunc = "connector_gentleclose";
constexpr time_t kReaderGraceSecs = 10;
constexpr int kWaitMs = 250;

bool running(thread_state_t state) {
  return state != ZRTTHREADSTATE_NULL && state != ZRTTHREADSTATE_DEAD;
}

}  // namespace

void connector_gentleclose(connectorchild_t *cc) {
  if (cc == nullptr) return;
  thread_state_t reader = cc_getreaderstate(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x\n", kFunc, connector_ccname(cc), reader);
  if (running(reader)) {
    cc_setflags(cc, CC_FLAG_ABORT);
    const time_t start = get_timing_secs(nullptr);
    while (get_timing_secs(nullptr) - start < kReaderGraceSecs && !cc_isidle(cc)) {
      reader = cc_getreaderstate(cc);
      cc_log(cc, XLOG_DEBUG, "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x\n", kFunc,
             connector_ccname(cc), cc_getstate(cc), reader, cc_getflags(cc));
      if (reader == ZRTTHREADSTATE_DEAD) break;
      connector_checkrefresh(cc, 0);
      xpause(kWaitMs);
    }
    cc_closereader(cc);
    cc_log(cc, XLOG_DEBUG, "%s: %s reader joined\n", kFunc, connector_ccname(cc));
  } else {
    cc_closereader(cc);  // a reader that ended only loses its reference
  }
  connector_disconnect(cc);
}
