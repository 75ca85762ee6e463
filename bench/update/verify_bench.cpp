// Verifying a 150 MB update artifact as the engine does before it hands a
// package on: the SHA-256 of the file against the signed digest, then the
// Ed25519 signature over the artifact's canonical statement, against
// `openssl dgst -sha256` of the same file, alternating in the same run (the
// file stays in the page cache for both). Median of the pair ratios; goal <= 1.05.
//
//   update_verify_bench [pairs]   (default 9)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/bench_support.h"
#include "core/hash.h"
#include "update/feed.h"

using namespace rv;
using namespace rv::update;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int64_t size = 150ll * 1000 * 1000;
  char tmpl[] = "/tmp/rv-verify-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return 1;
  std::string path = tmpl;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return 1;
    left -= static_cast<int64_t>(n);
  }
  ::close(fd);

  auto keys = *generateKeyPair();
  Feed feed{1, "0.5.0", "stable", "Reelvane", "", "", {}};
  Artifact a{"https://u.example/p.tar.gz", "p.tar.gz", "portable", size, "linux", "amd64", "sha256",
             *sha256File(path), "ed25519", ""};
  a.signature = *signStatement(keys.first, canonicalStatement(feed, a));

  bool allVerified = true;
  auto ours = [&] {
    auto t0 = Clock::now();
    auto digest = sha256File(path);
    bool ok = digest && *digest == a.digest && verifySignature(keys.second, canonicalStatement(feed, a), a.signature);
    allVerified = allVerified && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool openSslRan = true;
  auto openssl = [&] {
    auto r = rv::bench::spawnAndMeasure("openssl", {"dgst", "-sha256", path});
    openSslRan = openSslRan && r.status == 0;
    return r.seconds;
  };
  ours();  // both read a warm file from here on
  openssl();
  std::vector<double> tOurs, tFloor;
  auto ratios = rv::bench::pairRatios(
      pairs, [&] { double t = ours(); tOurs.push_back(t); return t; },
      [&] { double t = openssl(); tFloor.push_back(t); return t; });
  ::unlink(path.c_str());
  if (!allVerified || !openSslRan) {
    std::fprintf(stderr, "verification or openssl failed\n");
    return 2;
  }
  std::printf("verify 150 MB (digest + signature): median %.3f s; openssl dgst -sha256: median %.3f s\n",
              rv::bench::median(tOurs), rv::bench::median(tFloor));
  std::printf("ratio (median of %d alternating pairs): %.3f (goal <= 1.05)\n", pairs, rv::bench::median(ratios));
  return 0;
}
