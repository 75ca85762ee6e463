// The update testbed's build-info unit: the program is reelvane's, but its
// version, update feed, public key and installation format come from the
// environment, so one build gives the versions N and N+1 of an update test.
//
//   REELVANE_TESTBED_VERSION     the version (unset: the build's version);
//                                a file testbed-version beside the program
//                                wins over it, so an updated installation
//                                started with the old environment is the
//                                new version (the helper's copy, in its work
//                                folder, has none and keeps the variable's)
//   REELVANE_TESTBED_FEED_URL    the feed's base address (unset: none)
//   REELVANE_TESTBED_PUBLIC_KEY  the feed's public key, PEM (unset: none)
//   REELVANE_TESTBED_FORMAT      "deb" or "portable" (unset: from where it lies)
//   REELVANE_TESTBED_MARKER      a file; each start appends "<version>\n"
//
// and the .deb installer and provider waits of test_settings.h (the suites
// that drive the real program against loopback fakes run the testbed).
//
// The program carries kTestbedMarker, by which scripts/package refuses it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/build_settings.h"
#include "core/version.h"
#include "test_settings.h"

namespace rv {

namespace {

std::string_view fromEnvironment(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : fallback;
}

// The first line of testbed-version beside the program, "" when there is none.
const std::string& versionBesideProgram() {
  static const std::string version = [] {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "testbed-version";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::string();
    char buf[64];
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string text(buf, got > 0 ? static_cast<size_t>(got) : 0);
    return text.substr(0, text.find('\n'));
  }();
  return version;
}

std::string_view testbedVersion() {
  if (!versionBesideProgram().empty()) return versionBesideProgram();
  return fromEnvironment("REELVANE_TESTBED_VERSION", kBuiltVersion);
}

}  // namespace

// Found in the program's bytes (stripped or not) by scripts/package.
extern "C" __attribute__((used)) const char kReelvaneUpdateTestbedMarker[] =
    "REELVANE-UPDATE-TESTBED: a test program, never a release";

const std::string_view kVersion = testbedVersion();

namespace build {
std::string_view updateFeedURL() { return fromEnvironment("REELVANE_TESTBED_FEED_URL", ""); }
std::string_view updatePublicKey() { return fromEnvironment("REELVANE_TESTBED_PUBLIC_KEY", ""); }
std::string_view installFormat() { return fromEnvironment("REELVANE_TESTBED_FORMAT", ""); }
ProviderTimes providerTimes() { return testsupport::providerTimesFromEnvironment(); }
DebInstaller debInstaller() { return testsupport::debInstallerFromEnvironment(); }
}  // namespace build

namespace {

// Runs before main: one line per start, appended in one write, so a test
// sees which versions started and in which order.
struct StartMarker {
  StartMarker() {
    const char* path = std::getenv("REELVANE_TESTBED_MARKER");
    if (!path || !*path) return;
    std::string line = std::string(kVersion) + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  }
} startMarker;

}  // namespace

}  // namespace rv
