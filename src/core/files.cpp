/*
 * File helpers on top of POSIX calls, which report failure as a Result or, in the low-level ones,
 * through errno. Writing goes through a randomly named temporary file that is renamed over the
 * target, so a reader finds the old content or the new, never a mixture. Reading accepts regular
 * files only and can be bounded. Descriptors are opened close-on-exec, so programs started later
 * do not inherit them.
 */
#include "core/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

namespace rv {

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until the buffer is full.
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) std::abort();  // no entropy source: nothing safe to do
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "b", "//" gives "/" and an empty path gives ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// For "/c/state.json" and tag "old" it tries "/c/state.old.json", then "/c/state.old-2.json" and
// so on. Only ENOENT counts as free; a name that cannot be examined is passed over. After 998
// failed tries a random suffix ends the search.
std::string freeSiblingName(const std::string& jsonPath, std::string_view tag) {
  std::string stem = jsonPath.ends_with(".json") ? jsonPath.substr(0, jsonPath.size() - 5) : jsonPath;
  std::string base = fmt::format("{}.{}", stem, tag);
  std::string candidate = base + ".json";
  for (int n = 2; n < 1000; ++n) {
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    candidate = fmt::format("{}-{}.json", base, n);
  }
  return base + "-" + randomHex(4) + ".json";
}

// Local time to the second, so two calls within one second give the same tag; freeSiblingName's
// numbering can keep such names apart.
std::string damagedTag() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("damaged-") + buf;
}

// Device, inode, size and modification time in one string, to be compared only for equality: the
// nanoseconds are not zero-padded. Links are followed, and a path that cannot be examined gives
// "".
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = (parent == "/" ? std::string() : parent) + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fail(errnoError(fmt::format("mkdirtemp {}", pattern), errno));
  return std::string(buf.data());
}

Result<void> makeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error(fmt::format("mkdir {}: {}", path, ec.message()), ErrorCode::Io));
  return {};
}

// A write may take only part of the data, so the rest is offered again. On false, errno still
// holds the cause, which writeFileAtomic reports.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<Pipe> makePipe(int flags) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | flags) != 0) return fail(errnoError("pipe", errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // In the target's own folder, because a rename is atomic only within one file system.
  fs::path tmp = dir / ("." + target.filename().string() + "." + randomHex(8) + ".tmp");
  UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  const int fd = file.fd;
  if (fd < 0) return fail(errnoError(fmt::format("create temporary file in {}", dir.string()), errno));
  auto abandon = [&](std::string_view what) {
    // Saved first, as closing and unlinking may overwrite errno.
    int err = errno;
    file.close();
    ::unlink(tmp.c_str());
    return fail(errnoError(what, err));
  };
  // The umask must not widen or narrow the requested mode; a file that
  // cannot be given it is not written.
  if (::fchmod(fd, mode) != 0) return abandon("set the mode of temporary file");
  if (!writeAll(fd, data)) return abandon("write temporary file");
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return abandon("sync temporary file");
  if (file.closeNow() != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("close temporary file", err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError(fmt::format("rename {}", target.string()), err));
  }
  // The new file is in place; a folder that cannot be synced means the
  // rename may not survive a crash, which the caller must hear about.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return fail(errnoError(fmt::format("open folder {}", dir.string()), errno));
  if (::fsync(folder.fd) != 0) return fail(errnoError(fmt::format("sync folder {}", dir.string()), errno));
  return {};
}

// SIZE_MAX - 1 and not SIZE_MAX: the other overload adds 1, which would wrap to 0 and read
// nothing.
Result<std::string> readFile(const std::string& path) { return readFile(path, SIZE_MAX - 1); }

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; it is then
  // refused like every other non-regular file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.fd;
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errnoError(fmt::format("stat {}", path), errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return fail(errnoError(fmt::format("read {}", path), EISDIR));
    return fail(fmt::format("read {}: not a regular file", path), ErrorCode::Invalid);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // One byte more than the limit, so the caller can tell a file that is too long: with maxBytes
  // 10, a file of 50 bytes gives 11 and one of 10 bytes gives 10.
  const size_t wanted = maxBytes + 1;
  std::string out;
  // The reported size is only a hint for the reservation; the loop reads to the end or the limit
  // even if the file has grown since.
  out.reserve(std::min(static_cast<size_t>(st.st_size), wanted));
  std::vector<char> buf(std::min<size_t>(1 << 20, wanted));
  while (out.size() < wanted) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), wanted - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Opens an absolute path without following a symbolic link in any component. Returns a descriptor
// that the caller must close, or -1 with errno set.
int openWithoutLinks(const std::string& absolutePath, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // An embedded null would cut the path short in c_str(), and a different file would be opened.
  if (absolutePath.empty() || absolutePath[0] != '/' || absolutePath.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, absolutePath.c_str(), &how, sizeof how);
  // Only these two errors lead to the walk below; another one, such as ELOOP for a link, is the
  // final answer.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  // No openat2 (an older kernel, or a sandbox that filters it): walk the path
  // one component at a time from the root, refusing a link at every step.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  size_t pos = 1;
  while (true) {
    size_t slash = absolutePath.find('/', pos);
    std::string name = absolutePath.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    bool last = slash == std::string::npos || absolutePath.find_first_not_of('/', slash) == std::string::npos;
    if (name.empty() || name == "." || name == "..") {
      if (last) return dir.release();  // the path names a folder ("/", "/a/")
      if (name == "..") {
        errno = EINVAL;
        return -1;
      }
      pos = slash + 1;
      continue;
    }
    // For "/a/b/c", a and b are opened as O_PATH folders, which needs no read permission on them,
    // and only c gets the caller's flags.
    int next = ::openat(dir.fd, name.c_str(), last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Kept because reset closes the previous folder, which may change errno.
    int err = errno;
    dir.reset(next);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return dir.release();
    pos = slash + 1;
  }
}

// Works byte by byte, so a space becomes "%20" and a two-byte UTF-8 character two escapes. Slashes
// stay, and "%" itself becomes "%25", so a path must be encoded only once.
std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace rv
