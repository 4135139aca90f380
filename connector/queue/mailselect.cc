// Selection for ADDRESS=MX connectors, where one instance holds one session to one mail domain:
// the first eligible entry for the session's current domain, else exactly the entry that the
// domain check noted for another domain with a free session (returned with that domain, one
// session counted for it, so the instance reconnects there), else what the queue service hands
// out. Entries are taken out of the list under its lock.
#include "base/list.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"

namespace {

// The queue service is asked at most this often in one selection.
constexpr int kServiceRounds = 1000;

// The noted entry itself, still for the noted domain.
struct Noted {
  QE *qe;
  domaininfo_t *domaininfo;
};

int is_noted(void *item, const void *arg) {
  const Noted *noted = static_cast<const Noted *>(arg);
  const QE *qe = static_cast<const QE *>(item);
  return qe == noted->qe && qe->more != nullptr && qe->more->domaininfo == noted->domaininfo;
}

// Hand the noted domain over to the caller (or give its session back); the result is emptied.
QE *take_noted(qe_match_t *match, QE *qe, domaininfo_t **domaininfo) {
  qe_match_out_t *result = match->result;
  if (qe != nullptr && domaininfo != nullptr) {
    *domaininfo = result->domaininfo;
  } else {
    dns_domainrelease(result->domaininfo);
    qe = nullptr;
  }
  result->anotherdomain = nullptr;
  result->domaininfo = nullptr;
  return qe;
}

}  // namespace

int checkmailqe(void *item, const void *arg) {
  qe_match_t *match = const_cast<qe_match_t *>(static_cast<const qe_match_t *>(arg));
  return qe_oktosend(item, match) && connector_domainok(match, static_cast<QE *>(item));
}

QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next) {
  qe_match_t match;
  qe_match_init(cc, &match, now, flags);
  match.next = next;
  QE *qe = static_cast<QE *>(list_extractbyfunc(list, checkmailqe, &match));
  if (qe == nullptr && match.result != nullptr && match.result->anotherdomain != nullptr) {
    Noted noted = {match.result->anotherdomain, match.result->domaininfo};
    QE *taken = domaininfo != nullptr
                    ? static_cast<QE *>(list_extractbyfunc(list, is_noted, &noted))
                    : nullptr;
    qe = take_noted(&match, taken, domaininfo);
  }
  for (int round = 0; qe == nullptr && !(flags & QE_MATCH_NO_SERVICE) && round < kServiceRounds;
       round++) {
    QE *served = qe_db_next(&match);
    if (served == nullptr) break;
    if (connector_domainok(&match, served)) {
      qe = served;
    } else if (match.result != nullptr && match.result->anotherdomain == served) {
      qe = take_noted(&match, served, domaininfo);
      if (qe == nullptr) connector_retryqe(cc, served);
    } else {
      connector_retryqe(cc, served);
    }
  }
  if (qe != nullptr)
    cc_log(cc, XLOG_DEBUG, "%s: %s id=%s\n", "connector_getmailqe", cc != nullptr ? cc->nameno : "",
           qe_id_s(qe));
  // A domain noted but not taken gives its session back.
  if (match.result != nullptr && match.result->domaininfo != nullptr)
    take_noted(&match, nullptr, nullptr);
  qe_match_clear(&match);
  return qe;
}
