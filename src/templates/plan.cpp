/*
 * Turns a render request into a checked RenderPlan. from_json checks only the JSON types;
 * validateRequest then applies defaults and ranges, settles the output path, resolves the assets,
 * checks the props against the template and fixes the frame count, stopping at the first failure.
 * It touches the disk on the way: it creates the output folder, opens the assets and reads a
 * subtitle file. The prop readers give a default for a missing prop, but the plan keeps the props
 * as sent, without the defaults filled in. checkSegmentInSound comes after that, once the sound's
 * length is known.
 */
#include "templates/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "core/files.h"
#include "core/goformat.h"
#include "core/utf8.h"
#include "core/patterns.h"
#include "templates/subtitles.h"
#include "ffmpeg/ffmpeg_service.h"
#include "templates/text_util.h"

namespace rv {

namespace {

// Throws the JSON library's own type_error, so a field refused here reaches the caller as the same
// exception type as a failed get<>().
[[noreturn]] void badField(const char* key, const char* expected) {
  throw nlohmann::ordered_json::type_error::create(302, fmt::format("{} must be {}", key, expected), nullptr);
}

// A missing or null key leaves out untouched, so the caller must have put the default there
// already.
void readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) badField(key, "a string");
  out = it->get<std::string>();
}

// Integers arrive as JSON numbers; 1920.0 is accepted, 1920.5 and "1920" are not.
void readInteger(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    out = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    return;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limit lies below 2^63 (about 9.22e18), which keeps the cast to int64_t defined. The
    // trunc test accepts 1920.0 and turns 1920.5 away.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  badField(key, "an integer");
}

}  // namespace

// outputNames has no key here or in from_json, so a request that went through JSON comes back with
// that member's default.
void to_json(Json& j, const RenderRequest& r) {
  j = Json::object();
  j["templateId"] = r.templateId;
  j["compositionId"] = r.compositionId;
  j["props"] = r.props.is_null() ? Json::object() : r.props;
  j["assets"] = r.assets;
  j["outputName"] = r.outputName;
  j["codec"] = r.codec;
  j["quality"] = r.quality;
  j["width"] = r.width;
  j["height"] = r.height;
  j["fps"] = r.fps;
  j["durationInFrames"] = r.durationInFrames;
  // Left out when empty, so a request for a single size has no formats key; from_json reads a
  // missing key as an empty list.
  if (!r.formats.empty()) j["formats"] = r.formats;
}

void from_json(const Json& j, RenderRequest& r) {
  if (!j.is_object()) badField("the render request", "an object");
  // Reset first because the readers below skip missing keys, assets are inserted and formats are
  // appended: a reused object would otherwise keep entries of the earlier request.
  r = RenderRequest{};
  readText(j, "templateId", r.templateId);
  readText(j, "compositionId", r.compositionId);
  if (auto it = j.find("props"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) badField("props", "an object");
    r.props = *it;
  }
  if (auto it = j.find("assets"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) badField("assets", "an object");
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) badField("every asset", "a string");
      r.assets[key] = value.get<std::string>();
    }
  }
  readText(j, "outputName", r.outputName);
  readText(j, "codec", r.codec);
  readText(j, "quality", r.quality);
  readInteger(j, "width", r.width);
  readInteger(j, "height", r.height);
  readInteger(j, "fps", r.fps);
  readInteger(j, "durationInFrames", r.durationInFrames);
  if (auto it = j.find("formats"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) badField("formats", "an array");
    for (const auto& f : *it) {
      if (!f.is_string()) badField("every format", "a string");
      r.formats.push_back(f.get<std::string>());
    }
  }
}

