// The two editing exports: a still image over an audio track, and a new audio
// track under a video. Each becomes one FFmpeg argument list for the job
// pipeline.
#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/ranges.h>

#include "core/files.h"
#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/loudness.h"
#include "jobs/pipeline.h"
#include "jobs/sound.h"
#include "jobs/still_image.h"
#include "provenance/provenance.h"
#include "media/video_internal.h"
#include "media/video_service.h"

namespace rv {
namespace media {

namespace {

constexpr std::string_view kFFmpegMissing = "ffmpeg not available — install it or let Reelvane download it";

// Both exports end in this stereo AAC at 44100 Hz, the rate jobs::kMixRate names for mixes.
void appendAudioCodec(std::vector<std::string>& args) {
  args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "320k", "-ar", "44100"});
}

// The output length is passed so that the fade-out can be placed at the end of the trimmed sound.
// When it is 0 (not known), the chain leaves the fade-out away and keeps the fade-in.
std::string soundFilterFor(const ImageVideoOpts& o, const ExportSources& s) {
  return jobs::soundChain({o.volume, s.sound.audioChannels, o.fadeIn, o.fadeOut, imageVideoOutputLength(o, s.sound.duration)});
}
// No fades are passed here because replaceAudioMixes sends any request with a fade to the mix
// graph instead.
std::string soundFilterFor(const ReplaceAudioOpts& o, const ExportSources& s) {
  return jobs::soundChain({o.volume, s.sound.audioChannels});
}

// HEIF/HEIC photos (the iPhone's default) start with an ftyp box of one of
// these brands; FFmpeg 5.1 cannot decode them.
bool looksLikeHeic(const std::string& path) {
  // Bytes 4 to 7 hold the box type and bytes 8 to 11 the major brand, so twelve bytes decide. A
  // file that is shorter or cannot be opened counts as not HEIC.
  std::ifstream in(path, std::ios::binary);
  char head[12] = {};
  if (!in.read(head, sizeof head)) return false;
  if (std::string_view(head + 4, 4) != "ftyp") return false;
  const std::string_view brand(head + 8, 4);
  for (std::string_view b : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1"})
    if (brand == b) return true;
  return false;
}

// A refusal: the sentence for the person, the technical cause (if any) on a
// second line for the details and the log.
Error refusal(std::string sentence, const Result<MediaInfo>& probed) {
  // The log line is written before the cause is appended, so it carries the cause in parentheses,
  // while the returned error has it on its second line. After a probe that worked there is no
  // cause to add.
  std::string text = std::move(sentence);
  if (!probed) {
    logf("[Video] {} ({})", text, probed.error().message());
    text += "\n" + probed.error().message();
  } else {
    logf("[Video] {}", text);
  }
  return Error(std::move(text), ErrorCode::Invalid);
}

// Looks at the word after the first "-c:v". A list that ends with the option itself counts as not
// x264 instead of being read past its end.
bool isX264(const std::vector<std::string>& encoderArgs) {
  auto it = std::find(encoderArgs.begin(), encoderArgs.end(), "-c:v");
  return it != encoderArgs.end() && it + 1 != encoderArgs.end() && *(it + 1) == "libx264";
}

constexpr std::string_view kSoundTypes = "an MP3, WAV, M4A, AAC, OGG or FLAC file";

// EBU R128 measures 400 ms blocks: a shorter sound has no loudness figure.
constexpr double kShortestMeasurable = 0.4;

// The length is that of the trimmed output, not of the file. An unknown length (0) passes, since
// nothing can be said about it. With a target set, 0.3 s is refused and exactly 0.4 s is accepted.
std::optional<Error> refuseTooShortToMeasure(jobs::LoudnessTarget target, const std::string& path, double length) {
  if (target == jobs::LoudnessTarget::Off || !(length > 0) || length >= kShortestMeasurable) return std::nullopt;
  return Error(fmt::format("{} is too short ({:.1f} s) to measure its loudness — set Loudness to Off for sounds under "
                           "{:.1f} s",
                           baseName(path), length, kShortestMeasurable),
               ErrorCode::Invalid);
}

}  // namespace

// No value means the image is accepted, and that happens only for a probe that succeeded, so the
// caller may dereference the probe right after. The HEIC test comes before the general failures,
// because such a photo would otherwise get a message that does not say how to help.
std::optional<Error> refuseImage(const std::string& path, const Result<MediaInfo>& probed) {
  const std::string name = baseName(path);
  if (probed && probed->kind == "image" && probed->width > 0 && probed->height > 0) return std::nullopt;
  if (looksLikeHeic(path))
    return refusal(fmt::format("{} is a HEIC photo, and this build of FFmpeg cannot read HEIC photos — save it as JPEG "
                               "first",
                               name),
                   probed);
  if (!probed) return refusal(fmt::format("{} cannot be read as a picture — choose a PNG, JPEG or WebP image", name), probed);
  if (probed->kind == "video")
    return refusal(fmt::format("{} is a video, not a picture — use Audio for videos", name), probed);
  if (probed->kind == "audio")
    return refusal(fmt::format("{} is a sound file, not a picture — drop it on Audio", name), probed);
  return refusal(fmt::format("{} is not a picture — choose a PNG, JPEG or WebP image", name), probed);
}

// As with refuseImage, no value implies a successful probe with a known picture size. The other
// kinds get a sentence that points to the place where the file would fit.
std::optional<Error> refuseVideo(const std::string& path, const Result<MediaInfo>& probed) {
  const std::string name = baseName(path);
  if (probed && probed->kind == "video" && probed->width > 0 && probed->height > 0) return std::nullopt;
  if (!probed)
    return refusal(fmt::format("{} cannot be read as a video — choose an MP4, MOV, MKV, WebM or AVI file", name), probed);
  if (probed->kind == "image")
    return refusal(fmt::format("{} is a picture, not a video — use Image + Audio for pictures", name), probed);
  if (probed->kind == "audio")
    return refusal(fmt::format("{} has no picture — drop it on Audio, or choose a video file", name), probed);
  return refusal(fmt::format("{} is not a video — choose an MP4, MOV, MKV, WebM or AVI file", name), probed);
}

// Acceptance asks for an audio stream and ignores the kind, so a video that has sound can serve as
// the sound file. The kind matters only for choosing the sentence of a refusal.
std::optional<Error> refuseSound(const std::string& path, const Result<MediaInfo>& probed) {
  const std::string name = baseName(path);
  if (probed && probed->hasAudio) return std::nullopt;
  if (!probed) return refusal(fmt::format("{} cannot be read as sound — choose {}", name, kSoundTypes), probed);
  if (probed->kind == "image")
    return refusal(fmt::format("{} is a picture, not sound — drop it on Image", name), probed);
  if (probed->kind == "video")
    return refusal(fmt::format("{} is a video without sound — choose a file with sound", name), probed);
  return refusal(fmt::format("{} has no sound — choose {}", name, kSoundTypes), probed);
}

// Returns the steps that bring a source to upright, square-pixel, standard-range pictures.
// exportFilterGraph puts them before the crop, whose numbers refer to the picture as shown and not
// as stored. A plain source gives an empty list.
std::vector<std::string> sourceFilters(const MediaInfo& picture) {
  std::vector<std::string> steps;
  if (picture.kind == "image") {
    // Premultiplied colour is the picture composed over black: what is
    // hidden under transparent pixels never shows.
    if (picture.alpha) steps.insert(steps.end(), {"format=rgba", "premultiply=inplace=1"});
    // An orientation of 1 or an unknown one yields an empty string, which must not become a step:
    // joined with commas it would leave an empty filter in the graph.
    if (auto turn = jobs::orientationFilter(picture.orientation); !turn.empty()) steps.push_back(turn);
  } else if (picture.kind == "video") {
    // Deinterlacing comes before any scaling, which would blend the lines of the two fields. With
    // deint=interlaced, frames not marked as interlaced pass unchanged.
    if (picture.interlaced) steps.push_back("yadif=deint=interlaced");
    // Non-square pixels are stretched in width and the result is kept even: 1440x1080 with a pixel
    // ratio of 4:3 becomes 1920x1080. setsar then marks the pixels as square, so that players do
    // not stretch the picture again.
    if (picture.sarNum != picture.sarDen) steps.insert(steps.end(), {"scale=trunc(iw*sar/2)*2:ih", "setsar=1"});
    if (picture.hdr)
      steps.push_back(
          "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
          "zscale=t=bt709:m=bt709:r=tv");
  }
  return steps;
}

// Returns a scale step for a still whose output size was left open, or an empty string when none
// is needed. The size judged is the crop's when there is one, because exportFilterGraph places the
// step after the crop.
std::string stillSizeCap(const MediaInfo& picture, int cropW, int cropH, int outputW, int outputH) {
  if (outputW != 0 || outputH != 0) return "";
  int w = picture.width, h = picture.height;
  if (cropW > 0 && cropH > 0) w = cropW, h = cropH;
  if (w <= 0 || h <= 0) return "";
  const int longSide = std::max(w, h), shortSide = std::min(w, h);
  if (longSide > kMaxStillSide) {
    // The factor brings the long side to the limit and keeps the proportions. The lower bound of 2
    // matters for very thin pictures, whose short side could round to 0, which the scale filter
    // reads as "keep the input size".
    const double f = static_cast<double>(kMaxStillSide) / longSide;
    return fmt::format("scale={}:{}:flags=lanczos", std::max(2, static_cast<int>(std::lround(w * f))),
                       std::max(2, static_cast<int>(std::lround(h * f))));
  }
  // A tiny picture (an icon, a 1x1 colour) is enlarged whole, so that the
  // even-size padding does not turn most of it into black.
  constexpr int kMinStillSide = 16;
  if (shortSide < kMinStillSide) {
    // The smallest whole factor that lifts the short side to 16, rounded up: a 10x5 icon has (16 +
    // 5 - 1) / 5 = 4 and becomes 40x20. A whole factor with nearest-neighbour scaling keeps the
    // pixels sharp and the colours exact.
    const int f = (kMinStillSide + shortSide - 1) / shortSide;
    // A thin strip whose long side would pass the limit when enlarged stays as it is. The product
    // is taken in 64 bits so that it cannot overflow.
    if (static_cast<long long>(longSide) * f > kMaxStillSide) return "";
    return fmt::format("scale={}:{}:flags=neighbor", w * f, h * f);
  }
  return "";
}

// Returns the exponent for the decoder's -lowres option: 0 is full size, and each step halves both
// sides, up to an eighth. Other than for JPEG pictures of known size it is 0.
int stillLowres(const MediaInfo& picture, int cropW, int cropH, int outputW, int outputH) {
  if (picture.kind != "image" || picture.codecName != "mjpeg" || picture.width <= 0 || picture.height <= 0) return 0;
  int w = picture.width, h = picture.height;
  if (cropW > 0 && cropH > 0) w = cropW, h = cropH;
  int needW = w, needH = h;
  // The size needed is the requested output, else the capped size that stillSizeCap will ask for.
  // With neither, it stays the full size and no reduction is possible.
  if (outputW > 0 && outputH > 0) {
    needW = outputW, needH = outputH;
  } else if (std::max(w, h) > kMaxStillSide) {
    const double f = static_cast<double>(kMaxStillSide) / std::max(w, h);
    needW = static_cast<int>(std::lround(w * f)), needH = static_cast<int>(std::lround(h * f));
  }
  // Goes one step further while the next halving still covers the needed size on both sides. For
  // 6000x4000 shown at 1920x1080, one step gives 3000x2000 and is taken; two would give 1500x1000,
  // too narrow, so the result is 1.
  int k = 0;
  while (k < 3 && (w >> (k + 1)) >= needW && (h >> (k + 1)) >= needH) ++k;
  return k;
}

// Joins the whole picture chain: source steps, crop, then either scaling to the requested size or
// padding to even sides. Sizes that videoFilterGraph refuses are passed on as its error.
Result<std::string> exportFilterGraph(const MediaInfo& picture, bool still, int cropX, int cropY, int cropW,
                                      int cropH, int outputW, int outputH) {
  RV_TRY(std::string graph, videoFilterGraph(cropX, cropY, cropW, cropH, outputW, outputH));
  if (still) {
    if (auto cap = stillSizeCap(picture, cropW, cropH, outputW, outputH); !cap.empty()) {
      // The cap goes right before the padding: after the crop, whose coordinates refer to the
      // uncapped picture, and ahead of the padding, which then evens out whatever size the scaling
      // gives. A cap exists only without a requested size, which is also when the graph contains a
      // pad step.
      if (auto pad = graph.find("pad="); pad != std::string::npos) graph.insert(pad, cap + ",");
    }
  }
  auto steps = sourceFilters(picture);
  if (steps.empty()) return graph;
  return fmt::format("{},{}", fmt::join(steps, ","), graph);
}

// Builds the crop and sizing steps that stills and videos share. Both export methods also call it
// just for its error, to reject a bad size before they probe the inputs. A crop needs both its
// width and height above 0, otherwise it is left out.
Result<std::string> videoFilterGraph(int cropX, int cropY, int cropW, int cropH, int outputW, int outputH) {
  std::vector<std::string> steps;
  if (cropW > 0 && cropH > 0) steps.push_back(fmt::format("crop={}:{}:{}:{}", cropW, cropH, cropX, cropY));
  if (outputW != 0 || outputH != 0) {
    // A size given on one side alone, such as 1920x0, fails here as well. The upper bound is even,
    // so rounding an odd size up afterwards cannot pass it.
    auto inRange = [](int v) { return v >= 2 && v <= 8192; };
    if (!inRange(outputW) || !inRange(outputH))
      return fail(fmt::format("invalid output size {}x{}", outputW, outputH), ErrorCode::Invalid);
    // The encoders need even sizes.
    int w = outputW + outputW % 2, h = outputH + outputH % 2;
    // The picture is scaled until it covers the frame and the centred crop cuts off the overhang,
    // so no bars appear. A 1440x1080 source for 1920x1080 is first scaled to 1920x1440 and then
    // loses 180 rows at the top and at the bottom.
    steps.push_back(fmt::format("scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos", w, h));
    steps.push_back(fmt::format("crop={}:{}", w, h));
    steps.push_back("setsar=1");
  } else {
    // Adds at most one column on the right and one row at the bottom: 641x480 becomes 642x480.
    // Even sizes pass unchanged.
    steps.push_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
  }
  return fmt::format("{}", fmt::join(steps, ","));
}

// Length of the trimmed sound, or 0 when it cannot be known. For 60 s of sound starting at 10, an
// end of 40 gives 30, while an end of 0 or 90 gives 50. With an unknown duration the chosen end is
// taken at its word.
double imageVideoOutputLength(const ImageVideoOpts& opts, double probedAudio) {
  const bool trimEndInside = opts.audioEnd > 0 && (probedAudio <= 0 || opts.audioEnd < probedAudio);
  if (trimEndInside) return opts.audioEnd - opts.audioStart;
  if (probedAudio > 0) return probedAudio - opts.audioStart;
  return 0;
}

// The input arguments for measuring loudness. They repeat the seek, length and stream of
// imageVideoArgs, so that the measured sound is the one the export will hold. Change the trimming
// in both together.
std::vector<std::string> imageVideoSoundArgs(const ImageVideoOpts& opts, double probedAudio,
                                             const ExportSources& sources) {
  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  if (double length = imageVideoOutputLength(opts, probedAudio); length > 0)
    args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), {"-map", fmt::format("0:a:{}", sources.sound.audioStream)});
  return args;
}

