// SHA-256 of a byte stream, as 64 lower-case hex digits.
#pragma once
#include <cstddef>
#include <string>

struct evp_md_ctx_st;

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t length);
  std::string hex();  // finishes the digest; call once

private:
  evp_md_ctx_st* ctx_;
};

std::string sha256Hex(const void* data, size_t length);
