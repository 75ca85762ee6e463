// A still image fed to FFmpeg with `-loop 1` that cannot be decoded makes
// FFmpeg loop on the decode error forever, so an export or render would never
// end by itself. Images are therefore decoded once, quickly, before such a run.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace rv::jobs {

// .png, .jpg, .jpeg, .webp (any case): the files used as looped still images.
bool isStillImagePath(std::string_view path);

// Decodes the first frame of imagePath with `-xerror`; fails with
// "cannot decode image NAME: FFMPEG'S FIRST ERROR LINE" (ErrorCode::Invalid).
// Any thread; blocks for the decode (a few milliseconds for a sound image).
[[nodiscard]] Result<void> checkStillImage(const Context& ctx, const std::string& ffmpegPath,
                                           const std::string& imagePath);

}  // namespace rv::jobs
