// Template renders against the bare FFmpeg commands they come down to.
//
//   template_bench [pairs]      (default 2 pairs per comparison)
//
// 1. AnimatedCaption, 50 words, 1080x1920, 30 s: TemplateService::Render
//    (drawing 50 PNGs, staging, archiving, FFmpeg, commit) vs the same FFmpeg
//    command fed with PNGs already drawn (goal <= 1.2). Peak RSS of that
//    FFmpeg vs a background-only encode of the same size and length.
// 2. TextOverlay defaults (1920x1080, 6 s): Render vs its bare FFmpeg command
//    (goal <= 1.1).
// 3. The drawing step alone: rasterCaptionFrames of the 50-word Latin caption
//    and of a 50-word caption mixing scripts and colour emoji (goal: mixed /
//    Latin <= 1.3), median of 5 runs each, alternating.
// 4. The exact preview frame: TemplateService::PreviewFrame of the 50-word
//    caption at 1080x1920, t = 15 s, vs the full render of the same request
//    (goal < 0.05); the preview's median over all its runs for the record.
// A and B alternate; the median of the pair ratios is printed. Peak RSS is
// sampled from /proc (VmHWM) while each FFmpeg runs. Not a test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "allowlist/allowlist.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/pipeline.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/compile.h"
#include "templates/raster.h"
#include "templates/template_service.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace rv;
using Clock = std::chrono::steady_clock;

namespace {

// The command the job pipeline spawns for these compiled arguments, with the
// output replaced.
std::vector<std::string> withOutput(std::vector<std::string> args, const std::string& output) {
  args.pop_back();
  return jobs::jobArguments(args, output);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  fs::path root = fs::temp_directory_path() / ("reelvane-template-bench-" + std::to_string(getpid()));
  fs::create_directories(root);

  FFmpegServiceOptions options;
  options.localBinDir = (root / "bin").string();
  FFmpegService ffmpeg(std::move(options));
  (void)ffmpeg.ServiceStartup(Context::background());
  (void)ffmpeg.WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
  const std::string ffmpegPath = ffmpeg.FFmpegPath();
  if (ffmpegPath.empty()) {
    std::fprintf(stderr, "template_bench: no ffmpeg found\n");
    return 0;
  }
  auto files = fileaccess::Manager::New((root / "data").string());
  AllowList allow;
  VideoService video(ffmpeg, **files, allow);
  TemplateService service(&ffmpeg, video.mediaProbe(), &allow, files->get(), (root / "out").string());
  (void)service.ServiceStartup(Context::background());
  std::printf("template_bench: ffmpeg %s, encoder %s, %d pair(s) per comparison\n", ffmpegPath.c_str(),
              chosenVideoEncoder().c_str(), pairs);

  std::string caption;
  for (int i = 0; i < 50; ++i) caption += (i ? " " : "") + std::string(i % 3 ? "word" : "caption");

  struct Comparison {
    const char* name;
    RenderRequest request;
    double goal;
  };
  RenderRequest captionReq;
  captionReq.templateId = "AnimatedCaption";
  captionReq.props = {{"caption", caption}};
  captionReq.width = 1080, captionReq.height = 1920, captionReq.fps = 30, captionReq.durationInFrames = 900;
  RenderRequest overlayReq;
  overlayReq.templateId = "TextOverlay";
  const Comparison comparisons[] = {{"AnimatedCaption 50 words 1080x1920 30 s", captionReq, 1.2},
                                    {"TextOverlay defaults 1920x1080 6 s", overlayReq, 1.1}};

  {
    // The mixed caption: 50 white-space words in Latin, Arabic, Hebrew,
    // Devanagari, Chinese, Japanese, Thai and emoji (with a skin tone, a flag
    // and a ZWJ sequence).
    const char* mixed[] = {"Launch", "day", "\xF0\x9F\x9A\x80\xF0\x9F\x94\xA5",
                           "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",
                           "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
                           "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
                           "\xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85",
                           "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
                           "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",
                           "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF",
                           "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5"};
    std::string mixedCaption;
    for (int i = 0; i < 50; ++i) mixedCaption += (i ? " " : "") + std::string(mixed[i % std::size(mixed)]);
    auto draw = [&](const std::string& text) {
      auto t0 = Clock::now();
      auto r = templates::rasterCaptionFrames(text, 1080, 1920, 64, "middle", "#ffffff", "#ffd93d", "tiktok");
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) std::fprintf(stderr, "rasterCaptionFrames: %s\n", r.error().message().c_str());
      else r->cleanup();
      return s;
    };
    draw(caption);
    draw(mixedCaption);
    std::vector<double> latin, mixedTimes, ratios;
    for (int i = 0; i < 5; ++i) {
      latin.push_back(draw(caption));
      mixedTimes.push_back(draw(mixedCaption));
      ratios.push_back(mixedTimes.back() / latin.back());
    }
    std::printf("rasterCaptionFrames 50 words 1080x1920: Latin %.3f s, mixed scripts and emoji %.3f s, "
                "mixed / Latin = %.3f (goal <= 1.3)\n",
                bench::median(latin), bench::median(mixedTimes), bench::median(ratios));
  }

