// Loudness normalisation of an export's sound: two runs of FFmpeg's EBU R128
// filter `loudnorm`. The first run only measures (print_format=json, output
// discarded); the second applies the measured values, in linear mode (one
// constant gain, the sound otherwise untouched) whenever the gain keeps the
// true peak and the loudness range within the targets, else in loudnorm's
// dynamic mode. Both runs go through the job pipeline (JobPlan::measure).
//
// The measuring run: loudnorm reports its input's integrated loudness,
// range, gating threshold and peak whatever mode it runs in. Its dynamic
// mode (what it does without measured values) first resamples to 192 kHz,
// where the sample peak is its true-peak figure, and then also normalises
// the whole sound, which a measuring run throws away and which is most of
// its cost (4.6 s of 6.8 s for 120 s of stereo). So the measuring run
// resamples to 192 kHz itself and gives loudnorm placeholder values that
// select its linear mode at unity gain (measured_I = the target): the
// figures are the same input statistics, at half the time.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "jobs/pipeline.h"

namespace rv::jobs {

enum class LoudnessTarget {
  Off,
  Social,   // -14 LUFS: where the platforms' feeds normalise to
  Podcast,  // -16 LUFS
};

// The field's value: absent or "" or "off" -> Off, "social", "podcast";
// anything else fails with "loudness must be off, social, or podcast".
[[nodiscard]] Result<LoudnessTarget> parseLoudnessTarget(std::string_view value);
std::string_view loudnessName(LoudnessTarget target);
// -14 or -16 (LUFS).
double loudnessTargetLufs(LoudnessTarget target);

// The ceiling the result's true peak must stay under, in dBTP.
inline constexpr double kLoudnessPeakCeiling = -1.0;
// The true-peak target given to loudnorm: a little under the ceiling, because
// the AAC encoder that follows adds overshoot of its own.
inline constexpr double kLoudnormTruePeak = -1.5;
// The loudness-range target: loudnorm's highest, so that linear mode (no
// compression) is taken for everything but extreme material.
inline constexpr double kLoudnormRange = 20;

// What the measuring run reports.
struct LoudnessMeasurement {
  double inputI = 0;       // integrated loudness, LUFS
  double inputTp = 0;      // true peak, dBTP
  double inputLra = 0;     // loudness range, LU
  double inputThresh = 0;  // gating threshold, LUFS
  // From loudnorm's own dynamic first pass only: its output's distance from
  // the target, which the dynamic second pass adds back.
  std::optional<double> targetOffset;
};

// Whether the applying run can use linear mode with these figures (loudnorm's
// own test: the gain keeps the true peak at its target and the range within
// its target).
bool loudnessLinearPossible(LoudnessTarget target, const LoudnessMeasurement& m);
Json measurementToJson(const LoudnessMeasurement& m);
std::optional<LoudnessMeasurement> measurementFromJson(const Json& j);

// What the applying run reports at its end.
struct LoudnessResult {
  double outputI = 0;
  double outputTp = 0;
  std::string normalizationType;  // "linear" or "dynamic"
};

// The measuring filters: aresample=192000,loudnorm=I=..:TP=..:LRA=.. with
// the unity-gain placeholders, linear=true, print_format=json.
std::string loudnormMeasureFilter(LoudnessTarget target);
// loudnorm's own first pass (dynamic mode, print_format=json): run only when
// linear mode is not possible, for the offset its dynamic second pass needs.
std::string loudnormDynamicMeasureFilter(LoudnessTarget target);
// The applying filter with the measured values and linear=true.
std::string loudnormApplyFilter(LoudnessTarget target, const LoudnessMeasurement& measured);

// The last loudnorm JSON block in FFmpeg's standard error (the filter prints
// it when the run ends). Fails with "loudness measurement missing from
// FFmpeg's output" or the reason a value cannot be read; a silent input
// (loudnorm reports "-inf") fails with "the sound is silent".
[[nodiscard]] Result<LoudnessMeasurement> parseLoudnessMeasurement(std::string_view errorOutput);
std::optional<LoudnessResult> parseLoudnessResult(std::string_view errorOutput);

// The receipt's operation with the measured and applied values:
// "FFmpeg media transformation; loudness normalised (EBU R128, two passes) to
// -14 LUFS (social), true peak at most -1 dBTP: measured I -30.02 LUFS, ...".
std::string loudnessOperation(std::string_view baseOperation, LoudnessTarget target,
                              const LoudnessMeasurement& measured, const std::optional<LoudnessResult>& applied);

// ---- On the job pipeline ----------------------------------------------------

// The measuring runs of a job's sound: the fast measure, and loudnorm's own
// dynamic first pass after it when linear mode is not possible. `soundArgs` gives, for the archived
// paths, the input options, inputs, length and the one audio "-map" of the
// sound as the encoding run gets it; `preFilter` is the audio filter the
// encoding run applies before loudnorm ("" for none). The run gives the
// measurement as JSON (measurementToJson), or null when `mayBeMissing` and
// the mapped input has no sound (nothing to normalise).
JobMeasure loudnessMeasure(LoudnessTarget target,
                           std::function<Result<std::vector<std::string>>(const JobPaths&)> soundArgs,
                           std::string preFilter, bool mayBeMissing = false);
// The sound of a job made by a -filter_complex graph (a mix): the input
// options and inputs, and the graph up to its last filter, without an output
// label.
struct GraphSound {
  std::vector<std::string> inputs;
  std::string graph;
};
// The same measuring runs over such a sound: the measuring filter is appended
// to the graph, whose output is the run's only stream.
JobMeasure loudnessMeasureGraph(LoudnessTarget target, std::function<Result<GraphSound>(const JobPaths&)> sound);
// The applying filter for what the measuring run gave; nullopt when it gave
// nothing.
std::optional<std::string> loudnessApplyFilterFor(LoudnessTarget target, const Json& measured);
// The receipt operation of such a job (JobPlan::operation): the base text
// with the measured and applied values; the base text alone without sound.
std::function<std::string(const Json& measured, const std::string& errorOutput)> loudnessReceiptOperation(
    LoudnessTarget target, std::string baseOperation);

}  // namespace rv::jobs
