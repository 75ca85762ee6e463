// The template catalogue, the request the front end sends to
// TemplateService.Render, and the validation that turns it into a renderPlan:
// defaults filled in, bounds enforced, asset paths verified and resolved, the
// output path fixed. Compilation and drawing read only validated plans.
//
// Pure functions apart from the file-system checks; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "templates/layout.h"
#include "templates/subtitles.h"

namespace rv {

struct TemplateMeta {
  std::string id;
  std::string label;
  std::string description;
};
RV_JSON_RECORD(TemplateMeta, id, label, description)

// Every key may be absent; an absent or zero value means "use the default".
// Decoding is strict: a key of the wrong JSON type (a text for `width`, a
// fraction for `fps`, a number for `templateId`) is refused as a bad argument.
// Which output names a request may carry: the window's simple names
// (letters, digits, ".", "_", "-"), or, for names a person typed on the
// command line, any one file name ending in ".mp4" (spaces, parentheses,
// accents).
enum class OutputNames { Simple, AnyFileName };

struct RenderRequest {
  std::string templateId;
  std::string compositionId;
  Json props;                                // an object, or null when absent
  std::map<std::string, std::string> assets;  // asset key -> absolute path
  std::string outputName;
  std::string codec;
  std::string quality;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  int64_t durationInFrames = 0;
  // Platform presets ("tiktok", "youtube", "x", … : layout.json) to render
  // from this one request in one job, each at its own size and inside its
  // safe zone; `width` and `height` are then not used. Empty: one video of
  // `width` x `height`, as before.
  std::vector<std::string> formats;
  OutputNames outputNames = OutputNames::Simple;  // not in the JSON: the command line's choice
};
void to_json(Json& j, const RenderRequest& r);
void from_json(const Json& j, RenderRequest& r);

namespace templates {

inline constexpr std::string_view kTextOverlay = "TextOverlay";
inline constexpr std::string_view kAnimatedCaption = "AnimatedCaption";
inline constexpr std::string_view kKenBurnsSlideshow = "KenBurnsSlideshow";
inline constexpr std::string_view kWaveformVisualizer = "WaveformVisualizer";

// The largest `subtitleOffset` of an AnimatedCaption, in seconds (100 hours).
inline constexpr double kMaxSubtitleOffset = 360000;

// The waveform's segment of a long sound: the video shows `segmentLength`
// seconds of the file from `segmentStart` on, at most ten minutes.
inline constexpr double kMaxSegmentLength = 600;
inline constexpr double kMaxSegmentStart = 360000;

// The four entries, always in this order.
const std::vector<TemplateMeta>& catalogue();

// A validated request.
struct RenderPlan {
  std::string templateId;
  int width = 0;
  int height = 0;
  int fps = 0;
  int durationInFrames = 0;
  double durationSeconds = 0;  // durationInFrames / fps
  std::string quality;
  std::string outputPath;                     // resolved output folder + output name
  std::map<std::string, std::string> assets;  // key -> path with symbolic links resolved
  Json props = Json::object();                // as received; empty object when absent
  // AnimatedCaption with a `subtitlePath` asset: the cues of the rendered
  // part (from the `subtitleOffset` property on, in the video's time; see
  // cuesInSpan), which time the words instead of `caption` and `wordDuration`.
  std::vector<SubtitleCue> cues;
  // The exact preview only (0 for a render): the inputs that have no state
  // over time start this many seconds in (-ss), and the graph's own sources
  // start there too, so the frames before it are never made. Files that
  // repeat (-stream_loop) start late only when `seekableUntil` gives their
  // duration: path -> seconds.
  double previewSeek = 0;
  std::map<std::string, double> seekableUntil;
  // The platform format this plan renders ("" for a plain size) and the
  // insets of its safe zone, inside which text and captions are placed.
  std::string platform;
  SafeInsets safe;
  // The exact preview only (-1 for a render): the frame shown. A compiler
  // that can make that frame alone (Compiled::singleFrame) builds a graph
  // whose first frame is it, with the per-frame values (zoom, fade,
  // crossfade) computed for it instead of carried from the first frame.
  long long previewFrame = -1;
  // What the sound mix must know of the files (an AnimatedCaption with a
  // music bed or the video's sound kept), probed by the service before
  // compiling; 0 = not known.
  struct SoundFacts {
    int videoAudioStream = 0;  // ordinal of the video's default sound (-map 0:a:N)
    int videoChannels = 0;
    int musicStream = 0;
    int musicChannels = 0;
    double musicSeconds = 0;
  } sound;
  // WaveformVisualizer: the video shows the part of the sound that starts
  // `segmentStart` seconds into the file and lasts the video's length
  // (`segmentStart` or `segmentLength` set); false: the sound from its
  // start, repeated to fill the video, as without those properties.
  bool segment = false;
  double segmentStart = 0;
};

// A segment must lie inside its sound: the sound's length in seconds and
// its file name (for the sentence). Refuses a start at or past the end and
// a segment that runs past it.
[[nodiscard]] Result<void> checkSegmentInSound(const RenderPlan& plan, double soundSeconds, std::string_view fileName);

// "45 s", "3 min", "2 min 20 s", "12 h": a length in a sentence.
std::string spokenSeconds(double seconds);
// "1:05:09" / "4:05" / "0:07": a time in a segment sentence.
std::string segmentClock(double seconds);

// ---- Property readers --------------------------------------------------------
// Each takes the props object, a property name and a default; absent (and,
// except for booleanProp, null) values give the default unchecked.

[[nodiscard]] Result<std::string> stringProp(const Json& props, std::string_view name, std::string_view def,
                                             size_t min, size_t max);
[[nodiscard]] Result<double> numberProp(const Json& props, std::string_view name, double def, double min,
                                        double max);
[[nodiscard]] Result<int64_t> integerProp(const Json& props, std::string_view name, int64_t def, int64_t min,
                                          int64_t max);
[[nodiscard]] Result<std::string> enumProp(const Json& props, std::string_view name, std::string_view def,
                                           const std::vector<std::string_view>& allowed);
// Six-digit hex colour, returned in lower case.
[[nodiscard]] Result<std::string> colorProp(const Json& props, std::string_view name, std::string_view def);
[[nodiscard]] Result<bool> booleanProp(const Json& props, std::string_view name, bool def);

// The templates with sound: `loudness` "off" (the default), "social"
// (-14 LUFS) or "podcast" (-16 LUFS).
[[nodiscard]] Result<std::string> loudnessProp(const Json& props);

// The latest point of a music file a trim may name, in seconds (10 hours).
inline constexpr double kLongestMusic = 36000;

// The music bed of an AnimatedCaption (its `audioPath` laid under the
// picture) and the level of the video's own sound. Every field's default is
// what the template did before they existed: the music (when there is one)
// replaces the video's sound, repeated to the end, at its own level.
struct CaptionSound {
  bool keepOriginal = false;  // `keepOriginal`: the video's sound stays under the music
  double originalVolume = 1;  // `originalVolume`, 0..4: its gain factor
  double musicVolume = 1;     // `musicVolume`, 0..4
  double musicStart = 0;      // `musicStart`, seconds into the music file
  double musicEnd = 0;        // `musicEnd`, seconds; 0 = its end
  double fadeIn = 0;          // `fadeIn`, `fadeOut`: the music's, seconds (0..3600)
  double fadeOut = 0;
  bool loop = true;           // `musicFill` "loop" (the default) or "silence"
  double ducking = 0;         // `ducking`, 0..1: how far the music dips under the video's sound
  // Whether the music goes through the sound mix (else the plain replacement).
  bool mixes() const;
};
// Reads and checks those properties ("%s must be between %g and %g", "musicEnd
// must be after musicStart", …).
[[nodiscard]] Result<CaptionSound> captionSoundProps(const Json& props);
// The fades on the sound of the waveform and the slideshow: `fadeIn`,
// `fadeOut` (seconds, 0..3600).
struct SoundFades {
  double fadeIn = 0;
  double fadeOut = 0;
};
[[nodiscard]] Result<SoundFades> soundFadesProps(const Json& props);

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};
// "#rrggbb" (either case) -> opaque colour; anything else "invalid color".
[[nodiscard]] Result<Rgba> parseColor(std::string_view text);

// ---- Validation --------------------------------------------------------------

// The whole-number reading of an asset index ("0", "17"); nullopt for an
// empty text, a sign, any other character or a value beyond int range.
std::optional<int> parseAssetIndex(std::string_view text);

// Entries whose key is prefix + a whole number >= 0, ordered by that number.
std::vector<std::string> indexedAssets(const std::map<std::string, std::string>& assets, std::string_view prefix);

// By the extension after the last "." that no "/" or "\" follows, lower-cased.
bool assetExtensionAllowed(std::string_view key, std::string_view path);

[[nodiscard]] Result<std::map<std::string, std::string>> validateAssets(
    std::string_view templateId, const std::map<std::string, std::string>& assets);

[[nodiscard]] Result<void> validateProps(std::string_view templateId,
                                         const std::map<std::string, std::string>& resolvedAssets, const Json& props);

// TemplateId-yyyymmdd-hhmmss.mmm.mp4 in local time.
std::string defaultOutputName(std::string_view templateId, std::chrono::system_clock::time_point now);

// An output name of OutputNames::AnyFileName: one file name (no "/"), of at
// most 255 bytes of UTF-8 without control characters, ending in ".mp4" in
// any case.
[[nodiscard]] Result<void> checkOutputFileName(std::string_view name);

// Checks in the fixed order and stops at the first failure. `outputDir` is
// created (with parents) and resolved; it is the only side effect.
[[nodiscard]] Result<RenderPlan> validateRequest(
    const RenderRequest& request, const std::string& outputDir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace templates
}  // namespace rv