// Extends the value behind the first "-filter:a" in place, so the added filter runs after the
// gain, fades and limiter already there. Without such an option the list stays as it is.
void appendAudioFilter(std::vector<std::string>& args, const std::string& filter) {
  auto it = std::find(args.begin(), args.end(), "-filter:a");
  if (it == args.end() || it + 1 == args.end()) return;
  *(it + 1) += "," + filter;
}

double imageVideoExpectedDuration(const ImageVideoOpts& opts, double probedAudio) {
  if (opts.audioEnd > 0 && opts.audioEnd < probedAudio) return opts.audioEnd - opts.audioStart;
  return probedAudio;
}

// The value after "-pix_fmt", or an empty string when the encoder arguments do not name one;
// imageVideoArgs then adds no conversion of its own.
std::string encoderPixelFormat(const std::vector<std::string>& encoderArgs) {
  auto it = std::find(encoderArgs.begin(), encoderArgs.end(), "-pix_fmt");
  return it == encoderArgs.end() || it + 1 == encoderArgs.end() ? std::string() : *(it + 1);
}

Result<std::vector<std::string>> imageVideoArgs(const ImageVideoOpts& opts, double probedAudio,
                                                const std::vector<std::string>& encoderArgs, StillFeed feed,
                                                const ExportSources& sources) {
  // A large JPEG is decoded at a fraction of its size when that still
  // covers the frame; the crop, in the shown picture's pixels, shrinks with it.
  const int lowres = stillLowres(sources.picture, opts.cropW, opts.cropH, opts.outputW, opts.outputH);
  // A copy with the size the reduced decode delivers, so that the size cap is worked out from the
  // real frames. Halving rounds up: a width of 4001 at one step becomes 2001.
  MediaInfo decoded = sources.picture;
  decoded.width = (decoded.width + (1 << lowres) - 1) >> lowres;
  decoded.height = (decoded.height + (1 << lowres) - 1) >> lowres;
  const bool cropped = opts.cropW > 0 && opts.cropH > 0;
  // The crop shrinks by the same power of two: 3000x2000 at 100,50 becomes 1500x1000 at 50,25 for
  // one step. The lower bound of 1 matters because a side of 0 means "no crop" to the graph;
  // without a crop the values go through untouched.
  RV_TRY(auto graph, exportFilterGraph(decoded, true, opts.cropX >> lowres, opts.cropY >> lowres,
                                       cropped ? std::max(1, opts.cropW >> lowres) : opts.cropW,
                                       cropped ? std::max(1, opts.cropH >> lowres) : opts.cropH, opts.outputW,
                                       opts.outputH));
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
    // A picture in a container (AVIF) comes at one frame per second; the
    // repeated frame is brought to the 25 fps of an image file.
    if (sources.picture.singleFrame) graph += ",fps=25";
  }

  // The output length. -shortest alone is not enough: with a looped image
  // FFmpeg 5.1 runs the video on past the end of the audio (10 s of sound
  // gave 12.3 s), so whenever the audio's length is known the output is cut
  // to it. A trim end at or past the end of the audio counts as "to the end".
  const double length = imageVideoOutputLength(opts, probedAudio);

  std::vector<std::string> args;
  // Placed before its "-i", the seek applies to the audio input and its timestamps start again at
  // 0. This is why the fades count from 0 and the output length is end minus start.
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  // The image options from here to its "-i" belong to the image alone, as FFmpeg applies input
  // options to the next input. In this mode FFmpeg reads the image anew for each frame, whereas
  // the other mode repeats one composed frame inside the graph.
  if (feed == StillFeed::PerFrame) args.insert(args.end(), {"-loop", "1"});
  // The graph turns the photo itself; no FFmpeg may turn it a second time.
  if (sources.picture.orientation != 1) args.push_back("-noautorotate");
  // This makes the decoder deliver the reduced size for which the graph above was computed; the
  // two must use the same exponent.
  if (lowres > 0) args.insert(args.end(), {"-lowres", std::to_string(lowres)});
  args.insert(args.end(), {"-i", opts.imagePath});
  // The picture from the image and the sound from the audio file, whatever
  // else either holds (a video given as the audio, cover art).
  args.insert(args.end(), {"-map", "1:v:0", "-map", fmt::format("0:a:{}", sources.sound.audioStream)});
  args.insert(args.end(), {"-f", "mp4"});
  args.insert(args.end(), {"-vf", graph});
  // appendAudioFilter later searches for this option to add the loudness step, so it has to be
  // present even when the volume is 1.
  args.insert(args.end(), {"-filter:a", soundFilterFor(opts, sources)});
  if (length > 0) args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  // A batch of the command line sets its own thread counts.
  if (jobs::threadsPerJob() == 0 && isX264(encoderArgs))
    args.insert(args.end(), {"-threads", std::to_string(kStillEncoderThreads)});
  appendAudioCodec(args);
  // The output path must stay the last element, because MakeVideoFromImage removes it with
  // pop_back. faststart moves the index to the front of the file, so that playback can begin
  // before all of it is loaded.
  args.insert(args.end(), {"-movflags", "faststart", "-shortest", "-y", opts.outputPath});
  return args;
}

