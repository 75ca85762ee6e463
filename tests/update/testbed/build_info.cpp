// The update testbed's build-info unit: the program is reelvane's, but its
// version, update feed, public key and installation format come from the
// environment, so one build gives the versions N and N+1 of an update test.
//
//   <exe dir>/testbed-version    first line: the version (a package of N+1
//                                carries it, so the version survives an update
//                                whose helper passes on N's environment)
//   REELVANE_TESTBED_VERSION     the version without that file (unset: the build's)
//   REELVANE_TESTBED_FEED_URL    the feed's base address (unset: none)
//   REELVANE_TESTBED_PUBLIC_KEY  the feed's public key, PEM (unset: none)
//   REELVANE_TESTBED_FORMAT      "deb" or "portable" (unset: from where it lies)
//   REELVANE_TESTBED_MARKER      a file; each start appends "<version>\n"
//
// The program carries kTestbedMarker, by which scripts/package refuses it.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "core/build_settings.h"
#include "core/version.h"

namespace rv {

namespace {

std::string_view fromEnvironment(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : fallback;
}

// The first line of testbed-version beside the running executable; nullopt
// when there is none. Read once, before main.
std::string* versionBesideExecutable() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "testbed-version";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  char buf[256];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (got < 0) return nullptr;
  std::string text(buf, static_cast<size_t>(got));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return new std::string(text);  // lives as long as the process
}

std::string_view testbedVersion() {
  if (const std::string* v = versionBesideExecutable()) return *v;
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
