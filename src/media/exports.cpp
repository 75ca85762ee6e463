// The two editing exports: a still image over an audio track, and a new audio
// track under a video. Both become one FFmpeg argument list for runFFmpeg.
#include <algorithm>

#include <fmt/ranges.h>

#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/still_image.h"
#include "media/video_internal.h"
#include "media/video_service.h"

namespace rv {
namespace media {

namespace {

constexpr std::string_view kFFmpegMissing = "ffmpeg not available — install it or let Reelvane download it";

void appendAudioCodec(std::vector<std::string>& args) {
  args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "320k", "-ar", "44100"});
}

}  // namespace

Result<std::string> videoFilterGraph(int cropX, int cropY, int cropW, int cropH, int outputW, int outputH) {
  std::vector<std::string> steps;
  if (cropW > 0 && cropH > 0) steps.push_back(fmt::format("crop={}:{}:{}:{}", cropW, cropH, cropX, cropY));
  if (outputW != 0 || outputH != 0) {
    auto inRange = [](int v) { return v >= 2 && v <= 8192; };
    if (!inRange(outputW) || !inRange(outputH))
      return fail(fmt::format("invalid output size {}x{}", outputW, outputH), ErrorCode::Invalid);
    // The encoders need even sizes.
    int w = outputW + outputW % 2, h = outputH + outputH % 2;
    steps.push_back(fmt::format("scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos", w, h));
    steps.push_back(fmt::format("crop={}:{}", w, h));
    steps.push_back("setsar=1");
  } else {
    steps.push_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
  }
  return fmt::format("{}", fmt::join(steps, ","));
}

double imageVideoExpectedDuration(const ImageVideoOpts& opts, double probedAudio) {
  if (opts.audioEnd > 0 && opts.audioEnd < probedAudio) return opts.audioEnd - opts.audioStart;
  return probedAudio;
}

Result<std::vector<std::string>> imageVideoArgs(const ImageVideoOpts& opts, double probedAudio,
                                                const std::vector<std::string>& encoderArgs) {
  RV_TRY(auto graph, videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));

  // The output length. -shortest alone is not enough: with a looped image
  // FFmpeg 5.1 runs the video on past the end of the audio (10 s of sound
  // gave 12.3 s), so whenever the audio's length is known the output is cut
  // to it. A trim end at or past the end of the audio counts as "to the end".
  double length = 0;
  const bool trimEndInside = opts.audioEnd > 0 && (probedAudio <= 0 || opts.audioEnd < probedAudio);
  if (trimEndInside) length = opts.audioEnd - opts.audioStart;
  else if (probedAudio > 0) length = probedAudio - opts.audioStart;

  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  args.insert(args.end(), {"-loop", "1", "-i", opts.imagePath});
  args.insert(args.end(), {"-f", "mp4"});
  args.insert(args.end(), {"-vf", graph});
  args.insert(args.end(), {"-filter:a", volumeFilter(opts.volume)});
  if (length > 0) args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  appendAudioCodec(args);
  args.insert(args.end(), {"-movflags", "faststart", "-shortest", "-y", opts.outputPath});
  return args;
}

double replaceAudioExpectedDuration(const ReplaceAudioOpts& opts, double probedVideo) {
  if (probedVideo <= 0) return 0;
  if (opts.videoEnd > 0 && opts.videoEnd < probedVideo) return opts.videoEnd - opts.videoStart;
  if (opts.videoStart > 0) return probedVideo - opts.videoStart;
  return probedVideo;
}

double replaceAudioOutputLength(const ReplaceAudioOpts& opts) {
  double t = 0;
  if (opts.audioEnd > 0) t = std::max(0.0, opts.audioEnd - opts.audioStart);
  const double videoLength = opts.videoEnd - opts.videoStart;
  if (opts.videoEnd > 0 && videoLength > 0 && (t <= 0 || videoLength < t)) t = videoLength;
  return t;
}

Result<std::vector<std::string>> replaceAudioArgs(const ReplaceAudioOpts& opts,
                                                  const std::vector<std::string>& encoderArgs) {
  RV_TRY(auto graph, videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
  std::vector<std::string> args;
  if (opts.videoStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.videoStart)});
  args.insert(args.end(), {"-i", opts.videoPath});
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  args.insert(args.end(), {"-vf", graph});
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  args.insert(args.end(), {"-filter:a", volumeFilter(opts.volume)});
  appendAudioCodec(args);
  if (double t = replaceAudioOutputLength(opts); t > 0) args.insert(args.end(), {"-t", formatSeconds(t)});
  args.insert(args.end(), {"-movflags", "faststart", "-shortest", "-y", opts.outputPath});
  return args;
}

}  // namespace media

Result<std::string> VideoService::MakeVideoFromImage(ImageVideoOpts opts) {
  RV_TRY(auto release, m_files.Acquire({opts.imagePath, opts.audioPath, opts.outputPath}));
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);
  RV_CHECK(media::checkStillImage(Context::background(), m_ffmpeg.FFmpegPath(), opts.imagePath));

  // A failed probe only costs the progress percentage (and the -t bound).
  double probed = 0;
  if (auto info = GetMediaInfo(opts.audioPath)) probed = info->duration;
  const double expected = media::imageVideoExpectedDuration(opts, probed);

  RV_TRY(auto args, media::imageVideoArgs(opts, probed, videoEncoderArgs(opts.quality, true)));
  logf("[Video] Creating video from image: ffmpeg {}", fmt::join(args, " "));
  return runFFmpeg(std::move(args), expected);
}

Result<std::string> VideoService::ReplaceVideoAudio(ReplaceAudioOpts opts) {
  RV_TRY(auto release, m_files.Acquire({opts.videoPath, opts.audioPath, opts.outputPath}));
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);

  double probed = 0;
  if (auto info = GetMediaInfo(opts.videoPath)) probed = info->duration;
  const double expected = media::replaceAudioExpectedDuration(opts, probed);

  RV_TRY(auto args, media::replaceAudioArgs(opts, videoEncoderArgs(opts.quality, false)));
  logf("[Video] Replacing audio: ffmpeg {}", fmt::join(args, " "));
  return runFFmpeg(std::move(args), expected);
}

}  // namespace rv
