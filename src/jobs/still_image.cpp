#include "jobs/still_image.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "core/process.h"

namespace rv::jobs {

bool isStillImagePath(std::string_view path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 4> kImages = {".png", ".jpg", ".jpeg", ".webp"};
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

namespace {

unsigned readU16(std::string_view b, size_t at, bool big) {
  auto c = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[at + i])); };
  return big ? (c(0) << 8 | c(1)) : (c(1) << 8 | c(0));
}

unsigned long readU32(std::string_view b, size_t at, bool big) {
  return big ? (static_cast<unsigned long>(readU16(b, at, true)) << 16 | readU16(b, at + 2, true))
             : (static_cast<unsigned long>(readU16(b, at + 2, false)) << 16 | readU16(b, at, false));
}

// The orientation tag (0x0112) of IFD0 in a TIFF block ("II*\0" or "MM\0*").
int tiffOrientation(std::string_view tiff) {
  if (tiff.size() < 8) return 1;
  bool big;
  if (tiff.substr(0, 4) == std::string_view("MM\0*", 4)) big = true;
  else if (tiff.substr(0, 4) == std::string_view("II*\0", 4)) big = false;
  else return 1;
  unsigned long ifd = readU32(tiff, 4, big);
  if (ifd + 2 > tiff.size()) return 1;
  unsigned count = readU16(tiff, ifd, big);
  for (unsigned i = 0; i < count; ++i) {
    size_t entry = ifd + 2 + 12 * static_cast<size_t>(i);
    if (entry + 12 > tiff.size()) return 1;
    if (readU16(tiff, entry, big) != 0x0112) continue;
    // SHORT (3), count 1: the value sits in the first two bytes of the field.
    if (readU16(tiff, entry + 2, big) != 3) return 1;
    unsigned v = readU16(tiff, entry + 8, big);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

}  // namespace

int exifOrientationFromBytes(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) return 1;
  // Walk the marker segments up to the start of the picture data.
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return 1;
    unsigned marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // start of scan, end of image
    size_t length = readU16(b, at + 2, true);
    if (length < 2) return 1;
    std::string_view body = b.substr(at + 4, std::min(length - 2, b.size() - std::min(b.size(), at + 4)));
    if (marker == 0xE1 && body.size() >= 6 && body.substr(0, 6) == std::string_view("Exif\0\0", 6))
      return tiffOrientation(body.substr(6));
    at += 2 + length;
  }
  return 1;
}

int exifOrientation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  // EXIF sits in an APP1 segment right after the start marker, usually
  // behind at most an APP0; a few segments' worth is plenty.
  std::string head(256 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return exifOrientationFromBytes(head);
}

bool orientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

std::string orientationFilter(int orientation) {
  switch (orientation) {
    case 2: return "hflip";
    case 3: return "hflip,vflip";
    case 4: return "vflip";
    case 5: return "transpose=cclock_flip";  // the main-diagonal mirror
    case 6: return "transpose=clock";
    case 7: return "transpose=clock_flip";   // the anti-diagonal mirror
    case 8: return "transpose=cclock";
    default: return "";
  }
}

Result<void> checkStillImage(const Context& ctx, const std::string& ffmpegPath, const std::string& imagePath) {
  // A bound on the check itself: one frame of any sane image decodes far faster.
  Context bounded = Context::withTimeout(ctx, std::chrono::seconds(30));
  std::vector<std::string> args = {"-v", "error", "-xerror", "-nostdin"};
  // The file itself, never a numbered sequence its name might spell.
  if (imagePath.find('%') != std::string::npos && isStillImagePath(imagePath))
    args.insert(args.end(), {"-f", "image2", "-pattern_type", "none"});
  args.insert(args.end(), {"-i", imagePath, "-frames:v", "1", "-f", "null", "-"});
  auto cmd = execCommandContext(bounded, ffmpegPath, args);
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
