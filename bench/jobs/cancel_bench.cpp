// Cancel latency of the job pipeline while it stages a large input: the time
// from JobSlot::cancel() to runJob's return, against the time the whole
// staging (copy and hash into the archive) takes in the same run.
//
//   jobs_cancel_bench [MiB] [rounds]     (default 1024 MiB, 5 rounds)
//
// The input is real data (not sparse), written once. Each round starts a job,
// cancels it once a quarter of the input is archived and measures how long
// the job takes to end; the floor is one complete staging of the same input.
// Not a test: it prints numbers and exits 0.
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../common/bench_support.h"
#include "core/files.h"
#include "jobs/pipeline.h"
#include "provenance/provenance.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

rv::jobs::JobSettings settings() {
  rv::jobs::JobSettings s;
  s.ffmpeg = "/usr/bin/ffmpeg";
  s.texts = {.busy = rv::Error("busy"),
             .cancelled = rv::Error("cancelled", rv::ErrorCode::Cancelled),
             .startFailed = "start",
             .failed = [](const rv::ProcessResult& r, const std::string&) { return rv::Error(rv::describeExit(r)); }};
  return s;
}

// The archive copy of the job's input, once the staging folder exists.
uintmax_t archivedBytes(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(".reelvane-export-")) continue;
    std::error_code size;
    auto n = fs::file_size(it->path() / "out.mp4.provenance" / "source-1.mp4", size);
    if (!size) return n;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::path dir = fs::temp_directory_path() / ("rv-cancel-bench-" + rv::randomHex(4));
  fs::create_directories(dir);
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) == 0 && static_cast<uintmax_t>(vfs.f_bavail) * vfs.f_frsize < 3 * (mib << 20)) {
    std::fprintf(stderr, "jobs_cancel_bench: not enough free space for %ju MiB twice\n", mib);
    fs::remove_all(dir);
    return 0;
  }
  const std::string input = (dir / "in.mp4").string();
  {
    std::ofstream out(input, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uintmax_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  // The floor: one complete staging of the same input.
  double staging = 0;
  {
    auto t0 = Clock::now();
    auto exp = rv::provenance::prepareExport({{input}}, (dir / "floor.mp4").string(), nullptr);
    staging = seconds(Clock::now() - t0);
    if (!exp) {
      std::fprintf(stderr, "staging failed: %s\n", exp.error().message().c_str());
      return 0;
    }
  }

  std::vector<double> latencies, ratios;
  for (int i = 0; i < rounds; ++i) {
    rv::jobs::JobSlot slot;
    auto job = std::async(std::launch::async, [&] {
      return rv::jobs::runJob(slot, settings(), [&](const rv::Context&) -> rv::Result<rv::jobs::JobPlan> {
        rv::jobs::JobPlan plan;
        plan.inputs = {{input}};
        plan.output = (dir / "out.mp4").string();
        plan.arguments = [](const rv::jobs::JobPaths& p) -> rv::Result<std::vector<std::string>> {
          return std::vector<std::string>{"-i", p.inputs[0], "-c", "copy"};
        };
        return plan;
      });
    });
    while (archivedBytes(dir) < (mib << 20) / 4 && job.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto at = Clock::now();
    slot.cancel();
    auto r = job.get();
    const double latency = seconds(Clock::now() - at);
    if (r || !r.error().is(rv::ErrorCode::Cancelled)) {
      std::fprintf(stderr, "round %d: the job was not cancelled (%s)\n", i, r ? "finished" : r.error().message().c_str());
      continue;
    }
    latencies.push_back(latency * 1000);
    ratios.push_back(latency / staging);
  }
  std::printf("staging of %ju MiB (copy + hash): %.2f s\n", mib, staging);
  std::printf("cancel latency during staging: median %.1f ms of %zu rounds; latency / whole staging = %.4f\n",
              rv::bench::median(latencies), latencies.size(), rv::bench::median(ratios));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
