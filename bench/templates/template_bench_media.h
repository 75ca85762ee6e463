// What the template benchmarks share: FFmpeg found as at start-up, and the
// media they render, made by ffmpeg from its own generators in `root/media`:
// photo0..3.png (3000x2000), clip.mp4 (640x360, 4 s, with sound), song.wav
// (20 s). Not a test.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/template_service.h"

namespace rv::bench {

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline bool makeMedia(const std::string& ffmpeg, std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto r = execCommand(ffmpeg, args).run();
  return r && r->exitCode == 0;
}

struct TemplateBenchMedia {
  std::unique_ptr<FFmpegService> ffmpeg;
  std::string ff;  // the executable; empty when none was found
  std::filesystem::path root;
  std::string media(const std::string& name) const { return (root / "media" / name).string(); }

  // The template service as the window wires it, rendering into root/out.
  TemplateService& service() {
    if (!m_service) {
      m_files = std::move(*fileaccess::Manager::New((root / "data").string()));
      m_allow = std::make_unique<AllowList>();
      m_video = std::make_unique<VideoService>(*ffmpeg, *m_files, *m_allow);
      m_service = std::make_unique<TemplateService>(ffmpeg.get(), m_video->mediaProbe(), m_allow.get(), m_files.get(), (root / "out").string());
      (void)m_service->ServiceStartup(Context::background());
    }
    return *m_service;
  }

private:
  std::unique_ptr<fileaccess::Manager> m_files;
  std::unique_ptr<AllowList> m_allow;
  std::unique_ptr<VideoService> m_video;
  std::unique_ptr<TemplateService> m_service;
};

// nullopt-like: `ff` empty when there is no FFmpeg; false from `ok` when the
// media could not be made.
inline TemplateBenchMedia templateBenchMedia(const std::filesystem::path& root, bool& ok) {
  TemplateBenchMedia m;
  m.root = root;
  std::filesystem::create_directories(root / "media");
  FFmpegServiceOptions options;
  options.localBinDir = (root / "bin").string();
  m.ffmpeg = std::make_unique<FFmpegService>(std::move(options));
  (void)m.ffmpeg->ServiceStartup(Context::background());
  (void)m.ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
  m.ff = m.ffmpeg->FFmpegPath();
  ok = true;
  if (m.ff.empty()) return m;
  for (int i = 0; i < 4; ++i)
    ok &= makeMedia(m.ff, {"-f", "lavfi", "-i", fmt::format("mandelbrot=s=3000x2000:start_scale={}", 1.0 + i),
                           "-frames:v", "1", m.media(fmt::format("photo{}.png", i))});
  ok &= makeMedia(m.ff, {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=4", "-f", "lavfi", "-i", "sine=f=330:d=4",
                         "-pix_fmt", "yuv420p", "-shortest", m.media("clip.mp4")});
  ok &= makeMedia(m.ff, {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*220*t)+0.2*sin(2*PI*1800*t):s=44100:d=20",
                         m.media("song.wav")});
  return m;
}

}  // namespace rv::bench
