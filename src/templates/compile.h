// Compilation: a validated RenderPlan becomes the complete argument list of
// one FFmpeg run (inputs, one -filter_complex graph, encoding arguments, the
// output path last) plus the clean-up of the temporary PNGs drawn for it.
//
// Any thread. The encoder arguments come from the process-wide encoder choice
// of the FFmpeg service (videoEncoderArgs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "jobs/pipeline.h"
#include "jobs/sound.h"
#include "templates/plan.h"
#include "templates/raster.h"

namespace rv::templates {

struct Compiled {
  std::vector<std::string> args;        // the FFmpeg arguments, last = the output path
  Cleanup cleanup;                      // empty when nothing was drawn
  std::vector<jobs::JobInput> inputs;   // every file FFmpeg reads (generated sources are not files)
  std::vector<size_t> inputArgs;        // per input: where its path stands in args
  // The sound that loudness normalisation measures and corrects: its input
  // (an index into `inputs`) and where in `args` the audio filter goes (the
  // audio encoder's options start there). npos when the video has no sound.
  size_t audioInput = std::string::npos;
  size_t audioFilterArg = std::string::npos;
  // The options before the sound's input in the loudness measure: the
  // sound repeated to fill the video, or where the waveform's segment starts.
  std::vector<std::string> soundInputOptions = {"-stream_loop", "-1"};
  // The sound is the video input's own, which may have none.
  bool audioMayBeMissing = false;
  // The template's own audio filter (the slideshow's fade-out at its end),
  // applied before loudness normalisation; "" for none.
  std::string audioFilter;
  // The receipt's record of the sound (JobPlan::sound); null for none.
  Json sound;
  // An AnimatedCaption's sound mix (a music bed through the mix, or the
  // video's sound kept under the music), in this run's input numbering: the
  // render appends it to the graph at `args[graphArg]` with `audioFilter`
  // and the loudness filter after it, labelled kMixLabel, and maps that
  // label at audioFilterArg (mixGraph). `measureMix` is the same mix for a
  // run of the sound alone, whose inputs are `mixInputs` (each an index into
  // `inputs` and the options before its "-i"), numbered from 0.
  std::optional<jobs::SoundMix> mix;
  jobs::SoundMix measureMix;
  bool mixLoopsWholeSong = false;
  size_t graphArg = std::string::npos;
  std::vector<std::pair<size_t, std::vector<std::string>>> mixInputs;
  // The graph honours RenderPlan::previewSeek (its inputs and sources start
  // there); false for a graph that must run from the start (the slideshow's
  // zooms and crossfades count frames from the first).
  bool startsLate = false;
  // The text or caption's size as asked and as drawn (smaller when it had
  // to shrink to fit the frame or its safe zone); 0 without text.
  int textAsked = 0;
  int textDrawn = 0;
  // The graph makes only frame RenderPlan::previewFrame, as its first frame.
  bool singleFrame = false;
};

// The slideshow's "fitToSong": "off" (each picture its secondsPerImage),
// "pictures" (the pictures spread over the video's length, which the caller
// sets to the song's), "song" (the song cut to the pictures). Either fit
// fades the music out over its last kSongFadeOut seconds (at most a quarter).
inline constexpr double kSongFadeOut = 3;
// The seconds each of `count` pictures stays for a slideshow of `total`
// seconds with crossfades of `transition` seconds (never down to the
// transition itself).
double slideshowSecondsPerImage(double total, size_t count, double transition);

// The slideshow's encoder threads on a machine where x264 would take more.
inline constexpr unsigned kSlideshowEncoderThreads = 8;

// One slideshow picture's fit and zoom (after its upright turn): "smooth"
// (fitted once with lanczos to the frame x (1 + zoomAmount), then per frame
// a sub-pixel perspective scale about the frame's centre) or "classic"
// (fitted to the frame, zoompan's whole-pixel crops, centred). The picture
// reaches 1 + zoomAmount after framesPerImage frames and holds it. With
// `frame` >= 0 the chain makes that frame of the picture's own (from 0) from
// the picture's one input frame.
std::string slideshowZoom(std::string_view motion, double zoomAmount, long framesPerImage, int width, int height,
                          int fps, std::string_view background, long long frame = -1);

// The label of a compiled mix's output in the render's graph.
inline constexpr std::string_view kMixLabel = "rv_aout";
// The mix's graph (jobs::soundMixGraph), then `filter` when not empty, in
// the measuring run's numbering (`forMeasure`) or the render's.
std::string mixGraph(const Compiled& c, const std::string& filter, bool forMeasure);

// Selects the template's compiler; an id outside the four: "unsupported template".
[[nodiscard]] Result<Compiled> compile(const RenderPlan& plan);
[[nodiscard]] Result<Compiled> compileTextOverlay(const RenderPlan& plan);
[[nodiscard]] Result<Compiled> compileAnimatedCaption(const RenderPlan& plan);
[[nodiscard]] Result<Compiled> compileSlideshow(const RenderPlan& plan);
[[nodiscard]] Result<Compiled> compileWaveform(const RenderPlan& plan);

// "-r" FPS, the video-encoder arguments for the plan's quality (no still-image
// tuning), "-movflags" "+faststart", the output path.
std::vector<std::string> encodeArgs(const RenderPlan& plan);

// "#0d1117" -> "0x0d1117".
std::string ffmpegHex(std::string_view colour);

// The caption stream of an animated caption: an ffconcat list showing frame
// i for `wordSeconds` (written with six decimals) and the last frame until
// `durationSeconds`. Each image is read at `fps`, so the stream's time base
// is 1/fps and word i starts exactly at frame i x wordDuration.
std::string captionConcatList(const std::vector<std::string>& framePaths, double wordSeconds,
                              double durationSeconds, int fps);

// A caption timed by subtitle cues: per listed image, how many frames it
// shows. Gaps between cues show a transparent image.
struct CaptionSegment {
  std::string path;
  long long frames = 0;
};
struct TimedCaptions {
  std::vector<CaptionSegment> segments;  // covering the whole video; empty without cues
  std::string folder;                    // a "reelvane-caption-*" folder with every image
  Cleanup cleanup;                       // removes it; empty when nothing was drawn
  int fontSize = 0;                      // the smallest size drawn (0: nothing drawn)
};

// Draws the plan's cues (in start order) and lists the drawings: on frame n
// every cue with start <= n / fps < end is shown, cues shown together one
// below the other in start order (at the "bottom" position the earliest
// lowest, later ones above it), and in each the word whose timing holds n
// highlighted (rasterCaptionHighlights; one image per change, named
// caption-NNNNN.png in showing order). Frames without a cue show
// blank.png; the list ends with the video.
[[nodiscard]] Result<TimedCaptions> drawTimedCaptions(const RenderPlan& plan, int fontSize, std::string_view position,
                                                      std::string_view baseColor, std::string_view highlight,
                                                      std::string_view style);
// The ffconcat list of the segments, each read at `fps`.
std::string timedCaptionConcatList(const std::vector<CaptionSegment>& segments, int fps);

// The list's file name inside the caption folder.
inline constexpr std::string_view kCaptionListName = "captions.ffconcat";

}  // namespace rv::templates
