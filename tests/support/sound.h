// Reading an output's sound back with Debian's ffmpeg: the RMS level of a
// stretch of it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/process.h"

namespace rv::testsupport {

// The RMS level (dBFS, all channels) of a file's first sound between two
// times; -200 for digital silence.
inline double rmsLevel(const std::string& path, double from, double to) {
  auto r = execCommand("/usr/bin/ffmpeg",
                       {"-nostdin", "-nostats", "-i", path, "-map", "0:a:0", "-af",
                        fmt::format("atrim=start={:.3f}:end={:.3f},astats=measure_perchannel=none:measure_overall=RMS_level",
                                    from, to),
                        "-f", "null", "-"})
               .run();
  EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
  if (!r) return 0;
  std::smatch m;
  if (!std::regex_search(r->stderrText, m, std::regex(R"(RMS level dB: (-?[0-9.]+|-inf))"))) {
    ADD_FAILURE() << "no RMS level in " << r->stderrText;
    return 0;
  }
  return m[1] == "-inf" ? -200 : std::stod(m[1]);
}

}  // namespace rv::testsupport
