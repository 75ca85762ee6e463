// The Ken Burns slideshow: the graph it compiles to now ("smooth", the
// default, and "classic") against the graph it compiled to before, in the
// same run: four 3000x2000 photos to 1080x1920 at 30 fps, CRF 23 (quality
// "medium"), 3 s each with 0.6 s crossfades, zoom 0.15, vignette (10.2 s, 306
// frames).
//
//   slideshow_bench [pairs [png|jpeg]]   (default 2 rounds, PNG photos)
//
// Before: each photo looped by the demuxer (-loop 1 -t 3: decoded, fitted and
// padded again for every frame, all at full size through the graph) and
// zoompan anchored at the top-left corner. Now: each photo decoded and fitted
// once and repeated in memory, the zoom centred (classic: zoompan's
// whole-pixel crops; smooth: a sub-pixel perspective scale on a canvas the
// size of the zoomed picture). Every round runs the three commands one after
// the other; the figures are the medians of the per-round ratios against the
// old graph, and FFmpeg's own peak RSS (VmHWM sampled while it runs). Goals:
// peak <= 1.0 GB, time not above the old graph's. Not a test.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../common/bench_support.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/pipeline.h"
#include "templates/compile.h"
#include "templates/plan.h"

namespace fs = std::filesystem;
using namespace rv;

namespace {

void make(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = execCommand("/usr/bin/ffmpeg", all).run();
  if (!r || r->exitCode != 0) {
    fmt::print(stderr, "fixture failed: {}\n", r ? r->stderrText : r.error().message());
    std::exit(1);
  }
}

// The graph as it was compiled before, for the same plan.
std::vector<std::string> oldCommand(const std::vector<std::string>& images, const std::string& output) {
  const int w = 1080, h = 1920, fps = 30;
  const double t = 3, x = 0.6, z = 0.15;
  const long p = 90;
  std::vector<std::string> args = {"-y"};
  std::vector<std::string> parts;
  for (size_t i = 0; i < images.size(); ++i) {
    args.insert(args.end(), {"-loop", "1", "-framerate", std::to_string(fps), "-t", fmt::format("{:.6f}", t), "-i",
                             images[i]});
    parts.push_back(fmt::format(
        "[{}:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=0x000000,"
        "zoompan=z='min(zoom+{:.8f},{:.4f})':d={}:s={}x{}:fps={},setsar=1,vignette=PI/5[v{}]",
        i, w, h, w, h, z / p, 1 + z, p, w, h, fps, i));
  }
  std::string last = "v0";
  for (size_t k = 1; k < images.size(); ++k) {
    parts.push_back(fmt::format("[{}][v{}]xfade=transition=fade:duration={:.3f}:offset={:.3f}[x{}]", last, k, x,
                                k * (t - x), k));
    last = fmt::format("x{}", k);
  }
  args.insert(args.end(), {"-filter_complex", fmt::format("{}", fmt::join(parts, ";")), "-map", "[" + last + "]",
                           "-t", fmt::format("{:.6f}", 306 / 30.0), "-r", "30"});
  auto enc = videoEncoderArgs("medium", false);
  args.insert(args.end(), enc.begin(), enc.end());
  args.insert(args.end(), {"-movflags", "+faststart", output});
  return jobs::jobArguments(std::vector<std::string>(args.begin(), args.end() - 1), output);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const std::string kind = argc > 2 ? argv[2] : "png";
  setChosenVideoEncoder("libx264");
  const fs::path root = fs::temp_directory_path() / ("reelvane-slideshow-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "out");
  std::vector<std::string> images;
  for (int i = 0; i < 4; ++i) {
    const std::string path = (root / fmt::format("photo{}.{}", i, kind == "jpeg" ? "jpg" : "png")).string();
    make({"-f", "lavfi", "-i", fmt::format("testsrc2=s=3000x2000:r=1,hue=h={}", i * 60), "-frames:v", "1", "-q:v",
          "2", path});
    images.push_back(path);
  }

  auto compiled = [&](const std::string& motion, const std::string& output) {
    RenderRequest r;
    r.templateId = "KenBurnsSlideshow";
    r.props = Json{{"motion", motion}};
    for (size_t i = 0; i < images.size(); ++i) r.assets[fmt::format("images.{}", i)] = images[i];
    r.width = 1080, r.height = 1920, r.fps = 30, r.durationInFrames = 306;
    r.quality = "medium";
    r.outputName = "bench.mp4";
    auto p = templates::validateRequest(r, (root / "plan").string());
    if (!p) {
      fmt::print(stderr, "plan: {}\n", p.error().message());
      std::exit(1);
    }
    auto c = templates::compile(*p);
    if (!c) std::exit(1);
    auto args = c->args;
    args.pop_back();
    return jobs::jobArguments(args, output);
  };

  struct Series {
    const char* name;
    std::vector<double> seconds, ratio;
    std::vector<double> peakMiB;
  };
  Series old{"before (per-frame decode, top-left zoom)"}, classic{"classic (decoded once, centred)"},
      smooth{"smooth (decoded once, centred, sub-pixel)"};
  fmt::print("slideshow bench in {}: 4 {} photos 3000x2000 -> 1080x1920, 30 fps, CRF 23, 306 frames, {} rounds\n",
             root.string(), kind, rounds);
  for (int i = 0; i < rounds; ++i) {
    const std::string out = (root / "out" / "o.mp4").string();
    auto run = [&](Series& s, const std::vector<std::string>& args) {
      std::error_code ec;
      fs::remove(out, ec);
      auto m = bench::spawnAndMeasure("/usr/bin/ffmpeg", args);
      if (m.status != 0) {
        fmt::print(stderr, "{} failed\n", s.name);
        std::exit(1);
      }
      s.seconds.push_back(m.seconds);
      s.peakMiB.push_back(m.peakKiB / 1024.0);
    };
    run(old, oldCommand(images, out));
    run(classic, compiled("classic", out));
    run(smooth, compiled("smooth", out));
    classic.ratio.push_back(classic.seconds.back() / old.seconds.back());
    smooth.ratio.push_back(smooth.seconds.back() / old.seconds.back());
  }
  for (Series* s : {&old, &classic, &smooth})
    fmt::print("{:<46} time {:6.2f} s  peak {:7.1f} MiB (medians; times {:.2f})\n", s->name, bench::median(s->seconds),
               bench::median(s->peakMiB), fmt::join(s->seconds, " "));
  fmt::print("time ratio classic / before: median {:.3f} ({:.3f})\n", bench::median(classic.ratio),
             fmt::join(classic.ratio, " "));
  fmt::print("time ratio smooth / before:  median {:.3f} ({:.3f})  (goal <= 1)\n", bench::median(smooth.ratio),
             fmt::join(smooth.ratio, " "));
  fmt::print("peak memory goal: <= 1024 MiB\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
