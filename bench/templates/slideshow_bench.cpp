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
// peak <= 1.0 GB, time not above the old graph's.
//
// Then, before encoding (the graph's frames as raw grey pictures), for
// "smooth" and "classic": sharpness, the mean luma gradient (|dx| + |dy|) in
// the middle of frame 45 of a detailed 3000x2000 photo (a Mandelbrot set),
// against the photo scaled with lanczos straight to the size that frame
// shows (the reference; ratio 1 is as sharp); and the motion's evenness,
// the standard deviation of the frame-to-frame step of a flat 3000x2000
// photo's top edge (in the luma plane) over its 90 zooming frames. Not a
// test.
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "core/files.h"
#include "templates/compile.h"
#include "templates/plan.h"
#include "templates/preview.h"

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

// Frames [first, first + count) of the graph of a one-picture slideshow of
// `photo` at 1080x1920, before encoding, as raw `pixelFormat` bytes.
std::string graphFrames(const std::string& root, const std::string& photo, const std::string& motion, int first,
                        int count, const std::string& pixelFormat) {
  RenderRequest r;
  r.templateId = "KenBurnsSlideshow";
  r.props = Json{{"motion", motion}, {"vignette", false}};
  r.assets["images.0"] = photo;
  r.width = 1080, r.height = 1920, r.fps = 30, r.durationInFrames = 90;
  r.quality = "medium";
  r.outputName = "frames.mp4";
  auto p = templates::validateRequest(r, root + "/plan");
  if (!p) std::exit(1);
  auto c = templates::compile(*p);
  if (!c) std::exit(1);
  const std::string raw = root + "/frames.gray";
  auto args = templates::previewArguments(*p, c->args, 0, raw);
  if (!args) std::exit(1);
  // The one-frame tail made a run of frames in grey.
  std::vector<std::string> a = *args;
  for (auto& v : a) {
    const auto at = v.find("trim=end_frame=1");
    if (at != std::string::npos) v.replace(at, 16, fmt::format("trim=start_frame={}:end_frame={}", first, first + count));
    const auto at2 = v.find("trim=start_frame=0:end_frame=1");
    if (at2 != std::string::npos)
      v.replace(at2, 30, fmt::format("trim=start_frame={}:end_frame={}", first, first + count));
  }
  const auto frames = std::find(a.begin(), a.end(), "-frames:v");
  a.erase(frames, frames + 2);
  a.erase(std::find(a.begin(), a.end(), "image2") - 1, a.end() - 1);  // "-f image2 -c:v png ..."
  a.insert(a.end() - 1, {"-f", "rawvideo", "-pix_fmt", pixelFormat});
  make(std::vector<std::string>(a.begin() + 1, a.end()));  // make() gives its own "-y"
  auto bytes = readFile(raw);
  return bytes ? *bytes : std::string();
}

// The mean of |dx| + |dy| over the middle 540x360 of a 1080-wide grey frame.
double meanGradient(const std::string& frame, int w, int h) {
  double sum = 0;
  long n = 0;
  for (int y = h / 2 - 180; y < h / 2 + 180; ++y)
    for (int x = w / 2 - 270; x < w / 2 + 270; ++x, ++n) {
      const auto at = [&](int xx, int yy) { return static_cast<unsigned char>(frame[static_cast<size_t>(yy) * w + xx]); };
      sum += std::abs(at(x + 1, y) - at(x, y)) + std::abs(at(x, y + 1) - at(x, y));
    }
  return sum / n;
}

// The top edge of a light picture on a dark letterbox, across the middle
// half of 4:2:0 frame `f`'s luma (limited range, so the interpolation's
// undershoot below the letterbox is kept): the rows above the first
// half-lit one plus the unlit share of the rows around it.
double topEdge(const std::string& frames, size_t f, int w, int h) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(frames.data()) + f * static_cast<size_t>(w) * h * 3 / 2;
  double sum = 0;
  for (int x = w / 4; x < 3 * w / 4; ++x) {
    const double dark = p[2 * w + x], light = p[(h / 2) * w + x];
    int first = 0;
    while (first < h / 2 && p[first * w + x] - dark < (light - dark) / 2) ++first;
    double area = 0;
    for (int y = std::max(0, first - 4); y < first + 5; ++y)
      area += (p[y * w + x] - dark) / (light - dark);
    sum += first + 5 - area;
  }
  return sum / (w / 2);
}

void pictureQuality(const fs::path& root) {
  const std::string detailed = (root / "detailed.png").string(), flat = (root / "flat.png").string();
  make({"-f", "lavfi", "-i", "mandelbrot=s=3000x2000", "-frames:v", "1", detailed});
  make({"-f", "lavfi", "-i", "color=c=0xd0d0d0:s=3000x2000", "-frames:v", "1", flat});
  const int w = 1080, h = 1920, frame = 45;
  // The reference: the photo scaled with lanczos to the size frame 45 shows
  // (1080 wide at zoom 1, times 1 + 46 x 0.15 / 90), its middle cut out.
  const double z = 1 + (frame + 1) * 0.15 / 90;
  const int refW = 2 * static_cast<int>(std::lround(1080 * z / 2)), refH = 2 * static_cast<int>(std::lround(720 * z / 2));
  const std::string ref = (root / "reference.gray").string();
  make({"-i", detailed, "-vf",
        fmt::format("scale={}:{}:flags=lanczos,format=gray,pad={}:{}:(ow-iw)/2:(oh-ih)/2,crop={}:{}", refW, refH,
                    std::max(refW, w), std::max(refH, h), w, h),
        "-f", "rawvideo", ref});
  const double reference = meanGradient(*readFile(ref), w, h);
  fmt::print("sharpness (mean gradient, middle of frame 45, before encoding): lanczos reference {:.1f}\n", reference);
  for (const char* motion : {"smooth", "classic"}) {
    const double g = meanGradient(graphFrames(root.string(), detailed, motion, frame, 1, "gray"), w, h);
    const std::string frames = graphFrames(root.string(), flat, motion, 0, 90, "yuv420p");
    std::vector<double> steps;
    for (size_t n = 0; n + 1 < 90; ++n) steps.push_back(topEdge(frames, n, w, h) - topEdge(frames, n + 1, w, h));
    double mean = 0, sq = 0;
    for (double v : steps) mean += v / steps.size();
    for (double v : steps) sq += (v - mean) * (v - mean) / steps.size();
    fmt::print("{:<8} sharpness {:5.1f} ({:.2f} of the reference); top edge step {:.3f} px a frame, SD {:.3f} px, "
               "range {:.3f}..{:.3f}\n",
               motion, g, g / reference, mean, std::sqrt(sq), *std::min_element(steps.begin(), steps.end()),
               *std::max_element(steps.begin(), steps.end()));
  }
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
  pictureQuality(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
