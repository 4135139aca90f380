// Masking of secrets in texts that are about to be logged: password values of "keyword=value"
// texts, the user information of URLs, and the password parameters of request URLs and form
// bodies. Applied while the process-wide password hiding is on.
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

// True when a request parameter of this name (URL-decoded) carries a password: the name holds
// PASS in any case, or it is a number (decimal, octal or hexadecimal) naming the PASSWORD message
// option, which request parameters may give in place of its name.
int conf_is_password_parameter(slice_t name);

// out = a request URL as it may be logged: the user information of a URL that is no bare path
// ("scheme://user:secret@host/...", "user:secret@host/...") as "***", found as the URL parser
// finds it, and in the query (the text after the first "?") the value of every password parameter
// as "*", the query cut as conf_mask_form cuts a form. Without password hiding out is a plain
// copy. Returns out's text.
const char *conf_mask_url(slice_t url, vbuf_t *out);

// out = form data (a query string or a form body) with the value of every password parameter as
// "*". The text is cut the way the request reader cuts it: "=" makes the text before it the
// name, "&", CR and LF end a value, and a segment without "=" is a further value of the name
// before it. Without password hiding out is a plain copy. Returns out's text.
const char *conf_mask_form(slice_t form, vbuf_t *out);

// out = text with the value of a password keyword replaced by "***" (after the "=" of
// "PASSWORD=x", or after the keyword itself when the value follows it without "=", as in
// "PASSWORD x") and the user information of every URL ("scheme://user:secret@host") replaced by
// "***". Without password hiding out is a plain copy. Returns out's text.
const char *conf_mask_secrets(slice_t text, vbuf_t *out);

#endif  // KIV_CONFIG_CONFMASK_H
