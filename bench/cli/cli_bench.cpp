// The command line against what it comes down to.
//
//   cli_bench [pairs] [batch-pairs]      (default 5 pairs and 3 batch pairs)
//
// 0. The window's start to its first answered bridge call (a headless start,
//    as the e2e tests start it): `reelvane --headless`, which hands over to
//    `reelvane-window` beside it, vs `reelvane-window --headless` itself
//    (the same measure without the hand-over; goal: unchanged, ~1.00).
// 1. One AnimatedCaption render (20 words, 1080x1920, 6 s) as
//    `reelvane render REQUEST.json` (start-up, FFmpeg detection from its
//    cache, drawing, staging, archiving, FFmpeg, commit) vs the bare FFmpeg
//    command fed with PNGs already drawn (goal <= 1.03).
// 2. A batch of 12 such renders: `reelvane render FOLDER` (-j chosen
//    automatically) vs the 12 bare FFmpeg commands, with the same thread
//    arguments, run with the same number side by side (goal <= 1.05).
// A and B alternate; the median of the pair ratios is printed. Not a test.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "../common/bench_support.h"
#include "integration/reelvane_process.h"
#include "cli/cli.h"
#include "core/json.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/pipeline.h"
#include "templates/compile.h"

namespace fs = std::filesystem;
using namespace rv;
using Clock = std::chrono::steady_clock;

namespace {

// The seconds a program took, or -1 when it failed.
double timed(const std::string& program, const std::vector<std::string>& args) {
  auto r = bench::spawnAndMeasure(program, args);
  return r.status >= 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? r.seconds : -1;
}

Json captionRequest(int i) {
  std::string caption;
  for (int w = 0; w < 20; ++w) caption += (w ? " " : "") + std::string(w % 3 ? "word" : "caption") + std::to_string(i);
  return {{"templateId", "AnimatedCaption"}, {"width", 1080}, {"height", 1920}, {"fps", 30},
          {"durationInFrames", 180},         {"props", {{"caption", caption}}}};
}

// Seconds from the start of `program --headless` to its first answered
// bridge call (TemplateService.ListTemplates); -1 when it failed.
double startToFirstCall(const fs::path& program) {
  ::setenv("REELVANE_BINARY", program.c_str(), 1);
  const auto t0 = Clock::now();
  try {
    rvtest::ReelvaneProcess app;
    httplib::Client client("127.0.0.1", app.port);
    client.set_read_timeout(60, 0);
    httplib::Headers h = {{"Cookie", app.cookie()}, {"X-Reelvane-Bridge", "1"}};
    Json body = {{"service", "TemplateService"}, {"method", "ListTemplates"}, {"args", Json::array()}};
    auto answer = client.Post("/_bridge/call", h, body.dump(), "application/json");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!answer || answer->status != 200 || answer->body.find("\"result\"") == std::string::npos) return -1;
    return seconds;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cli_bench: %s\n", e.what());
    return -1;
  }
}

