// Shared by the fuzz targets: a private working folder for the whole run,
// the input as text, and a loud failure for a broken property.
//
// Each target keeps its set-up in function-local statics, so it is made once
// per process whether libFuzzer or the replay program drives it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/log.h"

namespace rv::fuzz {

// A folder of this process (mkdtemp under the system temporary folder as it
// was at start), removed when the process exits normally. HOME and
// XDG_CONFIG_HOME point into it, so nothing a target runs touches the user's
// own data directory.
inline const std::string& workDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reelvane-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::filesystem::create_directories(pattern + "/home/.config");
    ::setenv("HOME", (pattern + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/home/.config").c_str(), 1);
    // REELVANE_FUZZ_LOG=1 keeps the log on standard error, to see where an input led.
    if (!std::getenv("REELVANE_FUZZ_LOG")) setLogToStderr(false);
    static std::string removeAtExit = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return pattern;
  }();
  return dir;
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void writeWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// Every occurrence of `token` replaced by `value`.
inline std::string substitute(std::string_view in, std::string_view token, std::string_view value) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t at = in.find(token, pos);
    if (at == std::string_view::npos) {
      out.append(in.substr(pos));
      return out;
    }
    out.append(in.substr(pos, at - pos)).append(value);
    pos = at + token.size();
  }
}

// A property every input must keep is broken: report it and abort, which
// libFuzzer records as a crash.
[[noreturn]] inline void broken(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace rv::fuzz
