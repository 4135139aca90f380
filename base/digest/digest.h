// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
//
// MD5 serves the MD5 password digests of user accounts (a compatibility format) and is the hash of
// HMAC-MD5, which the mail code uses for CRAM-MD5 authentication. Digests are the raw 16 bytes;
// callers encode them as text themselves. A context is a plain value owned by its caller: it holds
// no resources, may be copied to digest several messages with a common prefix, and is not shared
// between threads.
#ifndef KIV_BASE_DIGEST_H
#define KIV_BASE_DIGEST_H

#include <stdint.h>

typedef uint32_t UINT4;

#define MD5_DIGEST_LEN 16

typedef struct {
  UINT4 i[2];                           // message bits processed, low word first (mod 2^64)
  UINT4 buf[4];                         // chaining state A, B, C, D
  unsigned char in[64];                 // the partial input block
  unsigned char digest[MD5_DIGEST_LEN]; // the result once finished
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *bytes, unsigned int n);
// Pad, finish and store the digest in ctx->digest and hash (16 bytes).
void MD5Final(unsigned char hash[MD5_DIGEST_LEN], MD5_CTX *ctx);

// HMAC-MD5 of text under key into digest (16 bytes). An empty text is allowed.
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[MD5_DIGEST_LEN]);

#endif  // KIV_BASE_DIGEST_H
