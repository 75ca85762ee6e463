// FFmpegService: finds the ffmpeg and ffprobe executables, probes ffmpeg's
// encoder list to choose the H.264 encoder, keeps the status record the front
// end shows ("ffmpeg:status"), and downloads a verified FFmpeg build into the
// local bin directory on request.
//
// Threads: detection runs on threads owned by the service (started by
// ServiceStartup and Redetect, joined by the destructor). Every other member
// may be called from any thread; the state is guarded by one reader/writer
// lock, and events are emitted and lines logged after that lock is released.
//
// Other services need only FFmpegPath()/FFprobePath() (empty = not found),
// videoEncoderArgs() for export arguments, and WaitReady() (package smoke test).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "core/service.h"

namespace rv {

// The record returned by GetStatus and carried by "ffmpeg:status". Keys are
// written in this order; `searched` and `warnings` are null when empty.
struct FFmpegStatus {
  bool available = false;  // ffmpegPath is not empty (ffprobe is not considered)
  std::string ffmpegPath;
  std::string ffprobePath;
  std::string state;    // "detecting", "ready", "missing" or "error"
  std::string phase;    // "starting", "locating-packaged", "searching-path", "probing-encoders", "done", "timed-out"
  std::string message;  // line for the UI
  int percent = 0;      // 0-100
  std::string error;    // last detection error text
  std::vector<std::string> searched;  // directories looked in besides PATH
  std::vector<std::string> warnings;  // non-fatal problems of this run
};
void to_json(Json& j, const FFmpegStatus& s);
void from_json(const Json& j, FFmpegStatus& s);

// Limits of one detection run and of the encoder probe inside it.
inline constexpr std::chrono::milliseconds kFFmpegDetectTimeout{60000};
inline constexpr std::chrono::milliseconds kFFmpegEncoderProbeTimeout{10000};

// ---- Video encoder choice (process-wide) -----------------------------------

// Candidates in order of preference.
inline constexpr std::string_view kVideoEncoderCandidates[] = {"libx264", "libopenh264", "mpeg4"};
// What consumers use while no encoder has been chosen.
inline constexpr std::string_view kFallbackVideoEncoder = "libopenh264";

// The first candidate that is the second whitespace-separated field of some
// line of `ffmpeg -hide_banner -encoders` output; empty when none is. Pure.
std::string selectVideoEncoder(std::string_view listing);

// Output arguments for an explicit encoder name. quality "fast" and "high"
// are recognised exactly; anything else is the middle setting. Names other
// than "libx264" and "mpeg4" yield the libopenh264 rows. stillImage adds
// `-tune stillimage` for libx264 only. Pure.
std::vector<std::string> softwareVideoEncoderArgs(std::string_view encoder, std::string_view quality,
                                                  bool stillImage);

// The quality of an export or render: "fast", "medium" or "high"; empty reads
// as "medium". Anything else fails with "quality must be high, medium, or
// fast" (ErrorCode::Invalid), so a typo never silently becomes "medium".
[[nodiscard]] Result<std::string> exportQuality(std::string_view quality);

// The same for the chosen encoder (libopenh264 while none is chosen).
// Any thread; reads the choice atomically.
std::vector<std::string> videoEncoderArgs(std::string_view quality, bool stillImage);

// The chosen encoder; empty while none is chosen. Any thread.
std::string chosenVideoEncoder();
// Replaces the chosen encoder as a whole (readers see the old or the new name).
// Detection calls it; tests may too. An empty name is ignored: the choice is never cleared.
void setChosenVideoEncoder(std::string name);

// ---- Verified download settings ---------------------------------------------

// Where DownloadFFmpeg fetches from and the digests (64 hex digits, any case)
// the three artefacts must have. fromBuild() gives the values this program was
// built with (CMake cache variables); tests inject their own.
struct FFmpegDownloadConfig {
  std::string base;  // ends with "/"; artefact names are appended
  std::string ffmpegSha256;
  std::string ffprobeSha256;
  std::string licenseSha256;

