#include "update/bootstrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/hash.h"

namespace fs = std::filesystem;

namespace rv::update {

std::string setupLockName(const std::string& exeFolder) {
  std::string lower = exeFolder;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string hex = sha256Hex(lower);
  std::ranges::transform(hex, hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "REELVANE-install-" + hex;
}

std::string setupLockPath(const std::string& exeFolder) {
  std::string dir;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) dir = r;
  else {
    std::error_code ec;
    dir = fs::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  return dir + "/" + setupLockName(exeFolder) + ".lock";
}

bool installationInProgress(const std::string& exeFolder, const Notice& notice) {
  const std::string path = setupLockPath(exeFolder);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd >= 0) {
    // A lock left behind by a setup that ended (also one that crashed) is free.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) ::flock(fd, LOCK_UN);
    ::close(fd);
    if (free) return false;
  }
  if (notice) notice("Setup in progress", "Setup is installing this application. Start it again when setup has finished.");
  return true;
}

std::optional<int> Bootstrap(const BootstrapOptions& options) {
  std::string folder = options.exeFolder;
  if (folder.empty()) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) folder = exe.parent_path().string();
  }
  if (!folder.empty() && installationInProgress(folder, options.notice)) return 1;
  return std::nullopt;
}

}  // namespace rv::update