// The bare FFmpeg command of request i, as the job pipeline spawns it, with
// its pictures drawn (cleanup removes them); empty after a failure.
struct Floor {
  std::vector<std::string> args;
  std::function<void()> cleanup;
};
std::optional<Floor> bareCommand(int i, const std::string& outputName, const fs::path& folder) {
  RenderRequest planReq = captionRequest(i).get<RenderRequest>();
  planReq.outputName = outputName;
  auto plan = templates::validateRequest(planReq, folder.string());
  auto compiled = plan ? templates::compile(*plan) : Result<templates::Compiled>(std::unexpected(plan.error()));
  if (!compiled) {
    std::fprintf(stderr, "cli_bench: %s\n", compiled.error().message().c_str());
    return std::nullopt;
  }
  std::vector<std::string> args(compiled->args.begin(), compiled->args.end() - 1);
  return Floor{jobs::jobArguments(args, compiled->args.back()), compiled->cleanup};
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int batchPairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path reelvane = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "reelvane";
  fs::path root = fs::temp_directory_path() / ("reelvane-cli-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "batch");
  const std::string home = "HOME=" + (root / "home").string();
  ::putenv(const_cast<char*>(home.c_str()));  // the children's data folder

  FFmpegService ffmpeg;
  (void)ffmpeg.ServiceStartup(Context::background());
  (void)ffmpeg.WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
  const std::string ffmpegPath = ffmpeg.FFmpegPath();
  if (ffmpegPath.empty() || !fs::exists(reelvane)) {
    std::fprintf(stderr, "cli_bench: no ffmpeg or no %s\n", reelvane.c_str());
    return 0;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  const auto share = cli::jobShare(0, 12, cores);
  std::printf("cli_bench: %s, encoder %s, %u processors; a batch of 12 runs %d job(s) of %d thread(s)\n",
              reelvane.c_str(), chosenVideoEncoder().c_str(), cores, share.jobs, share.threadsPerJob);

  // 0. The window's start to its first call, with and without the hand-over.
  {
    const fs::path window = reelvane.parent_path() / "reelvane-window";
    startToFirstCall(window);  // warms the page cache
    std::vector<double> ratios, withHandOver, direct;
    for (int i = 0; i < pairs; ++i) {
      double a = startToFirstCall(reelvane);
      double b = startToFirstCall(window);
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "cli_bench: a start failed\n");
        break;
      }
      ratios.push_back(a / b);
      withHandOver.push_back(a);
      direct.push_back(b);
      std::printf("  start to first call: reelvane --headless %.3f s, reelvane-window --headless %.3f s\n", a, b);
    }
    std::printf("start to first call: reelvane (hand-over) %.3f s / reelvane-window %.3f s = %.3f (goal ~1.00)\n",
                bench::median(withHandOver), bench::median(direct), bench::median(ratios));
  }

  // 1. One render against its bare FFmpeg command.
  {
    const std::string request = (root / "one.json").string();
    std::ofstream(request) << dumpJson(captionRequest(0));
    auto one = bareCommand(0, "floor.mp4", root / "floor");
    if (!one) return 0;
    const std::vector<std::string>& floor = one->args;
    timed(ffmpegPath, floor);  // warms the page cache and the encoder's first start
    // and the children's FFmpeg detection cache, as any start after the first finds it
    timed(reelvane, {"render", request, "-o", (root / "one" / "warm.mp4").string()});
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
      const std::string out = (root / "one" / ("r" + std::to_string(i) + ".mp4")).string();
      double a = timed(reelvane, {"render", request, "-o", out});
      double b = timed(ffmpegPath, floor);
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "cli_bench: a run failed\n");
        break;
      }
      ratios.push_back(a / b);
      std::printf("  one render: reelvane render %.2f s, bare ffmpeg %.2f s\n", a, b);
    }
    std::printf("one caption render: reelvane render / bare ffmpeg = %.3f (goal <= 1.03)\n", bench::median(ratios));
    if (one->cleanup) one->cleanup();
  }

  // 2. A batch of 12 with the automatic -j vs the 12 bare commands at the
  // same parallelism and thread share.
  jobs::setThreadsPerJob(share.jobs > 1 ? share.threadsPerJob : 0);
  std::vector<std::vector<std::string>> floors;
  std::vector<std::function<void()>> cleanups;
  for (int i = 0; i < 12; ++i) {
    std::ofstream(root / "batch" / ("c" + std::to_string(i) + ".json")) << dumpJson(captionRequest(i));
    auto bare = bareCommand(i, "floor" + std::to_string(i) + ".mp4", root / "floors");
    if (!bare) return 0;
    floors.push_back(bare->args);
    if (bare->cleanup) cleanups.push_back(bare->cleanup);
  }
  jobs::setThreadsPerJob(0);
  // The bare commands, share.jobs at a time, each worker taking the next.
  auto bareBatch = [&] {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < share.jobs; ++w)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < floors.size();)
          if (timed(ffmpegPath, floors[i]) < 0) failed = true;
      });
    for (auto& t : workers) t.join();
    return failed ? -1.0 : std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> batchRatios;
  for (int i = 0; i < batchPairs; ++i) {
    const std::string autoOut = (root / ("auto" + std::to_string(i))).string() + "/";
    double a = timed(reelvane, {"render", (root / "batch").string(), "-o", autoOut});
    double b = bareBatch();
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "cli_bench: a batch failed\n");
      break;
    }
    batchRatios.push_back(a / b);
    std::printf("  batch of 12: reelvane render -j auto (%d) %.2f s, 12 bare ffmpeg %d at a time %.2f s\n", share.jobs,
                a, share.jobs, b);
  }
  std::printf("batch of 12 caption renders: reelvane render / bare ffmpeg at the same parallelism = %.3f (goal <= 1.05)\n",
              bench::median(batchRatios));
  for (auto& cleanup : cleanups) cleanup();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
