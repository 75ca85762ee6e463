/*
 * Builds the FFmpeg filter texts that measure and adjust loudness, and reads the figures back from
 * FFmpeg's error output. A JobMeasure supplies the arguments of a measuring run, turns its output
 * into JSON and decides whether a second run is needed. That JSON alone carries the result onward:
 * loudnessApplyFilterFor makes the encoding filter from it and loudnessReceiptOperation the
 * receipt text. A null JSON stands for no sound, and a present target offset marks figures that
 * came from the dynamic pass. The functions share no state.
 */
#include "jobs/loudness.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace rv::jobs {

Result<LoudnessTarget> parseLoudnessTarget(std::string_view value) {
  if (value.empty() || value == "off") return LoudnessTarget::Off;
  if (value == "social") return LoudnessTarget::Social;
  if (value == "podcast") return LoudnessTarget::Podcast;
  return fail("loudness must be off, social, or podcast", ErrorCode::Invalid);
}

// The texts are those parseLoudnessTarget accepts, so a name can be read back. Off is returned
// after the switch, which also covers a value outside the enum.
std::string_view loudnessName(LoudnessTarget target) {
  switch (target) {
    case LoudnessTarget::Social: return "social";
    case LoudnessTarget::Podcast: return "podcast";
    case LoudnessTarget::Off: break;
  }
  return "off";
}

// Off gives -14 as well, so a caller has to rule out Off itself before it asks for a filter.
double loudnessTargetLufs(LoudnessTarget target) { return target == LoudnessTarget::Podcast ? -16 : -14; }

// The keys are loudnorm's own, but the values are numbers where loudnorm prints texts, so a raw
// loudnorm block cannot be read by measurementFromJson. An absent offset is left out rather than
// written as 0, because its absence has a meaning of its own.
Json measurementToJson(const LoudnessMeasurement& m) {
  Json j = Json::object();
  j["input_i"] = m.inputI;
  j["input_tp"] = m.inputTp;
  j["input_lra"] = m.inputLra;
  j["input_thresh"] = m.inputThresh;
  if (m.targetOffset) j["target_offset"] = *m.targetOffset;
  return j;
}

// The four input figures are required and the offset is optional. The null JSON of an input
// without sound is no object and gives nullopt, which is how that case reaches the apply filter
// and the receipt.
std::optional<LoudnessMeasurement> measurementFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  LoudnessMeasurement m;
  auto read = [&](const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  if (!read("input_i", m.inputI) || !read("input_tp", m.inputTp) || !read("input_lra", m.inputLra) ||
      !read("input_thresh", m.inputThresh))
    return std::nullopt;
  // A stored offset of 0 still counts as present, which differs from a missing key.
  if (double offset = 0; read("target_offset", offset)) m.targetOffset = offset;
  return m;
}

std::string loudnormMeasureFilter(LoudnessTarget target) {
  // measured_I = I: a gain of 0 dB; TP, LRA and the threshold only have to
  // pass loudnorm's check for linear mode (TP + gain <= the TP target, LRA
  // within the target, none of them its "not measured" value).
  return fmt::format(
      "aresample=192000,loudnorm=I={0:g}:TP={1:g}:LRA={2:g}:measured_I={0:g}:measured_TP=-20:measured_LRA=1:"
      "measured_thresh=-30:linear=true:print_format=json",
      loudnessTargetLufs(target), kLoudnormTruePeak, kLoudnormRange);
}

// Without measured values loudnorm works in dynamic mode, and the target offset it prints then
// belongs to a real first pass.
std::string loudnormDynamicMeasureFilter(LoudnessTarget target) {
  return fmt::format("loudnorm=I={:g}:TP={:g}:LRA={:g}:print_format=json", loudnessTargetLufs(target),
                     kLoudnormTruePeak, kLoudnormRange);
}

// For Social with I -20 the gain is 6 dB: a peak of -8 ends at -2, under -1.5, so linear mode
// fits, while a peak of -7 ends at -1 and does not. A range that rounds to 0.00 is refused too,
// because loudnorm takes 0 as not measured.
bool loudnessLinearPossible(LoudnessTarget target, const LoudnessMeasurement& m) {
  // The figures as the applying filter passes them, to two decimals.
  auto r2 = [](double v) { return std::round(v * 100) / 100; };
  return r2(m.inputTp) + (loudnessTargetLufs(target) - r2(m.inputI)) <= kLoudnormTruePeak &&
         r2(m.inputLra) <= kLoudnormRange && r2(m.inputLra) != 0;
}