// Length of the trimmed picture, or 0 when the video's duration is unknown. For 100 s of video, a
// trim from 20 to 50 gives 30, and a start of 20 without an end gives 80. The length of the sound
// plays no part here.
double replaceAudioExpectedDuration(const ReplaceAudioOpts& opts, double probedVideo) {
  if (probedVideo <= 0) return 0;
  if (opts.videoEnd > 0 && opts.videoEnd < probedVideo) return opts.videoEnd - opts.videoStart;
  if (opts.videoStart > 0) return probedVideo - opts.videoStart;
  return probedVideo;
}

// Length of an export without a mix, or 0 when nothing bounds it. A 100 s video trimmed from 20 to
// 80 leaves 60 s; a 45 s sound started at 5 leaves 40 s, so the result is 40.
double replaceAudioOutputLength(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  const double video = sources.picture.duration, sound = sources.sound.duration;
  if (video > 0 && sound > 0) {
    // Both lengths are known: the output ends where the first of the two
    // trimmed inputs ends.
    const double videoEnd = opts.videoEnd > 0 && opts.videoEnd < video ? opts.videoEnd : video;
    const double soundEnd = opts.audioEnd > 0 && opts.audioEnd < sound ? opts.audioEnd : sound;
    const double t = std::min(videoEnd - opts.videoStart, soundEnd - opts.audioStart);
    if (t > 0) return t;
  }
  // Reached when a duration is unknown or the trims leave nothing in common. The chosen ends alone
  // then decide: the shorter of the two selections, or the one that has an end. With no end set
  // the result is 0 and no "-t" is written.
  double t = 0;
  if (opts.audioEnd > 0) t = std::max(0.0, opts.audioEnd - opts.audioStart);
  const double videoLength = opts.videoEnd - opts.videoStart;
  if (opts.videoEnd > 0 && videoLength > 0 && (t <= 0 || videoLength < t)) t = videoLength;
  return t;
}

