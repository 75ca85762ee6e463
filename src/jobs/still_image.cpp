#include "jobs/still_image.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/process.h"

namespace rv::jobs {

bool isStillImagePath(std::string_view path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 4> kImages = {".png", ".jpg", ".jpeg", ".webp"};
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

Result<void> checkStillImage(const Context& ctx, const std::string& ffmpegPath, const std::string& imagePath) {
  // A bound on the check itself: one frame of any sane image decodes far faster.
  Context bounded = Context::withTimeout(ctx, std::chrono::seconds(30));
  auto cmd = execCommandContext(bounded, ffmpegPath,
                                {"-v", "error", "-xerror", "-nostdin", "-i", imagePath, "-frames:v", "1", "-f", "null", "-"});
  RV_TRY(auto result, cmd.run());
  if (result.success()) return {};
  if (result.killedByUs && ctx.done()) return fail(*ctx.err());
  std::string reason = result.stderrText.substr(0, result.stderrText.find('\n'));
  // "[png @ 0x55d0c8a2f00] chunk too big": the decoder's address says nothing to a user.
  if (reason.starts_with('[')) {
    if (auto close = reason.find("] "); close != std::string::npos) reason.erase(0, close + 2);
  }
  if (reason.empty()) reason = describeExit(result);
  return fail(fmt::format("cannot decode image {}: {}", std::filesystem::path(imagePath).filename().string(), reason),
              ErrorCode::Invalid);
}

}  // namespace rv::jobs
