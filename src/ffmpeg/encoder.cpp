// Choice of the H.264 encoder and the output arguments that go with it.

#include <atomic>
#include <memory>
#include <sstream>

#include "core/log.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "ffmpeg/service_impl.h"

namespace rv {

// Finds out which video encoder the installed ffmpeg offers and builds the matching output
// arguments. detectVideoEncoder first asks the detection cache, and otherwise runs ffmpeg
// -encoders and passes the text to selectVideoEncoder; the result goes into one process-wide
// atomic slot. videoEncoderArgs reads that slot and uses the fallback encoder while it is empty,
// so arguments can be built before detection has finished. The slot holds a shared pointer to a
// constant string, so a reader keeps its copy alive while another thread stores a new one.
std::atomic<std::shared_ptr<const std::string>>& chosenEncoderSlot() {
  static std::atomic<std::shared_ptr<const std::string>> chosen;
  return chosen;
}

// ffmpeg prints the encoder name as a line's second word: " V....D libx264 ..." yields "libx264".
// Other second words are collected too, but do no harm unless they equal a candidate. Returns
// empty when no candidate is listed.
std::string selectVideoEncoder(std::string_view listing) {
  // Split once; the candidate order, not the line order, decides.
  std::vector<std::string> secondFields;
  size_t start = 0;
  // The <= lets the last line count even without a newline: "a\nb" has lines ending at 1 and 3,
  // then start becomes 4 and the loop stops.
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::istringstream fields{std::string(listing.substr(start, end - start))};
    std::string first, second;
    if (fields >> first >> second) secondFields.push_back(second);
    start = end + 1;
  }
  for (std::string_view candidate : kVideoEncoderCandidates) {
    for (const auto& name : secondFields)
      if (name == candidate) return std::string(candidate);
  }
  return {};
}

std::vector<std::string> softwareVideoEncoderArgs(std::string_view encoder, std::string_view quality,
                                                  bool stillImage) {
  enum class Level { Fast, Medium, High };
  // An unknown quality counts as medium here; exportQuality is the one that rejects it.
  Level level = quality == "fast" ? Level::Fast : quality == "high" ? Level::High : Level::Medium;

  if (encoder == "libx264") {
    // A lower CRF means better quality and larger files, so high has the smallest number.
    const char* crf = level == Level::Fast ? "28" : level == Level::High ? "18" : "23";
    const char* preset = level == Level::Fast ? "fast" : level == Level::High ? "slow" : "medium";
    std::vector<std::string> args{"-c:v", "libx264", "-crf", crf, "-preset", preset, "-pix_fmt", "yuv420p"};
    if (stillImage) {
      args.emplace_back("-tune");
      args.emplace_back("stillimage");
    }
    return args;
  }
  if (encoder == "mpeg4") {
    // For mpeg4 too, a smaller -q:v means better quality.
    const char* q = level == Level::Fast ? "8" : level == Level::High ? "2" : "4";
    return {"-c:v", "mpeg4", "-q:v", q, "-pix_fmt", "yuv420p"};
  }
  // Any encoder name not handled above gets the libopenh264 arguments. stillImage has no effect
  // here, as only libx264 is given a tune option.
  const char* rate = level == Level::Fast ? "4M" : level == Level::High ? "12M" : "8M";
  return {"-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", rate, "-pix_fmt", "yuv420p"};
}

// An empty quality means the default, medium; anything else must match exactly, including case.
Result<std::string> exportQuality(std::string_view quality) {
  if (quality.empty()) return std::string("medium");
  if (quality != "high" && quality != "medium" && quality != "fast")
    return fail("quality must be high, medium, or fast", ErrorCode::Invalid);
  return std::string(quality);
}

std::vector<std::string> videoEncoderArgs(std::string_view quality, bool stillImage) {
  // Kept in a local so that the string outlives the view passed on below.
  auto chosen = chosenEncoderSlot().load();
  return softwareVideoEncoderArgs(chosen ? std::string_view(*chosen) : kFallbackVideoEncoder, quality, stillImage);
}

std::string chosenVideoEncoder() {
  auto chosen = chosenEncoderSlot().load();
  return chosen ? *chosen : std::string();
}

void setChosenVideoEncoder(std::string name) {
  // An empty name is ignored, so a choice once made can be replaced but not cleared.
  if (name.empty()) return;
  chosenEncoderSlot().store(std::make_shared<const std::string>(std::move(name)));
}

// Does nothing without an ffmpeg path. With reprobe set the cache is not read, but the new result
// is still recorded.
void FFmpegService::detectVideoEncoder(const Context& ctx, bool reprobe) {
  std::string ffmpeg = FFmpegPath();
  if (ffmpeg.empty()) return;

  // The binaries as they are now: the cache answers only for exactly these.
  std::string cacheFile = m_impl->options.cacheFile ? *m_impl->options.cacheFile : defaultDetectionCacheFile();
  std::optional<BinaryIdentity> ffmpegId, ffprobeId;
  // With no cache file, or when ffmpeg cannot be identified, ffmpegId stays empty; that one value
  // then skips both the lookup and the recording.
  if (!cacheFile.empty()) {
    if (auto id = binaryIdentity(ffmpeg)) ffmpegId = *id;
    if (std::string probe = FFprobePath(); !probe.empty())
      if (auto id = binaryIdentity(probe)) ffprobeId = *id;
  }
  if (ffmpegId && !reprobe) {
    if (std::string cached = cachedVideoEncoder(cacheFile, *ffmpegId, ffprobeId); !cached.empty()) {
      setChosenVideoEncoder(cached);
      logf("[FFmpeg] Using video encoder: {} (as detected before for this FFmpeg)", cached);
      return;
    }
  }

  Context probeCtx = Context::withTimeout(ctx, m_impl->options.encoderProbeTimeout);
  Command cmd = execCommandContext(probeCtx, ffmpeg, {"-hide_banner", "-encoders"});
  // Both streams into one text, as a combined-output read would give.
  std::string combined;
  cmd.onStdout = [&combined](std::string_view chunk) { combined.append(chunk); };
  cmd.onStderr = [&combined](std::string_view chunk) { combined.append(chunk); };
  auto ran = cmd.run();
  probeCtx.cancel();

  std::string failure;
  if (!ran) failure = ran.error().message();
  else if (!ran->success()) failure = describeExit(*ran);
  if (!failure.empty()) {
    // A failed or timed-out listing leaves the slot alone. The warning names the encoder
    // videoEncoderArgs goes on using: the earlier choice, or else the fallback.
    std::string current = chosenVideoEncoder();
    if (current.empty()) current = std::string(kFallbackVideoEncoder);
    warn(fmt::format("could not list encoders ({}); using {}", failure, current));
    return;
  }

  std::string choice = selectVideoEncoder(combined);
  // No known encoder in the listing also keeps the current choice, and nothing is recorded, so the
  // next start probes again.
  if (choice.empty()) return;
  setChosenVideoEncoder(choice);
  logf("[FFmpeg] Using video encoder: {}", choice);
  if (!ffmpegId) return;
  // Written once the status is out (the file's sync is no part of the
  // detection's time); a binary replaced while it was probed is not recorded
  // under the old identity.
  m_impl->pendingRecord = [cacheFile, ffmpeg, ffmpegId = *ffmpegId, ffprobeId, choice] {
    auto now = binaryIdentity(ffmpeg);
    if (!now || *now != ffmpegId) return;
    if (auto r = storeVideoEncoder(cacheFile, ffmpegId, ffprobeId, choice); !r)
      logf("[FFmpeg] Could not record the detection in {}: {}", cacheFile, r.error().message());
  };
}

}  // namespace rv
