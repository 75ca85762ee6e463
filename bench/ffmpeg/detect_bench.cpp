// Detection wall time against its floor: one whole detection run to "ready"
// with the system's ffmpeg on PATH (A) versus one bare
// `ffmpeg -hide_banner -encoders` (B), alternating A and B, median of the
// pair ratios. Not a test: it prints numbers and always exits 0 unless the
// measurement itself cannot be made.
//
//   build/bench/ffmpeg/ffmpeg_detect_bench [rounds]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using rv::bench::median;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  std::string ffmpeg = rv::lookPath("ffmpeg", path);
  if (ffmpeg.empty()) {
    std::fprintf(stderr, "ffmpeg is not on PATH\n");
    return 1;
  }

  // Empty packaged and local bin folders, so PATH decides as on a Debian install.
  std::string tmpl = (std::filesystem::temp_directory_path() / "rv-detect-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "app");
  std::filesystem::create_directories(root / "bin");

  auto runA = [&]() -> double {
    rv::FFmpegServiceOptions opts;
    opts.executablePath = (root / "app" / "reelvane").string();
    opts.localBinDir = (root / "bin").string();
    opts.pathEnv = path;
    auto start = Clock::now();
    rv::FFmpegService svc(opts);
    (void)svc.ServiceStartup(rv::Context::background());
    (void)svc.WaitReady(rv::Context::background());
    auto took = Clock::now() - start;
    if (svc.GetStatus().state != "ready") {
      std::fprintf(stderr, "detection ended in state %s\n", svc.GetStatus().state.c_str());
      std::exit(1);
    }
    return millis(took);
  };
  auto runB = [&]() -> double {
    auto start = Clock::now();
    auto r = rv::execCommand(ffmpeg, {"-hide_banner", "-encoders"}).run();
    auto took = Clock::now() - start;
    if (!r || !r->success()) {
      std::fprintf(stderr, "bare ffmpeg -encoders failed\n");
      std::exit(1);
    }
    return millis(took);
  };

  // Warm the page cache for both sides before measuring.
  runB();
  runA();

  std::vector<double> as, bs, ratios;
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = runA();
      b = runB();
    } else {
      b = runB();
      a = runA();
    }
    as.push_back(a);
    bs.push_back(b);
    ratios.push_back(a / b);
  }
  std::filesystem::remove_all(root);

  std::printf("ffmpeg: %s, rounds: %d\n", ffmpeg.c_str(), rounds);
  std::printf("A detection run to ready     median %.2f ms\n", median(as));
  std::printf("B bare ffmpeg -encoders      median %.2f ms\n", median(bs));
  std::printf("median ratio A/B: %.3f\n", median(ratios));
  return 0;
}
