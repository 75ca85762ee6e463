// What is published beside a template video: its poster image (one frame as
// a JPEG, "NAME.poster.jpg") and, where the video has captions, the caption
// files ("NAME.srt", "NAME.vtt") with the captions' times.
//
// Any thread; the FFmpeg runs are bound to the caller's context.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "speech/subtitle_writer.h"
#include "templates/plan.h"

namespace rv::templates {

// "dir/promo.mp4" → "dir/promo.poster.jpg", "dir/promo.srt", "dir/promo.vtt".
std::string posterPath(const std::string& video);
std::string captionFilePath(const std::string& video, std::string_view extension);

// The time of the poster frame: the `posterTime` property (clamped to the
// video), else for a waveform the frame with the most movement (measured on
// the rendered video), else the middle of the video. nullopt: measure.
std::optional<double> chosenPosterTime(const RenderPlan& plan);

// The time of the frame that differs most from the one before it (FFmpeg's
// scene score over a small copy of the video).
[[nodiscard]] Result<double> mostMovingFrame(const Context& ctx, const std::string& ffmpeg, const std::string& video,
                                             int fps);

// Writes the frame at `seconds` of `video` as a JPEG.
[[nodiscard]] Result<void> writePoster(const Context& ctx, const std::string& ffmpeg, const std::string& video,
                                       double seconds, const std::string& jpeg);

// The captions a viewer sees, as caption lines with times: an Animated
// Caption's words (each lit for its frames) or its subtitle cues. Empty for
// the other templates.
std::vector<speech::Caption> planCaptions(const RenderPlan& plan);

}  // namespace rv::templates
