// Reading rendered captions back: a video decoded frame by frame by Debian's
// ffmpeg, and where in each frame the highlight colour (#ffff00) and white
// text sit.
#pragma once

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

}  // namespace rv::testsupport
