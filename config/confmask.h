// Masking of secrets in texts that are about to be logged: password values of "keyword=value"
// texts and the user information of URLs. Applied while the process-wide password hiding is on.
#ifndef KIV_CONFIG_CONFMASK_H
#define KIV_CONFIG_CONFMASK_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

// Passwords are hidden in logs and dumps while this is set: from HIDE_PASSWORDS, on (1) unless the
// configuration sets it to 0. Written on the main thread at start-up and on every configuration
// refresh, read everywhere.
extern int hide_passwords;

// Whether passwords are hidden in logs (on unless the configuration turned HIDE_PASSWORDS off).
int conf_hide_passwords(void);

// True when the keyword names a password ("PASSWORD", "SSL_PASSWORD", "XAUTHPASSWORD", any
// keyword holding PASSWORD or PASSWD, in any case).
int conf_is_password_keyword(slice_t keyword);

// out = text with the value of a password keyword replaced by "***" (after the "=" of
// "PASSWORD=x", or after the keyword itself when the value follows it without "=", as in
// "PASSWORD x") and the user information of every URL ("scheme://user:secret@host") replaced by
// "***". Without password hiding out is a plain copy. Returns out's text.
const char *conf_mask_secrets(slice_t text, vbuf_t *out);

#endif  // KIV_CONFIG_CONFMASK_H