namespace templates {

namespace fs = std::filesystem;

// templateKnown accepts exactly the ids in this list. A new template also needs its branch in
// assetKeyAllowed and in validateProps; without them its assets are refused and its props end in
// "unknown template".
const std::vector<TemplateMeta>& catalogue() {
  static const std::vector<TemplateMeta> list = {
      {"TextOverlay", "Text Overlay", "Animated text over a color or image background."},
      {"AnimatedCaption", "Animated Caption", "Burned-in captions over video."},
      {"KenBurnsSlideshow", "Slideshow (Ken Burns)", "Image slideshow with pan, zoom, and transitions."},
      {"WaveformVisualizer", "Waveform Visualizer", "Audio waveform with an optional cover image."},
  };
  return list;
}

namespace {

// Returns nullptr for a missing prop, but a pointer to the null value for an explicit null, so
// callers test for both. The pointer refers into props and lives no longer than it.
const Json* findProp(const Json& props, std::string_view name) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(std::string(name));
  return it == props.end() ? nullptr : &*it;
}

std::string joinList(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

bool templateKnown(std::string_view id) {
  for (const auto& m : catalogue())
    if (m.id == id) return true;
  return false;
}

Error osError(std::string_view op, const std::string& path, int err) {
  return errnoError(fmt::format("{} {}", op, path), err);
}

// The path must exist, since realpath fails otherwise. With a null buffer realpath allocates the
// result, so it is copied into the string and then released with free.
Result<std::string> resolvePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(osError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// The limits count code points, not bytes, and include both ends: "é" is one character although it
// takes two bytes. A missing prop gives def without a range check, which is how the caption can
// have an empty default beside a minimum of 1.
Result<std::string> stringProp(const Json& props, std::string_view name, std::string_view def, size_t min,
                               size_t max) {
  const Json* v = findProp(props, name);
  if (!v || v->is_null()) return std::string(def);
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    size_t n = countCodePoints(s);
    if (n >= min && n <= max) return s;
  }
  return failf("{} must contain {} to {} characters", name, min, max);
}

// Both bounds are allowed values. The text "3" and the boolean true are not JSON numbers, so they
// get the same sentence as a number out of range.
Result<double> numberProp(const Json& props, std::string_view name, double def, double min, double max) {
  const Json* v = findProp(props, name);
  if (!v || v->is_null()) return def;
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d >= min && d <= max) return d;
  }
  return failf("{} must be between {} and {}", name, goFloat(min), goFloat(max));
}

// Goes through numberProp, so 8.0 is taken as 8 while 8.5 passes the range and is refused on its
// own. The bounds travel as doubles and must stay within 2^53 to be exact.
Result<int64_t> integerProp(const Json& props, std::string_view name, int64_t def, int64_t min, int64_t max) {
  RV_TRY(double d, numberProp(props, name, static_cast<double>(def), static_cast<double>(min),
                              static_cast<double>(max)));
  if (d != std::trunc(d)) return failf("{} must be an integer", name);
  return static_cast<int64_t>(d);
}

// The match is exact, in case and in type: fontWeight accepts the string "800", but not the number
// 800 and not "Bold".
Result<std::string> enumProp(const Json& props, std::string_view name, std::string_view def,
                             const std::vector<std::string_view>& allowed) {
  const Json* v = findProp(props, name);
  if (!v || v->is_null()) return std::string(def);
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return s;
  }
  return failf("{} must be one of {}", name, joinList(allowed));
}

Result<std::string> colorProp(const Json& props, std::string_view name, std::string_view def) {
  const Json* v = findProp(props, name);
  if (!v || v->is_null()) return std::string(def);
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (std::regex_match(s, colourPattern())) {
      // Lowered only after the pattern has matched, so later code sees one spelling: "#FFD93D"
      // becomes "#ffd93d". A default is returned as it was written.
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  }
  return failf("{} must be a six-digit hex color", name);
}

Result<bool> booleanProp(const Json& props, std::string_view name, bool def) {
  const Json* v = findProp(props, name);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  return failf("{} must be a boolean", name);
}

// One list for the templates with sound, so the accepted names cannot drift apart between them.
Result<std::string> loudnessProp(const Json& props) {
  return enumProp(props, "loudness", "off", {"off", "social", "podcast"});
}

// True as soon as one of these settings departs from plain looped music. A volume of 0.996 is
// within 0.005 of 1 and does not count; 1.01 does.
bool CaptionSound::mixes() const {
  // What prints as gain 1.00 is the music at its own level.
  return keepOriginal || std::abs(musicVolume - 1) >= 0.005 || musicStart > 0 || musicEnd > 0 || fadeIn > 0 ||
         fadeOut > 0 || !loop;
}

