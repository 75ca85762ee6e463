// Internals of VideoService's probing, job and export methods: the argument
// builders, output parsers and bucket arithmetic, kept as pure functions so
// that tests and the benchmarks can reach them without running FFmpeg.
//
// Everything here is free of shared state and may be called from any thread,
// except the job-command observer, which is process-wide (tests, benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/sound.h"
#include "media/video_service.h"

namespace rv::media {

// ---- Private folders ---------------------------------------------------------

// A real folder (not a link) of this user that nobody else may enter.
bool isPrivateFolderOfOurs(const std::string& path);

// ---- Numbers as FFmpeg gets them -------------------------------------------

// Times: exactly three decimals ("5.000").
std::string formatSeconds(double seconds);
// "volume=1.00"
std::string volumeFilter(double volume);

// ---- Probing ---------------------------------------------------------------

// ffprobe -v quiet -print_format json -show_format -show_streams <path>
std::vector<std::string> ffprobeArgs(const std::string& path);
// Reads ffprobe's JSON document. The error is the parser's own text; the
// caller adds "failed to parse ffprobe output: ".
[[nodiscard]] Result<MediaInfo> parseProbeOutput(std::string_view json);
// Fills the derived fields of a probe (audioOnly, kind, the displayed width
// and height) from the stored ones and a photo's EXIF orientation.
void finishMediaInfo(MediaInfo& info, int orientation);
// The width of a picture with non-square pixels once they are made square:
// what scale=trunc(iw*sar/2)*2:ih gives.
int squarePixelWidth(int storedWidth, int sarNum, int sarDen);
// Reads the stream summary that `ffmpeg -i <path>` prints. Never fails: what
// does not match keeps its zero value.
MediaInfo parseFFmpegSummary(std::string_view text);

// ffmpeg -i <path> -ac 1 -f s16le -acodec pcm_s16le -ar 8000 -v quiet pipe:1
std::vector<std::string> waveformArgs(const std::string& path);
// A bucket count below 1 becomes 800.
int waveformBucketCount(int requested);

// Collects decoded s16le samples as they arrive (chunks may split a sample)
// and computes the normalised bucket maxima once the total count n is known.
// The bucket edges are floor(i * n / buckets), so every sample has to be kept
// until the end; they are kept as 16-bit magnitudes in fixed-size blocks,
// which costs exactly the decoded size and never copies on growth.
class WaveformAccumulator {
public:
  void feed(std::string_view bytes);
  size_t sampleCount() const { return m_count; }
  // Exactly `buckets` values (after waveformBucketCount); all zeros when
  // fewer than one sample arrived.
  std::vector<double> buckets(int buckets) const;

private:
  static constexpr size_t kBlock = 1 << 16;
  void push(int16_t sample);
  uint16_t at(size_t i) const { return m_blocks[i / kBlock][i % kBlock]; }

  std::vector<std::unique_ptr<uint16_t[]>> m_blocks;
  size_t m_count = 0;
  std::optional<unsigned char> m_pendingLow;  // first byte of a sample split across chunks
};

// The same arithmetic over samples already in memory (the reference the
// accumulator is tested against).
std::vector<double> waveformBuckets(std::span<const int16_t> samples, int buckets);

// ---- The whole-file overview ------------------------------------------------

// The overview's sample rate: low enough that a three-hour episode is a
// quick stream through a pipe, high enough for the peaks of speech.
inline constexpr int kOverviewRate = 4000;

// -v quiet -i <path> -map 0:a:<stream> -ac 1 -ar 4000 -f s16le -acodec pcm_s16le pipe:1
std::vector<std::string> overviewArgs(const std::string& path, int audioStream);

// The peaks of a stream of s16le samples whose count is known in advance
// (the probed length x the rate): samples [k x per, (k + 1) x per) make
// peak k, samples past the expected end count to the last peak. Holds only
// the peaks, however long the sound.
class OverviewAccumulator {
public:
  OverviewAccumulator(double seconds, int peaks);
  void feed(std::string_view bytes);
  size_t samplesPerPeak() const { return m_per; }
  // The peaks scaled so that the loudest is 1 (all zeros for silence).
  std::vector<double> peaks() const;

private:
  void push(int16_t sample);

