// The portable update's installation steps on a 100 MB payload (200 files of
// barely compressible bytes), each against the bare tool doing the same work
// in the same run, alternating pairs, median ratio:
//   extractPortableArchive (check pass + extract pass) vs tar -xzf
//   replaceBundle (staged copy, receipt check, hard-link backups, journal,
//   renames, flushes) over the old version vs cp -r of the payload + sync
//   update_install_bench [pairs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/bench_support.h"
#include "core/files.h"
#include "update/install.h"
#include "update/receipt.h"

using namespace rv;
using namespace rv::update;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Fills each file from a xorshift generator started from the seed and the file index, so a tree is
// the same on every run while the files in it differ. With the arguments used below, 200 files of
// 512,000 bytes make 102.4 MB. The one block is reused and fully overwritten for each file.
void writeTree(const fs::path& dir, int files, size_t bytes, unsigned seed) {
  std::string block(bytes, '\0');
  for (int f = 0; f < files; ++f) {
    uint32_t x = seed * 2654435761u + static_cast<uint32_t>(f) * 40503u + 1;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    // File 0 is the executable that replaceBundle is later given by name; the rest spread over ten
    // directories, so file 57 becomes lib/d7/file57.so.
    fs::path p = dir / (f == 0 ? std::string("reelvane") : fmt::format("lib/d{}/file{}.so", f % 10, f));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << block;
    fs::permissions(p, f == 0 ? fs::perms(0755) : fs::perms(0644));
  }
}

// Returns the raw status of std::system, where 0 means the shell command succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto work = makeTempDir(fs::temp_directory_path().string(), "rv-install-bench-");
  if (!work) return 1;
  fs::path w = *work;
  fs::path src = w / "src/top";
  writeTree(src, 200, 500 << 10, 2);
  // Only tests that a receipt can be built, since the next line dereferences the result of a
  // second call.
  if (!buildInstallReceipt(src.string(), "2.0.0")) return 1;
  std::ofstream(src / kReceiptFileName) << *buildInstallReceipt(src.string(), "2.0.0");
  std::string archive = (w / "p.tar.gz").string();
  // Sorted names, zeroed owners and gzip -n keep directory order, the current user and the
  // compression time out of the archive.
  if (sh(fmt::format("tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -C {} -cf - top | gzip -6n >{}",
                     (w / "src").string(), archive)) != 0)
    return 1;
  // Same paths and sizes as the payload but another seed, so the replacement meets different bytes
  // under every name writeTree made.
  fs::path old = w / "old";
  writeTree(old, 200, 500 << 10, 1);
  std::ofstream(old / kReceiptFileName) << *buildInstallReceipt(old.string(), "1.0.0");

  // Shared by all four measurements, so no directory name repeats even though each run deletes its
  // own.
  int round = 0;
  auto fresh = [&](const std::string& name) {
    fs::path p = w / fmt::format("{}-{}", name, round++);
    fs::create_directories(p);
    return p;
  };
  auto extractOurs = [&] {
    fs::path d = fresh("x");
    auto t0 = Clock::now();
    auto r = extractPortableArchive(Context::background(), archive, d.string());
    auto t1 = Clock::now();
    if (!r) std::fprintf(stderr, "extract: %s\n", r.error().message().c_str());
    fs::remove_all(d);
    return seconds(t0, t1);
  };
  auto extractTar = [&] {
    fs::path d = fresh("t");
    auto t0 = Clock::now();
    sh(fmt::format("tar -xzf {} -C {}", archive, d.string()));
    auto t1 = Clock::now();
    fs::remove_all(d);
    return seconds(t0, t1);
  };
  // Each run needs its own copy of the old version, because the replacement changes the target.
  // The sync before the clock starts writes that copy out, so its dirty pages are not charged to
  // the timed part.
  auto replaceOurs = [&] {
    fs::path d = fresh("r");
    fs::copy(old, d, fs::copy_options::recursive);
    sh("sync");
    auto t0 = Clock::now();
    auto r = replaceBundle(src.string(), d.string(), "reelvane", "2.0.0");
    auto t1 = Clock::now();
    if (!r) std::fprintf(stderr, "replace: %s\n", r.error().message().c_str());
    fs::remove_all(d);
    return seconds(t0, t1);
  };
  auto replaceCp = [&] {
    fs::path d = fresh("c");
    fs::copy(old, d, fs::copy_options::recursive);
    sh("sync");
    auto t0 = Clock::now();
    // The sync is inside the timed part because replaceBundle's own time includes its flushes.
    sh(fmt::format("cp -r {}/. {}/ && sync", src.string(), d.string()));
    auto t1 = Clock::now();
    fs::remove_all(d);
    return seconds(t0, t1);
  };
  // pairRatios hands back ratios, so the wrappers also keep each side's seconds for the report.
  std::vector<double> ex, rep, exT, repT;
  auto exRatios = rv::bench::pairRatios(pairs, [&] { double t = extractOurs(); ex.push_back(t); return t; },
                                        [&] { double t = extractTar(); exT.push_back(t); return t; });
  auto repRatios = rv::bench::pairRatios(pairs, [&] { double t = replaceOurs(); rep.push_back(t); return t; },
                                         [&] { double t = replaceCp(); repT.push_back(t); return t; });
  // The ratio is the median over pairs, not the quotient of the two printed medians: pairs 3/1,
  // 2/2 and 4/2 give 2, while the medians 3 and 2 give 1.5.
  std::printf("extractPortableArchive 100 MB: %.3f s vs tar -xzf %.3f s, ratio %.2f (two passes: goal <= 2.5)\n",
              rv::bench::median(ex), rv::bench::median(exT), rv::bench::median(exRatios));
  std::printf("replaceBundle 200 files, 100 MB: %.3f s vs cp -r + sync %.3f s, ratio %.2f\n", rv::bench::median(rep),
              rv::bench::median(repT), rv::bench::median(repRatios));
  fs::remove_all(w);
  return 0;
}