  int counter = 0;
  for (const auto& c : comparisons) {
    // B's command: compiled once, drawings kept for every B run.
    RenderRequest planReq = c.request;
    planReq.outputName = "floor.mp4";
    auto plan = templates::validateRequest(planReq, (root / "floor").string());
    auto compiled = plan ? templates::compile(*plan) : Result<templates::Compiled>(std::unexpected(plan.error()));
    if (!compiled) {
      std::fprintf(stderr, "%s: %s\n", c.name, compiled.error().message().c_str());
      continue;
    }
    const auto floorArgs = withOutput(compiled->args, (root / "floor" / "floor.mp4").string());
    // One unmeasured run warms the page cache and the encoder's first start.
    bench::spawnAndMeasure(ffmpegPath, floorArgs);
    long floorRss = 0;
    bool failed = false;
    auto ratios = bench::pairRatios(
        pairs,
        [&] {
          RenderRequest req = c.request;
          req.outputName = "bench-" + std::to_string(++counter) + ".mp4";
          auto t0 = Clock::now();
          auto out = service.Render(req);
          if (!out) {
            std::fprintf(stderr, "%s: %s\n", c.name, out.error().message().c_str());
            failed = true;
          }
          return std::chrono::duration<double>(Clock::now() - t0).count();
        },
        [&] {
          bench::Spawned b = bench::spawnAndMeasure(ffmpegPath, floorArgs);
          floorRss = std::max(floorRss, b.peakKiB);
          std::printf("  %s: bare ffmpeg %.2f s (peak RSS %ld MiB)\n", c.name, b.seconds, b.peakKiB / 1024);
          return b.seconds;
        });
    if (failed) continue;
    std::printf("%s: render / bare ffmpeg = %.3f (goal <= %.1f)\n", c.name, bench::median(ratios), c.goal);

    if (c.request.templateId == "AnimatedCaption") {
      // The background alone, encoded the same way.
      std::vector<std::string> bg = {"-y", "-f", "lavfi", "-i",
                                     fmt::format("color=c=0x000000:s={}x{}:r={}:d={:.6f}", plan->width, plan->height,
                                                 plan->fps, plan->durationSeconds),
                                     "-filter_complex",
                                     fmt::format("[0:v]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}[base]",
                                                 plan->width, plan->height, plan->width, plan->height),
                                     "-map", "[base]", "-t", fmt::format("{:.6f}", plan->durationSeconds)};
      auto enc = templates::encodeArgs(*plan);
      bg.insert(bg.end(), enc.begin(), enc.end());
      bench::Spawned base =
          bench::spawnAndMeasure(ffmpegPath, withOutput(bg, (root / "floor" / "background.mp4").string()));
      std::printf("%s: peak RSS %ld MiB vs background-only encode %ld MiB (ratio %.2f; encode %.2f s)\n", c.name,
                  floorRss / 1024, base.peakKiB / 1024,
                  base.peakKiB ? static_cast<double>(floorRss) / base.peakKiB : 0.0, base.seconds);
    }
    if (compiled->cleanup) compiled->cleanup();
  }
  {
    // The exact preview frame: one frame at t = 15 s of the 30 s, 50-word
    // caption at 1080x1920, against the full render of the same request.
    RenderRequest req = captionReq;
    req.props["wordDuration"] = 15;
    std::vector<double> previews, renders, ratios;
    auto preview = [&] {
      auto t0 = Clock::now();
      auto frame = service.PreviewFrame(req, 15.0);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!frame) std::fprintf(stderr, "PreviewFrame: %s\n", frame.error().message().c_str());
      return s;
    };
    preview();  // warms the page cache
    for (int i = 0; i < pairs; ++i) {
      previews.push_back(preview());
      RenderRequest full = req;
      full.outputName = "bench-" + std::to_string(++counter) + ".mp4";
      auto t0 = Clock::now();
      auto out = service.Render(full);
      renders.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!out) std::fprintf(stderr, "Render: %s\n", out.error().message().c_str());
      ratios.push_back(previews.back() / renders.back());
    }
    std::vector<double> more;
    for (int i = 0; i < 5; ++i) more.push_back(preview());
    previews.insert(previews.end(), more.begin(), more.end());
    std::printf("PreviewFrame AnimatedCaption 50 words 1080x1920 at 15 s: median %.3f s (%zu runs); full render median "
                "%.2f s; preview / render = %.3f (goal < 0.05)\n",
                bench::median(previews), previews.size(), bench::median(renders), bench::median(ratios));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
