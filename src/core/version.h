// Build-time facts about this program.
#pragma once

#include <string_view>

#ifndef REELVANE_VERSION
#define REELVANE_VERSION "0.4.53"
#endif

namespace rv {

inline constexpr std::string_view kVersion = REELVANE_VERSION;
// The application's identity: its name, and the program name that the desktop
// entry (reelvane.desktop, whose Comment is the description "Social Media Video
// Generator"), the icon and the window class share.
inline constexpr std::string_view kAppName = "Reelvane";
inline constexpr std::string_view kProgramName = "reelvane";
inline constexpr std::string_view kOsName = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArchName = "arm64";
#else
inline constexpr std::string_view kArchName = "amd64";
#endif

// The version text shown to users: "dev" when the build set none.
inline std::string_view versionString() { return kVersion.empty() ? std::string_view("dev") : kVersion; }

}  // namespace rv
