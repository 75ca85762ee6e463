// Build-time facts about this program. The version and the update settings
// are link-time facts: exactly one build-info unit defines them
// (build_info.cpp, from the build settings, for the program and its tests;
// the update testbed links its own), so a program with another version or
// feed is a relink, not a second build.
#pragma once

#include <string_view>

namespace rv {

// The version of this build ("" when the build set none).
extern const std::string_view kVersion;

namespace build {
// The update feed's base address and its Ed25519 public key (PEM); both ""
// in a build without self-update.
std::string_view updateFeedURL();
std::string_view updatePublicKey();
// The installation format this program claims ("deb", "portable"), or ""
// to find it out from where the program lies. Only the update testbed claims one.
std::string_view installFormat();
}  // namespace build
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
