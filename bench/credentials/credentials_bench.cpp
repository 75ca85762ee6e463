// Content credentials cost on a 100 MB MP4 (Debian's ffmpeg makes it):
//   A = credentials::embed (append the placeholder, hash the media once, sign, write the manifest over the placeholder)
//   B = openssl dgst -sha256 of the same file
// A and B alternate; each pair gives a ratio A/B (time), the median is
// printed (goal <= 1.3), with the bytes the manifest adds.
// Usage: credentials_bench [pairs] (default 5).
// A benchmark, not a test: it always exits 0 unless it cannot run at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../common/bench_support.h"
#include "core/files.h"
#include "core/process.h"
#include "credentials/credentials.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir = fs::temp_directory_path() / ("rv-credentials-bench-" + rv::randomHex(4));
  fs::create_directories(dir);
  const std::string source = (dir / "source.mp4").string(), work = (dir / "work.mp4").string();
  // About 100 MB: 28 s of 1080p (mpeg4 at its highest rate here, about 28 Mbit/s), fast-start.
  auto made = rv::execCommand("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                                  "testsrc2=size=1920x1080:rate=30:duration=28", "-c:v", "mpeg4",
                                                  "-b:v", "40M", "-movflags", "+faststart", source})
                  .run();
  if (!made || made->exitCode != 0) return std::fprintf(stderr, "ffmpeg could not make the input\n"), 0;
  auto id = rv::credentials::makeInstallationIdentity("Reelvane bench");
  if (!id) return std::fprintf(stderr, "no identity: %s\n", id.error().message().c_str()), 0;
  rv::credentials::Manifest manifest;
  manifest.title = "work.mp4";
  manifest.operation = "FFmpeg media transformation";
  manifest.agent = "FFmpeg";

  const auto size = fs::file_size(source);
  uintmax_t signedSize = 0;
  auto embed = [&] {
    fs::copy_file(source, work, fs::copy_options::overwrite_existing);
    auto t0 = Clock::now();
    auto r = rv::credentials::embed(work, manifest, *id);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) std::fprintf(stderr, "embed failed: %s\n", r.error().message().c_str()), std::exit(0);
    signedSize = fs::file_size(work);
    return t;
  };
  auto openssl = [&] {
    auto t0 = Clock::now();
    auto r = rv::execCommand("/usr/bin/openssl", {"dgst", "-sha256", source}).run();
    if (!r || r->exitCode != 0) std::fprintf(stderr, "openssl failed\n"), std::exit(0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  (void)openssl();  // the page cache holds the file for both sides
  std::vector<double> a, b, ratio;
  for (int i = 0; i < pairs; ++i) {
    double x, y;
    if (i % 2 == 0) x = embed(), y = openssl();
    else y = openssl(), x = embed();
    a.push_back(x), b.push_back(y), ratio.push_back(x / y);
  }
  std::printf("file: %.1f MB MP4\n", static_cast<double>(size) / 1e6);
  std::printf("embed+sign %.3f s   openssl dgst -sha256 %.3f s   time ratio (median of %d) %.3f (goal <= 1.3)\n",
              rv::bench::median(a), rv::bench::median(b), pairs, rv::bench::median(ratio));
  std::printf("added size: %lld bytes\n", static_cast<long long>(signedSize) - static_cast<long long>(size));
  fs::remove_all(dir);
  return 0;
}
