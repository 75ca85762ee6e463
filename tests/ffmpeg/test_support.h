// Fixtures shared by the FFmpeg tests: temporary directories, executable
// stand-ins for ffmpeg/ffprobe, and an event recorder behind the runtime gate.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "core/json.h"
#include "support/video_encoder.h"

namespace rv::testing {

using rv::testsupport::EventRecorder;
using rv::testsupport::TempDir;
using rv::testsupport::readAll;

namespace fs = std::filesystem;

// Creates missing parent directories and replaces an existing file. The mode is set by chmod
// afterwards, so the umask does not alter it.
inline void writeFile(const fs::path& path, const std::string& text, unsigned mode) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream before the file is used; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// What a stand-in does when it is run with "-hide_banner -encoders".
enum class StandIn { Lists, ListsOnlyMpeg4, Fails, Hangs };

inline std::string standInScript(StandIn kind) {
  switch (kind) {
    case StandIn::Lists:
      // The libx264 row goes to stderr, so a probe that reads stdout alone would settle for
      // libopenh264.
      return "#!/bin/sh\n"
             "echo 'Encoders:'\n"
             "echo ' V..... = Video'\n"
             "echo ' ------'\n"
             "echo ' V....D libopenh264          OpenH264 H.264 / AVC (codec h264)'\n"
             "echo ' V....D libx264              libx264 H.264 / AVC (codec h264)' >&2\n"
             "echo ' V.S... mpeg4                MPEG-4 part 2'\n";
    case StandIn::ListsOnlyMpeg4:
      return "#!/bin/sh\necho ' V.S... mpeg4                MPEG-4 part 2'\n";
    case StandIn::Fails:
      return "#!/bin/sh\necho 'Unrecognized option' >&2\nexit 3\n";
    case StandIn::Hangs:
      // exec turns the shell itself into sleep, so killing the started process leaves no child
      // behind that holds its output open.
      return "#!/bin/sh\nexec sleep 60\n";
  }
  return {};
}

inline std::string putStandIn(const fs::path& dir, const std::string& name, StandIn kind = StandIn::Lists,
                              unsigned mode = 0755) {
  fs::path p = dir / name;
  writeFile(p, standInScript(kind), mode);
  return p.string();
}

// Holds the detection worker at one phase until released.
class PhaseGate {
public:
  // Call this before the worker can get to the phase. Both flags are cleared, so a gate can be
  // armed again after use.
  void arm(std::string phase) {
    std::lock_guard lock(m_mu);
    m_phase = std::move(phase);
    m_released = false;
    m_reached = false;
  }
  void release() {
    std::lock_guard lock(m_mu);
    m_released = true;
    m_cv.notify_all();
  }
  // Returns false if the phase is not reached within the bound.
  bool waitReached(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, bound, [&] { return m_reached; });
  }
  // Installed as FFmpegServiceOptions::beforePublish.
  std::function<void(std::string_view)> hook() {
    // The hook captures this gate by pointer, so the gate must outlive the service that holds the
    // hook.
    return [this](std::string_view phase) {
      std::unique_lock lock(m_mu);
      // An unarmed gate, or another phase, passes straight through.
      if (m_phase.empty() || phase != m_phase) return;
      m_reached = true;
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return m_released; });
      // One arming holds one pass; the same phase published again is not stopped.
      m_phase.clear();
    };
  }

private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::string m_phase;
  bool m_released = false;
  bool m_reached = false;
};

}  // namespace rv::testing