  static FFmpegDownloadConfig fromBuild();
  // A base and all three digests are set.
  bool configured() const;
};

// The answer of a build without digests; nothing is downloaded then.
inline constexpr std::string_view kNoVerifiedDownloadMessage =
    "this build has no verified FFmpeg download configured — install FFmpeg with your package manager "
    "(for example: sudo apt install ffmpeg)";

// ---- The detection cache -----------------------------------------------------
// What the encoder probe found, kept between starts of the window and the
// command line for the same FFmpeg binaries (detection_cache.cpp).

// An installed program as the cache knows it: its path, size, modification
// time (nanoseconds) and the SHA-256 of its first MiB.
struct BinaryIdentity {
  std::string path;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  std::string headSha256;
  bool operator==(const BinaryIdentity&) const = default;
};
// The identity of the file at path (links followed); an error when it cannot
// be read.
[[nodiscard]] Result<BinaryIdentity> binaryIdentity(const std::string& path);
// CacheDir() + "/ffmpeg-detection.json"; "" without a cache directory.
std::string defaultDetectionCacheFile();
// The encoder recorded for exactly these binaries (ffprobe may be empty: not
// found); "" when the file is missing, unreadable, not this format, names an
// encoder that is not a candidate, or was written for other binaries.
std::string cachedVideoEncoder(const std::string& cacheFile, const BinaryIdentity& ffmpeg,
                               const std::optional<BinaryIdentity>& ffprobe);
// Records the encoder for these binaries (the folder is created 0700, the
// file written atomically, 0600).
[[nodiscard]] Result<void> storeVideoEncoder(const std::string& cacheFile, const BinaryIdentity& ffmpeg,
                                             const std::optional<BinaryIdentity>& ffprobe, std::string_view encoder);

// Where detection looks and how long it may take. Every unset field takes the
// program's default; tests set them to temporary directories and short limits.
struct FFmpegServiceOptions {
  // The running executable, whose directory is the packaged directory.
  // Default: /proc/self/exe resolved. An empty string means "unknown" (no packaged directory).
  std::optional<std::string> executablePath;
  // Default: DataDir() + "/bin".
  std::optional<std::string> localBinDir;
  // The PATH value searched. Default: the PATH environment variable at the time of each search.
  std::optional<std::string> pathEnv;
  // The detection cache. Default: defaultDetectionCacheFile(); empty: none.
  std::optional<std::string> cacheFile;
  std::chrono::milliseconds detectTimeout = kFFmpegDetectTimeout;
  std::chrono::milliseconds encoderProbeTimeout = kFFmpegEncoderProbeTimeout;
  // Default: FFmpegDownloadConfig::fromBuild().
  std::optional<FFmpegDownloadConfig> download;
  // Test seam: called just before each step is published, with the phase
  // about to be published — by the worker for its steps, by the run for
  // "timed-out". May block.
  std::function<void(std::string_view phase)> beforePublish;
};

class FFmpegService : public Service {
public:
  // State "detecting", phase "starting", a fresh unfired done signal; nothing
  // is probed until ServiceStartup.
  FFmpegService();
  explicit FFmpegService(FFmpegServiceOptions options);
  // Joins every detection thread (a running probe is killed first).
  ~FFmpegService() override;
  FFmpegService(const FFmpegService&) = delete;
  FFmpegService& operator=(const FFmpegService&) = delete;

  std::string_view serviceName() const override { return "FFmpegService"; }
  // Starts a detection run in the background; returns at once, no error.
  Result<void> ServiceStartup(const Context& ctx) override;
  // Does nothing (the destructor joins the threads).
  Result<void> ServiceShutdown() override;
  // GetStatus, Redetect, DownloadFFmpeg.
  void bindMethods(MethodTable& table) override;

  // ---- Front end --------------------------------------------------------
  // Snapshot under the read lock.
  FFmpegStatus GetStatus() const;
  // Starts a new run unless one is in progress; returns at once.
  void Redetect();
  // Downloads ffmpeg, ffprobe and the licence notice into the local bin
  // directory, each verified against its digest before it is put in place.
  // Runs on the calling thread; emits "ffmpeg:download-progress".
  Result<void> DownloadFFmpeg();

  // ---- Other services -----------------------------------------------------
  std::string FFmpegPath() const;   // empty when not found
  std::string FFprobePath() const;  // empty when not found
  // Waits for the done signal current at the time of the call (no error) or
  // for ctx to end (ctx's error). Any thread; holds no lock while waiting.
  Result<void> WaitReady(const Context& ctx) const;
  // Emits "ffmpeg:status" with GetStatus() through EmitToFrontend. Called on
  // runtime-ready.
  void EmitStatus() const;

  // ---- Helpers (used by detection; public for tests) ----------------------
  // Takes the encoder the cache holds for the found binaries, unless `reprobe`
  // or there is none; else probes ffmpeg's encoder list (bounded by the probe
  // timeout, derived from ctx), stores the choice and records it in the
  // cache. A failure only adds a warning.
  void detectVideoEncoder(const Context& ctx, bool reprobe = false);
  // Logs "[FFmpeg] <text>" and appends it to the warnings.
  void warn(const std::string& text);
  // The local bin directory (downloads go there; searched last).
  std::string localBinDir() const;

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Packaged directories of an executable path: none for an empty path; the
// Resources/bin of a macOS-style bundle (…/X.app/Contents/MacOS/exe) first,
// then the executable's own directory.
std::vector<std::string> packagedDirs(const std::string& executablePath);



}  // namespace rv
