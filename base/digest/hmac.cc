// HMAC-MD5 as RFC 2104 specifies it, with MD5's block size of 64 bytes (see base/digest/digest.h).
#include <string.h>

#include "base/digest/digest.h"

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[MD5_DIGEST_LEN]) {
  unsigned char keyblock[64] = {};
  if (key_len > 64) {
    // A long key is replaced by its digest.
    MD5_CTX kctx;
    MD5Init(&kctx);
    MD5Update(&kctx, key, static_cast<unsigned int>(key_len));
    MD5Final(keyblock, &kctx);
  } else if (key_len > 0) {
    memcpy(keyblock, key, static_cast<size_t>(key_len));
  }
  unsigned char ipad[64], opad[64];
  for (int k = 0; k < 64; k++) {
    ipad[k] = keyblock[k] ^ 0x36;
    opad[k] = keyblock[k] ^ 0x5C;
  }
  unsigned char inner[MD5_DIGEST_LEN];
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, ipad, 64);
  if (text != nullptr && text_len > 0) MD5Update(&ctx, text, static_cast<unsigned int>(text_len));
  MD5Final(inner, &ctx);
  MD5Init(&ctx);
  MD5Update(&ctx, opad, 64);
  MD5Update(&ctx, inner, MD5_DIGEST_LEN);
  MD5Final(digest, &ctx);
}
