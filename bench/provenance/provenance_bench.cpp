// Provenance throughput against the bare tools, on the same large file:
//   A = mediaHash            B = openssl dgst -sha256
//   A = archiveMediaInputs   B = cp            (and B' = cp, then sha256sum)
// A and B alternate; each pair gives a ratio A/B (time), the median is printed.
// Usage: provenance_bench [size-MiB] (default 1024, smaller when /tmp is short).
// A benchmark, not a test: it always exits 0 unless it cannot run at all.

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "../common/bench_support.h"
#include "provenance/provenance.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Walks PATH entry by entry and returns the first executable match, or an empty string, which main
// treats as a missing tool.
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The `<=` lets an empty last entry be tried too: after "/bin:" start equals size(), substr
  // gives "", and the candidate is the bare name, looked up in the current directory.
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times a whole child process, start-up and exit included. A failed run ends the benchmark with
// status 0, so callers only ever get a real duration.
double runTool(const std::string& prog, std::vector<std::string> args) {
  auto t0 = Clock::now();
  auto r = rv::execCommand(prog, std::move(args)).run();
  auto t1 = Clock::now();
  if (!r || r->exitCode != 0) {
    std::fprintf(stderr, "%s failed\n", prog.c_str());
    std::exit(0);
  }
  return seconds(t0, t1);
}

using rv::bench::median;

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // The random suffix keeps simultaneous runs apart. The directory must exist before statvfs can
  // be asked about it.
  fs::path dir = fs::temp_directory_path() / ("rv-provenance-bench-" + rv::randomHex(4));
  fs::create_directories(dir);
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    // f_bavail counts blocks of f_frsize bytes, so the product is divided down to MiB. With 3000
    // MiB free, a request for 1024 needs 4096 and is halved to 512, which needs 2048 and fits.
    // Halving stops once the size is 16 or less.
    uint64_t freeMiB = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / (1 << 20);
    // The source, one archive copy and one cp copy must fit with room to spare.
    while (mib > 16 && mib * 4 > freeMiB) mib /= 2;
  }
  std::string openssl = program("openssl"), cp = program("cp"), sha256sum = program("sha256sum");
  if (openssl.empty() || cp.empty() || sha256sum.empty()) {
    std::fprintf(stderr, "openssl, cp and sha256sum are needed\n");
    return 0;
  }

  fs::path src = dir / "input.mp4";
  {
    // The enclosing braces close the stream, so its last bytes are flushed before anything reads
    // the file.
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20);
    // Xorshift state: it must not be zero, because shifts and XORs would then give zero forever.
    // It carries on from block to block, so the blocks differ, while the fixed start gives the
    // same file on every run.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::printf("file: %llu MiB in %s (page cache warm after the first round)\n", static_cast<unsigned long long>(mib),
              dir.c_str());
  const double gib = static_cast<double>(mib) / 1024.0;
  const int rounds = 5;

  // Warm-up, so that neither side pays for the first read from disk.
  (void)rv::provenance::mediaHash(src.string());

  std::vector<double> hashRatio, hashA, hashB;
  for (int i = 0; i < rounds; ++i) {
    bool aFirst = i % 2 == 0;
    double a = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
      // Even rounds run A at k = 0 and B at k = 1; odd rounds run B first, since (k == 0) == false
      // holds only at k = 1.
      if ((k == 0) == aFirst) {
        auto t0 = Clock::now();
        auto h = rv::provenance::mediaHash(src.string());
        a = seconds(t0, Clock::now());
        if (!h) return std::fprintf(stderr, "mediaHash failed\n"), 0;
      } else {
        b = runTool(openssl, {"dgst", "-sha256", src.string()});
      }
    }
    // Dividing within a pair lets slow drift in machine load hit both sides alike. Above 1 means
    // mediaHash took longer: 1.2 s against 1.0 s gives 1.2.
    hashA.push_back(a), hashB.push_back(b), hashRatio.push_back(a / b);
  }
  std::printf("sha256   mediaHash %.2f GiB/s   openssl dgst %.2f GiB/s   time ratio (median of %d) %.3f\n",
              gib / median(hashA), gib / median(hashB), rounds, median(hashRatio));

  std::vector<double> copyRatio, copyHashRatio, copyA, copyB, copyC;
  for (int i = 0; i < rounds; ++i) {
    fs::path staged = dir / "staged.mp4";
    fs::path cpOut = dir / "cp-copy.mp4";
    auto archive = [&] {
      // Clears the previous round's directory before the clock starts, so no round finds earlier
      // results and the removal is not timed.
      fs::remove_all(staged.string() + ".provenance");
      rv::provenance::MediaReceipt receipt;
      auto t0 = Clock::now();
      auto r = rv::provenance::archiveMediaInputs({"-i", src.string(), staged.string()}, receipt);
      double t = seconds(t0, Clock::now());
      if (!r) std::fprintf(stderr, "archive failed: %s\n", r.error().message().c_str()), std::exit(0);
      return t;
    };
    auto plainCp = [&] {
      // Removed outside runTool's timing, so cp creates a new file each time instead of
      // overwriting one.
      fs::remove(cpOut);
      return runTool(cp, {src.string(), cpOut.string()});
    };
    auto cpThenHash = [&] {
      fs::remove(cpOut);
      return runTool(cp, {src.string(), cpOut.string()}) + runTool(sha256sum, {cpOut.string()});
    };
    double a, b, c;
    // The comma operator fixes the order from left to right. Odd rounds reverse it, which leaves
    // plain cp in the middle both ways.
    if (i % 2 == 0) a = archive(), b = plainCp(), c = cpThenHash();
    else c = cpThenHash(), b = plainCp(), a = archive();
    copyA.push_back(a), copyB.push_back(b), copyC.push_back(c);
    copyRatio.push_back(a / b), copyHashRatio.push_back(a / c);
  }
  std::printf("archive  copy+hash %.2f GiB/s   cp %.2f GiB/s   cp+sha256sum %.2f GiB/s\n", gib / median(copyA),
              gib / median(copyB), gib / median(copyC));
  std::printf("archive  time ratio vs cp %.3f   vs cp+sha256sum %.3f (medians of %d)\n", median(copyRatio),
              median(copyHashRatio), rounds);
  // A ratio of two medians, not a median of pair ratios, because the two series come from separate
  // loops. A value of 1.5 means archiving takes half as long again as hashing alone.
  std::printf("archive  time against hashing alone (the floor of a copy that hashes) %.3f\n",
              median(copyA) / median(hashA));
  fs::remove_all(dir);
  return 0;
}