// The two decimals here must match the rounding in loudnessLinearPossible, or the two could
// disagree near a limit. linear=true is only a request: loudnorm turns to dynamic mode by itself
// when the figures do not fit, and then uses the offset.
std::string loudnormApplyFilter(LoudnessTarget target, const LoudnessMeasurement& m) {
  return fmt::format(
      "loudnorm=I={:g}:TP={:g}:LRA={:g}:measured_I={:.2f}:measured_TP={:.2f}:measured_LRA={:.2f}:"
      "measured_thresh={:.2f}{}:linear=true:print_format=json",
      loudnessTargetLufs(target), kLoudnormTruePeak, kLoudnormRange, m.inputI, m.inputTp, m.inputLra, m.inputThresh,
      m.targetOffset ? fmt::format(":offset={:.2f}", *m.targetOffset) : std::string());
}

namespace {

// The last "{ ... }" block printed after a loudnorm filter's log prefix.
std::optional<Json> lastLoudnormBlock(std::string_view text) {
  // Searching from the last tag passes over earlier blocks and any braces in the log before it.
  size_t tag = text.rfind("Parsed_loudnorm");
  if (tag == std::string_view::npos) return std::nullopt;
  size_t open = text.find('{', tag);
  if (open == std::string_view::npos) return std::nullopt;
  // The first closing brace ends the block, which holds as long as loudnorm's JSON is flat; a
  // nested object would be cut short and fail to parse.
  size_t close = text.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = parseJson(text.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// loudnorm writes every figure as a text ("-23.01", "-inf").
std::optional<double> figure(const Json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  char* end = nullptr;
  // The whole text must be a number, so an empty text or trailing characters give nullopt. "-inf"
  // is valid for strtod and comes back as an infinity, which callers have to test for.
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

Result<LoudnessMeasurement> parseLoudnessMeasurement(std::string_view errorOutput) {
  auto block = lastLoudnormBlock(errorOutput);
  if (!block) return fail("loudness measurement missing from FFmpeg's output");
  LoudnessMeasurement m;
  auto i = figure(*block, "input_i"), tp = figure(*block, "input_tp"), lra = figure(*block, "input_lra"),
       thresh = figure(*block, "input_thresh");
  if (!i || !tp || !lra || !thresh) return fail("loudness measurement cannot be read");
  // This comes after the check for unreadable figures, so silence, which loudnorm prints as
  // "-inf", gets an error of its own.
  if (!std::isfinite(*i) || !std::isfinite(*tp) || !std::isfinite(*thresh))
    return fail("the sound is silent; there is nothing to normalise", ErrorCode::Invalid);
  m.inputI = *i;
  m.inputTp = *tp;
  // A range that is not finite becomes 0, which loudnessLinearPossible refuses, so such a sound
  // takes the dynamic path instead of failing.
  m.inputLra = std::isfinite(*lra) ? *lra : 0;
  m.inputThresh = *thresh;
  if (auto offset = figure(*block, "target_offset"); offset && std::isfinite(*offset)) m.targetOffset = *offset;
  return m;
}

// Gives nullopt instead of an error when a figure is missing, as the receipt can be written
// without the result.
std::optional<LoudnessResult> parseLoudnessResult(std::string_view errorOutput) {
  auto block = lastLoudnormBlock(errorOutput);
  if (!block) return std::nullopt;
  auto i = figure(*block, "output_i"), tp = figure(*block, "output_tp");
  auto type = block->find("normalization_type");
  if (!i || !tp || type == block->end() || !type->is_string()) return std::nullopt;
  return LoudnessResult{*i, *tp, type->get<std::string>()};
}

// The stated peak limit is the ceiling of -1, not the stricter -1.5 that the filter is given.
std::string loudnessOperation(std::string_view baseOperation, LoudnessTarget target,
                              const LoudnessMeasurement& m, const std::optional<LoudnessResult>& applied) {
  std::string out = fmt::format(
      "{}; loudness normalised (EBU R128, two passes) to {:g} LUFS ({}), true peak at most {:g} dBTP: "
      "measured I {:.2f} LUFS, TP {:.2f} dBTP, LRA {:.2f} LU, threshold {:.2f} LUFS",
      baseOperation, loudnessTargetLufs(target), loudnessName(target), kLoudnessPeakCeiling, m.inputI, m.inputTp,
      m.inputLra, m.inputThresh);
  // With a measured -30.02 and the Social target this is -14 + 30.02, written as "+16.02 dB".
  const double gain = loudnessTargetLufs(target) - m.inputI;
  if (applied && applied->normalizationType == "linear")
    out += fmt::format("; applied linear gain {:+.2f} dB", gain);
  else
    out += fmt::format("; applied dynamic normalisation (the gain beyond the true-peak target limited), offset {:.2f} LU",
                       m.targetOffset.value_or(0));
  if (applied) out += fmt::format("; result I {:.2f} LUFS, TP {:.2f} dBTP", applied->outputI, applied->outputTp);
  return out;
}

namespace {

// The measuring filter of this run: the quick measure first, loudnorm's own
// first pass when a second run follows.
std::string measureFilterFor(LoudnessTarget target, const JobPaths& paths) {
  // The measured JSON is null on the first run and holds the first run's figures on the second, so
  // the choice needs no counter.
  return paths.measured.is_null() ? loudnormMeasureFilter(target) : loudnormDynamicMeasureFilter(target);
}

// What both forms of the measuring run share: reading its outcome, and
// whether a second run is needed.
JobMeasure loudnessMeasureReading(LoudnessTarget target, bool mayBeMissing) {
  JobMeasure m;
  // The lambdas capture by value because they are called after this function has returned.
  m.read = [mayBeMissing](const ProcessResult& run, const std::string& errorOutput,
                          const Json& previous) -> Result<Json> {
    if (!run.success()) {
      // A video without a sound track: an optional map leaves nothing to write.
      if (mayBeMissing && errorOutput.find("does not contain any stream") != std::string::npos) return Json();
      return fail("loudness measurement failed");
    }
    auto measured = parseLoudnessMeasurement(errorOutput);
    if (!measured) {
      // The same message is looked for after a run that exited normally but printed no figures. An
      // empty Json is a success meaning no sound, unlike fail.
      if (mayBeMissing && errorOutput.find("does not contain any stream") != std::string::npos) return Json();
      return fail(measured.error().wrap("loudness normalisation"));
    }
    // The quick measure's offset is that of its placeholder gain; only
    // loudnorm's own first pass (the second run) gives a real one.
    if (previous.is_null()) measured->targetOffset.reset();
    return measurementToJson(*measured);
  };
  // Asks for the dynamic pass only when there are figures, no offset yet, and linear mode does not
  // fit. A null result gives false, and so does an offset from the dynamic pass.
  m.again = [target](const Json& measured) {
    auto f = measurementFromJson(measured);
    return f && !f->targetOffset && !loudnessLinearPossible(target, *f);
  };
  return m;
}

}  // namespace

JobMeasure loudnessMeasure(LoudnessTarget target,
                           std::function<Result<std::vector<std::string>>(const JobPaths&)> soundArgs,
                           std::string preFilter, bool mayBeMissing) {
  JobMeasure m = loudnessMeasureReading(target, mayBeMissing);
  // Called anew for each run with that run's paths, so the sound arguments are built the same way
  // while the measuring filter changes.
  m.arguments = [target, soundArgs = std::move(soundArgs),
                 preFilter = std::move(preFilter)](const JobPaths& paths) -> Result<std::vector<std::string>> {
    RV_TRY(auto args, soundArgs(paths));
    const std::string measureFilter = measureFilterFor(target, paths);
    // The pre-filter stands first so that loudnorm measures the sound as the encoding run will
    // hear it: "volume=2" gives "volume=2,aresample=192000,loudnorm=...".
    std::string filter = preFilter.empty() ? measureFilter : preFilter + "," + measureFilter;
    args.insert(args.end(), {"-vn", "-sn", "-dn", "-filter:a", filter});
    return args;
  };
  return m;
}

JobMeasure loudnessMeasureGraph(LoudnessTarget target, std::function<Result<GraphSound>(const JobPaths&)> sound) {
  // False here means that a graph without sound is a failed measurement, not an empty result.
  JobMeasure m = loudnessMeasureReading(target, false);
  m.arguments = [target, sound = std::move(sound)](const JobPaths& paths) -> Result<std::vector<std::string>> {
    RV_TRY(auto s, sound(paths));
    std::vector<std::string> args = std::move(s.inputs);
    // The comma continues the graph's last chain, which is why the graph must not end in a label:
    // "[0:a][1:a]amix" becomes "[0:a][1:a]amix,aresample=192000,loudnorm=...[rv_loud]".
    args.insert(args.end(), {"-filter_complex", s.graph + "," + measureFilterFor(target, paths) + "[rv_loud]",
                             "-map", "[rv_loud]", "-vn", "-sn", "-dn"});
    return args;
  };
  return m;
}

std::optional<std::string> loudnessApplyFilterFor(LoudnessTarget target, const Json& measured) {
  auto m = measurementFromJson(measured);
  if (!m) return std::nullopt;
  return loudnormApplyFilter(target, *m);
}

std::function<std::string(const Json&, const std::string&)> loudnessReceiptOperation(LoudnessTarget target,
                                                                                      std::string baseOperation) {
  // The closure owns its copy of the base text. If the encoding run's figures cannot be read, the
  // text still gives the measured values and leaves out the result.
  return [target, base = std::move(baseOperation)](const Json& measured, const std::string& errorOutput) {
    auto m = measurementFromJson(measured);
    if (!m) return base;
    return loudnessOperation(base, target, *m, parseLoudnessResult(errorOutput));
  };
}

}  // namespace rv::jobs
