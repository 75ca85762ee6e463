// VideoService: everything the editors ask of local media. The allow-list and
// media route decide which files the web view may read; the probing methods
// describe files; the job runner turns the editors' options into one FFmpeg
// export at a time, with progress events and provenance.
//
// Bound methods run on the server's worker threads, several at once; the
// allow-list (allowlist/) has its own lock and the job slot its own mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "core/context.h"
#include "core/latest_work.h"
#include "core/http.h"
#include "core/json.h"
#include "core/media_probe.h"
#include "core/mime.h"
#include "core/result.h"
#include "core/service.h"
#include "jobs/pipeline.h"

namespace rv {
class FFmpegService;
namespace fileaccess {
class Manager;
}

// What a file holds. Sizes are the displayed ones: a photo's EXIF orientation
// and a video's display rotation are applied, and non-square pixels are made
// square, because that is how the editors show it and how exports read it.
// The stored size sits beside it. Cover art in a sound file is not video.
struct MediaInfo {
  double duration = 0;
  int width = 0;
  int height = 0;
  bool hasAudio = false;
  bool hasVideo = false;
  bool audioOnly = false;
  // "image" (a still picture), "video", "audio" (sound only, cover art
  // aside) or "" (nothing an editor can use).
  std::string kind;
  int storedWidth = 0;
  int storedHeight = 0;
  int rotation = 0;  // clockwise degrees (0, 90, 180, 270) from stored to shown

