#include "templates/compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/scope_guard.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/still_image.h"
#include "provenance/provenance.h"
#include "templates/layout.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace fs = std::filesystem;

namespace {

// Validation has accepted the plan, so a reader cannot fail here; should one
// ever do, the default keeps compilation going rather than inventing an error.
template <class T, class D>
T valueOr(Result<T> r, D def) {
  return r ? std::move(*r) : T(def);
}

// Repeats a still's one frame without end, in memory (the output's -t ends
// it): a still is decoded and scaled once per render instead of once per
// frame, and the repeated frames carry the times a looped image would.
constexpr std::string_view kRepeatStill = "loop=loop=-1:size=1";

std::string seconds6(double v) { return fmt::format("{:.6f}", v); }

std::string colorSource(std::string_view colour, const RenderPlan& p) {
  return fmt::format("color=c={}:s={}x{}:r={}:d={:.6f}", ffmpegHex(colour), p.width, p.height, p.fps,
                     p.durationSeconds);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

const std::string* asset(const RenderPlan& p, std::string_view key) {
  auto it = p.assets.find(std::string(key));
  return it == p.assets.end() || it->second.empty() ? nullptr : &it->second;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

// The job pipeline puts the progress flags first.
std::vector<std::string> startArgs() { return {"-y"}; }

// Appends the options before an input, "-i" and the input, and records the
// input and where its path stands in the arguments.
void addInput(Compiled& out, const std::vector<std::string>& options, const std::string& path,
              jobs::JobInput::Kind kind = jobs::JobInput::Kind::File) {
  out.args.insert(out.args.end(), options.begin(), options.end());
  out.args.push_back("-i");
  out.inputArgs.push_back(out.args.size());
  out.args.push_back(path);
  out.inputs.push_back({path, kind});
}

// The exact preview's late start for an input without state over time
// (plan.previewSeek); nothing for a render.
std::vector<std::string> lateStart(const RenderPlan& p) {
  if (p.previewSeek <= 0) return {};
  return {"-ss", fmt::format("{:.6f}", p.previewSeek)};
}

// The late start for a file that repeats: -ss seeks in the file, not in its
// repetitions, so a time past the first pass seeks to the same place in the
// file and shifts the times by the passes before it (-itsoffset). Nothing
// when the file's duration is not known.
std::vector<std::string> lateStartOfRepeated(const RenderPlan& p, const std::string& path) {
  auto it = p.seekableUntil.find(path);
  if (p.previewSeek <= 0 || it == p.seekableUntil.end() || it->second <= 0) return {};
  if (p.previewSeek < it->second) return lateStart(p);
  const double within = std::fmod(p.previewSeek, it->second);
  return {"-ss", fmt::format("{:.6f}", within), "-itsoffset", fmt::format("{:.6f}", p.previewSeek - within)};
}

void appendAll(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

jobs::JobInput::Kind assetKind(const std::string& path) {
  return jobs::isStillImagePath(path) ? jobs::JobInput::Kind::StillImage : jobs::JobInput::Kind::File;
}

// The `longWords` property: "reduce" (the default) or "break".
LongWords longWordsOf(const Json& props) {
  return valueOr(enumProp(props, "longWords", "reduce", {"reduce", "break"}), std::string("reduce")) == "break"
             ? LongWords::Break
             : LongWords::Reduce;
}

// A phone photo's EXIF turn, as the first filters of its chain ("" for an
// upright picture): FFmpeg reads the stored, sideways picture.
std::string uprightFilters(const std::string& path) {
  std::string turn = jobs::orientationFilter(jobs::exifOrientation(path));
  return turn.empty() ? turn : turn + ",";
}

// zoompan's zoom on output frame `frame` (from 0) of one input frame with
// z='min(zoom+STEP,LIMIT)': the expression applied frame + 1 times from 1,
// clipped as zoompan clips it, with the numbers read from the texts the graph
// gives them, so the value is the graph's to the last bit.
double zoompanZoom(const std::string& step, const std::string& limit, long long frame) {
  const double add = std::strtod(step.c_str(), nullptr), top = std::strtod(limit.c_str(), nullptr);
  double zoom = 1;
  for (long long i = 0; i <= frame; ++i) zoom = std::clamp(std::min(zoom + add, top), 1.0, 10.0);
  return zoom;
}

}  // namespace

std::string ffmpegHex(std::string_view colour) {
  std::string hex(colour.starts_with('#') ? colour.substr(1) : colour);
  for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "0x" + hex;
}

std::vector<std::string> encodeArgs(const RenderPlan& plan) {
  std::vector<std::string> out = {"-r", std::to_string(plan.fps)};
  auto enc = videoEncoderArgs(plan.quality, false);
  out.insert(out.end(), enc.begin(), enc.end());
  append(out, {"-movflags", "+faststart", plan.outputPath});
  return out;
}

std::string captionConcatList(const std::vector<std::string>& framePaths, double wordSeconds,
                              double durationSeconds, int fps) {
  std::string out = "ffconcat version 1.0\n";
  for (size_t i = 0; i < framePaths.size(); ++i) {
    double shown = wordSeconds;
    if (i + 1 == framePaths.size()) {
      double rest = durationSeconds - static_cast<double>(i) * wordSeconds;
      shown = rest > 0 ? rest : wordSeconds;
    }
    out += fmt::format("file {}\noption framerate {}\nduration {:.6f}\n", provenance::concatQuoted(framePaths[i]), fps, shown);
  }
  return out;
}

std::string timedCaptionConcatList(const std::vector<CaptionSegment>& segments, int fps) {
  std::string out = "ffconcat version 1.0\n";
  for (const auto& s : segments)
    out += fmt::format("file {}\noption framerate {}\nduration {:.6f}\n", provenance::concatQuoted(s.path), fps,
                       static_cast<double>(s.frames) / fps);
  return out;
}

Result<TimedCaptions> drawTimedCaptions(const RenderPlan& p, int fontSize, std::string_view position,
                                        std::string_view baseColor, std::string_view highlight,
                                        std::string_view style) {
  TimedCaptions out;
  const long long total = p.durationInFrames;
  if (p.cues.empty()) return out;
  RV_TRY(out.folder, makeTempDir(systemTempDir(), "reelvane-caption-"));
  out.cleanup = [folder = out.folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  auto failed = [&out](Error e) -> Result<TimedCaptions> {
    out.cleanup();
    return fail(std::move(e));
  };
  const std::string blank = (fs::path(out.folder) / "blank.png").string();
  if (auto w = writePng(blank, Canvas(p.width, p.height)); !w) return failed(w.error());

  // The video cut where any cue or word starts or ends: between two cuts the
  // cues shown and the word highlighted in each stay the same. Cues that
  // overlap are shown together, as players show them.
  auto clip = [total](FrameRange r) {
    return FrameRange{std::min(r.first, total), std::min(r.last, total)};
  };
  struct CueFrames {
    FrameRange shown;
    std::vector<FrameRange> words;
  };
  std::vector<CueFrames> cueFrames;
  std::vector<long long> cuts = {0, total};
  for (const SubtitleCue& cue : p.cues) {
    CueFrames f{clip(framesOf(cue.start, cue.end, p.fps)), {}};
    cuts.insert(cuts.end(), {f.shown.first, f.shown.last});
    for (const auto& w : cue.words) {
      f.words.push_back(clip(framesOf(w.start, w.end, p.fps)));
      cuts.insert(cuts.end(), {f.words.back().first, f.words.back().last});
    }
    cueFrames.push_back(std::move(f));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  struct State {
    std::vector<size_t> cues;  // shown, in start order
    std::vector<int> words;    // per shown cue, the highlighted word or -1
    long long frames = 0;
    bool operator==(const State& o) const { return cues == o.cues && words == o.words; }
  };
  std::vector<State> states;
  std::vector<size_t> running;  // cues started by `at`, in start order
  size_t next = 0;              // the first cue not started yet (cues come in start order)
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const long long at = cuts[i];
    while (next < cueFrames.size() && cueFrames[next].shown.first <= at) running.push_back(next++);
    std::erase_if(running, [&](size_t c) { return cueFrames[c].shown.last <= at; });
    State s;
    s.frames = cuts[i + 1] - at;
    for (size_t c : running) {
      int lit = -1;
      for (size_t k = 0; k < cueFrames[c].words.size() && lit < 0; ++k)
        if (at >= cueFrames[c].words[k].first && at < cueFrames[c].words[k].last) lit = static_cast<int>(k);
      s.cues.push_back(c);
      s.words.push_back(lit);
    }
    if (!states.empty() && states.back() == s) {
      states.back().frames += s.frames;
    } else {
      states.push_back(std::move(s));
    }
  }

  // One drawing per run of states that show the same cues (the same text,
  // only the highlights differ). At the bottom the earliest cue keeps the
  // lowest line and later ones stack above it; elsewhere they follow it.
  size_t image = 0;
  for (size_t first = 0; first < states.size();) {
    size_t last = first + 1;
    while (last < states.size() && states[last].cues == states[first].cues) ++last;
    const std::vector<size_t>& shown = states[first].cues;
    if (shown.empty()) {
      out.segments.push_back({blank, states[first].frames});
      first = last;
      continue;
    }
    std::vector<size_t> order(shown.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (position == "bottom") std::reverse(order.begin(), order.end());
    std::vector<CaptionWord> words;
    std::vector<int> wordBase(shown.size());  // index of each shown cue's first word in `words`
    for (size_t i : order) {
      wordBase[i] = static_cast<int>(words.size());
      for (const auto& w : p.cues[shown[i]].words)
        words.push_back({w.text, w.noSpaceBefore, w.newLine || (&w == &p.cues[shown[i]].words.front() && !words.empty())});
    }
    std::vector<std::vector<int>> highlights;
    for (size_t s = first; s < last; ++s) {
      std::vector<int> lit;
      for (size_t i = 0; i < shown.size(); ++i)
        if (states[s].words[i] >= 0) lit.push_back(wordBase[i] + states[s].words[i]);
      highlights.push_back(std::move(lit));
    }
    auto frames = rasterCaptionHighlights(words, p.width, p.height, fontSize, position, baseColor, highlight, style,
                                          highlights, longWordsOf(p.props), p.safe);
    if (!frames) return failed(frames.error());
    out.fontSize = out.fontSize == 0 ? frames->fontSize : std::min(out.fontSize, frames->fontSize);
    ScopeGuard dropDrawing(frames->cleanup);
    if (frames->paths.size() != highlights.size()) return failed(Error("caption drawings do not match the subtitle cues"));
    for (size_t s = first; s < last; ++s) {
      std::string path = (fs::path(out.folder) / fmt::format("caption-{:05}.png", image++)).string();
      std::error_code ec;
      fs::rename(frames->paths[s - first], path, ec);
      if (ec) return failed(Error(fmt::format("rename {}: {}", frames->paths[s - first], ec.message()), ErrorCode::Io));
      out.segments.push_back({path, states[s].frames});
    }
    first = last;
  }
  return out;
}

Result<Compiled> compileTextOverlay(const RenderPlan& p) {
  const Json& props = p.props;
  std::string text = valueOr(stringProp(props, "text", "Hello from Reelvane", 1, 500), "Hello from Reelvane");
  double fontSize = valueOr(numberProp(props, "fontSize", 96, 24, 220), 96.0);
  std::string weight = valueOr(enumProp(props, "fontWeight", "800", {"400", "600", "700", "800", "900"}), "800");
  std::string align = valueOr(enumProp(props, "textAlign", "center", {"left", "center", "right"}), "center");
  std::string textColor = valueOr(colorProp(props, "textColor", "#ffffff"), "#ffffff");
  bool gradient = valueOr(booleanProp(props, "gradient", false), false);
  std::string fill = textColor;
  std::optional<std::string> gradientEnd;
  if (gradient) {
    fill = valueOr(colorProp(props, "gradientFrom", "#64ffda"), "#64ffda");
    gradientEnd = valueOr(colorProp(props, "gradientTo", "#48b8e0"), "#48b8e0");
  }

  RV_TRY(RasterText drawn, rasterText(text, p.width, p.height, static_cast<int>(fontSize), align, "middle", fill,
                                      gradientEnd, weight != "400", longWordsOf(props), p.safe));

  const double fadeOut = std::max(0.0, p.durationSeconds - 0.35);
  // The preview's one frame: the text frame the render's overlay shows with
  // frame n (the last at or before n / fps of the text's 25 a second) keeps
  // its time for the fades, then meets the background at 0.
  std::string textTime, textEnd;
  if (p.previewFrame >= 0) {
    textTime = fmt::format("setpts={},", p.previewFrame * 25 / p.fps);
    textEnd = ",setpts=0";
  }
  Compiled out{startArgs()};
  auto& args = out.args;
  std::string graph;
  if (const std::string* image = asset(p, "imagePath")) {
    bool kenBurns = valueOr(booleanProp(props, "kenBurns", true), true);
    const std::string fps = std::to_string(p.fps);
    // The exact preview's one frame: the picture read once, the zoom that
    // frame has, no repetition.
    const bool single = p.previewFrame >= 0;
    if (kenBurns) {
      // The zoom keeps the picture's centre at the frame's centre.
      const std::string step = fmt::format("{:.8f}", 0.12 / p.durationInFrames);
      std::string zoom = fmt::format("min(zoom+{},1.12)", step);
      long long frames = p.durationInFrames;
      if (single) {
        zoom = fmt::format("{:.17g}", zoompanZoom(step, "1.12", p.previewFrame));
        frames = 1;
        addInput(out, {"-framerate", fps}, *image, assetKind(*image));
      } else {
        addInput(out, {"-loop", "1", "-framerate", fps}, *image, assetKind(*image));
      }
      graph = fmt::format(
          "[0:v]{}scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},zoompan=z='{}':x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d={}:s={}x{}:fps={}{}[base];",
          uprightFilters(*image), p.width, p.height, p.width, p.height, zoom, frames, p.width, p.height, p.fps,
          single ? ",setpts=0" : "");
    } else {
      // Without motion every frame of the background is the first one:
      // the picture is read, scaled and cropped once, zoompan (kept, so the
      // pixels stay exactly those of the moving form at zoom 1) makes that
      // one frame, and the loop filter repeats it.
      addInput(out, {"-framerate", fps}, *image, assetKind(*image));
      graph = fmt::format(
          "[0:v]{}scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},zoompan=z='1':d=1:s={}x{}:fps={},{}[base];",
          uprightFilters(*image), p.width, p.height, p.width, p.height, p.width, p.height, p.fps,
          single ? std::string("setpts=0") : std::string(kRepeatStill));
    }
    graph += fmt::format(
        "[1:v]format=rgba,{}fade=t=in:st=0:d=0.35:alpha=1,fade=t=out:st={:.3f}:d=0.35:alpha=1{}[text];"
        "[base][text]overlay=0:0:format=auto[v]",
        textTime, fadeOut, textEnd);
  } else {
    std::string bg = valueOr(colorProp(props, "backgroundColor", "#0d1117"), "#0d1117");
    append(args, {"-f", "lavfi", "-i", colorSource(bg, p)});
    // Every frame of the colour is the same: the preview takes the first.
    graph = fmt::format(
        "{}[1:v]format=rgba,{}fade=t=in:st=0:d=0.35:alpha=1,fade=t=out:st={:.3f}:d=0.35:alpha=1{}[text];"
        "[{}][text]overlay=0:0:format=auto[v]",
        p.previewFrame >= 0 ? "[0:v]trim=end_frame=1[base];" : "", textTime, fadeOut, textEnd,
        p.previewFrame >= 0 ? "base" : "0:v");
  }
  // The drawn text stays a looped image: its fades change it from frame to
  // frame (repeated by the loop filter its frames would fade differently).
  // The preview's one frame reads it once, at the time the render's overlay
  // takes it (the looped image runs at 25 frames a second).
  if (p.previewFrame >= 0) addInput(out, {"-framerate", "25"}, drawn.path);
  else addInput(out, {"-loop", "1"}, drawn.path);
  out.singleFrame = p.previewFrame >= 0;
  out.textAsked = static_cast<int>(fontSize);
  out.textDrawn = drawn.fontSize;
  append(args, {"-filter_complex", graph, "-map", "[v]", "-t", seconds6(p.durationSeconds)});
  auto enc = encodeArgs(p);
  args.insert(args.end(), enc.begin(), enc.end());
  out.cleanup = drawn.cleanup;
  return out;
}

namespace {

// The music bed's input and the mix of an AnimatedCaption: the video (input
// 0) keeps its sound under the music when asked; the music is the next input.
void captionMix(Compiled& out, const RenderPlan& p, const CaptionSound& sound, const std::string& music, bool video,
                int musicInput) {
  const auto& facts = p.sound;
  const double length = p.durationSeconds;
  const double end = sound.musicEnd > 0 && (facts.musicSeconds <= 0 || sound.musicEnd < facts.musicSeconds)
                         ? sound.musicEnd
                         : facts.musicSeconds;
  const double part = end > 0 ? std::max(0.0, end - sound.musicStart) : 0;
  // The whole song repeated is read again by the demuxer, as before the mix.
  const bool wholeSong = sound.loop && sound.musicStart <= 0 &&
                         (sound.musicEnd <= 0 || (facts.musicSeconds > 0 && sound.musicEnd >= facts.musicSeconds));
  out.mixLoopsWholeSong = wholeSong;
  const auto options = jobs::musicInputOptions(sound.musicStart, part, length, wholeSong);
  addInput(out, options, music);
  const size_t musicAt = out.inputs.size() - 1;

  auto make = [&](int originalIndex, int musicIndex) {
    jobs::SoundMix mix;
    mix.length = length;
    if (video && sound.keepOriginal)
      mix.original = jobs::SoundSource{fmt::format("{}:a:{}", originalIndex, facts.videoAudioStream),
                                       sound.originalVolume, facts.videoChannels};
    jobs::MusicBed bed;
    bed.music = {fmt::format("{}:a:{}", musicIndex, facts.musicStream), sound.musicVolume, facts.musicChannels};
    bed.length = part;
    bed.fadeIn = sound.fadeIn;
    bed.fadeOut = sound.fadeOut;
    bed.loop = sound.loop;
    mix.bed = bed;
    if (mix.original) mix.ducking = sound.ducking;
    return mix;
  };
  out.mix = make(0, musicInput);
  out.mixInputs.clear();
  if (out.mix->original) {
    out.mixInputs.push_back({0, {"-stream_loop", "-1"}});
    out.measureMix = make(0, 1);
  } else {
    out.measureMix = make(0, 0);
  }
  out.mixInputs.push_back({musicAt, options});

  out.sound = jobs::soundMixRecord(*out.mix);
  for (auto& input : out.sound["inputs"]) {
    const bool original = input["role"] == "original";
    input["source"] = original ? 0 : musicAt;
    input["start"] = original ? 0.0 : sound.musicStart;
    input["end"] = original ? 0.0 : sound.musicEnd;
  }
}

}  // namespace

std::string mixGraph(const Compiled& c, const std::string& filter, bool forMeasure) {
  std::string graph = jobs::soundMixGraph(forMeasure ? c.measureMix : *c.mix, c.mixLoopsWholeSong);
  if (!filter.empty()) graph += "," + filter;
  return graph;
}

Result<Compiled> compileAnimatedCaption(const RenderPlan& p) {
  const Json& props = p.props;
  std::string caption = valueOr(stringProp(props, "caption", "", 1, 2000), "");
  std::string style = valueOr(enumProp(props, "style", "tiktok", {"tiktok", "reels", "minimal", "subtitle"}), "tiktok");
  std::string position = valueOr(enumProp(props, "position", "middle", {"top", "middle", "bottom"}), "middle");
  std::string baseColor = valueOr(colorProp(props, "baseColor", "#ffffff"), "#ffffff");
  std::string highlight = valueOr(colorProp(props, "highlightColor", "#ffd93d"), "#ffd93d");
  int64_t wordDuration = valueOr(integerProp(props, "wordDuration", 8, 3, 30), int64_t{8});

  const int fontSize = templateLayout().captionStyle(style).fontSize;
  // The caption stream: word images listed in an ffconcat file in the
  // drawings' folder, each shown for its frames.
  std::string listText, folder;
  Cleanup cleanup;
  std::vector<std::string> listed;
  int drawnSize = 0;
  if (asset(p, "subtitlePath")) {
    RV_TRY(TimedCaptions timed, drawTimedCaptions(p, fontSize, position, baseColor, highlight, style));
    drawnSize = timed.fontSize;
    cleanup = timed.cleanup;
    folder = timed.folder;
    for (const auto& s : timed.segments) listed.push_back(s.path);
    listText = timedCaptionConcatList(timed.segments, p.fps);
  } else {
    RV_TRY(CaptionFrames frames,
           rasterCaptionFrames(caption, p.width, p.height, fontSize, position, baseColor, highlight, style,
                               longWordsOf(props), p.safe));
    drawnSize = frames.paths.empty() ? 0 : frames.fontSize;
    const double wordSeconds = static_cast<double>(wordDuration) / p.fps;
    cleanup = frames.cleanup;
    folder = frames.folder;
    listed = frames.paths;
    if (!frames.paths.empty()) listText = captionConcatList(frames.paths, wordSeconds, p.durationSeconds, p.fps);
  }
  const size_t n = listed.size();

  Compiled out{startArgs()};
  auto& args = out.args;
  if (drawnSize > 0) out.textAsked = fontSize, out.textDrawn = drawnSize;
  bool late = p.previewSeek > 0;
  if (const std::string* video = asset(p, "videoPath")) {
    std::vector<std::string> options = lateStartOfRepeated(p, *video);
    // A video of unknown length is read from its beginning, and so is
    // everything else.
    late = !options.empty();
    if (late) options.insert(options.end(), {"-stream_loop", "-1"});
    else options = {"-stream_loop", "-1"};
    addInput(out, options, *video);
  } else {
    std::string bg = valueOr(colorProp(props, "backgroundColor", "#000000"), "#000000");
    if (late) appendAll(args, lateStart(p));
    append(args, {"-f", "lavfi", "-i", colorSource(bg, p)});
  }

  // All word images arrive as one stream (one frame per word, each at its
  // start time) and one overlay draws it: FFmpeg then holds a single caption
  // frame instead of one looping full-frame stream per word.
  int nextInput = 1;
  if (n > 0) {
    std::string list = (fs::path(folder) / kCaptionListName).string();
    auto bad = std::find_if(listed.begin(), listed.end(),
                            [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; });
    if (bad != listed.end()) {
      cleanup();
      return fail("caption folder path contains a line break");
    }
    auto written = writeFileAtomic(list, listText, 0600);
    if (!written) {
      cleanup();
      return fail(written.error());
    }
    addInput(out, {"-f", "concat", "-safe", "0"}, list, jobs::JobInput::Kind::ConcatList);
    ++nextInput;
  }
  const std::string* audio = asset(p, "audioPath");
  const CaptionSound sound = valueOr(captionSoundProps(props), CaptionSound{});
  const std::string* video = asset(p, "videoPath");
  const bool mixes = audio && sound.mixes();
  if (mixes) {
    captionMix(out, p, sound, *audio, video != nullptr, nextInput);
  } else if (audio) {
    addInput(out, {"-stream_loop", "-1"}, *audio);
  }

  std::vector<std::string> parts = {fmt::format(
      "[0:v]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}[base]", p.width, p.height, p.width, p.height)};
  std::string last = "base";
  if (n > 0) {
    parts.push_back("[1:v]format=rgba[captions]");
    parts.push_back("[base][captions]overlay=0:0:format=auto[captioned]");
    last = "captioned";
  }
  append(args, {"-filter_complex", join(parts, ";")});
  out.graphArg = args.size() - 1;
  append(args, {"-map", "[" + last + "]"});
  if (mixes) {
    // The mix's own map goes here when the render adds the mix to the graph.
    out.audioInput = out.mixInputs.front().first;
    out.audioFilterArg = args.size();
    append(args, {"-c:a", "aac", "-b:a", "192k"});
  } else if (audio) {
    out.audioInput = out.inputs.size() - 1;
    append(args, {"-map", fmt::format("{}:a:0", nextInput)});
    out.audioFilterArg = args.size();
    append(args, {"-c:a", "aac", "-b:a", "192k"});
  } else if (video) {
    out.audioInput = 0;
    out.audioMayBeMissing = true;
    append(args, {"-map", "0:a?"});
    out.audioFilterArg = args.size();
    append(args, {"-c:a", "aac", "-b:a", "192k"});
    // The video's own sound at its level, through the one sound chain.
    if (std::abs(sound.originalVolume - 1) >= 0.005) {
      out.audioFilter = jobs::soundChain({sound.originalVolume, p.sound.videoChannels});
      Json original = Json::object();
      original["role"] = "original";
      original["source"] = 0;
      original["level"] = sound.originalVolume;
      out.sound = Json::object();
      out.sound["inputs"] = Json::array({original});
      out.sound["length"] = p.durationSeconds;
    }
  }
  append(args, {"-t", seconds6(p.durationSeconds)});
  auto enc = encodeArgs(p);
  args.insert(args.end(), enc.begin(), enc.end());
  // The subtitle file the words were timed by is archived with the render's
  // inputs as evidence (FFmpeg never reads it: it has no place in inputArgs).
  if (const std::string* subtitles = asset(p, "subtitlePath")) out.inputs.push_back({*subtitles, jobs::JobInput::Kind::File});
  out.cleanup = cleanup;
  // The caption list itself is read from its start (its entries are single
  // pictures that a seek would skip) and keeps its times.
  out.startsLate = late;
  return out;
}

std::string slideshowZoom(std::string_view motion, double zoomAmount, long framesPerImage, int width, int height,
                          int fps, std::string_view background, long long frame) {
  const double step = zoomAmount / std::max(1L, framesPerImage);
  if (motion == "classic") {
    // The picture fitted to the frame, then whole-pixel crops of the
    // letterboxed frame, centred: each output frame is the crop of iw/zoom x
    // ih/zoom pixels around the frame's centre, scaled to the frame.
    // zoompan truncates the crop's size and puts its corner on even pixels
    // (for the chroma planes), so the centre may be off by about one pixel
    // of the crop; rounding the corner instead halves that but makes the
    // steps more uneven. pzoom is the zoom of the previous input frame, so
    // with one output frame per input frame the zoom grows by one step per
    // frame and then holds at 1 + Z. One frame alone gets the zoom the
    // render's frame has, as a number.
    const std::string stepText = fmt::format("{:.8f}", step), top = fmt::format("{:.4f}", 1 + zoomAmount);
    const std::string z = frame < 0 ? fmt::format("min(pzoom+{},{})", stepText, top)
                                    : fmt::format("{:.17g}", zoompanZoom(stepText, top, frame));
    return fmt::format(
        "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color={},{},zoompan=z='{}':"
        "x='(iw-iw/zoom)/2':y='(ih-ih/zoom)/2':d=1:s={}x{}:fps={},format=yuv444p",
        width, height, width, height, background, kRepeatStill, z, width, height, fps);
  }
  // Smooth: the picture fitted once, with lanczos, to the size the largest
  // zoom shows (the frame x (1 + Z), even sides), so the zoom never
  // enlarges it; then per frame a perspective (here a pure scale about the
  // centre, by z / (1 + Z) <= 1) with bicubic interpolation at exact
  // sub-pixel positions, and the frame cut from its middle. It works in
  // 4:4:4 on a canvas a little larger than both the picture and the frame,
  // with the picture and the frame at its exact centre (pad and crop keep
  // odd offsets there; in 4:2:0 they round them to even pixels and the
  // picture would sit half a pixel off the centre the zoom is about).
  // Both forms end in 4:4:4, the format xfade works in: FFmpeg would
  // otherwise convert every frame to it there, so a frame made alone
  // (without a crossfade) and the render's would differ in colour.
  // `in` counts the frames from 1, so the n-th frame (from 0) has the zoom
  // 1 + (n + 1) step, as classic's; one frame alone gets its own count.
  const int fitW = width + 2 * static_cast<int>(std::ceil(width * zoomAmount / 2));
  const int fitH = height + 2 * static_cast<int>(std::ceil(height * zoomAmount / 2));
  const std::string count = frame < 0 ? std::string("in") : std::to_string(frame + 1);
  const std::string z = fmt::format("(min(1+{:.8f}*{},{:.4f})/{:.4f})", step, count, 1 + zoomAmount, 1 + zoomAmount);
  // Output pixel x shows source position c + (x - c) / z, c = (W-1)/2 the
  // centre in pixel-index coordinates; the corners are that map at 0 and W.
  const std::string cx = "(W-1)/2", cy = "(H-1)/2";
  auto lo = [&](const std::string& c) { return fmt::format("{0}-{0}/{1}", c, z); };
  auto hi = [&](const std::string& c, const char* size) { return fmt::format("{0}+({1}-{0})/{2}", c, size, z); };
  const std::string x0 = lo(cx), y0 = lo(cy), x1 = hi(cx, "W"), y1 = hi(cy, "H");
  // Even margins around the larger of the picture and the frame: room for
  // the interpolation taps, filled with the letterbox colour.
  auto canvas = [](int frameSide, const char* in) { return fmt::format("max({},{})+8", frameSide, in); };
  return fmt::format(
      "scale={}:{}:force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos,format=yuv444p,"
      "pad=w='{}':h='{}':x=(ow-iw)/2:y=(oh-ih)/2:color={},{},"
      "perspective=x0='{}':y0='{}':x1='{}':y1='{}':x2='{}':y2='{}':x3='{}':y3='{}':interpolation=cubic:eval=frame,"
      "crop={}:{}:(iw-{})/2:(ih-{})/2",
      fitW, fitH, canvas(width, "iw"), canvas(height, "ih"), background, kRepeatStill, x0, y0, x1, y0, x0, y1, x1,
      y1, width, height, width, height);
}

double slideshowSecondsPerImage(double total, size_t count, double transition) {
  const double n = static_cast<double>(std::max<size_t>(1, count));
  // n pictures overlap n - 1 times.
  return std::max(transition + 0.1, (total + (n - 1) * transition) / n);
}

Result<Compiled> compileSlideshow(const RenderPlan& p) {
  const Json& props = p.props;
  auto images = indexedAssets(p.assets, "images.");
  double seconds = valueOr(numberProp(props, "secondsPerImage", 3, 1, 8), 3.0);
  double transition = valueOr(numberProp(props, "transitionDuration", 0.6, 0.2, 2), 0.6);
  const std::string fit = valueOr(enumProp(props, "fitToSong", "off", {"off", "pictures", "song"}), "off");
  if (fit == "pictures") seconds = slideshowSecondsPerImage(p.durationSeconds, images.size(), transition);
  std::string type = valueOr(enumProp(props, "transitionType", "fade", {"fade", "slide"}), "fade");
  double zoom = valueOr(numberProp(props, "zoomAmount", 0.15, 0, 0.5), 0.15);
  std::string bg = valueOr(colorProp(props, "backgroundColor", "#000000"), "#000000");
  bool vignette = valueOr(booleanProp(props, "vignette", true), true);
  std::string motion = valueOr(enumProp(props, "motion", "smooth", {"smooth", "classic"}), "smooth");

  Compiled out{startArgs()};
  auto& args = out.args;
  const long framesPerImage = std::lround(p.fps * seconds);
  const std::string transitionName = type == "slide" ? "slideleft" : "fade";
  const std::string transitionText = fmt::format("{:.3f}", transition);
  auto offsetText = [&](size_t k) {
    const double kd = static_cast<double>(k);
    return fmt::format("{:.3f}", kd * seconds - kd * transition);
  };
  auto chain = [&](size_t input, const std::string& image, long long frame) {
    std::string part = fmt::format("[{}:v]{}{},setsar=1", input, uprightFilters(image),
                                   slideshowZoom(motion, zoom, framesPerImage, p.width, p.height, p.fps, ffmpegHex(bg), frame));
    // Without dithering: vignette's dither runs on from frame to frame, so a
    // frame would depend on how many came before it.
    if (vignette) part += ",vignette=PI/5:dither=0";
    return part;
  };

  if (p.previewFrame >= 0) {
    // The exact preview's one frame: the picture (or the two in a
    // crossfade) it shows, each at its own frame, mixed as xfade mixes them
    // there. xfade's frames are whole frames in the stream's 1/fps time
    // base: crossfade k starts on frame O_k = round(offset_k x fps), and its
    // j-th frame mixes the earlier picture with frame j of picture k at
    // 1 - j / D (D = round(X x fps)); from j = D on it is picture k alone,
    // at its frame j. An xfade given the offset -j / fps mixes its first
    // two frames with that weight. Only when each crossfade ends before the
    // next starts; otherwise the whole graph runs.
    auto toFrames = [&](const std::string& secondsText) {
      const long long us = std::llround(std::strtod(secondsText.c_str(), nullptr) * 1e6);
      return static_cast<long long>(std::llround(static_cast<double>(us) * p.fps / 1e6));
    };
    const long long d = toFrames(transitionText);
    std::vector<long long> starts = {0};
    bool apart = true;
    for (size_t k = 1; k < images.size(); ++k) {
      starts.push_back(toFrames(offsetText(k)));
      apart = apart && starts[k] - starts[k - 1] >= d + 2;
    }
    if (apart) {
      const long long n = p.previewFrame;
      size_t k = 0;
      while (k + 1 < images.size() && starts[k + 1] <= n) ++k;
      const long long j = n - starts[k];
      std::vector<std::string> parts;
      if (k > 0 && j < d) {
        for (size_t i : {k - 1, k}) addInput(out, {"-framerate", std::to_string(p.fps)}, images[i], assetKind(images[i]));
        parts.push_back(chain(0, images[k - 1], n - starts[k - 1]) + "[a]");
        parts.push_back(chain(1, images[k], j) + "[b]");
        parts.push_back(fmt::format("[a][b]xfade=transition={}:duration={}:offset={:.6f}[v]", transitionName,
                                    transitionText, -static_cast<double>(j) / p.fps));
      } else {
        addInput(out, {"-framerate", std::to_string(p.fps)}, images[k], assetKind(images[k]));
        parts.push_back(chain(0, images[k], j) + "[v]");
      }
      append(args, {"-filter_complex", join(parts, ";"), "-map", "[v]"});
      out.singleFrame = true;
    }
  }
  if (!out.singleFrame) {
    // Each picture is read and decoded once, fitted once, and its one frame
    // repeated in memory: carrying a full-size decode per frame through the
    // graph (-loop 1) held gigabytes for four photos.
    for (const auto& image : images) addInput(out, {"-framerate", std::to_string(p.fps)}, image, assetKind(image));
    const std::string* audio = asset(p, "audioPath");
    if (audio) addInput(out, {"-stream_loop", "-1"}, *audio);
    std::vector<std::string> parts;
    for (size_t i = 0; i < images.size(); ++i) parts.push_back(fmt::format("{}[v{}]", chain(i, images[i], -1), i));
    std::string last = "v0";
    for (size_t k = 1; k < images.size(); ++k) {
      std::string label = fmt::format("x{}", k);
      parts.push_back(fmt::format("[{}][v{}]xfade=transition={}:duration={}:offset={}[{}]", last, k, transitionName,
                                  transitionText, offsetText(k), label));
      last = label;
    }
    append(args, {"-filter_complex", join(parts, ";"), "-map", "[" + last + "]"});
    if (audio) {
      out.audioInput = out.inputs.size() - 1;
      append(args, {"-map", fmt::format("{}:a:0", images.size())});
      out.audioFilterArg = args.size();
      append(args, {"-c:a", "aac", "-b:a", "192k"});
      Json song = Json::object();
      song["role"] = "soundtrack";
      song["source"] = out.audioInput;
      Json sound = Json::object();
      const SoundFades fades = valueOr(soundFadesProps(props), SoundFades{});
      if (fades.fadeIn > 0 || fades.fadeOut > 0) {
        // The user's fades, through the one sound chain; a fitted song's
        // fade-out is the user's when one is set.
        const double fadeOut =
            fades.fadeOut > 0 || fit == "off" ? fades.fadeOut : std::min(kSongFadeOut, p.durationSeconds / 4);
        out.audioFilter = jobs::soundChain({1, 0, fades.fadeIn, fadeOut, p.durationSeconds});
        if (fades.fadeIn > 0) song["fade_in"] = fades.fadeIn;
        if (fadeOut > 0) song["fade_out"] = fadeOut;
      } else if (fit != "off") {
        const double fade = std::min(kSongFadeOut, p.durationSeconds / 4);
        out.audioFilter = fmt::format("afade=t=out:st={:.3f}:d={:.3f}", p.durationSeconds - fade, fade);
        song["fade_out"] = fade;
      }
      song["fill"] = "loop";
      sound["inputs"] = Json::array({song});
      sound["fit_to_song"] = fit;
      sound["seconds_per_image"] = seconds;
      sound["length"] = p.durationSeconds;
      out.sound = std::move(sound);
    }
  }
  append(args, {"-t", seconds6(p.durationSeconds)});
  // x264 picks 1.5 threads per core; on a many-core machine those frame
  // threads and their lookahead hold most of a 1080x1920 render's memory
  // (about 0.95 GB with 22 threads) for no gain, since the graph sets the
  // pace. Eight are plenty.
  if (jobs::threadsPerJob() == 0 && std::thread::hardware_concurrency() * 3 / 2 > kSlideshowEncoderThreads)
    append(args, {"-threads", std::to_string(kSlideshowEncoderThreads)});
  auto enc = encodeArgs(p);
  args.insert(args.end(), enc.begin(), enc.end());
  return out;
}

namespace {

// The waveform's sound is analysed at this rate (it divides into whole
// samples per frame at every common frame rate).
constexpr int kAnalysisRate = 48000;

// The waveform's graph; its video output is [v] with a title (input
// titleInput, 0 for none), else [visualized].
std::string waveformGraph(const RenderPlan& p, std::string_view mode, std::string_view primary,
                          std::string_view secondary, std::string_view background, int64_t barCount, double smoothing,
                          double amplitude, bool cover, int titleInput, double start) {
  const WaveformLayout& look = templateLayout().waveform;
  // A preview that starts late makes the background from there on, with
  // the times it has in the render (the stills before it are repeated
  // frames, which cost nothing).
  // When the preview's one frame is known, only the sound's analysis and
  // smoothing (the parts with state) run from the late start: the visual is
  // cut to that frame after the smoothing, and the background is that one
  // frame, so the picture is composed once.
  const bool onlyLast = start > 0 && p.previewFrame >= 0;
  const std::string fromFrame =
      onlyLast ? fmt::format(",trim=start={:.6f}", (static_cast<double>(p.previewFrame) - 0.25) / p.fps) : "";
  std::string bgSource = colorSource(background, p);
  if (onlyLast) {
    RenderPlan one = p;
    one.durationSeconds = 1.0 / p.fps;
    bgSource = fmt::format("{},setpts=PTS+{}", colorSource(background, one), p.previewFrame);
  } else if (start > 0) {
    RenderPlan rest = p;
    rest.durationSeconds = std::max(1.0 / p.fps, p.durationSeconds - start);
    bgSource = fmt::format("{},setpts=PTS+{:.6f}/TB", colorSource(background, rest), start);
  }
  std::vector<std::string> parts = {bgSource + ",format=gbrp[bg]"};
  std::string baseLabel = "bg";
  // Everything is composed in planar RGB: the screen blend works on each
  // plane as it comes, and on Y, U and V it turns a dark background purple
  // (U and V of a neutral colour sit at 128, and 128 screened is 192).
  if (cover) {
    parts.push_back(fmt::format(
        "[1:v]scale={}:{}:force_original_aspect_ratio=decrease,format=gbrp,{}[cover]",
        static_cast<int>(p.width * look.coverScale), static_cast<int>(p.height * look.coverScale), kRepeatStill));
    parts.push_back("[bg][cover]overlay=(W-w)/2:(H-h)/2:format=gbrp[covered]");
    baseLabel = "covered";
  }
  const long smoothFrames = std::max(1L, std::lround(smoothing * 10));
  // The sound in the video's time: a preview of a segment that starts late
  // reads the file's own times.
  const std::string sound =
      p.segment && start > 0 ? fmt::format("[0:a]asetpts=PTS-{:.6f}/TB,", p.segmentStart) : std::string("[0:a]");
  if (mode == "circle") {
    auto rgb = parseColor(primary);
    Rgba c = rgb ? *rgb : Rgba{};
    parts.push_back(fmt::format(
        "{}aformat=sample_rates={},volume={:.3f},avectorscope=s={}x{}:r={}:draw=line:scale=sqrt:zoom={:.3f}:rc={}:gc={}:bc={},"
        "tmix=frames={}{},format=gbrp[visual]",
        sound, kAnalysisRate, amplitude, p.width, p.height, p.fps, std::min(10.0, amplitude), c.r, c.g, c.b, smoothFrames,
        fromFrame));
  } else {
    // Bars: the spectrum as one white column per bar (showfreqs, bars rising
    // from the bottom), widened to four columns per bar with the last one
    // cleared for the gap, smoothed over time, scaled to the bars' area and
    // multiplied with a vertical gradient from the primary colour at the
    // bottom to the secondary at the top, then put in place on black (which
    // the screen blend leaves unchanged).
    const int left = static_cast<int>(std::lround(p.width * look.barsLeft));
    const int top = static_cast<int>(std::lround(p.height * look.barsTop));
    const int areaW = std::max(2, p.width - left - static_cast<int>(std::lround(p.width * look.barsRight))) & ~1;
    const int areaH = std::max(2, p.height - top - static_cast<int>(std::lround(p.height * look.barsBottom))) & ~1;
    const int pitch = 4;
    const int gap = std::clamp(static_cast<int>(std::lround(pitch * look.barGap)), 0, pitch - 1);
    // The analyser's window as the preview's: at least 32 samples and two per bar.
    // The sound is analysed at 48 kHz with one window every 1/fps seconds
    // (hop 48000 / fps, the window's end at the frame's end): the windows
    // then fall on the same samples however late the sound starts on a whole
    // second, so a preview that starts half a second before its frame makes
    // exactly the render's frame. (showfreqs keeps the first window of each
    // frame; with its own overlap the windows started wherever the first
    // sample put them.)
    const int hop = std::max(1, kAnalysisRate / p.fps);
    int window = std::max(2048, 1 << static_cast<int>(std::ceil(std::log2(std::max<int64_t>(32, 2 * barCount)))));
    window = std::min(65536, std::max(window, static_cast<int>(std::bit_ceil(static_cast<unsigned>(hop)))));
    const double overlap = static_cast<double>(window - std::min(window - 1, hop)) / window;
    std::string mask = fmt::format(
        "{}aformat=sample_rates={}:channel_layouts=mono,volume={:.3f},showfreqs=s={}x{}:r={}:mode=bar:ascale=log:"
        "fscale=lin:win_size={}:win_func=blackman:overlap={:.17g}:colors=white,format=gray,scale={}:{}:flags=neighbor",
        sound, kAnalysisRate, amplitude, barCount, areaH, p.fps, window, overlap, barCount * pitch, areaH);
    if (gap > 0) mask += fmt::format(",drawgrid=w={}:h=ih+8:x={}:y=-4:t={}:c=black", pitch, pitch - gap, gap);
    mask += fmt::format(",tmix=frames={}{},scale={}:{}:flags=bilinear,format=gbrp[mask]", smoothFrames, fromFrame, areaW,
                        areaH);
    parts.push_back(std::move(mask));
    parts.push_back(fmt::format(
        "gradients=s={}x{}:c0={}:c1={}:x0=0:y0={}:x1=0:y1=0:n=2:r={},trim=end_frame=1,format=gbrp,{}[gradient]", areaW,
        areaH, ffmpegHex(primary), ffmpegHex(secondary), areaH - 1, p.fps, kRepeatStill));
    parts.push_back(fmt::format("[gradient][mask]blend=all_mode=multiply,pad={}:{}:{}:{}:color=black[visual]", p.width,
                                p.height, left, top));
  }
  parts.push_back(
      fmt::format("[{}][visual]blend=all_mode=screen:all_opacity={:.2f}[visualized]", baseLabel, look.visualOpacity));
  if (titleInput > 0)
    parts.push_back(fmt::format("[{}:v]format=rgba,{}[title];[visualized][title]overlay=0:0:format=gbrp[v]", titleInput,
                                kRepeatStill));
  return join(parts, ";");
}

}  // namespace

Result<Compiled> compileWaveform(const RenderPlan& p) {
  const Json& props = p.props;
  std::string mode = valueOr(enumProp(props, "mode", "bars", {"bars", "circle"}), "bars");
  std::string primary = valueOr(colorProp(props, "primaryColor", "#64ffda"), "#64ffda");
  std::string secondary = valueOr(colorProp(props, "secondaryColor", "#48b8e0"), "#48b8e0");
  std::string bg = valueOr(colorProp(props, "backgroundColor", "#0d1117"), "#0d1117");
  int64_t barCount = valueOr(integerProp(props, "barCount", 64, 16, 256), int64_t{64});
  double smoothing = valueOr(numberProp(props, "smoothing", 0.7, 0.1, 0.95), 0.7);
  double amplitude = valueOr(numberProp(props, "amplitude", 2.5, 0.5, 6), 2.5);
  std::string title = valueOr(stringProp(props, "title", "", 0, 200), "");

  Compiled out{startArgs()};
  auto& args = out.args;
  const std::string* audio = asset(p, "audioPath");
  // The exact preview starts the sound shortly before its frame (the
  // analysis and the smoothing need only that much); the file repeats, so
  // only a sound of known length starts late.
  std::vector<std::string> audioOptions;
  if (audio && p.segment) {
    // A segment of a long sound: the file is read from the segment's start
    // (an input seek, so the hour before it is never decoded) for the
    // video's length. The preview starts later still; -copyts keeps the
    // file's times there and the graph takes the segment's start off them
    // (a negative -itsoffset would move the accurate seek's cut as well).
    audioOptions = {"-ss", seconds6(p.segmentStart + std::max(0.0, p.previewSeek))};
    // The preview of one frame reads the sound only up to two frames past
    // it (a sound stored at a low rate comes in packets of seconds, and
    // FFmpeg would analyse a whole one after the frame).
    if (p.previewSeek <= 0) append(audioOptions, {"-t", seconds6(p.durationSeconds)});
    else if (p.previewFrame >= 0)
      append(audioOptions, {"-t", seconds6(static_cast<double>(p.previewFrame + 2) / p.fps - p.previewSeek)});
    out.startsLate = p.previewSeek > 0;
    out.soundInputOptions = {"-ss", seconds6(p.segmentStart)};
    Json part = Json::object();
    part["role"] = "soundtrack";
    part["source"] = 0;
    part["start"] = p.segmentStart;
    part["length"] = p.durationSeconds;
    part["fill"] = "none";
    Json sound = Json::object();
    sound["inputs"] = Json::array({part});
    sound["length"] = p.durationSeconds;
    out.sound = std::move(sound);
  } else {
    audioOptions = audio ? lateStartOfRepeated(p, *audio) : std::vector<std::string>();
    out.startsLate = !audioOptions.empty();
    audioOptions.insert(audioOptions.end(), {"-stream_loop", "-1"});
  }
  addInput(out, audioOptions, audio ? *audio : std::string());
  const std::string* cover = asset(p, "coverImage");
  // The cover and the title are stills: each is decoded and scaled once and
  // repeated in memory.
  if (cover) addInput(out, {}, *cover, assetKind(*cover));

  const WaveformLayout& look = templateLayout().waveform;
  std::optional<RasterText> drawn;
  int titleInput = cover ? 2 : 1;
  if (!title.empty()) {
    const int titleSize = std::max(look.titleSizeMin, p.height / look.titleSizeDivisor);
    RV_TRY(RasterText t, rasterText(title, p.width, p.height, titleSize, "center", "top", primary, std::nullopt, true,
                                    LongWords::Reduce, p.safe));
    out.textAsked = titleSize;
    out.textDrawn = t.fontSize;
    drawn = std::move(t);
    addInput(out, {}, drawn->path);
  }
  const std::string graph =
      waveformGraph(p, mode, primary, secondary, bg, barCount, smoothing, amplitude, cover != nullptr, drawn ? titleInput : 0,
                    out.startsLate ? p.previewSeek : 0);
  append(args, {"-filter_complex", graph, "-map", drawn ? "[v]" : "[visualized]", "-map", "0:a:0"});
  out.audioInput = 0;
  out.audioFilterArg = args.size();
  append(args, {"-c:a", "aac", "-b:a", "192k", "-t", seconds6(p.durationSeconds)});
  // Fades on the sound heard (the picture shows the sound as it is).
  if (const SoundFades fades = valueOr(soundFadesProps(props), SoundFades{}); fades.fadeIn > 0 || fades.fadeOut > 0) {
    out.audioFilter = jobs::soundChain({1, 0, fades.fadeIn, fades.fadeOut, p.durationSeconds});
    Json song = Json::object();
    song["role"] = "soundtrack";
    song["source"] = 0;
    song["fade_in"] = fades.fadeIn;
    song["fade_out"] = fades.fadeOut;
    song["fill"] = "loop";
    out.sound = Json::object();
    out.sound["inputs"] = Json::array({song});
    out.sound["length"] = p.durationSeconds;
  }
  auto enc = encodeArgs(p);
  args.insert(args.end(), enc.begin(), enc.end());
  if (drawn) out.cleanup = drawn->cleanup;
  return out;
}

Result<Compiled> compile(const RenderPlan& plan) {
  if (plan.templateId == kTextOverlay) return compileTextOverlay(plan);
  if (plan.templateId == kAnimatedCaption) return compileAnimatedCaption(plan);
  if (plan.templateId == kKenBurnsSlideshow) return compileSlideshow(plan);
  if (plan.templateId == kWaveformVisualizer) return compileWaveform(plan);
  return fail("unsupported template");
}

}  // namespace rv::templates
