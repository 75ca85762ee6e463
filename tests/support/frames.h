// Reading rendered captions back: a video decoded frame by frame by Debian's
// ffmpeg, and where in each frame the highlight colour (#ffff00) sits.
#pragma once

#include <string>
#include <vector>

#include "core/process.h"

namespace rv::testsupport {

// Per frame, the mean row of the pixels whose red and green exceed 200 and
// whose blue is below 80; -1 for a frame with at most 50 such pixels. Empty
// when the video cannot be decoded.
inline std::vector<double> highlightRows(const std::string& video, int width, int height) {
  auto raw = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}).run();
  if (!raw || raw->exitCode != 0) return {};
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  std::vector<double> rows;
  for (size_t f = 0; (f + 1) * frameBytes <= raw->stdoutText.size(); ++f) {
    const auto* px = reinterpret_cast<const unsigned char*>(raw->stdoutText.data() + f * frameBytes);
    double sum = 0;
    int n = 0;
    for (int i = 0; i < width * height; ++i)
      if (px[i * 3] > 200 && px[i * 3 + 1] > 200 && px[i * 3 + 2] < 80) sum += i / width, ++n;
    rows.push_back(n > 50 ? sum / n : -1);
  }
  return rows;
}

}  // namespace rv::testsupport