// The input arguments for measuring the replacement sound. It is the sole input here, hence stream
// 0:a, where the export itself uses 1:a. The length is cut to the trimmed picture when that is
// shorter, because the export drops the sound beyond it.
std::vector<std::string> replaceAudioSoundArgs(const ReplaceAudioOpts& opts, double probedVideo,
                                               const ExportSources& sources) {
  double length = replaceAudioOutputLength(opts, sources);
  const double video = replaceAudioExpectedDuration(opts, probedVideo);
  if (video > 0 && (length <= 0 || video < length)) length = video;
  std::vector<std::string> args;
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  if (length > 0) args.insert(args.end(), {"-t", formatSeconds(length)});
  args.insert(args.end(), {"-map", fmt::format("0:a:{}", sources.sound.audioStream)});
  return args;
}

// The export with a plain replacement: video is input 0, sound is input 1, and the sound takes a
// simple filter chain. As in imageVideoArgs, the output path comes last for the caller to remove.
Result<std::vector<std::string>> replaceAudioArgs(const ReplaceAudioOpts& opts,
                                                  const std::vector<std::string>& encoderArgs,
                                                  const ExportSources& sources) {
  RV_TRY(auto graph, exportFilterGraph(sources.picture, false, opts.cropX, opts.cropY, opts.cropW, opts.cropH,
                                       opts.outputW, opts.outputH));
  std::vector<std::string> args;
  // Each "-ss" acts on the input that follows it, so picture and sound are trimmed independently
  // and both start at 0 in the output.
  if (opts.videoStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.videoStart)});
  args.insert(args.end(), {"-i", opts.videoPath});
  if (opts.audioStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.audioStart)});
  args.insert(args.end(), {"-i", opts.audioPath});
  args.insert(args.end(), {"-map", fmt::format("0:v:{}", sources.picture.videoStream), "-map",
                           fmt::format("1:a:{}", sources.sound.audioStream)});
  args.insert(args.end(), {"-vf", graph});
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  args.insert(args.end(), {"-filter:a", soundFilterFor(opts, sources)});
  appendAudioCodec(args);
  if (double t = replaceAudioOutputLength(opts, sources); t > 0) args.insert(args.end(), {"-t", formatSeconds(t)});
  args.insert(args.end(), {"-movflags", "faststart", "-shortest", "-y", opts.outputPath});
  return args;
}

