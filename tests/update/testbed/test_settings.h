// The test programs' settings from the environment: the testbed's build-info
// unit and reelvane-install-tool read them here.
//
//   REELVANE_TEST_DEB_INSTALLER     the .deb installer program (the build's
//                                   reelvane-deb-installer-testing)
//   REELVANE_TEST_DPKG_ROOT         the throw-away dpkg root it installs into
//   REELVANE_TEST_UPDATE_KEY_FILE   the feed's public key file it checks with
//   REELVANE_GOOGLE_POLL_INTERVAL_MS, REELVANE_OMNI_JOB_LIMIT_MS,
//   REELVANE_RUNWAY_POLL_INTERVAL_MS, REELVANE_RUNWAY_JOB_LIMIT_MS
//                                   the provider waits (positive milliseconds)
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/version.h"

namespace rv::testsupport {

inline std::string environmentOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

inline build::DebInstaller debInstallerFromEnvironment() {
  return {environmentOr("REELVANE_TEST_DEB_INSTALLER"), environmentOr("REELVANE_TEST_DPKG_ROOT"),
          environmentOr("REELVANE_TEST_UPDATE_KEY_FILE")};
}

// The positive whole number of milliseconds in the variable, else fallback.
inline std::chrono::milliseconds millisecondsFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  std::string text = environmentOr(name);
  char* end = nullptr;
  long long ms = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0' && ms > 0 ? std::chrono::milliseconds(ms) : fallback;
}

inline build::ProviderTimes providerTimesFromEnvironment() {
  build::ProviderTimes t;
  t.googlePoll = millisecondsFromEnvironment("REELVANE_GOOGLE_POLL_INTERVAL_MS", t.googlePoll);
  t.omniJobLimit = millisecondsFromEnvironment("REELVANE_OMNI_JOB_LIMIT_MS", t.omniJobLimit);
  t.runwayPoll = millisecondsFromEnvironment("REELVANE_RUNWAY_POLL_INTERVAL_MS", t.runwayPoll);
  t.runwayJobLimit = millisecondsFromEnvironment("REELVANE_RUNWAY_JOB_LIMIT_MS", t.runwayJobLimit);
  return t;
}

}  // namespace rv::testsupport
