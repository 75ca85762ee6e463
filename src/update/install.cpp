// copyRegular, validateBundle and the pieces the other
// installation files share (the tree walk, folder syncs).
#include "update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/scope_guard.h"
#include "update/install_internal.h"

namespace rv::update {

namespace detail {

namespace {

Result<void> walkInto(const std::string& root, const std::string& rel,
                      const std::function<Result<void>(const std::string&, const struct stat&)>& fn) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("open " + dir, errno));
  DIR* d = ::fdopendir(fd.fd);
  if (!d) return fail(errnoError("open " + dir, errno));
  fd.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(errnoError("read " + dir, readErr));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    std::string path = root + "/" + childRel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat " + path, errno));
    RV_CHECK(fn(childRel, st));
    if (S_ISDIR(st.st_mode)) RV_CHECK(walkInto(root, childRel, fn));
  }
  return {};
}

}  // namespace

Result<void> walkTree(const std::string& root,
                      const std::function<Result<void>(const std::string&, const struct stat&)>& fn) {
  return walkInto(root, "", fn);
}

Result<void> syncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("sync " + path, errno));
  if (::fsync(fd.fd) != 0) return fail(errnoError("sync " + path, errno));
  return {};
}

}  // namespace detail

namespace {

// Copies everything from in to out (both open); the error names dest.
Result<void> copyContent(int in, int out, const std::string& source, const std::string& dest) {
  bool plain = false;
  while (!plain) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Not offered between these file systems: the plain loop below.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      plain = true;
      break;
    }
    return fail(errnoError("write " + dest, errno));
  }
  std::array<char, 1 << 16> buf;
  while (true) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errnoError("read " + source, errno));
    if (got == 0) return {};
    for (ssize_t off = 0; off < got;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errnoError("write " + dest, errno));
      off += w;
    }
  }
}

}  // namespace

Result<void> copyRegular(const std::string& source, const std::string& dest) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(errnoError("lstat " + source, errno));
  if (!S_ISREG(st.st_mode)) return failf("not a regular file: {}", source);
  // O_NONBLOCK: should a FIFO have taken the file's place since the check,
  // opening it must not hang; the descriptor is checked again below.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return fail(errnoError("open " + source, errno));
  struct stat opened {};
  if (::fstat(in.fd, &opened) != 0) return fail(errnoError("stat " + source, errno));
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return failf("not a regular file: {}", source);
  const mode_t mode = opened.st_mode & 0777;

  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return fail(errnoError("create " + dest, errno));
  // The destination is ours (made exclusively above): a failed copy removes it.
  ScopeGuard removePartial([&] { ::unlink(dest.c_str()); });
  // Exactly the source's bits, whatever the umask.
  if (::fchmod(out.fd, mode) != 0) return fail(errnoError("chmod " + dest, errno));
  RV_CHECK(copyContent(in.fd, out.fd, source, dest));
  if (::fsync(out.fd) != 0) return fail(errnoError("sync " + dest, errno));
  if (out.closeNow() != 0) return fail(errnoError("close " + dest, errno));
  removePartial.dismiss();
  return {};
}

Result<void> validateBundle(const std::string& payload, std::string_view exeName) {
  struct stat st {};
  if (::lstat(payload.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("portable update must contain the complete application directory", ErrorCode::Invalid);
  std::string exe = payload + "/" + std::string(exeName);
  if (exeName.empty() || exeName.find('/') != std::string_view::npos)
    return failf("update is missing {}: invalid executable name", exeName);
  struct stat es {};
  if (::lstat(exe.c_str(), &es) != 0) return fail(errnoError("lstat " + exe, errno).wrap(fmt::format("update is missing {}", exeName)));
  if (!S_ISREG(es.st_mode) || es.st_size == 0) return fail("update executable is invalid", ErrorCode::Invalid);
  return detail::walkTree(payload, [&](const std::string& rel, const struct stat& s) -> Result<void> {
    std::string path = payload + "/" + rel;
    if (S_ISLNK(s.st_mode)) return fail(fmt::format("portable update contains a symbolic link: {}", path), ErrorCode::Invalid);
    if (!S_ISDIR(s.st_mode) && !S_ISREG(s.st_mode))
      return fail(fmt::format("unsupported portable update entry: {}", path), ErrorCode::Invalid);
    return {};
  });
}

}  // namespace rv::update