// Chooses between the two ways to build the sound. Keeping the original, a fade or a fill mode
// needs the mix graph; a changed volume alone stays with the simple chain.
bool replaceAudioMixes(const ReplaceAudioOpts& opts) {
  return opts.keepOriginal || opts.fadeIn > 0 || opts.fadeOut > 0 || !opts.musicFill.empty();
}

Result<void> checkFades(double fadeIn, double fadeOut) {
  // The finiteness test is needed for NaN, which compares false against both bounds and would
  // otherwise pass.
  auto bad = [](double v) { return !std::isfinite(v) || v < 0 || v > 3600; };
  if (bad(fadeIn) || bad(fadeOut)) return fail("fades must lie between 0 and 3600 seconds", ErrorCode::Invalid);
  return {};
}

// Checks the settings before any probing. The last test ensures that the mix has at least one
// sound; with neither, soundMixGraph would produce silence.
Result<void> checkReplaceAudioMix(const ReplaceAudioOpts& opts) {
  if (!opts.musicFill.empty() && opts.musicFill != "loop" && opts.musicFill != "silence")
    return fail("music fill must be loop or silence", ErrorCode::Invalid);
  auto bad = [](double v, double hi) { return !std::isfinite(v) || v < 0 || v > hi; };
  if (bad(opts.ducking, 1)) return fail("ducking must lie between 0 and 1", ErrorCode::Invalid);
  if (bad(opts.originalVolume, 4) || bad(opts.volume, 4)) return fail("levels must lie between 0 and 4", ErrorCode::Invalid);
  RV_CHECK(checkFades(opts.fadeIn, opts.fadeOut));
  if (opts.audioPath.empty() && !opts.keepOriginal)
    return fail("choose a sound file, or keep the video's own sound", ErrorCode::Invalid);
  return {};
}

namespace {

// Length of the chosen part of the video. An end at 0 or beyond the duration means the whole rest,
// and a start past the end gives 0. With an unknown duration the selection counts, and 0 means not
// known.
double trimmedVideoLength(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  const double video = sources.picture.duration;
  if (video > 0) {
    const double end = opts.videoEnd > 0 && opts.videoEnd < video ? opts.videoEnd : video;
    return std::max(0.0, end - opts.videoStart);
  }
  return opts.videoEnd > opts.videoStart ? opts.videoEnd - opts.videoStart : 0;
}

// The same rule for the sound file, with 0 as well when there is none. The result becomes the
// bed's length, from which soundMixGraph decides whether to repeat or pad the music.
double trimmedMusicLength(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  if (opts.audioPath.empty()) return 0;
  const double sound = sources.sound.duration;
  if (sound > 0) {
    const double end = opts.audioEnd > 0 && opts.audioEnd < sound ? opts.audioEnd : sound;
    return std::max(0.0, end - opts.audioStart);
  }
  return opts.audioEnd > opts.audioStart ? opts.audioEnd - opts.audioStart : 0;
}

}  // namespace

// The picture sets the length when its own sound is kept, a fill mode is chosen or there is no
// music. With fades alone the shorter input still ends the output: a 20 s song under a 60 s video
// gives 60 s with "loop" and 20 s with just a fade.
double replaceAudioMixLength(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  if (opts.keepOriginal || !opts.musicFill.empty() || opts.audioPath.empty()) return trimmedVideoLength(opts, sources);
  return replaceAudioOutputLength(opts, sources);
}

// Turns the options into the mix that the graph, the measurement and the receipt share. The stream
// names assume the order of replaceAudioMixInputs: the video is input 0 and the music input 1.
jobs::SoundMix replaceAudioMix(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  jobs::SoundMix mix;
  mix.length = replaceAudioMixLength(opts, sources);
  if (opts.keepOriginal)
    mix.original = jobs::SoundSource{fmt::format("0:a:{}", sources.picture.audioStream), opts.originalVolume,
                                     sources.picture.audioChannels};
  if (!opts.audioPath.empty()) {
    jobs::MusicBed bed;
    bed.music = {fmt::format("1:a:{}", sources.sound.audioStream), opts.volume, sources.sound.audioChannels};
    bed.length = trimmedMusicLength(opts, sources);
    bed.fadeIn = opts.fadeIn;
    bed.fadeOut = opts.fadeOut;
    bed.loop = opts.musicFill == "loop";
    mix.bed = bed;
  }
  // Ducking needs one sound to dip under another. With a single sound it stays 0, so the receipt
  // does not record an effect that had no part in the output.
  if (mix.original && mix.bed) mix.ducking = opts.ducking;
  return mix;
}

// Whether the music can be repeated by reading its file again, which works just for an untrimmed
// song. A 180 s song under 600 s of video with no trim qualifies; with an end at 90 it does not,
// and the part is repeated from memory instead.
bool replaceAudioLoopsWholeSong(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  if (opts.audioPath.empty() || opts.musicFill != "loop" || opts.audioStart > 0) return false;
  const double sound = sources.sound.duration;
  if (!(sound > 0 && sound < replaceAudioMixLength(opts, sources))) return false;  // nothing to repeat
  return opts.audioEnd <= 0 || opts.audioEnd >= sound;
}

