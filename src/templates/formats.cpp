/*
 * Splits a request for several platform formats into single-format requests, words the warnings
 * about length and text size, and joins the compiled FFmpeg commands into one. The expansion comes
 * first; applyPlatform then needs a plan whose width and height are set, and mergeRuns needs the
 * compiled runs with their final arguments. Platform figures come from the shared
 * templateLayout(), which is only read here.
 */
#include "templates/formats.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "core/goformat.h"

namespace rv::templates {

namespace {

std::string knownFormats() {
  std::string out;
  for (const auto& p : templateLayout().platforms) out += (out.empty() ? "" : ", ") + p.id;
  return out;
}

std::string labelOf(std::string_view platform) {
  const PlatformPreset* p = templateLayout().platform(platform);
  return p ? p->label : std::string(platform);
}

}  // namespace

void applyPlatform(RenderPlan& plan, std::string_view platform) {
  const PlatformPreset* preset = templateLayout().platform(platform);
  if (!preset) return;
  plan.platform = preset->id;
  // The insets come from the plan's own frame, not the preset's size, so width and height must be
  // set before this call.
  plan.safe = safeInsets(preset->safe, plan.width, plan.height);
}

std::string formatOutputName(std::string_view name, std::string_view format) {
  std::string stem(name);
  if (stem.size() >= 4) {
    // Only a copy of the last four bytes is lowered, so the stem keeps its case. "Clip.MP4" with
    // "x" gives "Clip-x.mp4", and "clip" gives "clip-x.mp4".
    std::string tail = stem.substr(stem.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".mp4") stem.resize(stem.size() - 4);
  }
  return fmt::format("{}-{}.mp4", stem, format);
}

Result<std::vector<RenderRequest>> formatRequests(const RenderRequest& request,
                                                  std::chrono::system_clock::time_point now) {
  std::vector<RenderRequest> out;
  std::set<std::string> seen;
  const std::string id = !request.templateId.empty() ? request.templateId : request.compositionId;
  // Settled once before the loop, so with a default name the formats share one timestamp and
  // differ only in their suffix.
  const std::string name = request.outputName.empty() ? defaultOutputName(id, now) : request.outputName;
  for (const auto& format : request.formats) {
    const PlatformPreset* preset = templateLayout().platform(format);
    if (!preset) return failf("unknown format {} — use one of {}", goQuote(format), knownFormats());
    if (!seen.insert(format).second) return failf("the format {} is listed twice", goQuote(format));
    RenderRequest one = request;
    // Each copy asks for one plain size; a format list left in it would ask for the same expansion
    // again.
    one.formats.clear();
    one.width = preset->width;
    one.height = preset->height;
    one.outputName = formatOutputName(name, format);
    out.push_back(std::move(one));
  }
  return out;
}

std::string lengthWarning(const PlatformPreset& preset, double seconds) {
  // Written as a negation so that a limit of 0, below 0 or NaN gives no warning. The 1e-6 absorbs
  // rounding: 60.0000005 s against a limit of 60 passes.
  if (!(preset.maxSeconds > 0) || seconds <= preset.maxSeconds + 1e-6) return "";
  return fmt::format("The video lasts {}, longer than {} allows ({}) — shorten it before posting it there",
                     spokenSeconds(seconds), preset.label, spokenSeconds(preset.maxSeconds));
}

std::string fitWarning(const RenderPlan& plan, const Compiled& compiled) {
  if (compiled.textAsked <= 0 || compiled.textDrawn >= compiled.textAsked) return "";
  const std::string where = plan.platform.empty() ? "the frame" : labelOf(plan.platform) + "'s safe zone";
  if (compiled.textDrawn <= kMinFittedTextSize)
    return fmt::format("The text does not fit {} even at {} px, so long words were broken — shorten the text",
                       where, compiled.textDrawn);
  return fmt::format("The text was drawn at {} px instead of {} px to fit {}", compiled.textDrawn,
                     compiled.textAsked, where);
}

bool oneRunIsFaster(const RenderPlan& plan) {
  // Measured with bench/templates/formats_bench (TikTok, YouTube, X): the
  // waveform took 1.36 of three renders in one run, 0.62 side by side (the
  // slideshow 0.68); the caption over a video 0.93 to 1.06 in one run (its
  // video and sound decoded once), 1.17 side by side.
  return plan.templateId == kAnimatedCaption;
}

Result<MergedRun> mergeRuns(const std::vector<std::vector<std::string>>& runArgs,
                            const std::vector<const Compiled*>& runs, const std::vector<std::string>& stagedOutputs,
                            const std::vector<std::string>& provenanceTag) {
  // Entry k of runArgs and of runs must be the same format. The first run has no staged output
  // here, hence one fewer: three runs need two staged outputs.
  if (runArgs.empty() || runArgs.size() != runs.size() || stagedOutputs.size() + 1 != runArgs.size())
    return fail("the formats of a render do not match their outputs");
  if (runArgs.size() == 1) return MergedRun{runArgs.front(), 0};

  MergedRun merged;
  std::vector<std::string> inputs, keys, graphs;
  std::vector<std::vector<std::string>> outputs;
  static const std::regex label(R"(\[([^\]\[]+)\])");
  static const std::regex streamRef(R"(^([0-9]+)(:.*)$)");
  for (size_t k = 0; k < runArgs.size(); ++k) {
    const auto& a = runArgs[k];
    const auto fc = std::find(a.begin(), a.end(), "-filter_complex");
    if (fc == a.end() || fc + 1 == a.end()) return fail("a format's render has no filter graph");
    const size_t fcAt = static_cast<size_t>(fc - a.begin());
    const size_t graphAt = fcAt + 1;
    // Inputs: options up to "-i" and its path, shared when another run has
    // the same options and the same source (by its path before archiving:
    // each output archives its own copy, the run reads the first one).
    std::vector<size_t> numbers;
    // A leading -y belongs to no input, so it is skipped here and added once to the merged
    // command.
    size_t groupStart = !a.empty() && a.front() == "-y" ? 1 : 0;
    for (size_t i = groupStart; i + 1 < fcAt; ++i) {
      if (a[i] != "-i") continue;
      // inputArgs holds the positions of file paths. The key takes such a path from runs[k]->args
      // at the same index, so runArgs[k] must keep the order of the compiled arguments.
      const auto& places = runs[k]->inputArgs;
      const bool isFile = std::find(places.begin(), places.end(), i + 1) != places.end();
      std::string key;
      // NUL cannot occur inside a command argument, so it separates the options without ambiguity;
      // the byte 1 marks where the source starts.
      for (size_t t = groupStart; t < i; ++t) key += a[t] + '\0';
      key += '\x01' + (isFile ? runs[k]->args[i + 1] : a[i + 1]);
      auto found = std::find(keys.begin(), keys.end(), key);
      if (found == keys.end()) {
        keys.push_back(key);
        inputs.insert(inputs.end(), a.begin() + static_cast<std::ptrdiff_t>(groupStart),
                      a.begin() + static_cast<std::ptrdiff_t>(i + 2));
        numbers.push_back(keys.size() - 1);
      } else {
        // numbers maps the run's own input order to positions in the merged command. If run 0
        // reads A and B, and run 1 reads A and C, run 1 gets {0, 2}.
        numbers.push_back(static_cast<size_t>(found - keys.begin()));
        ++merged.sharedInputs;
      }
      // The next input's options start after this path. The extra step of i passes over the path,
      // so a path spelled "-i" is not taken for the option.
      groupStart = i + 2;
      ++i;
    }
    // Stream references take the shared numbering; every other label gets
    // the run's suffix, so the graphs never meet.
    auto relabel = [&](const std::string& text) -> Result<std::string> {
      std::string out;
      auto last = text.cbegin();
      for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
        out.append(last, text.cbegin() + it->position(0));
        std::string name = (*it)[1].str();
        std::smatch ref;
        // With numbers {0, 2} in run 1, "[1:v]" becomes "[2:v]" and "[bg]" becomes "[bg_f1]". In
        // run 0 "[bg]" stays as it is.
        if (std::regex_match(name, ref, streamRef)) {
          const size_t n = std::stoul(ref[1].str());
          if (n >= numbers.size()) return fail("a format's filter graph names an input it does not have");
          out += fmt::format("[{}{}]", numbers[n], ref[2].str());
        } else {
          out += k == 0 ? "[" + name + "]" : fmt::format("[{}_f{}]", name, k);
        }
        last = text.cbegin() + it->position(0) + it->length(0);
      }
      out.append(last, text.cend());
      return out;
    };
    RV_TRY(std::string graph, relabel(a[graphAt]));
    graphs.push_back(std::move(graph));
    std::vector<std::string> out;
    for (size_t i = graphAt + 1; i < a.size(); ++i) {
      out.push_back(a[i]);
      // The value of -map is the only output argument rewritten. A bracketed label must get the
      // same suffix as in its graph, or FFmpeg would not find it.
      if (a[i] != "-map" || i + 1 >= a.size()) continue;
      const std::string& target = a[++i];
      if (target.starts_with('[')) {
        RV_TRY(std::string mapped, relabel(target));
        out.push_back(std::move(mapped));
        continue;
      }
      std::smatch ref;
      if (!std::regex_match(target, ref, streamRef)) return fail("a format's output maps an unknown stream");
      const size_t n = std::stoul(ref[1].str());
      if (n >= numbers.size()) return fail("a format's output maps an input it does not have");
      out.push_back(fmt::format("{}{}", numbers[n], ref[2].str()));
    }
    outputs.push_back(std::move(out));
  }

  merged.args = {"-y"};
  merged.args.insert(merged.args.end(), inputs.begin(), inputs.end());
  for (const auto& g : graphs) merged.args.insert(merged.args.end(), {"-filter_complex", g});
  // Run 0 waits until the end because its output path is still to be appended, and FFmpeg applies
  // output options to the path that follows them.
  for (size_t k = 1; k < outputs.size(); ++k) {
    merged.args.insert(merged.args.end(), outputs[k].begin(), outputs[k].end());
    merged.args.insert(merged.args.end(), provenanceTag.begin(), provenanceTag.end());
    merged.args.push_back(stagedOutputs[k - 1]);
  }
  merged.args.insert(merged.args.end(), outputs[0].begin(), outputs[0].end());
  return merged;
}

}  // namespace rv::templates