  // Not sent: what the exports need to read the file right.
  int orientation = 1;       // a photo's EXIF orientation (1-8)
  int videoStream = 0;       // ordinal among the video streams (-map N:v:<this>)
  int audioStream = 0;       // ordinal of the default audio stream (-map N:a:<this>)
  int audioChannels = 0;     // of that stream
  bool alpha = false;        // the picture has transparency
  bool interlaced = false;   // fields, not frames
  int sarNum = 1, sarDen = 1;  // the sample aspect ratio (1:1 for square pixels)
  bool hdr = false;          // PQ or HLG transfer
  bool singleFrame = false;  // the video stream holds one picture
  std::string formatName;    // ffprobe's format_name
  std::string codecName;     // the picture's codec ("mjpeg", "png", ...)
};
RV_JSON_RECORD(MediaInfo, duration, width, height, hasAudio, hasVideo, audioOnly, kind, storedWidth, storedHeight,
               rotation)

struct ImageVideoOpts {
  std::string imagePath;
  std::string audioPath;
  std::string outputPath;
  double audioStart = 0;
  double audioEnd = 0;
  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  int outputW = 0, outputH = 0;
  double volume = 1;  // absent: unchanged, never silence
  std::string quality;
  // Loudness normalisation: "" or "off" (absent: off), "social" (-14 LUFS),
  // "podcast" (-16 LUFS).
  std::string loudness;
  // The sound's fades in seconds (absent: none, the output as before).
  double fadeIn = 0;
  double fadeOut = 0;
};
RV_JSON_RECORD(ImageVideoOpts, imagePath, audioPath, outputPath, audioStart, audioEnd, cropX, cropY, cropW, cropH,
               outputW, outputH, volume, quality, loudness, fadeIn, fadeOut)

struct ReplaceAudioOpts {
  std::string videoPath;
  std::string audioPath;
  std::string outputPath;
  double audioStart = 0;
  double audioEnd = 0;
  double videoStart = 0;
  double videoEnd = 0;
  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  int outputW = 0, outputH = 0;
  double volume = 1;  // absent: unchanged, never silence
  std::string quality;
  std::string loudness;  // as ImageVideoOpts::loudness
  // The sound mix; absent fields give the replacement above, exactly as
  // before. The audio file is then the music bed (`volume` its level, the
  // audio trim its part); audioPath "" with keepOriginal: the video's own
  // sound only.
  bool keepOriginal = false;   // keep the video's own sound under the music
  double originalVolume = 1;   // its level (gain factor)
  double fadeIn = 0;           // the music's fade-in, seconds
  double fadeOut = 0;          // the music's fade-out, seconds
  // Music shorter than the video: "loop" repeats it, "silence" lets the
  // video run on without it; "" = the shorter input ends the output (as
  // before), or "silence" when the original sound is kept.
  std::string musicFill;
  double ducking = 0;          // 0..1: how far the music dips under the original sound
};
RV_JSON_RECORD(ReplaceAudioOpts, videoPath, audioPath, outputPath, audioStart, audioEnd, videoStart, videoEnd, cropX,
               cropY, cropW, cropH, outputW, outputH, volume, quality, loudness, keepOriginal, originalVolume, fadeIn,
               fadeOut, musicFill, ducking)

// The whole sound of a file at a glance, to pick a part from: `peaks`
// values in [0, 1] (the loudest 1), peak k covering the seconds from
// k x secondsPerPeak; `duration` is the file's length.
struct WaveformOverview {
  double duration = 0;
  double secondsPerPeak = 0;
  std::vector<double> peaks;
};
RV_JSON_RECORD(WaveformOverview, duration, secondsPerPeak, peaks)

// Time limits of the probing methods: a stalled or hostile file must not hold
// a bridge worker for ever.
struct ProbeLimits {
  std::chrono::milliseconds info{30'000};       // GetMediaInfo, and the probe before an export
  std::chrono::milliseconds waveform{120'000};  // decoding all of a file's sound
  std::chrono::milliseconds thumbnail{30'000};  // one frame
  // GenerateWaveformOverview: this plus a second per half minute of sound.
  std::chrono::milliseconds overview{60'000};
};

// The largest waveform GenerateWaveformData draws; a larger request is refused.
inline constexpr int kMaxWaveformBuckets = 100'000;
// GenerateWaveformOverview's peak count: 0 means the default.
inline constexpr int kOverviewPeaksDefault = 2000;
inline constexpr int kOverviewPeaksMin = 100;
inline constexpr int kOverviewPeaksMax = 10'000;

class VideoService : public Service {
public:
  // The allow-list is shared with every other producer of files; the
  // service adds the system temporary folder and its drop folder to it.
  VideoService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow);
  ~VideoService() override;
  std::string_view serviceName() const override { return "VideoService"; }
  void bindMethods(MethodTable& table) override;
  Result<void> ServiceShutdown() override;

  // The /_media route.
  HttpResponse serveMedia(const HttpRequest& request);

  // Front-end methods: files.
  Result<std::string> GetMediaURL(std::string path);
  Result<std::string> GetFileDataURL(std::string path);
  Result<std::string> SaveDroppedFile(std::string name, std::string base64Data);

  // Front-end methods: probing.
  Result<MediaInfo> GetMediaInfo(std::string path);
  // GetMediaInfo's duration as a function (0 when unknown), for the
  // services that need a media file's length (the template renders).
  MediaProbe mediaProbe();
  Result<std::vector<double>> GenerateWaveformData(std::string path, int buckets);
  Result<std::vector<double>> GenerateVideoWaveformData(std::string path, int buckets);
  // The overview of a long sound: decoded once at a low rate and streamed
  // into the peaks (memory for the peaks only, however long the file),
  // bounded in time, kept for the file as it is (a few files), and given up
  // when a newer overview is asked for ("overview cancelled").
  Result<WaveformOverview> GenerateWaveformOverview(std::string path, int peaks);
  Result<std::string> GetVideoThumbnail(std::string path, double atSeconds);
  // A result's "Credentials" line: the embedded content credentials and the
  // receipt of a file, checked (provenance::outputCheckToJson).
  Result<Json> CheckCredentials(std::string path);

  // Front-end methods: exports.
  Result<std::string> MakeVideoFromImage(ImageVideoOpts opts);
  Result<std::string> ReplaceVideoAudio(ReplaceAudioOpts opts);
  void CancelJob();

  // Front-end methods: dialogs and the file manager.
  Result<std::string> PickFile(std::string title, std::string filter);
  Result<std::string> PickSaveLocation(std::string defaultName);
  Result<void> OpenInFileManager(std::string path);

  FFmpegService& ffmpeg() { return m_ffmpeg; }
  fileaccess::Manager& files() { return m_files; }
  AllowList& allowList() { return m_allow; }
  // Yes once for a path the user chose in the save dialog although it existed
  // (the dialog asked "Replace?" and the user confirmed); No otherwise, and
  // for every later ask about that path.
  provenance::Overwrite takeReplaceConfirmation(const std::string& path);

  // Tests shorten the probing limits; any thread, before the calls it affects.
  void setProbeLimits(ProbeLimits limits) { m_limits = limits; }

private:
  // One export on the job pipeline with this service's texts and events.
  Result<std::string> runExport(const std::function<Result<jobs::JobPlan>(const Context&)>& makePlan);
  // GetMediaInfo's work, bounded by ctx.
  Result<MediaInfo> probeMediaInfo(const Context& ctx, const std::string& path);
  // An export's probe of one input, within the probe limit.
  Result<MediaInfo> probeExportInput(const Context& ctx, const std::string& path);
  // A job plan's check of the staged output: a picture, sound and (when
  // length > 0) about that many seconds.
  std::function<Result<void>(const Context&, const std::string&)> outputCheck(std::string name, double length);
  // The private thumbnail folder, made (again) when missing or no longer private.
  Result<std::string> thumbnailFolder();

  FFmpegService& m_ffmpeg;
  fileaccess::Manager& m_files;

  AllowList& m_allow;

  ProbeLimits m_limits;
  jobs::JobSlot m_job;  // the running export

  // SaveDroppedFile's private folder, made on first use and kept (the front
  // end goes on using the dropped files): $XDG_RUNTIME_DIR/reelvane-drops,
  // or a mkdtemp folder of this run in the temporary directory.
  Result<std::string> dropsFolder();
  std::mutex m_dropsMutex;
  std::string m_dropsDir;

  // GetVideoThumbnail's private folder (mkdtemp, 0700), made on first use and
  // removed with the service.
  std::mutex m_thumbMutex;
  std::string m_thumbDir;

  // The overviews made (file identity and peak count -> overview, a few,
  // the oldest dropped first), and the one being made.
  std::mutex m_overviewMutex;
  std::vector<std::pair<std::string, WaveformOverview>> m_overviews;
  LatestWork m_overviewWork;

  std::mutex m_saveMutex;
  std::set<std::string> m_replaceConfirmed;  // cleaned absolute paths
};

}  // namespace rv
