// The exact preview: one frame of the real render, drawn by the same compiled
// graph (compile.h) as the MP4, without encoding, staging or a receipt.
//
// Pure helpers here; TemplateService::PreviewFrame runs them. Any thread.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "templates/plan.h"

namespace rv::templates {

// The render frame shown at `seconds`: round(seconds × fps), the last frame for
// a time past the end. A negative or non-finite time fails with
// "atSeconds must be a non-negative number of seconds".
[[nodiscard]] Result<long long> previewFrameIndex(const RenderPlan& plan, double seconds);

// Seconds of the video a preview that starts late (RenderPlan::previewSeek)
// makes before the frame it shows: long enough for the state the graph
// carries over time (a video's frame-rate conversion, the waveform's
// smoothing and analysis window; the circle's fading trace, which lasts 51
// frames).
double previewLeadIn(const RenderPlan& plan);

// The render's arguments (compile's, output last) turned into a run that writes
// frame `index` as one PNG: the encoder tail and the audio outputs removed, the
// graph's video output passed through fps (the frame-rate conversion the
// render's "-r" makes) and trimmed to that one frame, then "-an", "-frames:v" 1
// and `pngPath`. The arguments must carry one "-filter_complex" and map its
// video output; anything else fails with "unexpected render arguments".
[[nodiscard]] Result<std::vector<std::string>> previewArguments(const RenderPlan& plan,
                                                                const std::vector<std::string>& renderArgs,
                                                                long long index, const std::string& pngPath);

}  // namespace rv::templates
