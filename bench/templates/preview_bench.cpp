// The exact preview frame of every template against its full render, in the
// same run, at 1080x1920 (quality "medium"):
//
//   preview_bench [rounds [NAME]]   (default 2 rounds, every template; NAME: only the
//                                   templates whose id contains it)
//
// For each template (text overlay on a 3000x2000 photo with Ken Burns, a
// 50-word caption over a looping 640x360 video with its sound, a slideshow of
// four 3000x2000 photos, the waveform with a cover and a title, the
// waveform of a 15 s part of a three-hour episode) each round
// times TemplateService::PreviewFrame at the middle of the video and then
// TemplateService::Render of the same request; the figure is the median of
// the per-round ratios preview / render (goal <= 0.05). Media is made by
// ffmpeg first; the machine's load average is printed beside each figure. Not a test.
#include <unistd.h>

#include <chrono>
#include <thread>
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const fs::path root = fs::temp_directory_path() / ("reelvane-preview-bench-" + std::to_string(getpid()));
  bool ok = true;
  auto made = bench::templateBenchMedia(root, ok);
  const std::string& ff = made.ff;
  if (ff.empty()) {
    std::fprintf(stderr, "preview_bench: no ffmpeg found\n");
    return 0;
  }
  auto media = [&](const std::string& name) { return made.media(name); };
  if (!ok) {
    std::fprintf(stderr, "preview_bench: could not make the media\n");
    return 1;
  }
  TemplateService& service = made.service();

  std::string caption;
  for (int i = 0; i < 50; ++i) caption += (i ? " " : "") + std::string(i % 3 ? "word" : "caption");
  auto request = [](std::string id, Json props, std::map<std::string, std::string> assets, long frames) {
    RenderRequest r;
    r.templateId = std::move(id);
    r.props = std::move(props);
    r.assets = std::move(assets);
    r.width = 1080, r.height = 1920, r.fps = 30, r.durationInFrames = frames;
    r.quality = "medium";
    return r;
  };
  struct Case {
    const char* name;
    RenderRequest req;
  };
  // A three-hour episode (small: 1 kHz, 8 bits) for the waveform's part of a long sound.
  const std::string episode = media("episode.wav");
  if (!execCommand(ff, {"-v", "error", "-y", "-f", "lavfi", "-i",
                        "aevalsrc='0.6*sin(2*PI*(200+t/20)*t)*(0.6+0.4*sin(t/3))':s=1000:d=10800", "-c:a", "pcm_u8", episode})
           .run()) {
    std::fprintf(stderr, "preview_bench: could not make the episode\n");
    return 1;
  }
  const Case cases[] = {
      {"TextOverlay, photo with Ken Burns, 10 s", request("TextOverlay", {{"kenBurns", true}}, {{"imagePath", media("photo0.png")}}, 300)},
      {"AnimatedCaption, 50 words over a video, 25 s",
       request("AnimatedCaption", {{"caption", caption}, {"wordDuration", 15}}, {{"videoPath", media("clip.mp4")}}, 750)},
      {"KenBurnsSlideshow, four photos, 10.2 s",
       request("KenBurnsSlideshow", Json::object(),
               {{"images.0", media("photo0.png")}, {"images.1", media("photo1.png")}, {"images.2", media("photo2.png")},
                {"images.3", media("photo3.png")}},
               306)},
      {"WaveformVisualizer, bars, cover and title, 15 s",
       request("WaveformVisualizer", {{"title", "Night drive"}}, {{"audioPath", media("song.wav")}, {"coverImage", media("photo1.png")}}, 450)},
      {"WaveformVisualizer, bars, a 15 s part from 1:30:00 of a 3-hour episode",
       request("WaveformVisualizer", {{"segmentStart", 5400}, {"segmentLength", 15}}, {{"audioPath", episode}}, 450)},
  };
  std::printf("preview_bench: ffmpeg %s, %d round(s)\n", ff.c_str(), rounds);
  int counter = 0;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const auto& c : cases) {
    if (!only.empty() && c.req.templateId.find(only) == std::string::npos) continue;
    const double at = c.req.durationInFrames / 2.0 / c.req.fps;
    (void)service.PreviewFrame(c.req, at);  // warms the page cache
    std::vector<double> previews, renders, ratios;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto frame = service.PreviewFrame(c.req, at);
      previews.push_back(secondsSince(t0));
      if (!frame) std::fprintf(stderr, "%s: PreviewFrame: %s\n", c.name, frame.error().message().c_str());
      RenderRequest full = c.req;
      full.outputName = "bench-" + std::to_string(++counter) + ".mp4";
      t0 = Clock::now();
      auto out = service.Render(full);
      renders.push_back(secondsSince(t0));
      if (!out) std::fprintf(stderr, "%s: Render: %s\n", c.name, out.error().message().c_str());
      ratios.push_back(previews.back() / renders.back());
    }
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("%s at %.1f s: preview %.3f s, render %.2f s, preview / render = %.3f (goal <= 0.05; load %.0f on %u cores)\n",
                c.name, at, bench::median(previews), bench::median(renders), bench::median(ratios), load[0],
                std::thread::hardware_concurrency());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