  std::vector<unsigned> m_peaks;
  size_t m_per = 1;
  size_t m_count = 0;
  std::optional<unsigned char> m_pendingLow;
};

// reelvane_thumb_<last element of path>.jpg, the thumbnail's name inside the
// service's private thumbnail folder.
std::string thumbnailName(const std::string& input);
// -ss <t> -i <input> -vframes 1 -q:v 2 -y <output>
std::vector<std::string> thumbnailArgs(const std::string& input, double atSeconds, const std::string& output);

// ---- Progress events -------------------------------------------------------

// One progress line: the "video:progress" payload when the line carries
// out_time_ms=<digits>, else nothing.
std::optional<Json> parseProgress(std::string_view line, double expectedDuration);
// {percent (0-99), currentTime, totalTime, done: false}
Json progressPayload(double current, double expectedDuration);
// The payload after a successful commit.
Json progressDonePayload();

// ---- Exports ---------------------------------------------------------------

// crop, then scale/crop/setsar to the output size or the even-size pad.
[[nodiscard]] Result<std::string> videoFilterGraph(int cropX, int cropY, int cropW, int cropH, int outputW,
                                                   int outputH);

// What the probes before an export found; a default value reads a file as
// stored (no turn, first streams, stereo sound).
struct ExportSources {
  MediaInfo picture;  // the image or the video
  MediaInfo sound;    // the audio file
};
// The long side a picture is scaled down to when no output size is given.
inline constexpr int kMaxStillSide = 2160;
// The filters that read a source right before the crop: a photo's alpha
// composed over black, its EXIF turn; a video's fields woven into frames,
// its pixels made square, HDR mapped to SDR. Empty for a plain source.
std::vector<std::string> sourceFilters(const MediaInfo& picture);
// The scale step that brings a still, after the crop, to at most
// kMaxStillSide on its long side when no output size is given; "" when it
// is already small enough or its size is not known.
std::string stillSizeCap(const MediaInfo& picture, int cropW, int cropH, int outputW, int outputH);
// A JPEG decodes at 1/2, 1/4 or 1/8 of its size straight from its DCT
// (-lowres k), far faster and in a fraction of the memory. The largest k
// (0-3) at which the (cropped) picture still covers the export's frame: the
// output size, else the 2160 px cap, else the picture itself (k = 0).
int stillLowres(const MediaInfo& picture, int cropW, int cropH, int outputW, int outputH);
// x264 threads for a still export: each thread's frames at 1080x1920 cost
// tens of megabytes, and a repeated picture encodes no faster with more
// (108 MP to 1080x1920: 545 MiB peak instead of 797 MiB, same time).
inline constexpr int kStillEncoderThreads = 8;
// The whole -vf graph of an export: source filters, the crop/scale/pad graph
// (with the still cap before the pad). Errors as videoFilterGraph.
[[nodiscard]] Result<std::string> exportFilterGraph(const MediaInfo& picture, bool still, int cropX, int cropY,
                                                    int cropW, int cropH, int outputW, int outputH);

// Why an input cannot serve as the export's picture or sound: a sentence
// about the file for the person who chose it, or nothing when it fits.
// `probed` is the probe's answer or its error.
std::optional<Error> refuseImage(const std::string& path, const Result<MediaInfo>& probed);
std::optional<Error> refuseVideo(const std::string& path, const Result<MediaInfo>& probed);
std::optional<Error> refuseSound(const std::string& path, const Result<MediaInfo>& probed);

// Expected output length for progress, from the probed audio duration.
double imageVideoExpectedDuration(const ImageVideoOpts& opts, double probedAudio);
// How the still image reaches the encoder.
enum class StillFeed {
  // Decoded, cropped, scaled and converted to the encoder's pixel format once;
  // the one frame is repeated in memory (what the export runs).
  ComposedOnce,
  // Read, decoded and composed again for every frame (-loop 1): the reference
  // the composed-once output is compared with, frame by frame.
  PerFrame,
};
// The value of -pix_fmt in an encoder argument list ("" when absent).
std::string encoderPixelFormat(const std::vector<std::string>& encoderArgs);
// MakeVideoFromImage's argument list (last = the user's output path).
// probedAudio is the audio's duration, 0 when the probe failed; with no trim
// end it bounds the output with -t, because a repeated image with -shortest
// overshoots the audio in FFmpeg 5.1.
[[nodiscard]] Result<std::vector<std::string>> imageVideoArgs(const ImageVideoOpts& opts, double probedAudio,
                                                              const std::vector<std::string>& encoderArgs,
                                                              StillFeed feed = StillFeed::ComposedOnce,
                                                              const ExportSources& sources = {});

// The -t length of an image + audio export (0 = none): the trim, else the
// probed audio length from audioStart.
double imageVideoOutputLength(const ImageVideoOpts& opts, double probedAudio);
// The sound an image + audio export encodes, as a measuring run reads it:
// [-ss start] -i audio [-t length] -map 0:a:0.
std::vector<std::string> imageVideoSoundArgs(const ImageVideoOpts& opts, double probedAudio,
                                             const ExportSources& sources = {});
// Appends ",<filter>" to the value of -filter:a.
void appendAudioFilter(std::vector<std::string>& args, const std::string& filter);

// Expected output length for progress, from the probed video duration.
double replaceAudioExpectedDuration(const ReplaceAudioOpts& opts, double probedVideo);
// The output length t given to -t (0 = none). With both probed lengths
// (sources' durations above 0) the shorter of the trimmed video and the
// trimmed sound, so the end never depends on -shortest's buffering.
double replaceAudioOutputLength(const ReplaceAudioOpts& opts, const ExportSources& sources = {});
[[nodiscard]] Result<std::vector<std::string>> replaceAudioArgs(const ReplaceAudioOpts& opts,
                                                                const std::vector<std::string>& encoderArgs,
                                                                const ExportSources& sources = {});
// The sound a replace-audio export encodes: [-ss start] -i audio [-t length]
// -map 0:a:0, the length bounded by the video's (which -shortest applies).
std::vector<std::string> replaceAudioSoundArgs(const ReplaceAudioOpts& opts, double probedVideo,
                                               const ExportSources& sources = {});

// The sound mix of a replace-audio export (keepOriginal, fades, musicFill
// set); false: the replacement's own argument list, unchanged.
bool replaceAudioMixes(const ReplaceAudioOpts& opts);
// Fades of 0 to 3600 s; else "fades must lie between 0 and 3600 seconds".
[[nodiscard]] Result<void> checkFades(double fadeIn, double fadeOut);
// Checks the mix fields: "music fill must be loop or silence", a ducking
// amount outside 0..1, a negative level or fade.
[[nodiscard]] Result<void> checkReplaceAudioMix(const ReplaceAudioOpts& opts);
// The mix's output length: the trimmed video's when the original is kept or
// the music fills (loop or silence), else replaceAudioOutputLength.
double replaceAudioMixLength(const ReplaceAudioOpts& opts, const ExportSources& sources);
// The mix itself (streams "0:a:N" for the video's sound, "1:a:N" for the music).
jobs::SoundMix replaceAudioMix(const ReplaceAudioOpts& opts, const ExportSources& sources);
// Whether the music file is read whole and repeated by FFmpeg (-stream_loop):
// it loops, it must fill the video, and its trim is the whole song.
bool replaceAudioLoopsWholeSong(const ReplaceAudioOpts& opts, const ExportSources& sources);
// The inputs of a mixed export: [-ss] -i video, then for the music
// [-stream_loop -1] [-ss] [-t part] -i audio.
std::vector<std::string> replaceAudioMixInputs(const ReplaceAudioOpts& opts, const ExportSources& sources);
// The argument list of a mixed export (last = output): the inputs, the mix as
// -filter_complex (with `normalise` after it when given), the picture as in
// replaceAudioArgs.
[[nodiscard]] Result<std::vector<std::string>> replaceAudioMixArgs(const ReplaceAudioOpts& opts,
                                                                   const std::vector<std::string>& encoderArgs,
                                                                   const ExportSources& sources,
                                                                   const std::optional<std::string>& normalise);
// The receipt's "sound" record of a replace-audio export: each audio input
// ("source": its index among the receipt's sources) and the mix settings.
Json replaceAudioSoundRecord(const ReplaceAudioOpts& opts, const ExportSources& sources, std::string_view loudness);

// ---- Dialogs ---------------------------------------------------------------

// "Images (*.png;*.jpg)|Audio (*.mp3 *.wav)" -> {Images, *.png;*.jpg}, {Audio, *.mp3;*.wav}
std::vector<FileFilter> parseFileFilters(std::string_view spec);

}  // namespace rv::media
