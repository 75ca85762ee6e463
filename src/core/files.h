// File helpers shared by every subsystem.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace rv {

// Owns a file descriptor (-1: none) and closes it when destroyed.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { close(); }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Hands the descriptor over; the object owns none afterwards.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  // Closes the descriptor owned so far and takes f.
  void reset(int f = -1) {
    if (fd >= 0 && fd != f) ::close(fd);
    fd = f;
  }
  void close() { reset(); }
  // Closes now and returns close's result, so the caller can see a close error.
  int closeNow() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// A pipe whose two ends close on exec (pipe2 with O_CLOEXEC and `flags`).
struct Pipe {
  UniqueFd read, write;
};
[[nodiscard]] Result<Pipe> makePipe(int flags = 0);

// Writes all of data to fd, retrying after signals and short writes. False
// with errno set on the first failing write.
[[nodiscard]] bool writeAll(int fd, std::string_view data);

// Writes data to path atomically: a complete temporary file with a random name
// in the same folder (created with mode), fsync, rename over path, fsync of the
// folder. On any failure the temporary file is removed; a failure before the
// rename leaves path untouched, one after it (the folder's sync) leaves the
// complete new file in place and is still reported.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The whole of a regular file; anything else (a FIFO, a device, a folder) is
// refused without blocking.
[[nodiscard]] Result<std::string> readFile(const std::string& path);
// The same, reading at most maxBytes + 1 bytes whatever size the file
// claims: a result longer than maxBytes means the file is too large (and a
// huge or sparse file is never read or held whole).
[[nodiscard]] Result<std::string> readFile(const std::string& path, size_t maxBytes);

// Opens an absolute path none of whose components is a symbolic link, in one
// step, so that what is opened is what was checked: a folder swapped for a
// link between a check of the path and this open makes it fail (ELOOP) rather
// than follow the link. flags are open(2) flags; O_NOFOLLOW and O_CLOEXEC are
// always added. Returns the descriptor, or -1 with errno set.
int openWithoutLinks(const std::string& absolutePath, int flags);

// A random lower-case hex string of 2*bytes characters from the OS generator.
std::string randomHex(size_t bytes);

// The last path element as Go's filepath.Base gives it: trailing '/' ignored,
// "/" for the root, "." for an empty path.
std::string baseName(std::string_view path);

// A free name beside a .json file for a copy of it: <folder>/<stem>.<tag>.json,
// then <stem>.<tag>-2.json, -3 ... while those are taken.
std::string freeSiblingName(const std::string& jsonPath, std::string_view tag);
// "damaged-YYYYmmdd-HHMMSS" in local time: the tag of a file that could not
// be read and is kept for the user.
std::string damagedTag();
// Byte-wise escaping of a path: ASCII letters, digits, '-', '_', '.', '~' and
// '/' stay; every other byte (UTF-8 ones included) becomes %XX (upper case).
// The media URL's query value and the file manager's file:// URI both use it.
std::string percentEncodePath(std::string_view path);

// A file as it is now: device, inode, size and modification time ("" when
// it cannot be read); a file changed in place gets a new one (cache keys).
std::string fileIdentity(const std::string& path);

// A new private folder (0700) parent/<prefix><random> made with mkdtemp;
// the error reads "mkdirtemp PATTERN: REASON".
[[nodiscard]] Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);

// Creates a folder and its missing parents; the error reads "mkdir PATH: REASON"
// (ErrorCode::Io).
[[nodiscard]] Result<void> makeDirectories(const std::string& path);

}  // namespace rv
