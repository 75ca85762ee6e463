// The two editing exports: a still image over an audio track, and a new audio
// track under a video. Each becomes one FFmpeg argument list for the job
// pipeline.
#include <algorithm>

#include <fmt/ranges.h>

#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/loudness.h"
#include "jobs/pipeline.h"
#include "provenance/provenance.h"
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

double imageVideoOutputLength(const ImageVideoOpts& opts, double probedAudio) {
  const bool trimEndInside = opts.audioEnd > 0 && (probedAudio <= 0 || opts.audioEnd < probedAudio);
  if (trimEndInside) return opts.audioEnd - opts.audioStart;
  if (probedAudio > 0) return probedAudio - opts.audioStart;
  return 0;
}

std::vector<std::string> imageVideoSoundArgs(const ImageVideoOpts& opts, double probedAudio) {
  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  if (double length = imageVideoOutputLength(opts, probedAudio); length > 0)
    args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), {"-map", "0:a:0"});
  return args;
}

void appendAudioFilter(std::vector<std::string>& args, const std::string& filter) {
  auto it = std::find(args.begin(), args.end(), "-filter:a");
  if (it == args.end() || it + 1 == args.end()) return;
  *(it + 1) += "," + filter;
}

double imageVideoExpectedDuration(const ImageVideoOpts& opts, double probedAudio) {
  if (opts.audioEnd > 0 && opts.audioEnd < probedAudio) return opts.audioEnd - opts.audioStart;
  return probedAudio;
}

std::string encoderPixelFormat(const std::vector<std::string>& encoderArgs) {
  auto it = std::find(encoderArgs.begin(), encoderArgs.end(), "-pix_fmt");
  return it == encoderArgs.end() || it + 1 == encoderArgs.end() ? std::string() : *(it + 1);
}