Result<CaptionSound> captionSoundProps(const Json& props) {
  CaptionSound s;
  RV_TRY(s.keepOriginal, booleanProp(props, "keepOriginal", false));
  RV_TRY(s.originalVolume, numberProp(props, "originalVolume", 1, 0, 4));
  RV_TRY(s.musicVolume, numberProp(props, "musicVolume", 1, 0, 4));
  RV_TRY(s.musicStart, numberProp(props, "musicStart", 0, 0, kLongestMusic));
  RV_TRY(s.musicEnd, numberProp(props, "musicEnd", 0, 0, kLongestMusic));
  // An end of 0 means not set, so the order is checked only for a positive end: start 30 with end
  // 20 is refused, and start 30 with end 0 passes.
  if (s.musicEnd > 0 && s.musicEnd <= s.musicStart) return fail("musicEnd must be after musicStart");
  RV_TRY(SoundFades fades, soundFadesProps(props));
  s.fadeIn = fades.fadeIn;
  s.fadeOut = fades.fadeOut;
  RV_TRY(std::string fill, enumProp(props, "musicFill", "loop", {"loop", "silence"}));
  s.loop = fill == "loop";
  RV_TRY(s.ducking, numberProp(props, "ducking", 0, 0, 1));
  return s;
}

Result<SoundFades> soundFadesProps(const Json& props) {
  SoundFades f;
  RV_TRY(f.fadeIn, numberProp(props, "fadeIn", 0, 0, 3600));
  RV_TRY(f.fadeOut, numberProp(props, "fadeOut", 0, 0, 3600));
  return f;
}

Result<Rgba> parseColor(std::string_view text) {
  std::string s(text);
  // The pattern must be checked first: pair() reads fixed positions and ignores the result of
  // from_chars.
  if (!std::regex_match(s, colourPattern())) return fail("invalid color");
  auto pair = [&](size_t at) {
    unsigned v = 0;
    std::from_chars(s.data() + at, s.data() + at + 2, v, 16);
    return static_cast<uint8_t>(v);
  };
  // Position 0 is the '#', so the pairs start at 1, 3 and 5. "#48b8e0" gives 72, 184, 224, with
  // full opacity.
  return Rgba{pair(1), pair(3), pair(5), 255};
}

