// Fixtures for the VideoService tests: temporary folders, media made by
// Debian's ffmpeg, a VideoService over a real FFmpegService, and a recorder
// for the events that pass the runtime-ready gate.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "core/json.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/pipeline.h"
#include "media/video_service.h"
#include "support/sound.h"

namespace rv::videotest {

using rv::testsupport::EventRecorder;
using rv::testsupport::TempDir;
using rv::testsupport::readAll;
using rv::testsupport::writeText;
using rv::testsupport::ffmpegMake;
using rv::testsupport::makeImage;
using rv::testsupport::Loudness;
using rv::testsupport::measureLoudness;

namespace fs = std::filesystem;

// A sine tone; the container follows the file name (.wav, .mp3, .mka ...).
inline void makeTone(const std::string& path, double seconds, int rate = 44100) {
  ffmpegMake({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                       ":duration=" + std::to_string(seconds),
              path});
}

// Matroska audio written to a pipe: the file has no duration anywhere, so
// probing it gives 0.
inline void makeToneWithoutDuration(const std::string& path, double seconds) {
  auto r = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=" + std::to_string(seconds), "-f",
                                           "matroska", "pipe:1"})
               .run();
  ASSERT_TRUE(r.has_value() && r->exitCode == 0);
  writeText(path, r->stdoutText);
}

inline void makeVideo(const std::string& path, double seconds, bool withSound, const std::string& size = "160x120") {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
  if (withSound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:duration=" + std::to_string(seconds)});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (withSound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.push_back(path);
  ffmpegMake(args);
}

// ffprobe's whole JSON description of a file.
inline Json probe(const std::string& path) {
  auto r = execCommand("/usr/bin/ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                            path})
               .run();
  if (!r || r->exitCode != 0) return Json();
  return Json::parse(r->stdoutText, nullptr, false);
}

inline double probeDuration(const std::string& path) {
  Json j = probe(path);
  if (!j.is_object() || !j.contains("format")) return -1;
  return std::stod(j["format"].value("duration", "-1"));
}

// A folder holding only symbolic links to the named programs of /usr/bin, to
// give FFmpegService a PATH without (say) ffprobe.
inline std::string pathWith(const TempDir& dir, const std::string& sub, const std::vector<std::string>& programs) {
  fs::path bin = dir.path() / sub;
  fs::create_directories(bin);
  for (const auto& p : programs) fs::create_symlink(fs::path("/usr/bin") / p, bin / p);
  return bin.string();
}

// Every command the job pipeline starts, in order.
class CommandLog {
public:
  CommandLog() {
    jobs::setJobCommandObserver([this](const std::string&, const std::vector<std::string>& args) {
      std::lock_guard lock(m_mutex);
      m_commands.push_back(args);
    });
  }
  ~CommandLog() { jobs::setJobCommandObserver(nullptr); }
  std::vector<std::vector<std::string>> commands() {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }

private:
  std::mutex m_mutex;
  std::vector<std::vector<std::string>> m_commands;
};

class VideoRig {
public:
  explicit VideoRig(const std::string& pathEnv = "/usr/bin") {
    FFmpegServiceOptions options;
    options.executablePath = "";
    options.localBinDir = (m_dir.path() / "localbin").string();
    options.pathEnv = pathEnv;
    m_ffmpeg = std::make_unique<FFmpegService>(std::move(options));
    (void)m_ffmpeg->ServiceStartup(Context::background());
    auto ready = m_ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
    EXPECT_TRUE(ready.has_value());
    auto manager = fileaccess::Manager::New((m_dir.path() / "data").string());
    EXPECT_TRUE(manager.has_value());
    m_files = std::move(*manager);
    m_video = std::make_unique<VideoService>(*m_ffmpeg, *m_files, m_allow);
  }
  VideoService& video() { return *m_video; }
  FFmpegService& ffmpeg() { return *m_ffmpeg; }

private:
  TempDir m_dir;
  AllowList m_allow;
  std::unique_ptr<FFmpegService> m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  std::unique_ptr<VideoService> m_video;
};

}  // namespace rv::videotest