Result<std::vector<std::string>> imageVideoArgs(const ImageVideoOpts& opts, double probedAudio,
                                                const std::vector<std::string>& encoderArgs, StillFeed feed) {
  RV_TRY(auto graph, videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
  if (feed == StillFeed::ComposedOnce) {
    // The image is read and decoded once (no -loop 1); the one composed frame
    // is converted to the encoder's pixel format here, as the encoder's input
    // conversion would do to every frame, and then repeated in memory by the
    // loop filter without end (-t and -shortest end the output). The frame
    // timestamps are those of -loop 1 (0, 1, 2, ... at 25 fps), so the
    // encoder sees exactly the frames it saw before.
    const std::string pixelFormat = encoderPixelFormat(encoderArgs);
    if (!pixelFormat.empty()) graph += ",format=" + pixelFormat;
    graph += ",loop=loop=-1:size=1";
  }

  // The output length. -shortest alone is not enough: with a looped image
  // FFmpeg 5.1 runs the video on past the end of the audio (10 s of sound
  // gave 12.3 s), so whenever the audio's length is known the output is cut
  // to it. A trim end at or past the end of the audio counts as "to the end".
  const double length = imageVideoOutputLength(opts, probedAudio);

  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  if (feed == StillFeed::PerFrame) args.insert(args.end(), {"-loop", "1"});
  args.insert(args.end(), {"-i", opts.imagePath});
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

std::vector<std::string> replaceAudioSoundArgs(const ReplaceAudioOpts& opts, double probedVideo) {
  double length = replaceAudioOutputLength(opts);
  const double video = replaceAudioExpectedDuration(opts, probedVideo);
  if (video > 0 && (length <= 0 || video < length)) length = video;
  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  if (length > 0) args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), {"-map", "0:a:0"});
  return args;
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

std::function<double(const Context&)> VideoService::durationProbe(std::string path) {
  // A failed probe only costs the progress figures (and the -t bound).
  return [this, path = std::move(path)](const Context& ctx) {
    auto info = probeMediaInfo(Context::withTimeout(ctx, m_limits.info), path);
    return info ? info->duration : 0.0;
  };
}

Result<std::string> VideoService::MakeVideoFromImage(ImageVideoOpts opts) {
  RV_TRY(auto release, m_files.Acquire({opts.imagePath, opts.audioPath, opts.outputPath}));
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);
  RV_TRY(const std::string quality, exportQuality(opts.quality));
  RV_TRY(const jobs::LoudnessTarget loudness, jobs::parseLoudnessTarget(opts.loudness));

  return runExport([&](const Context&) -> Result<jobs::JobPlan> {
    // A bad size fails before anything is staged.
    RV_CHECK(media::videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
    jobs::JobPlan plan;
    plan.inputs = {{opts.audioPath, jobs::JobInput::Kind::File}, {opts.imagePath, jobs::JobInput::Kind::StillImage}};
    plan.output = opts.outputPath;
    plan.overwrite = takeReplaceConfirmation(opts.outputPath);
    // The audio's length, probed once: the -t bound and the progress figures.
    plan.probe = durationProbe(opts.audioPath);
    plan.expectedDuration = [opts](double probed) { return media::imageVideoExpectedDuration(opts, probed); };
    if (loudness != jobs::LoudnessTarget::Off) {
      plan.measure = jobs::loudnessMeasure(
          loudness,
          [opts](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
            ImageVideoOpts staged = opts;
            staged.audioPath = paths.inputs[0];
            return media::imageVideoSoundArgs(staged, paths.probedDuration);
          },
          media::volumeFilter(opts.volume));
      plan.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
    }
    plan.arguments = [opts, quality, loudness](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
      const auto encoder = videoEncoderArgs(quality, true);
      const auto normalise = jobs::loudnessApplyFilterFor(loudness, paths.measured);
      RV_TRY(auto shown, media::imageVideoArgs(opts, paths.probedDuration, encoder));
      if (normalise) media::appendAudioFilter(shown, *normalise);
      logf("[Video] Creating video from image: ffmpeg {}", fmt::join(shown, " "));
      ImageVideoOpts staged = opts;
      staged.audioPath = paths.inputs[0];
      staged.imagePath = paths.inputs[1];
      staged.outputPath = paths.output;
      RV_TRY(auto args, media::imageVideoArgs(staged, paths.probedDuration, encoder));
      if (normalise) media::appendAudioFilter(args, *normalise);
      args.pop_back();  // the output; the pipeline adds it after the provenance tag
      return args;
    };
    return plan;
  });
}

Result<std::string> VideoService::ReplaceVideoAudio(ReplaceAudioOpts opts) {
  RV_TRY(auto release, m_files.Acquire({opts.videoPath, opts.audioPath, opts.outputPath}));
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);
  RV_TRY(const std::string quality, exportQuality(opts.quality));
  RV_TRY(const jobs::LoudnessTarget loudness, jobs::parseLoudnessTarget(opts.loudness));

  return runExport([&](const Context&) -> Result<jobs::JobPlan> {
    RV_CHECK(media::videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
    jobs::JobPlan plan;
    plan.inputs = {{opts.videoPath, jobs::JobInput::Kind::File}, {opts.audioPath, jobs::JobInput::Kind::File}};
    plan.output = opts.outputPath;
    plan.overwrite = takeReplaceConfirmation(opts.outputPath);
    plan.probe = durationProbe(opts.videoPath);
    plan.expectedDuration = [opts](double probed) { return media::replaceAudioExpectedDuration(opts, probed); };
    if (loudness != jobs::LoudnessTarget::Off) {
      plan.measure = jobs::loudnessMeasure(
          loudness,
          [opts](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
            ReplaceAudioOpts staged = opts;
            staged.audioPath = paths.inputs[1];
            return media::replaceAudioSoundArgs(staged, paths.probedDuration);
          },
          media::volumeFilter(opts.volume));
      plan.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
    }
    plan.arguments = [opts, quality, loudness](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
      const auto encoder = videoEncoderArgs(quality, false);
      const auto normalise = jobs::loudnessApplyFilterFor(loudness, paths.measured);
      RV_TRY(auto shown, media::replaceAudioArgs(opts, encoder));
      if (normalise) media::appendAudioFilter(shown, *normalise);
      logf("[Video] Replacing audio: ffmpeg {}", fmt::join(shown, " "));
      ReplaceAudioOpts staged = opts;
      staged.videoPath = paths.inputs[0];
      staged.audioPath = paths.inputs[1];
      staged.outputPath = paths.output;
      RV_TRY(auto args, media::replaceAudioArgs(staged, encoder));
      if (normalise) media::appendAudioFilter(args, *normalise);
      args.pop_back();
      return args;
    };
    return plan;
  });
}

}  // namespace rv
