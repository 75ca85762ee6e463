/*
 * Works out what goes beside a finished video: file names derived from its path, the poster
 * frame's time and image, and timed caption lines. chosenPosterTime decides from the plan alone
 * and returns nullopt when the frame has to be measured, which mostMovingFrame does by reading
 * FFmpeg's log of the rendered video. The resulting time is what writePoster takes as its seek
 * position. planCaptions needs neither FFmpeg nor the video, as its times come from the plan.
 */
#include "templates/poster.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/process.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace {

// The suffix matches in any letter case, so "a.MP4" gives "a"; any other name stays whole, and
// "a.mov" leads to "a.mov.poster.jpg".
std::string withoutMp4(const std::string& video) {
  std::string stem = video;
  if (stem.size() >= 4) {
    std::string tail = stem.substr(stem.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".mp4") stem.resize(stem.size() - 4);
  }
  return stem;
}

// The number must start right after the key, since from_chars skips no spaces; text after the
// number is ignored.
std::optional<double> numberAfter(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + key.size());
  double v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::string posterPath(const std::string& video) { return withoutMp4(video) + ".poster.jpg"; }

std::string captionFilePath(const std::string& video, std::string_view extension) {
  return withoutMp4(video) + std::string(extension);
}

std::optional<double> chosenPosterTime(const RenderPlan& plan) {
  // The start of the last frame, because a seek to the very end would find no picture: 10 s at 30
  // fps gives about 9.967. The outer max keeps the clamp's upper bound from falling below 0.
  const double last = std::max(0.0, plan.durationSeconds - 1.0 / std::max(1, plan.fps));
  if (auto it = plan.props.find("posterTime"); it != plan.props.end() && it->is_number())
    return std::clamp(it->get<double>(), 0.0, last);
  if (plan.templateId == kWaveformVisualizer) return std::nullopt;
  return plan.durationSeconds / 2;
}

// The select condition holds for every frame; it is there because evaluating it makes FFmpeg
// compute the score that metadata then prints to stderr.
Result<double> mostMovingFrame(const Context& ctx, const std::string& ffmpeg, const std::string& video, int fps) {
  // The scene score of every frame (how much it differs from the one before),
  // printed as frame metadata; a small copy is enough to tell movement.
  auto cmd = execCommandContext(ctx, ffmpeg,
                                {"-hide_banner", "-nostdin", "-i", video, "-an", "-vf",
                                 "scale=160:-2,select='gte(scene\\,0)',metadata=print:key=lavfi.scene_score", "-f",
                                 "null", "-"});
  cmd.discardStdout = true;
  RV_TRY(ProcessResult run, cmd.run());
  if (!run.success()) {
    if (run.killedByUs) return fail("poster cancelled", ErrorCode::Cancelled);
    return fail("measure the video's movement for its poster: FFmpeg failed");
  }
  // Starting below zero lets a score of 0 count; with no score in the log the result is 0, the
  // start of the video.
  double best = -1, bestTime = 0, time = 0;
  size_t start = 0;
  const std::string& text = run.stderrText;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // A frame's time is printed on a line before its score, so it is remembered until the score
    // arrives.
    if (auto t = numberAfter(line, "pts_time:")) time = *t;
    // The strict comparison keeps the earliest of equal scores.
    if (auto score = numberAfter(line, "lavfi.scene_score="); score && *score > best) best = *score, bestTime = time;
    start = end + 1;
  }
  (void)fps;
  return bestTime;
}

Result<void> writePoster(const Context& ctx, const std::string& ffmpeg, const std::string& video, double seconds,
                         const std::string& jpeg) {
  auto cmd = execCommandContext(ctx, ffmpeg,
                                {"-hide_banner", "-nostdin", "-y", "-ss", fmt::format("{:.6f}", seconds), "-i", video,
                                 "-an", "-frames:v", "1", "-q:v", "2", jpeg});
  cmd.discardStdout = true;
  RV_TRY(ProcessResult run, cmd.run());
  // Checked before success, so that a cancelled run is not reported as an FFmpeg failure.
  if (run.killedByUs) return fail("poster cancelled", ErrorCode::Cancelled);
  if (!run.success()) return fail("write the poster image: FFmpeg failed: " + run.stderrText.substr(0, 2000));
  return {};
}

std::vector<speech::Caption> planCaptions(const RenderPlan& plan) {
  std::vector<speech::Caption> out;
  if (plan.templateId != kAnimatedCaption) return out;
  // Subtitle cues take precedence: the caption property is read only when there are none.
  if (!plan.cues.empty()) {
    for (const auto& cue : plan.cues) {
      speech::Caption c{cue.start, cue.end, {}};
      for (const auto& w : cue.words) c.words.push_back({w.text, w.start, w.end, 1});
      out.push_back(std::move(c));
    }
    return out;
  }
  // The whole caption shows for the whole video, so it is one cue; word i
  // is lit from frame i x wordDuration (a word past the end is never lit:
  // it starts at the end).
  std::string caption;
  if (auto it = plan.props.find("caption"); it != plan.props.end() && it->is_string()) caption = it->get<std::string>();
  int64_t wordDuration = 8;
  if (auto it = plan.props.find("wordDuration"); it != plan.props.end() && it->is_number_integer())
    wordDuration = it->get<int64_t>();
  // Frames to seconds: 8 frames at 30 fps are about 0.267 s.
  const double step = static_cast<double>(wordDuration) / std::max(1, plan.fps);
  const auto words = captionWords(caption);
  if (words.empty() || plan.durationSeconds <= 0) return out;
  speech::Caption c{0, plan.durationSeconds, {}};
  for (size_t i = 0; i < words.size(); ++i) {
    const double start = std::min(plan.durationSeconds, static_cast<double>(i) * step);
    // The last word stays lit to the end of the video. With that step and five words in 1 s, word
    // 3 runs from 0.8 to 1, and word 4 starts and ends at 1.
    const double end = i + 1 == words.size() ? plan.durationSeconds : std::min(plan.durationSeconds, start + step);
    c.words.push_back({words[i].text, start, end, 1});
  }
  out.push_back(std::move(c));
  return out;
}

}  // namespace rv::templates
