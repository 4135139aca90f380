// TLS contexts and sessions (OpenSSL 3), random bytes and SHA-256.
//
// One sslinfo_t per connector: the certificate chain and private key from one PEM file, an
// optional key password and an optional CA file that is reloaded when it changes on disk. Sessions
// are started on a connected descriptor in either direction and live on a connection handle until
// its last release (base/io.h).
//
// Outgoing sessions always verify the peer: against the CA file (or the system trust store) and
// against the host name, or the IP address when connecting by number; SNI is sent for names. A
// handshake succeeds only when the library says 1. A peer that closes without close_notify is a
// closed connection. Random bytes come from the library's generator only; a failure is an error.
//
// A context is shared by all instance threads of its connector; its CA reload is guarded by the
// context's own lock. Sessions are per connection; a reader thread and a writer thread may use one
// session at once (each session has its own lock, held only for single library calls). The
// descriptor of a session is left in non-blocking mode; reads and writes wait with poll.
#ifndef KIV_BASE_XSSL_H
#define KIV_BASE_XSSL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <openssl/ssl.h>

#include "base/io.h"
#include "base/mutex.h"
#include "base/vbuftype.h"

typedef struct sslinfo_s {
  SSL_CTX *sslctx;      // generic TLS method
  int min_proto;        // 0x300 .. 0x304, 0 for the library default
  time_t current;       // modification time of the CA file when last loaded
  vbuf_t caname;        // path of the CA file, empty when none
  mutex_t lock;         // guards current and castore
  X509_STORE *castore;  // trust store read from the CA file, replaced when the file changes
} sslinfo_t;

// Initialise the library once per process (error strings, ciphers, digests).
void ssl_library_init(void);
// Log a failed TLS call: the error kind, then each queued library error as a repeated message.
void ssl_log_error(const char *function, SSL *ssl, int result);

// A context from keyfile (may be empty: outgoing only), password and CA file; null on failure.
sslinfo_t *ssl_init(const vbuf_t *keyfile, const vbuf_t *password, const vbuf_t *cafile,
                    int min_proto);
void sslinfo_free(sslinfo_t *info);

// Start TLS on a connected descriptor; null on failure (the caller closes the connection).
// host: the peer's name for outgoing sessions (null: the peer's numeric address is verified).
// version: gets "TLSv1.3: <cipher>"; *version_number the protocol number. The handshake waits at
// most 30 seconds (outgoing) or 10 seconds (incoming) for the peer, asking stop once a second.
SSL *ssl_new(sslinfo_t *info, int fd, int is_outgoing, const char *host, vbuf_t *version,
             int *version_number, io_stop_func_t stop, void *stoparg);
void ssl_destroy(SSL *ssl);

// > 0 bytes read; -1 with errno EAGAIN for a retry; -2 when the peer closed (with or without
// close_notify) or the session failed.
int ssl_read(SSL *ssl, void *buf, int size);
int ssl_write(SSL *ssl, const void *buf, int size);
int ssl_pending(SSL *ssl);
// 1 and the SHA-1 fingerprint of the peer's certificate (40 upper-case hex digits); else 0.
int ssl_get_peer_cert(SSL *ssl, vbuf_t *fingerprint);
// The protocol number of a name ("TLSv1.2" 0x303); 0 for null or unknown names.
int ssl_version_by_name(const char *name);

// 0 with n random bytes from the library's generator; -1 when it failed (buf then holds nothing
// usable). Never falls back to a predictable source.
int ssl_random_bytes(void *buf, size_t n);
// A random 64-bit value. The generator failing is fatal: the process aborts rather than hand out
// a predictable value.
long ssl_random(void);
// SHA-256 of count bytes into a 32-byte digest.
void ssl_sha256_digest(const void *bytes, size_t count, unsigned char *digest);

#endif  // KIV_BASE_XSSL_H