// Used by both the export and the loudness measurement, so the two read the same parts of the
// files. The music's options carry its own seek or the endless repeat and must stand before its
// "-i".
std::vector<std::string> replaceAudioMixInputs(const ReplaceAudioOpts& opts, const ExportSources& sources) {
  std::vector<std::string> args;
  if (opts.videoStart > 0) args.insert(args.end(), {"-ss", formatSeconds(opts.videoStart)});
  args.insert(args.end(), {"-i", opts.videoPath});
  if (!opts.audioPath.empty()) {
    const auto music = jobs::musicInputOptions(opts.audioStart, trimmedMusicLength(opts, sources),
                                               replaceAudioMixLength(opts, sources),
                                               replaceAudioLoopsWholeSong(opts, sources));
    args.insert(args.end(), music.begin(), music.end());
    args.insert(args.end(), {"-i", opts.audioPath});
  }
  return args;
}

Result<std::vector<std::string>> replaceAudioMixArgs(const ReplaceAudioOpts& opts,
                                                     const std::vector<std::string>& encoderArgs,
                                                     const ExportSources& sources,
                                                     const std::optional<std::string>& normalise) {
  RV_TRY(auto graph, exportFilterGraph(sources.picture, false, opts.cropX, opts.cropY, opts.cropW, opts.cropH,
                                       opts.outputW, opts.outputH));
  std::vector<std::string> args = replaceAudioMixInputs(opts, sources);
  // The whole-song answer must match the one given to the inputs. If the graph believed the file
  // was not being repeated, it would loop or pad the music itself.
  std::string sound = jobs::soundMixGraph(replaceAudioMix(opts, sources), replaceAudioLoopsWholeSong(opts, sources));
  // The loudness step follows the limiter and precedes the output label, which closes the graph.
  if (normalise) sound += "," + *normalise;
  args.insert(args.end(), {"-filter_complex", sound + "[rv_aout]"});
  args.insert(args.end(), {"-map", fmt::format("0:v:{}", sources.picture.videoStream), "-map", "[rv_aout]"});
  // The picture keeps its simple filter chain beside the complex graph. FFmpeg allows both in one
  // command because they work on different streams.
  args.insert(args.end(), {"-vf", graph});
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  appendAudioCodec(args);
  if (double t = replaceAudioMixLength(opts, sources); t > 0) args.insert(args.end(), {"-t", formatSeconds(t)});
  args.insert(args.end(), {"-movflags", "faststart", "-shortest", "-y", opts.outputPath});
  return args;
}

// Builds the receipt's sound record for either kind of export. A mix takes its record from
// soundMixRecord, while a plain replacement is written out here in the same shape, with an
// "inputs" array and a "length".
Json replaceAudioSoundRecord(const ReplaceAudioOpts& opts, const ExportSources& sources, std::string_view loudness) {
  Json record;
  if (replaceAudioMixes(opts)) {
    record = jobs::soundMixRecord(replaceAudioMix(opts, sources));
    // "source" is the position in the plan's input list: 0 is the video and 1 the sound file.
    for (auto& input : record["inputs"]) input["source"] = input["role"] == "original" ? 0 : 1;
  } else {
    record = Json::object();
    Json replacement = Json::object();
    replacement["role"] = "replacement";
    replacement["stream"] = fmt::format("1:a:{}", sources.sound.audioStream);
    replacement["level"] = opts.volume;
    replacement["source"] = 1;
    record["inputs"] = Json::array({replacement});
    record["length"] = replaceAudioOutputLength(opts, sources);
  }
  // The trims are recorded as the user chose them, so an end of 0 stands for "to the end". The
  // original sound shares the video's trim because it comes from the same file.
  for (auto& input : record["inputs"]) {
    if (input["role"] == "original") {
      input["start"] = opts.videoStart;
      input["end"] = opts.videoEnd;
    } else {
      input["start"] = opts.audioStart;
      input["end"] = opts.audioEnd;
    }
  }
  record["loudness"] = std::string(loudness);
  return record;
}

}  // namespace media

// The time limit is derived from the given context, so that cancelling the export ends the probe
// too.
Result<MediaInfo> VideoService::probeExportInput(const Context& ctx, const std::string& path) {
  return probeMediaInfo(Context::withTimeout(ctx, m_limits.info), path);
}

// Returns a check that probes the staged output later and keeps `this`, so the service must
// outlive the job. A known length may be off by half a second or 2 percent, whichever is more: 10
// s may differ by 0.5 s, 100 s by 2 s. A length of 0 skips that test.
std::function<Result<void>(const Context&, const std::string&)> VideoService::outputCheck(std::string name,
                                                                                            double length) {
  return [this, name = std::move(name), length](const Context& ctx, const std::string& staged) -> Result<void> {
    auto out = probeExportInput(ctx, staged);
    // Cancelling also makes the probe fail, so it is looked at first; otherwise a cancelled export
    // would be reported as unreadable.
    if (ctx.done()) return fail(*ctx.err());
    auto bad = [&](std::string_view what) {
      logf("[Video] the export {} came out {}; not saved", name, what);
      return fail(fmt::format("The export came out {}, so it was not saved — try again, or choose other files", what),
                  ErrorCode::Invalid);
    };
    if (!out) return bad("unreadable");
    if (!out->hasVideo) return bad("without a picture");
    if (!out->hasAudio) return bad("without sound");
    // AAC frames and the 25 fps grid make a few tens of milliseconds either way.
    if (length > 0 && std::abs(out->duration - length) > std::max(0.5, 0.02 * length))
      return bad(fmt::format("{:.1f} s long instead of {:.1f} s", out->duration, length));
    return {};
  };
}

