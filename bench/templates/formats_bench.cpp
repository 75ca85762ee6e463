// Three platform formats (TikTok 1080x1920, YouTube 1920x1080, X 1280x720)
// from one request in one job (TemplateService::RenderFormats: one FFmpeg run
// with every format's graph, the shared inputs decoded once) against three
// separate renders of the same request, one per format, in the same run:
//
//   formats_bench [pairs [NAME]]   (default 3 pairs; NAME: only the requests whose name contains it)
//
// Requests: a 50-word caption over a looping 640x360 video with its sound
// (10 s), the waveform with a cover and a title (10 s), a slideshow of four
// 3000x2000 photos. The figure is the median of the alternating pair ratios
// one job / three renders (goal <= 0.8). Media is made by ffmpeg first. Not a
// test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "template_bench_media.h"
#include "allowlist/allowlist.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/template_service.h"

namespace fs = std::filesystem;
using namespace rv;
using Clock = std::chrono::steady_clock;

using bench::secondsSince;

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path root = fs::temp_directory_path() / ("reelvane-formats-bench-" + std::to_string(getpid()));
  bool ok = true;
  auto made = bench::templateBenchMedia(root, ok);
  const std::string& ff = made.ff;
  if (ff.empty()) {
    std::fprintf(stderr, "formats_bench: no ffmpeg found\n");
    return 0;
  }
  auto media = [&](const std::string& name) { return made.media(name); };
  ok &= bench::makeMedia(ff, {"-f", "lavfi", "-i", "testsrc=s=800x800:r=1", "-frames:v", "1", media("cover.png")});
  if (!ok) {
    std::fprintf(stderr, "formats_bench: could not make the media\n");
    return 1;
  }
  TemplateService& service = made.service();

  std::string caption;
  for (int i = 0; i < 50; ++i) caption += (i ? " " : "") + std::string("word") + std::to_string(i);
  struct Case {
    std::string name;
    RenderRequest request;
  };
  auto request = [](std::string id, Json props, std::map<std::string, std::string> assets, int frames) {
    RenderRequest r;
    r.templateId = std::move(id);
    r.props = std::move(props);
    r.assets = std::move(assets);
    r.fps = 30, r.durationInFrames = frames, r.quality = "medium";
    return r;
  };
  std::vector<Case> cases = {
      {"caption", request("AnimatedCaption", {{"caption", caption}, {"wordDuration", 6}, {"position", "bottom"}},
                          {{"videoPath", media("clip.mp4")}}, 300)},
      {"waveform", request("WaveformVisualizer", {{"title", "Night drive"}},
                           {{"audioPath", media("song.wav")}, {"coverImage", media("cover.png")}}, 300)},
      {"slideshow", request("KenBurnsSlideshow", {{"secondsPerImage", 2.5}},
                            {{"images.0", media("photo0.png")}, {"images.1", media("photo1.png")},
                             {"images.2", media("photo2.png")}, {"images.3", media("photo3.png")}}, 0)},
  };
  const std::vector<std::string> formats = {"tiktok", "youtube", "x"};
  int run = 0;
  for (auto& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    std::vector<double> ratios;
    for (int p = 0; p < pairs; ++p) {
      auto one = [&] {
        RenderRequest r = c.request;
        r.formats = formats;
        r.outputName = fmt::format("{}-{}.mp4", c.name, run++);
        const auto t0 = Clock::now();
        auto done = service.RenderFormats(r);
        if (!done) std::fprintf(stderr, "formats_bench: %s\n", done.error().message().c_str());
        return secondsSince(t0);
      };
      auto three = [&] {
        const auto t0 = Clock::now();
        for (const auto& f : formats) {
          RenderRequest r = c.request;
          r.formats = {f};
          r.outputName = fmt::format("{}-{}.mp4", c.name, run++);
          auto done = service.RenderFormats(r);
          if (!done) std::fprintf(stderr, "formats_bench: %s\n", done.error().message().c_str());
        }
        return secondsSince(t0);
      };
      // Alternating which goes first.
      double a = 0, b = 0;
      if (p % 2 == 0) a = one(), b = three();
      else b = three(), a = one();
      ratios.push_back(a / b);
      std::printf("%-10s pair %d: one job %.2f s, three renders %.2f s, ratio %.3f\n", c.name.c_str(), p + 1, a, b, a / b);
      std::fflush(stdout);
    }
    std::printf("%-10s median ratio one job / three renders: %.3f (goal <= 0.8)\n", c.name.c_str(), bench::median(ratios));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
