// OAuth access tokens of outgoing connectors: the token cached from the file "oauth." and the
// connector's name in the spool directory.
//
// The token file holds credentials, so it is used only when neither its group nor others may read
// it (mode 0600, in the 0700 spool directory). A token of the SMPP kind carries a system id and a
// password joined by "-"; it is split at the first "-", so system ids that hold a "-" cannot be
// used with such tokens.
#ifndef KIV_POLICY_OAUTH_H
#define KIV_POLICY_OAUTH_H

#include <time.h>

#include "base/mutex.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connectorchild_s connectorchild_t;

#define OAUTH_TOKEN_BEARER 1
#define OAUTH_TOKEN_SMPP 2

typedef struct oauth_token_s {
  int kind;             // OAUTH_TOKEN_ kind; 0 not set
  vbuf_t access_token;  // the token text
} oauth_token_t;

typedef struct oauth_token_info_s {
  time_t loaded_at;      // when the file was last read
  mutex_t lock;          // guards token
  oauth_token_t *token;  // owned; null without a usable token
} oauth_token_info_t;

void oauth_token_info_init(oauth_token_info_t *info);
void oauth_token_info_destroy(oauth_token_info_t *info);
// Reload the connector's token when its file changed; a missing, unsafe, empty, unreadable or
// expired file leaves no token.
void oauth_load_access_token(connectorchild_t *cc);

// 1 when the token file at path is a regular file that neither group nor others can access.
int oauth_token_file_safe(const char *path);
// Split an SMPP-kind token at its first "-" into system id and password; -1 when there is none or
// either part is empty.
int oauth_token_split_smpp(slice_t token, slice_t *systemid, slice_t *password);

#endif  // KIV_POLICY_OAUTH_H
