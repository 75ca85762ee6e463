// Build-time facts about this program. The version, the update settings and
// the waits below are link-time facts: exactly one build-info unit defines
// them (build_info.cpp, from the build settings, for the program and its
// tests; the update testbed links its own), so a program with another
// version, feed or wait is a relink, not a second build.
#pragma once

#include <chrono>
#include <string>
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

// The waits of the provider jobs: the poll interval of Veo and Omni, a whole
// Omni job, Runway's poll interval and a whole Runway task. A service's
// options win over these where they set one.
struct ProviderTimes {
  std::chrono::milliseconds googlePoll{5'000};
  std::chrono::milliseconds omniJobLimit{300'000};
  std::chrono::milliseconds runwayPoll{5'000};
  std::chrono::milliseconds runwayJobLimit{300'000};
};
ProviderTimes providerTimes();

// The .deb update's privileged installer: all empty for the root-owned one
// the package ships (the program's). The testbed names the build's testing
// installer, the throw-away dpkg root it installs into and the feed key.
struct DebInstaller {
  std::string program;
  std::string dpkgRoot;
  std::string publicKeyFile;
};
DebInstaller debInstaller();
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
