// Several platform formats from one render request: the request for each
// format (its size from the platform presets of layout.json, its own output
// name), the warnings a person sees before posting (a video longer than a
// platform allows, text drawn smaller to fit), and the one FFmpeg command
// that renders every format's compiled graph, reading each shared input
// once.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "templates/compile.h"
#include "templates/layout.h"
#include "templates/plan.h"

namespace rv::templates {

// One request per format of `request.formats`, in that order, each with the
// preset's width and height, `formats` cleared and the output name carrying
// the format ("promo.mp4" → "promo-tiktok.mp4"; without a name the default
// name with the format). An unknown or repeated format is refused with a
// sentence naming it and the known ones.
[[nodiscard]] Result<std::vector<RenderRequest>> formatRequests(
    const RenderRequest& request, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Marks a validated plan as the platform's format: its id and the insets
// of its safe zone on the plan's frame. An unknown id leaves it unchanged.
void applyPlatform(RenderPlan& plan, std::string_view platform);

// "ep12.mp4" with "tiktok" → "ep12-tiktok.mp4".
std::string formatOutputName(std::string_view name, std::string_view format);

// The sentence for a video longer than the platform's limit, or "".
std::string lengthWarning(const PlatformPreset& preset, double seconds);
// The sentence for text drawn smaller than asked (or still too large at the
// smallest size), or "" when it was drawn as asked.
std::string fitWarning(const RenderPlan& plan, const Compiled& compiled);

// Whether the formats of this plan's template render faster in one FFmpeg run
// (the shared inputs decoded once) than in runs side by side. FFmpeg 5 filters
// every graph of a run on its main thread, so a template whose graphs are
// the work (the waveform's analysis, the slideshow's zooms, the text
// overlay's fades) is faster side by side; the Animated Caption, whose video
// and sound are decoded once, is not.
bool oneRunIsFaster(const RenderPlan& plan);

// The compiled runs of several formats as one FFmpeg run: the inputs of all
// of them (a file input with the same options and path in several is read
// once and shared), each run's graph as its own -filter_complex with its
// labels and input numbers renumbered, and each run's output options. The
// first run's output options come last, without its output path (the job
// pipeline adds the tag and the staged path); the other runs' outputs come
// before them, each followed by the provenance tag and `stagedOutputs[k-1]`.
// `inputPaths[k]` are run k's input paths as FFmpeg reads them (the
// archived copies), in the order of its Compiled::inputs. A single run's
// arguments are its own, unchanged.
struct MergedRun {
  std::vector<std::string> args;
  int sharedInputs = 0;  // inputs read once for several runs
};
[[nodiscard]] Result<MergedRun> mergeRuns(const std::vector<std::vector<std::string>>& runArgs,
                                          const std::vector<const Compiled*>& runs,
                                          const std::vector<std::string>& stagedOutputs,
                                          const std::vector<std::string>& provenanceTag);

}  // namespace rv::templates