// Checks the settings, then hands runExport a function that probes both inputs and fills in a job
// plan. The plan's callbacks hold copies of the options and probe results, since `sources` is
// local to that function and is gone once the plan is returned.
Result<std::string> VideoService::MakeVideoFromImage(ImageVideoOpts opts) {
  RV_TRY(auto release, m_files.Acquire({opts.imagePath, opts.audioPath, opts.outputPath}));
  // Held until this method returns, on every path out, so the three files stay acquired through
  // runExport.
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);
  RV_TRY(const std::string quality, exportQuality(opts.quality));
  RV_TRY(const jobs::LoudnessTarget loudness, jobs::parseLoudnessTarget(opts.loudness));
  RV_CHECK(media::checkFades(opts.fadeIn, opts.fadeOut));

  return runExport([&](const Context& ctx) -> Result<jobs::JobPlan> {
    // A bad size fails before anything is staged.
    RV_CHECK(media::videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
    // Both inputs are probed once: an input without the stream it must give
    // is refused before FFmpeg starts, and the probes say how to read them.
    auto picture = probeExportInput(ctx, opts.imagePath);
    if (auto refused = media::refuseImage(opts.imagePath, picture)) return fail(*refused);
    auto sound = probeExportInput(ctx, opts.audioPath);
    if (auto refused = media::refuseSound(opts.audioPath, sound)) return fail(*refused);
    // Both dereferences rely on the refusals above, which return an error for any probe that
    // failed.
    const media::ExportSources sources{*picture, *sound};
    if (auto refused = media::refuseTooShortToMeasure(loudness, opts.audioPath,
                                                      media::imageVideoOutputLength(opts, sources.sound.duration)))
      return fail(*refused);

    jobs::JobPlan plan;
    // The order is a contract: paths.inputs[0] is the audio and paths.inputs[1] the image in the
    // callbacks below, and the receipt's source 0 refers to the audio.
    plan.inputs = {{opts.audioPath, jobs::JobInput::Kind::File}, {opts.imagePath, jobs::JobInput::Kind::StillImage}};
    plan.output = opts.outputPath;
    // Taken after the inputs were accepted, so a refused picture or sound leaves the user's
    // confirmation in place for the next try.
    plan.overwrite = takeReplaceConfirmation(opts.outputPath);
    // The audio's length: the -t bound and the progress figures.
    plan.probe = [d = sources.sound.duration](const Context&) { return d; };
    plan.expectedDuration = [opts](double probed) { return media::imageVideoExpectedDuration(opts, probed); };
    plan.verify = outputCheck(opts.outputPath, media::imageVideoOutputLength(opts, sources.sound.duration));
    plan.timeLimit = jobs::jobTimeLimit(media::imageVideoOutputLength(opts, sources.sound.duration));
    {
      Json soundtrack = Json::object();
      soundtrack["role"] = "soundtrack";
      soundtrack["stream"] = fmt::format("0:a:{}", sources.sound.audioStream);
      soundtrack["level"] = opts.volume;
      soundtrack["source"] = 0;
      soundtrack["start"] = opts.audioStart;
      soundtrack["end"] = opts.audioEnd;
      soundtrack["fade_in"] = opts.fadeIn;
      soundtrack["fade_out"] = opts.fadeOut;
      plan.sound = Json::object();
      plan.sound["inputs"] = Json::array({soundtrack});
      plan.sound["length"] = media::imageVideoOutputLength(opts, sources.sound.duration);
      plan.sound["loudness"] = std::string(jobs::loudnessName(loudness));
    }
    if (loudness != jobs::LoudnessTarget::Off) {
      // The measurement reads the staged audio and gets the same gain, fades and limiter as the
      // export, because each of them changes the loudness that is to be corrected.
      plan.measure = jobs::loudnessMeasure(
          loudness,
          [opts, sources](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
            ImageVideoOpts staged = opts;
            staged.audioPath = paths.inputs[0];
            return media::imageVideoSoundArgs(staged, paths.probedDuration, sources);
          },
          media::soundFilterFor(opts, sources));
      plan.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
    }
    plan.arguments = [opts, quality, loudness, sources](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
      const auto encoder = videoEncoderArgs(quality, true);
      const auto normalise = jobs::loudnessApplyFilterFor(loudness, paths.measured);
      // The arguments are built twice: first with the user's own paths for the log, then with the
      // staged paths for the run. Anything added to one, such as the loudness step, has to be
      // added to the other.
      RV_TRY(auto shown, media::imageVideoArgs(opts, paths.probedDuration, encoder, media::StillFeed::ComposedOnce,
                                               sources));
      if (normalise) media::appendAudioFilter(shown, *normalise);
      logf("[Video] Creating video from image: ffmpeg {}", fmt::join(shown, " "));
      ImageVideoOpts staged = opts;
      staged.audioPath = paths.inputs[0];
      staged.imagePath = paths.inputs[1];
      staged.outputPath = paths.output;
      RV_TRY(auto args, media::imageVideoArgs(staged, paths.probedDuration, encoder, media::StillFeed::ComposedOnce,
                                              sources));
      if (normalise) media::appendAudioFilter(args, *normalise);
      args.pop_back();  // the output; the pipeline adds it after the provenance tag
      return args;
    };
    return plan;
  });
}

