/*
 * Computes SHA-1 through OpenSSL's EVP calls: Init first, then Update for each piece of data, then
 * Final.
 */
#include "platform/base/sha1.h"

#include <openssl/evp.h>

namespace kestrune {

CC_SHA1_CTX::~CC_SHA1_CTX() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp)); }

int CC_SHA1_Init(CC_SHA1_CTX* ctx) {
  // A context from an earlier Init is reused, so starting again allocates nothing and the
  // destructor has one context to free.
  if (ctx->evp == nullptr) ctx->evp = EVP_MD_CTX_new();
  if (ctx->evp == nullptr) return 0;
  return EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx->evp), EVP_sha1(), nullptr) == 1;
}

int CC_SHA1_Update(CC_SHA1_CTX* ctx, const void* data, size_t len) {
  if (ctx->evp == nullptr) return 0;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), data, len) == 1;
}

int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* ctx) {
  if (ctx->evp == nullptr) return 0;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->evp), md, &n) == 1 &&
         n == CC_SHA1_DIGEST_LENGTH;
}

}  // namespace kestrune