// Digits only, so "-1", "+1" and "1a" give nothing. Leading zeros are accepted ("007" is 7), and a
// number too large for int is refused by from_chars rather than wrapped.
std::optional<int> parseAssetIndex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Orders by number, not by text, so "images.10" comes after "images.2". Gaps are closed: images 0,
// 3 and 7 become positions 0, 1 and 2. A key whose suffix is not an index is skipped without an
// error; validateAssets is where it gets refused.
std::vector<std::string> indexedAssets(const std::map<std::string, std::string>& assets, std::string_view prefix) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& [key, path] : assets) {
    if (!key.starts_with(prefix)) continue;
    if (auto n = parseAssetIndex(std::string_view(key).substr(prefix.size()))) found.emplace_back(*n, path);
  }
  // The map iterates keys in order, so equal numbers ("images.01", "images.1")
  // keep a stable, key-ordered position.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool assetExtensionAllowed(std::string_view key, std::string_view path) {
  std::string ext;
  auto dot = path.rfind('.');
  // The dot counts only in the last path component: "/a.b/clip" has no extension, and the empty
  // one is in none of the lists. "/a/CLIP.MP4" gives ".mp4".
  if (dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = std::string(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::vector<std::string_view> video = {".mp4", ".mov", ".mkv", ".webm"};
  static const std::vector<std::string_view> audio = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg"};
  static const std::vector<std::string_view> image = {".png", ".jpg", ".jpeg", ".webp"};
  static const std::vector<std::string_view> subtitles = {".srt", ".vtt"};
  // Any key that is not one of the three named here falls through to the image list, so whether
  // the key itself is allowed has to be settled separately, by assetKeyAllowed.
  const auto& allowed = key == "videoPath"      ? video
                        : key == "audioPath"    ? audio
                        : key == "subtitlePath" ? subtitles
                                                : image;
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

namespace {

// Goes by template first, so the same key can be valid for one and refused for another. A bare
// "images." passes here and is refused afterwards by validateAssets, where its empty index does
// not parse.
bool assetKeyAllowed(std::string_view templateId, std::string_view key) {
  if (templateId == kTextOverlay) return key == "imagePath";
  if (templateId == kAnimatedCaption) return key == "videoPath" || key == "audioPath" || key == "subtitlePath";
  if (templateId == kKenBurnsSlideshow) return key == "audioPath" || (key.size() >= 7 && key.starts_with("images."));
  if (templateId == kWaveformVisualizer) return key == "audioPath" || key == "coverImage";
  return false;
}

}  // namespace

// The assets are checked in key order and the first bad one ends the call, so the caller gets a
// complete map or an error. The paths in the result are resolved by realpath, not the ones sent.
Result<std::map<std::string, std::string>> validateAssets(std::string_view templateId,
                                                          const std::map<std::string, std::string>& assets) {
  std::map<std::string, std::string> out;
  for (const auto& [key, path] : assets) {
    const std::string q = goQuote(key);
    if (!assetKeyAllowed(templateId, key)) return failf("asset {} is not valid for {}", q, templateId);
    if (key.starts_with("images.") && !parseAssetIndex(std::string_view(key).substr(7)))
      return failf("asset {} must use a non-negative image index", q);
    if (path.empty() || path.front() != '/') return failf("asset {} must be an absolute path", q);
    // stat follows links, so a link to a regular file passes. It says nothing about permission to
    // read, which is why the file is also opened; the descriptor is closed again at the end of
    // that if.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return failf("asset {} must be a readable regular file", q);
    // O_NONBLOCK: the file could have been swapped for a FIFO since the stat.
    if (UniqueFd readable(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); !readable.valid())
      return fail(osError("open", path, errno).wrap(fmt::format("asset {} is not readable", q)));
    if (!assetExtensionAllowed(key, path)) return failf("asset {} has an unsupported file type", q);
    auto resolved = resolvePath(path);
    if (!resolved) return fail(resolved.error().wrap(fmt::format("resolve asset {}", q)));
    out[key] = *resolved;
  }
  return out;
}

namespace {

// The waveform's segment properties: a start (seconds into the sound) and a
// length (seconds, at most ten minutes); 0 = not set.
struct SegmentProps {
  double start = 0;
  double length = 0;
};
// A length over the limit is caught first, to answer in minutes and seconds. numberProp would
// refuse it too, but with its general sentence; it still handles negative numbers and wrong types.
Result<SegmentProps> segmentProps(const Json& props) {
  SegmentProps out;
  if (const Json* length = findProp(props, "segmentLength");
      length && length->is_number() && length->get<double>() > kMaxSegmentLength)
    return failf("The segment is {} long; a waveform video can show at most 10 minutes — choose a shorter length",
                 spokenSeconds(length->get<double>()));
  RV_TRY(out.start, numberProp(props, "segmentStart", 0, 0, kMaxSegmentStart));
  RV_TRY(out.length, numberProp(props, "segmentLength", 0, 0, kMaxSegmentLength));
  return out;
}

}  // namespace

// Rounds to whole seconds, then uses hours only when they come out even: 7200 gives "2 h", 5400
// gives "90 min", 95 gives "1 min 35 s" and 0.4 gives "0 s".
std::string spokenSeconds(double seconds) {
  const long long s = std::llround(seconds);
  if (s >= 3600 && s % 3600 == 0) return fmt::format("{} h", s / 3600);
  if (s >= 60) return s % 60 == 0 ? fmt::format("{} min", s / 60) : fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} s", s);
}

std::string segmentClock(double seconds) {
  const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// Works on a finished plan, because the sound's length is not known to validateRequest. A plan
// without a segment passes whatever the length; with one, a length of 0 or less is an error.
Result<void> checkSegmentInSound(const RenderPlan& plan, double soundSeconds, std::string_view fileName) {
  if (!plan.segment) return {};
  if (soundSeconds <= 0) return failf("Reelvane could not tell how long {} is, so it cannot take a part of it", fileName);
  // Half a frame of slack: the length is rounded to whole frames.
  const double slack = 0.5 / std::max(1, plan.fps);
  if (plan.segmentStart >= soundSeconds)
    return failf("The segment starts at {}, after the end of {} ({}) — choose an earlier start",
                 segmentClock(plan.segmentStart), fileName, segmentClock(soundSeconds));
  if (plan.segmentStart + plan.durationSeconds > soundSeconds + slack)
    return failf("The segment from {} for {} runs past the end of {} ({}) — choose an earlier start or a shorter length",
                 segmentClock(plan.segmentStart), spokenSeconds(plan.durationSeconds), fileName,
                 segmentClock(soundSeconds));
  return {};
}

// Decides only whether the props pass: the values read are dropped, and the defaults given here
// are not written back. Props with names not listed for the template are ignored. The assets must
// be validated first, since some rules depend on which files are there.
Result<void> validateProps(std::string_view templateId, const std::map<std::string, std::string>& resolvedAssets,
                           const Json& props) {
  if (templateId == kTextOverlay) {
    RV_CHECK(stringProp(props, "text", "Hello from Reelvane", 1, 500));
    RV_CHECK(numberProp(props, "fontSize", 96, 24, 220));
    RV_CHECK(enumProp(props, "textAlign", "center", {"left", "center", "right"}));
    RV_CHECK(enumProp(props, "fontWeight", "800", {"400", "600", "700", "800", "900"}));
    RV_CHECK(booleanProp(props, "gradient", false));
    RV_CHECK(booleanProp(props, "kenBurns", true));
    RV_CHECK(enumProp(props, "longWords", "reduce", {"reduce", "break"}));
    RV_CHECK(colorProp(props, "backgroundColor", "#0d1117"));
    RV_CHECK(colorProp(props, "textColor", "#ffffff"));
    RV_CHECK(colorProp(props, "gradientFrom", "#64ffda"));
    RV_CHECK(colorProp(props, "gradientTo", "#48b8e0"));
    return {};
  }
  if (templateId == kAnimatedCaption) {
    // The caption's value is needed for the word count, as the 2000 characters alone would let far
    // more than 50 words through.
    RV_TRY(std::string caption, stringProp(props, "caption", "", 1, 2000));
    if (captionWords(caption).size() > 50) return fail("caption must contain at most 50 words");
    RV_CHECK(enumProp(props, "style", "tiktok", {"tiktok", "reels", "minimal", "subtitle"}));
    RV_CHECK(enumProp(props, "position", "middle", {"top", "middle", "bottom"}));
    RV_CHECK(integerProp(props, "wordDuration", 8, 3, 30));
    RV_CHECK(numberProp(props, "subtitleOffset", 0, 0, kMaxSubtitleOffset));
    RV_CHECK(enumProp(props, "longWords", "reduce", {"reduce", "break"}));
    RV_CHECK(loudnessProp(props));
    RV_TRY(CaptionSound sound, captionSoundProps(props));
    auto video = resolvedAssets.find("videoPath");
    // Checked against the resolved assets, because keepOriginal is valid by itself and only fails
    // in combination with a missing video.
    if (sound.keepOriginal && (video == resolvedAssets.end() || video->second.empty()))
      return fail("Keep original sound needs a video — add one, or turn it off");
    RV_CHECK(colorProp(props, "backgroundColor", "#000000"));
    RV_CHECK(colorProp(props, "highlightColor", "#ffd93d"));
    RV_CHECK(colorProp(props, "baseColor", "#ffffff"));
    return {};
  }
  if (templateId == kKenBurnsSlideshow) {
    if (indexedAssets(resolvedAssets, "images.").empty()) return fail("KenBurnsSlideshow requires at least one image");
    RV_TRY(double seconds, numberProp(props, "secondsPerImage", 3, 1, 8));
    RV_TRY(double transition, numberProp(props, "transitionDuration", 0.6, 0.2, 2));
    RV_TRY(std::string fit, enumProp(props, "fitToSong", "off", {"off", "pictures", "song"}));
    // Both "pictures" and "song" need the sound's file; "off", also the default, lets a silent
    // slideshow through.
    if (fit != "off") {
      auto audio = resolvedAssets.find("audioPath");
      if (audio == resolvedAssets.end() || audio->second.empty())
        return fail("Fit to the song needs a song — add an audio file, or set it to off");
    }
    // The two ranges overlap between 1 and 2, so each value can be valid alone and the pair still
    // not work. 1 s per image with a 1 s transition is refused; with the default of 0.6 it passes.
    if (transition >= seconds) return fail("transitionDuration must be shorter than secondsPerImage");
    RV_CHECK(numberProp(props, "zoomAmount", 0.15, 0, 0.5));
    RV_CHECK(enumProp(props, "transitionType", "fade", {"fade", "slide"}));
    RV_CHECK(booleanProp(props, "vignette", true));
    RV_CHECK(enumProp(props, "motion", "smooth", {"smooth", "classic"}));
    RV_CHECK(loudnessProp(props));
    RV_CHECK(soundFadesProps(props));
    RV_CHECK(colorProp(props, "backgroundColor", "#000000"));
    return {};
  }
  if (templateId == kWaveformVisualizer) {
    auto audio = resolvedAssets.find("audioPath");
    if (audio == resolvedAssets.end() || audio->second.empty()) return fail("WaveformVisualizer requires audioPath");
    RV_CHECK(enumProp(props, "mode", "bars", {"bars", "circle"}));
    RV_CHECK(integerProp(props, "barCount", 64, 16, 256));
    RV_CHECK(numberProp(props, "smoothing", 0.7, 0.1, 0.95));
    RV_CHECK(numberProp(props, "amplitude", 2.5, 0.5, 6));
    RV_CHECK(stringProp(props, "title", "", 0, 200));
    RV_CHECK(segmentProps(props));
    RV_CHECK(loudnessProp(props));
    RV_CHECK(soundFadesProps(props));
    RV_CHECK(colorProp(props, "backgroundColor", "#0d1117"));
    RV_CHECK(colorProp(props, "primaryColor", "#64ffda"));
    RV_CHECK(colorProp(props, "secondaryColor", "#48b8e0"));
    return {};
  }
  // validateRequest refuses an unknown id before it gets here, so this answers direct callers and
  // a catalogue entry without a branch above.
  return failf("unknown template {}", goQuote(templateId));
}

// The rule for names when the request allows any file name. The ending is compared in lower case,
// so "Clip.MP4" passes and keeps its spelling.
Result<void> checkOutputFileName(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find('/') != std::string_view::npos)
    return fail(fmt::format("the output name {} must be a file name, not a path", goQuote(name)));
  if (!lower.ends_with(".mp4")) return fail(fmt::format("the output name {} must end in .mp4", goQuote(name)));
  // Counted in bytes, the unit in which Linux file systems commonly limit a name: 130 letters of
  // two bytes each are already too long.
  if (name.size() > 255) return fail("the output name is longer than 255 bytes");
  // A name that sanitizeUtf8 would change is refused, not repaired, so the file is never written
  // under a name other than the one asked for.
  if (sanitizeUtf8(name) != name) return fail(fmt::format("the output name {} is not UTF-8 text", goQuote(name)));
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail(fmt::format("the output name {} must not contain control characters", goQuote(name)));
  return {};
}

std::string defaultOutputName(std::string_view templateId, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder is negative for a time before 1970: -1 ms becomes 999, which keeps the
  // three-digit field valid.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  // Local time, in the form template-YYYYMMDD-HHMMSS.mmm.mp4. localtime_r fills the caller's own
  // tm, so threads do not share a buffer.
  localtime_r(&secs, &tm);
  return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}.mp4", templateId, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Checks that need no disk come first, then the output folder and path, then the assets and the
// props that depend on them, and last the frame count. A request refused for its size or name
// therefore leaves no folder behind, while one refused for its assets may have created it.
Result<RenderPlan> validateRequest(const RenderRequest& request, const std::string& outputDir,
                                   std::chrono::system_clock::time_point now) {
  RenderPlan plan;

  // Either name for the id is enough. When both are sent they must be equal, so neither silently
  // wins.
  std::string id = !request.templateId.empty() ? request.templateId : request.compositionId;
  if (!request.templateId.empty() && !request.compositionId.empty() && request.templateId != request.compositionId)
    return fail("templateId and compositionId disagree");
  if (!templateKnown(id)) return failf("unknown template {}", goQuote(id));
  plan.templateId = id;

  // 0 means not set and becomes 1920 by 1080, each side on its own: a request with width 1280 and
  // no height gets 1280 by 1080. An odd side such as 1081 is refused, not rounded.
  int64_t width = request.width == 0 ? 1920 : request.width;
  int64_t height = request.height == 0 ? 1080 : request.height;
  auto sizeOk = [](int64_t v) { return v >= 16 && v <= 4096 && v % 2 == 0; };
  if (!sizeOk(width) || !sizeOk(height)) return fail("width and height must be even and within 16x16 to 4096x4096");

  int64_t fps = request.fps == 0 ? 30 : request.fps;
  if (fps < 1 || fps > 120) return fail("fps must be between 1 and 120");

  // Without a duration the video gets six seconds, 180 frames at 30 fps. The limit grows with the
  // rate: one hour is 108000 frames at 30 fps. Subtitles or a waveform segment may still replace
  // this number below.
  int64_t frames = request.durationInFrames == 0 ? fps * 6 : request.durationInFrames;
  auto durationOk = [fps](int64_t f) { return f >= 1 && f <= fps * 3600; };
  if (!durationOk(frames)) return fail("durationInFrames must be between one frame and one hour");

  if (!request.codec.empty() && request.codec != "h264") return fail("codec must be h264");

  RV_TRY(std::string quality, exportQuality(request.quality));

  std::string name = request.outputName.empty() ? defaultOutputName(id, now) : request.outputName;
  // The request chooses which rule applies to its name. Both also apply to the default name, so
  // that must satisfy the stricter pattern as well.
  if (request.outputNames == OutputNames::AnyFileName) {
    RV_CHECK(checkOutputFileName(name));
  } else if (baseName(name) != name || !std::regex_match(name, templateOutputNamePattern())) {
    return fail("outputName must be a simple .mp4 filename");
  }

  // The folder must exist before resolvePath, because realpath fails on a missing one.
  if (auto made = makeDirectories(outputDir); !made) return fail(made.error().wrap("create output directory"));
  auto folder = resolvePath(outputDir);
  if (!folder) return fail(folder.error().wrap("resolve output directory"));
  std::string outputPath = (fs::path(*folder) / name).string();

  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. An existing entry that is not a
  // link is accepted, and ENOENT is the normal case of a new file; other errors stop the request.
  if (::lstat(outputPath.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("outputName must not refer to a symbolic link");
  } else if (errno != ENOENT) {
    return fail(osError("lstat", outputPath, errno).wrap("inspect output path"));
  }

  RV_TRY(auto assets, validateAssets(id, request.assets));
  // Props that are missing or null become an empty object, so the readers fall back to their
  // defaults.
  Json props = request.props.is_object() ? request.props : Json::object();
  RV_CHECK(validateProps(id, assets, props));
  // The poster's frame, in seconds (past the end: the last frame).
  RV_CHECK(numberProp(props, "posterTime", 0, 0, 3600));

  // A caption timed by a subtitle file: the file is read once, here. The
  // video is the part of the subtitles from `subtitleOffset` on, for the
  // duration or, without one, until the last cue ends; only the cues in that
  // part are kept (a whole episode's file serves a short clip).
  if (auto subtitles = assets.find("subtitlePath"); id == kAnimatedCaption && subtitles != assets.end()) {
    RV_TRY(auto all, readSubtitleFile(subtitles->second));
    RV_TRY(const double offset, numberProp(props, "subtitleOffset", 0, 0, kMaxSubtitleOffset));
    if (request.durationInFrames == 0) {
      // The end is measured from the offset: subtitles ending at 90 s with an offset of 60 leave
      // 30 s of video. An offset at or past the end leaves nothing and is an error.
      const double end = subtitlesEnd(all) - offset;
      if (end <= 0)
        return failf("the subtitles end at {}, before the subtitle offset — set subtitleOffset to a time inside them",
                     subtitleClock(subtitlesEnd(all)));
      // Replaces the six-second default by the frames up to the last cue's end, at least one. The
      // earlier duration check saw the old number, so it is repeated on the new one.
      frames = std::max<int64_t>(1, framesOf(0, end, static_cast<int>(fps)).last);
      if (!durationOk(frames))
        return fail("the subtitles run for more than an hour — set durationInFrames (and subtitleOffset) to the part to render");
    }
    // Taken from the frame count instead of the cue's end, so cues are chosen for the length that
    // is really rendered.
    const double seconds = static_cast<double>(frames) / static_cast<double>(fps);
    plan.cues = cuesInSpan(all, offset, seconds);
    if (plan.cues.empty())
      return failf("no subtitle cue falls within the video ({} to {} of the subtitles) — check subtitleOffset and durationInFrames",
                   subtitleClock(offset), subtitleClock(offset + seconds));
    // A negative result means no moment is too crowded. The time found counts from the start of
    // the video, so the offset is added to name the place in the subtitle file.
    if (double t = crowdedAt(plan.cues, kMaxCueWords); t >= 0)
      return failf("the subtitles show more than {} words at once at {} — split those cues into shorter ones",
                   kMaxCueWords, subtitleClock(offset + t));
  }

  // The waveform's segment: its length is the video's (durationInFrames,
  // when given, must agree with it to a frame).
  if (id == kWaveformVisualizer) {
    RV_TRY(SegmentProps segment, segmentProps(props));
    // A start without a length also makes a segment; its length is then durationInFrames or the
    // six-second default.
    if (segment.start > 0 || segment.length > 0) {
      if (segment.length > 0) {
        // 7.51 s at 30 fps is 225.3 frames, so own is 225. A request for 224, 225 or 226 frames
        // agrees with it, and the plan takes 225 in each case.
        const int64_t own = std::max<int64_t>(1, std::llround(segment.length * static_cast<double>(fps)));
        if (request.durationInFrames != 0 && std::llabs(request.durationInFrames - own) > 1)
          return fail("durationInFrames and segmentLength disagree — send the segment's length in frames or 0");
        frames = own;
      }
      // Catches the start without a length, where durationInFrames may run to an hour. The 1e-9
      // absorbs rounding in the division.
      if (static_cast<double>(frames) / static_cast<double>(fps) > kMaxSegmentLength + 1e-9)
        return failf("The segment is {} long; a waveform video can show at most 10 minutes — choose a shorter length",
                     spokenSeconds(static_cast<double>(frames) / static_cast<double>(fps)));
      plan.segment = true;
      plan.segmentStart = segment.start;
    }
  }

  // The casts to int cannot lose anything: the sides are at most 4096, fps at most 120, and the
  // frame count at most one hour, 432000 frames at 120 fps.
  plan.width = static_cast<int>(width);
  plan.height = static_cast<int>(height);
  plan.fps = static_cast<int>(fps);
  plan.durationInFrames = static_cast<int>(frames);
  // Recomputed from whole frames, so it can differ slightly from the length asked for; 225 frames
  // at 30 fps give 7.5 s.
  plan.durationSeconds = static_cast<double>(frames) / static_cast<double>(fps);
  plan.quality = quality;
  plan.outputPath = outputPath;
  // Moved only now, because the subtitle step above still looks up its file in assets and both
  // steps read props.
  plan.assets = std::move(assets);
  plan.props = std::move(props);
  return plan;
}

}  // namespace templates
}  // namespace rv