// Follows the same course as MakeVideoFromImage, with two ways to treat the sound. `mixes` is
// settled once here and then selects the checks, the length, the measurement and the arguments,
// which must agree with each other.
Result<std::string> VideoService::ReplaceVideoAudio(ReplaceAudioOpts opts) {
  const bool mixes = media::replaceAudioMixes(opts);
  std::vector<std::string> paths{opts.videoPath, opts.audioPath, opts.outputPath};
  // The video's own sound alone needs no sound file.
  if (mixes && opts.audioPath.empty()) paths.erase(paths.begin() + 1);
  RV_TRY(auto release, m_files.Acquire(paths));
  fileaccess::ScopedRelease done(std::move(release));
  if (m_ffmpeg.FFmpegPath().empty()) return fail(std::string(media::kFFmpegMissing), ErrorCode::Unavailable);
  RV_TRY(const std::string quality, exportQuality(opts.quality));
  RV_TRY(const jobs::LoudnessTarget loudness, jobs::parseLoudnessTarget(opts.loudness));
  RV_CHECK(media::checkFades(opts.fadeIn, opts.fadeOut));
  if (mixes) RV_CHECK(media::checkReplaceAudioMix(opts));

  return runExport([&](const Context& ctx) -> Result<jobs::JobPlan> {
    RV_CHECK(media::videoFilterGraph(opts.cropX, opts.cropY, opts.cropW, opts.cropH, opts.outputW, opts.outputH));
    auto picture = probeExportInput(ctx, opts.videoPath);
    if (auto refused = media::refuseVideo(opts.videoPath, picture)) return fail(*refused);
    if (opts.keepOriginal && !picture->hasAudio)
      return fail(media::refusal(fmt::format("{} has no sound of its own to keep — turn off \"Keep original sound\", "
                                             "or choose a video with sound",
                                             baseName(opts.videoPath)),
                                 picture));
    // Without a sound file the second member keeps its default values; the mix then has no music
    // bed and does not read them.
    media::ExportSources sources{*picture, {}};
    if (!opts.audioPath.empty()) {
      auto sound = probeExportInput(ctx, opts.audioPath);
      if (auto refused = media::refuseSound(opts.audioPath, sound)) return fail(*refused);
      sources.sound = *sound;
    }
    // The one length used for the loudness refusal, the output check and the time limit. It has to
    // come from the same function that the chosen argument builder uses for "-t".
    const double length = mixes ? media::replaceAudioMixLength(opts, sources) : media::replaceAudioOutputLength(opts, sources);
    if (auto refused = media::refuseTooShortToMeasure(loudness, opts.audioPath.empty() ? opts.videoPath : opts.audioPath,
                                                      length))
      return fail(*refused);
    if (mixes) {
      // Asked before the plan is made, since repeating a long part from memory would hold all its
      // samples. A whole song read again from its file is exempt.
      if (jobs::loopsTooLongPart(media::replaceAudioMix(opts, sources), media::replaceAudioLoopsWholeSong(opts, sources)))
        return fail(jobs::loopTooLongMessage(baseName(opts.audioPath)), ErrorCode::Invalid);
    }

    jobs::JobPlan plan;
    // The video comes first and the sound, if any, second. stagedOpts, the stream names and the
    // "source" numbers in the receipt depend on this order.
    plan.inputs = {{opts.videoPath, jobs::JobInput::Kind::File}};
    if (!opts.audioPath.empty()) plan.inputs.push_back({opts.audioPath, jobs::JobInput::Kind::File});
    plan.output = opts.outputPath;
    plan.overwrite = takeReplaceConfirmation(opts.outputPath);
    plan.probe = [d = sources.picture.duration](const Context&) { return d; };
    plan.expectedDuration = [opts](double probed) { return media::replaceAudioExpectedDuration(opts, probed); };
    plan.verify = outputCheck(opts.outputPath, length);
    plan.timeLimit = jobs::jobTimeLimit(std::max(length, sources.picture.duration));
    plan.sound = media::replaceAudioSoundRecord(opts, sources, jobs::loudnessName(loudness));
    // The archived copies in place of the user's files.
    auto stagedOpts = [opts](const jobs::JobPaths& paths) {
      ReplaceAudioOpts staged = opts;
      staged.videoPath = paths.inputs[0];
      // The second entry exists only when a sound file was given, so the index is guarded by the
      // same test that added it to the plan.
      if (!opts.audioPath.empty()) staged.audioPath = paths.inputs[1];
      staged.outputPath = paths.output;
      return staged;
    };
    if (loudness != jobs::LoudnessTarget::Off) {
      if (mixes) {
        // A mix is measured through its whole graph, with the inputs, repetition and length of the
        // export, because its loudness depends on both sounds and on the ducking. A plain
        // replacement needs just its own file and chain.
        plan.measure = jobs::loudnessMeasureGraph(
            loudness, [stagedOpts, sources, length](const jobs::JobPaths& paths) -> Result<jobs::GraphSound> {
              const ReplaceAudioOpts staged = stagedOpts(paths);
              jobs::GraphSound sound{media::replaceAudioMixInputs(staged, sources),
                                     jobs::soundMixGraph(media::replaceAudioMix(staged, sources),
                                                         media::replaceAudioLoopsWholeSong(staged, sources))};
              if (length > 0) sound.inputs.insert(sound.inputs.end(), {"-t", media::formatSeconds(length)});
              return sound;
            });
      } else {
        plan.measure = jobs::loudnessMeasure(
            loudness,
            [stagedOpts, sources](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
              return media::replaceAudioSoundArgs(stagedOpts(paths), paths.probedDuration, sources);
            },
            jobs::soundChain({opts.volume, sources.sound.audioChannels}));
      }
      plan.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
    }
    plan.arguments = [opts, quality, loudness, sources, mixes,
                      stagedOpts](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
      const auto encoder = videoEncoderArgs(quality, false);
      const auto normalise = jobs::loudnessApplyFilterFor(loudness, paths.measured);
      // The loudness step enters in two ways: the mix builder puts it inside the graph before the
      // label, while the plain arguments get it appended to their audio filter.
      auto build = [&](const ReplaceAudioOpts& o) -> Result<std::vector<std::string>> {
        if (mixes) return media::replaceAudioMixArgs(o, encoder, sources, normalise);
        RV_TRY(auto args, media::replaceAudioArgs(o, encoder, sources));
        if (normalise) media::appendAudioFilter(args, *normalise);
        return args;
      };
      RV_TRY(auto shown, build(opts));
      logf("[Video] Replacing audio: ffmpeg {}", fmt::join(shown, " "));
      RV_TRY(auto args, build(stagedOpts(paths)));
      // Both builders end with the output path, so this removes exactly that element, as the
      // pipeline adds the path itself.
      args.pop_back();
      return args;
    };
    return plan;
  });
}

}  // namespace rv
