/*
 * Decides at program start whether the application may run, and provides the lock that setup and
 * the application share. The lock is an flock on a file whose path is derived from the program
 * folder, so both sides must pass the same folder and see the same runtime directory. Bootstrap()
 * lets the helper go first, then probes the lock, then finishes an interrupted replacement while
 * trying to hold it.
 */
#include "update/bootstrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/hash.h"

namespace fs = std::filesystem;

namespace rv::update {

// Lowercasing first makes "/home/a/App" and "/home/a/app" share a lock. The hash turns a path of
// any length into a file name without slashes. A trailing slash still gives a different name.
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

namespace {
// ~0u stands for "no owner given" and becomes the effective user.
unsigned ownerOrSelf(unsigned owner) { return owner == ~0u ? static_cast<unsigned>(::geteuid()) : owner; }
}  // namespace

// A missing file or one of another owner means no setup. If the file can be neither opened nor
// examined, the answer is true, so doubt stops the start.
bool installationInProgress(const std::string& exeFolder, const Notice& notice, unsigned owner) {
  owner = ownerOrSelf(owner);
  const std::string path = setupLockPath(exeFolder);
  // O_NONBLOCK keeps the open from hanging on a named pipe; without O_CREAT a probe leaves no file
  // behind.
  UniqueFd lockFile(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  const int fd = lockFile.fd;
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != owner) return false;
  }
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid != owner) return false;
    // A lock left behind by a setup that ended (also one that crashed) is free.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // This is only a probe, so the lock is given back at once.
    if (free) ::flock(fd, LOCK_UN);
    lockFile.close();
    if (free) return false;
  }
  if (notice) notice("Setup in progress", "Setup is installing this application. Start it again when setup has finished.");
  return true;
}

// The result is never null; callers must read its state. The file's existence says nothing, since
// release() leaves it in place: only the flock counts.
std::unique_ptr<InstallLock> InstallLock::take(const std::string& exeFolder, unsigned owner) {
  owner = ownerOrSelf(owner);
  std::unique_ptr<InstallLock> lock(new InstallLock);
  lock->m_path = setupLockPath(exeFolder);
  UniqueFd fd(::open(lock->m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    // ELOOP (a link) or EACCES (another user's file where the kernel
    // protects them): not ours to take; anything else is a busy lock.
    struct stat st {};
    lock->m_state = ::lstat(lock->m_path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != owner)
                        ? State::NotOurs
                        : State::Busy;
    return lock;
  }
  struct stat st {};
  // Checks the opened descriptor and not the path, so the answer concerns the very file that gets
  // locked.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    lock->m_state = State::NotOurs;
    return lock;
  }
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    lock->m_state = State::Busy;
    return lock;
  }
  // Keeping the descriptor is what keeps the lock, because closing it would drop the flock.
  lock->m_fd = std::move(fd);
  lock->m_state = State::Held;
  return lock;
}

void InstallLock::release() {
  if (!m_fd.valid()) return;
  ::flock(m_fd.fd, LOCK_UN);
  m_fd.close();
}

// Looks at direct children only. A folder that cannot be read yields no entries and so false.
bool hasInterruptedReplace(const std::string& exeFolder) {
  if (exeFolder.starts_with("/usr/") || exeFolder.starts_with("/opt/")) return false;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(exeFolder, ec))
    if (entry.path().filename().string().starts_with(".vossel-update-")) return true;
  return false;
}

// A value is the exit code: 0 after helper work, 1 while setup is busy. nullopt means carry on
// starting, also when the program folder cannot be found.
std::optional<int> Bootstrap(const BootstrapOptions& options) {
  if (options.helper && options.helper(options.args)) return 0;
  std::string folder = options.exeFolder;
  if (folder.empty()) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) folder = exe.parent_path().string();
  }
  if (folder.empty()) return std::nullopt;
  if (installationInProgress(folder, options.notice)) return 1;
  if (options.recover && hasInterruptedReplace(folder)) {
    // Nobody may start a replacement while a leftover one is being finished.
    auto lock = InstallLock::take(folder);
    if (lock->state() == InstallLock::State::Busy) {
      if (options.notice)
        options.notice("Setup in progress", "Setup is installing this application. Start it again when setup has finished.");
      return 1;
    }
    // lock lives to the end of this block, so a held lock covers the whole recovery.
    options.recover(folder);
  }
  return std::nullopt;
}

}  // namespace rv::update
