// SHA-256 (OpenSSL EVP) and base64.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace rv {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hexDigest();  // lower-case hex; the object is then spent

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

std::string sha256Hex(std::string_view data);
// Streams the file through the hash in large reads; a context that ends on
// the way gives its error.
[[nodiscard]] Result<std::string> sha256File(const std::string& path, const Context& ctx = Context::background());

std::string base64Encode(std::string_view data);
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace rv
