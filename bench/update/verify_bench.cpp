// Verifying a 150 MB update artifact (SHA-256 of the file, then the Ed25519
// signature over its statement) against `openssl dgst -sha256` of the same
// file, measured in the same run. Best of 5 each; goal: ratio <= 1.05.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/hash.h"
#include "update/feed.h"

using namespace rv;
using namespace rv::update;
using Clock = std::chrono::steady_clock;

int main() {
  char tmpl[] = "/tmp/rv-verify-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return 1;
  std::string path = tmpl;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
  for (int i = 0; i < 150; ++i)
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  ::close(fd);

  auto keys = *generateKeyPair();
  Feed feed{1, "0.5.0", "stable", "Reelvane", "", "", {}};
  Artifact a{"https://u.example/p.tar.gz", "p.tar.gz", "portable", 150ll << 20, "linux", "amd64", "sha256",
             *sha256File(path), "ed25519", ""};
  a.signature = *signStatement(keys.first, canonicalStatement(feed, a));

  double ours = 1e9, floor = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto digest = sha256File(path);
    bool ok = digest && *digest == a.digest && verifySignature(keys.second, canonicalStatement(feed, a), a.signature);
    auto t1 = Clock::now();
    if (!ok) return 2;
    std::string cmd = "openssl dgst -sha256 '" + path + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return 3;
    auto t2 = Clock::now();
    ours = std::min(ours, std::chrono::duration<double>(t1 - t0).count());
    floor = std::min(floor, std::chrono::duration<double>(t2 - t1).count());
  }
  ::unlink(path.c_str());
  std::printf("verify 150 MB: %.3f s, openssl dgst -sha256: %.3f s, ratio %.3f (goal <= 1.05)\n", ours, floor,
              ours / floor);
  return 0;
}
