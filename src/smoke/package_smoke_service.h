// PackageSmokeService: the self-test of an installed package. Started with
// `--package-smoke PATH` (or `--package-smoke=PATH`), the program runs as
// usual; when the front end reports that it has loaded (Ready), the service
// checks that FFmpeg was found inside the package, runs it and encodes one
// second of test picture, writes the JSON verdict to PATH and quits the
// application. Without the switch it does nothing.
//
// Threads: Ready runs on a bridge worker. The quit is delayed on a thread the
// service owns and joins in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/service.h"

namespace rv {

class FFmpegService;

// The verdict file's path from the command line: "--package-smoke" followed by
// another argument gives that argument, "--package-smoke=X" gives X; the first
// match wins; none (or a switch with nothing after it) gives "". args holds the
// program's arguments without argv[0].
std::string PackageSmokeMarker(const std::vector<std::string>& args);

// Extra time allowed beyond FFmpeg's own detection limit, and the limit shared
// by the steps that run FFmpeg.
inline constexpr std::chrono::milliseconds kSmokeDetectionGrace{5000};
inline constexpr std::chrono::milliseconds kSmokeChecksTimeout{120000};
inline constexpr std::chrono::milliseconds kSmokeQuitDelay{250};

// Every unset field takes the program's default; tests inject short limits.
struct PackageSmokeOptions {
  // Default: /proc/self/exe resolved.
  std::optional<std::string> executablePath;
  // Default: FFmpeg's detection limit plus kSmokeDetectionGrace (65 s).
  std::optional<std::chrono::milliseconds> detectionWait;
  std::chrono::milliseconds checksTimeout = kSmokeChecksTimeout;
  std::chrono::milliseconds quitDelay = kSmokeQuitDelay;
  // Closes the application (the shell's quit). Empty: the process exits with 0.
  std::function<void()> quit;
};

class PackageSmokeService : public Service {
public:
  PackageSmokeService(FFmpegService& ffmpeg, std::string marker, PackageSmokeOptions options = {});
  // Joins the quit thread.
  ~PackageSmokeService() override;
  PackageSmokeService(const PackageSmokeService&) = delete;
  PackageSmokeService& operator=(const PackageSmokeService&) = delete;

  std::string_view serviceName() const override { return "PackageSmokeService"; }
  void bindMethods(MethodTable& table) override;

  bool Enabled() const { return !m_marker.empty(); }
  // Disabled: success at once. Enabled: the first call runs the checks, writes
  // the verdict, schedules the quit and returns the checks' error; later calls
  // (a reloaded page) do nothing.
  Result<void> Ready();

  // The checks alone: fills verdict as far as they get. Public for tests.
  Result<void> runChecks(Json& verdict);

private:
  FFmpegService& m_ffmpeg;
  std::string m_marker;
  PackageSmokeOptions m_options;
  std::atomic<bool> m_ran{false};
  std::mutex m_quitMu;
  std::thread m_quitThread;
};

// The verdict as the file holds it: keys in alphabetical order, two-space
// indent, a final newline; the fixed failure text when it cannot be encoded.
std::string encodeSmokeVerdict(const Json& verdict);

}  // namespace rv
