// Random bytes and SHA-256 from the TLS library.
//
// Random values feed message ids, MIME boundaries, replication keys and channel names, so they
// come from the library's generator only: a failure is reported (ssl_random_bytes) or ends the
// process (ssl_random), never papered over with a predictable source.
#include <stdlib.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/net/xssl.h"

int ssl_random_bytes(void *buf, size_t n) {
  if (!buf || n == 0) return n == 0 ? 0 : -1;
  ssl_library_init();
  if (RAND_bytes(static_cast<unsigned char *>(buf), static_cast<int>(n)) != 1) {
    xlog(XLOG_ERROR, "%s: the random generator failed\n", "ssl_random_bytes");
    return -1;
  }
  return 0;
}

long ssl_random(void) {
  long value = 0;
  if (ssl_random_bytes(&value, sizeof value) != 0) {
    xlog(XLOG_CRITICAL, "%s: no random bytes available, stopping\n", "ssl_random");
    abort();
  }
  return value;
}

void ssl_sha256_digest(const void *bytes, size_t count, unsigned char *digest) {
  unsigned int len = 0;
  EVP_Digest(bytes, count, digest, &len, EVP_sha256(), nullptr);
}
