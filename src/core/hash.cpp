/*
 * Computes SHA-256 digests as hex text and converts bytes to and from base64. Hashing is
 * incremental: update takes the bytes in as many pieces as the caller likes, then hexDigest ends
 * the sequence, and the helpers for a buffer and for a file both wrap these steps. The base64 pair
 * is separate from that; its decoder is strict and needs complete, padded groups of four.
 */
#include "core/hash.h"

#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <openssl/evp.h>

namespace rv {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// Digesting starts here and is not restarted anywhere, so each object serves for one digest.
Sha256::Sha256() : m_impl(std::make_unique<Impl>()) { EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(m_impl->ctx, data, len); }

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(m_impl->ctx, md, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0xa7 becomes "a7", and the 32 bytes of SHA-256 become
  // 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

Result<std::string> sha256File(const std::string& path, const Context& ctx) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a borrowed copy: file stays the owner and closes the descriptor on every return below.
  const int fd = file.fd;
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  // Large reads keep the per-call overhead negligible against SHA-256 itself.
  std::unique_ptr<char[]> buf(new char[4 << 20]);
  const size_t size = 4 << 20;
  while (true) {
    // Tested before each read, so a context that ends during a read stops the work once that block
    // of at most 4 MiB has been hashed.
    if (ctx.done()) return fail(*ctx.err());
    ssize_t n = ::read(fd, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hexDigest();
}

std::string base64Encode(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters, so 5 bytes need 8. EVP_EncodeBlock also
  // writes a terminating NUL, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    int v = table[c];
    if (v < 0) return fail(fmt::format("illegal base64 data at input byte {}", i), ErrorCode::Invalid);
    // Six bits enter per character and a byte leaves once eight are waiting. For "TWE=", T and W
    // (19, 22) make 12 bits, which yield 'M' and keep 4; E brings them to 10, yielding 'a'. Older
    // bits shifted out at the top of acc have already been written.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  size_t pad = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return fail(fmt::format("illegal base64 data at input byte {}", i), ErrorCode::Invalid);
    ++pad;
  }
  // Padding is mandatory: "TQ==" passes, while "TQ" fails on its length and "T===" on its three
  // '='. The offset reported is then the end of the text.
  if ((text.size() % 4) != 0 || pad > 2)
    return fail(fmt::format("illegal base64 data at input byte {}", text.size()), ErrorCode::Invalid);
  return out;
}

}  // namespace rv
