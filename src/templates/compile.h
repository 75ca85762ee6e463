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
#include "templates/plan.h"
#include "templates/raster.h"

namespace rv::templates {

struct Compiled {
  std::vector<std::string> args;        // the FFmpeg arguments, last = the output path
  Cleanup cleanup;                      // empty when nothing was drawn
  std::vector<jobs::JobInput> inputs;   // every file FFmpeg reads (generated sources are not files)
  std::vector<size_t> inputArgs;        // per input: where its path stands in args
};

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

// The list's file name inside the caption folder.
inline constexpr std::string_view kCaptionListName = "captions.ffconcat";

}  // namespace rv::templates
