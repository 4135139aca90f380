// Stand-in until the policy subsystem lands: throttling, token files.
//
// The least behaviour of the access-control and traffic-policy services that the lower layers
// call: throttling rules that always pass, the OAuth token file checks, and the connector
// services' rewriting lists and traffic records. The policy subsystem's own code replaces this file.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/text/util.h"
#include "base/text/wildcard.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "message/record/recordtypes.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/accessuser_int.h"
#include "policy/ipaccess.h"
#include "policy/oauth.h"
#include "policy/routelist.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

// ---- throttling ----

void throttling_result_init(throttling_result_t *result) {
  if (result == nullptr) return;
  result->delay = 0;
  vbuf_init0(&result->status_info_text);
  vbuf_init0(&result->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *result) {
  if (result == nullptr) return;
  vbuf_freeptr(&result->status_info_text);
  vbuf_freeptr(&result->reroute_to);
}

// No throttling rule is configured yet: every message passes. Weak, so a test scripts a verdict.
__attribute__((weak))
throttling_verdict_t throttling_check(slice_t /*name*/, QE * /*qe*/, int /*incoming*/,
                                      time_t /*now*/, throttling_result_t * /*result*/) {
  return THROTTLING_PASS;
}

__attribute__((weak))
throttling_verdict_t throttling_check_list(const pbuf_t * /*names*/, QE * /*qe*/,
                                           int /*incoming*/, time_t /*now*/,
                                           throttling_result_t * /*result*/) {
  return THROTTLING_PASS;
}

void throttling_foreach(throttling_foreach_func_t /*func*/, void * /*arg*/) {}

// ---- OAuth token files ----

void oauth_token_info_init(oauth_token_info_t *info) {
  if (info == nullptr) return;
  info->loaded_at = 0;
  mutex_init(&info->lock);
  info->token = nullptr;
}

void oauth_token_info_destroy(oauth_token_info_t *info) {
  if (info == nullptr) return;
  if (info->token != nullptr) {
    vbuf_freeptr(&info->token->access_token);
    free(info->token);
    info->token = nullptr;
  }
  mutex_destroy(&info->lock);
}

int oauth_token_file_safe(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    xlog(XLOG_WARNING, "%s: token file `%s' is accessible by others, ignored\n",
         "oauth_token_file_safe", path);
    return 0;
  }
  return 1;
}

int oauth_token_split_smpp(slice_t token, slice_t *systemid, slice_t *password) {
  const char *dash =
      token.ptr != nullptr ? static_cast<const char *>(memchr(token.ptr, '-', token.len)) : nullptr;
  if (dash == nullptr) return -1;
  uint32_t idlen = static_cast<uint32_t>(dash - token.ptr);
  if (idlen == 0 || idlen + 1 >= token.len) return -1;
  slice_set(systemid, token.ptr, idlen);
  slice_set(password, dash + 1, token.len - idlen - 1);
  return 0;
}

// ---- connector services: address checks, rewriting lists, users and traffic records ----
//
// A user's source is never replaced, and the user records have their real lifetimes.



