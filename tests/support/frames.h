// Reading rendered frames back with Debian's ffmpeg: a video decoded frame by
// frame, a frame as RGB bytes, the mean colour of a region, how far two
// frames differ, and where in each frame of a caption video the highlight
// colour (#ffff00) and white text sit.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace rv::testsupport {

// The video's frames as packed RGB, one string of width x height x 3 bytes
// each; empty when it cannot be decoded.
inline std::vector<std::string> rgbFrames(const std::string& video, int width, int height) {
  auto raw = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}).run();
  if (!raw || raw->exitCode != 0) return {};
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  std::vector<std::string> frames;
  for (size_t f = 0; (f + 1) * frameBytes <= raw->stdoutText.size(); ++f)
    frames.push_back(raw->stdoutText.substr(f * frameBytes, frameBytes));
  return frames;
}

// Per frame, the mean row of the pixels whose red and green exceed 200 and
// whose blue is below 80; -1 for a frame with at most 50 such pixels. Empty
// when the video cannot be decoded.
inline std::vector<double> highlightRows(const std::string& video, int width, int height) {
  std::vector<double> rows;
  for (const auto& frame : rgbFrames(video, width, height)) {
    const auto* px = reinterpret_cast<const unsigned char*>(frame.data());
    double sum = 0;
    int n = 0;
    for (int i = 0; i < width * height; ++i)
      if (px[i * 3] > 200 && px[i * 3 + 1] > 200 && px[i * 3 + 2] < 80) sum += i / width, ++n;
    rows.push_back(n > 50 ? sum / n : -1);
  }
  return rows;
}

// Where the highlight colour (#ffff00, as above) and white text (all three
// channels above 200) lie in a frame: their pixel counts, their first and
// last rows and their mean column.
struct Ink {
  int count = 0, top = -1, bottom = -1;
  double meanX = -1;
};
struct FrameInk {
  Ink yellow, white;
};
inline std::vector<FrameInk> frameInk(const std::string& video, int width, int height) {
  std::vector<FrameInk> frames;
  for (const auto& frame : rgbFrames(video, width, height)) {
    const auto* px = reinterpret_cast<const unsigned char*>(frame.data());
    FrameInk ink;
    double yellowX = 0, whiteX = 0;
    for (int i = 0; i < width * height; ++i) {
      const unsigned char r = px[i * 3], g = px[i * 3 + 1], b = px[i * 3 + 2];
      if (r <= 200 || g <= 200 || (b >= 80 && b <= 200)) continue;
      Ink& k = b < 80 ? ink.yellow : ink.white;
      (b < 80 ? yellowX : whiteX) += i % width;
      if (k.count++ == 0) k.top = i / width;
      k.bottom = i / width;
    }
    if (ink.yellow.count) ink.yellow.meanX = yellowX / ink.yellow.count;
    if (ink.white.count) ink.white.meanX = whiteX / ink.white.count;
    frames.push_back(ink);
  }
  return frames;
}

// A frame as raw RGB bytes: frame `index` of a video, or the single image of
// a PNG; `scale` ("WxH") resizes it first (area averaging). Empty when it
// cannot be decoded.
inline std::string rgbFrame(const std::string& path, std::optional<int> index = std::nullopt,
                            const std::string& scale = "") {
  std::vector<std::string> args = {"-v", "error", "-i", path};
  std::string filters;
  if (index) filters = "select=eq(n\\," + std::to_string(*index) + ")";
  if (!scale.empty()) filters += (filters.empty() ? "" : ",") + ("scale=" + scale + ":flags=area");
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  auto r = execCommand("/usr/bin/ffmpeg", args).run();
  return r && r->exitCode == 0 ? r->stdoutText : std::string();
}

// Mean absolute difference of two equally sized byte images, as a fraction of
// 255; 1 when they cannot be compared.
inline double meanAbsoluteDifference(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return 1;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
  return sum / static_cast<double>(a.size()) / 255.0;
}

using Rgb = std::array<double, 3>;

// The mean colour of the rectangle (x, y, w, h) of an RGB frame `width` wide.
inline Rgb regionMean(const std::string& rgb, int width, int x, int y, int w, int h) {
  Rgb sum{0, 0, 0};
  int n = 0;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) {
      const size_t at = (static_cast<size_t>(row) * width + col) * 3;
      if (at + 2 >= rgb.size()) continue;
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(rgb[at + c]);
      ++n;
    }
  if (n) for (auto& v : sum) v /= n;
  return sum;
}

// The largest difference of one channel between two colours.
inline double colourDistance(const Rgb& a, const Rgb& b) {
  double d = 0;
  for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

}  // namespace rv::testsupport
