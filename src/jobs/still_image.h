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

// The EXIF orientation (1-8) of a JPEG photo: how a camera says its stored
// picture must be turned and flipped to stand upright. 1 (as stored) for
// anything else, for a JPEG without the tag and for a broken EXIF block.
// Reads at most the file's first segments (64 KiB each), never the picture.
// Any thread.
int exifOrientation(const std::string& path);
// The same, from the file's leading bytes.
int exifOrientationFromBytes(std::string_view head);
// Whether an orientation swaps the stored width and height (5-8).
bool orientationSwapsSides(int orientation);
// The filters that turn a stored picture of this orientation upright
// ("transpose=clock" for 6, "hflip,vflip" for 3, ...); "" for 1 and anything
// unknown. FFmpeg does not apply EXIF orientation itself, so every graph
// that reads a photo starts with these (with -noautorotate on the input, so
// that no later FFmpeg turns it twice).
std::string orientationFilter(int orientation);

// Decodes the first frame of imagePath with `-xerror`; fails with
// "cannot decode image NAME: FFMPEG'S FIRST ERROR LINE" (ErrorCode::Invalid).
// Any thread; blocks for the decode (a few milliseconds for a sound image).
[[nodiscard]] Result<void> checkStillImage(const Context& ctx, const std::string& ffmpegPath,
                                           const std::string& imagePath);

}  // namespace rv::jobs
