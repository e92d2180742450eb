// SHA-256 through OpenSSL's EVP interface.
#include "pkglib/digest.h"

#include <openssl/evp.h>

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t length) {
  if (ctx_ && length) EVP_DigestUpdate(ctx_, data, length);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A context that could not be made yields an impossible digest, so nothing ever matches it.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "error";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(const void* data, size_t length) {
  Sha256 s;
  s.update(data, length);
  return s.hex();
}
