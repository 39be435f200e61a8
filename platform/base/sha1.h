// SHA-1 with the CommonCrypto names, on OpenSSL's libcrypto EVP interface.
#ifndef KESTRUNE_PLATFORM_BASE_SHA1_H_
#define KESTRUNE_PLATFORM_BASE_SHA1_H_

#include <cstddef>
#include <cstdint>

namespace kestrune {

inline constexpr size_t CC_SHA1_DIGEST_LENGTH = 20;

// One running digest. Owns its EVP context; not copyable; one thread at a time.
struct CC_SHA1_CTX {
  CC_SHA1_CTX() = default;
  CC_SHA1_CTX(const CC_SHA1_CTX&) = delete;
  CC_SHA1_CTX& operator=(const CC_SHA1_CTX&) = delete;
  ~CC_SHA1_CTX();
  void* evp = nullptr;  // EVP_MD_CTX*
};

// Starts a computation. Returns 1 on success, 0 when libcrypto fails.
int CC_SHA1_Init(CC_SHA1_CTX* ctx);
// Adds `len` bytes. Returns 1 on success, 0 on failure (or before Init).
int CC_SHA1_Update(CC_SHA1_CTX* ctx, const void* data, size_t len);
// Writes the 20-byte digest and ends the computation (the context may be
// initialised again). Returns 1 on success, 0 on failure.
int CC_SHA1_Final(unsigned char* md, CC_SHA1_CTX* ctx);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_SHA1_H_
