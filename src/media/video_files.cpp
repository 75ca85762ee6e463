// Handing local files to the front end: media-route URLs, inline data URLs
// and browser-side drops written to disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"

namespace rv::media {

bool isPrivateFolderOfOurs(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace rv::media

namespace rv {

namespace {

// The last element of a dropped file's name; browsers on any system may send
// either separator.
std::string dropName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

}  // namespace

Result<std::string> VideoService::GetMediaURL(std::string path) {
  if (path.empty()) return fail("empty path", ErrorCode::Invalid);
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease guard(std::move(release));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(errnoError(fmt::format("stat {}", path), errno).wrap("failed to stat file"));
  m_allow.AllowFile(path);
  RV_TRY(std::string abs, fileaccess::cleanAbsolute(path));
  return "/_media/?path=" + percentEncodePath(abs);
}

Result<std::string> VideoService::GetFileDataURL(std::string path) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease guard(std::move(release));
  auto data = readFile(path);
  if (!data) return fail(data.error().wrap("failed to read file"));
  return fmt::format("data:{};base64,{}", MediaMimeType(path), base64Encode(*data));
}

Result<std::string> VideoService::dropsFolder() {
  std::lock_guard lock(m_dropsMutex);
  if (!m_dropsDir.empty() && media::isPrivateFolderOfOurs(m_dropsDir)) return m_dropsDir;
  m_dropsDir.clear();
  // The session's runtime folder is this user's alone; a folder of a fixed
  // name in the shared temporary directory could be anyone's.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/' && media::isPrivateFolderOfOurs(run)) {
    std::string dir = std::string(run) + "/reelvane-drops";
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && media::isPrivateFolderOfOurs(dir)) m_dropsDir = dir;
  }
  if (m_dropsDir.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    auto made = makeTempDir(ec ? std::string("/tmp") : tmp.string(), "reelvane-drops-");
    if (!made) return fail(made.error().wrap("failed to create temp dir"));
    m_dropsDir = *made;
  }
  m_allow.AllowDir(m_dropsDir);
  return m_dropsDir;
}

Result<std::string> VideoService::SaveDroppedFile(std::string name, std::string base64Data) {
  auto bytes = base64Decode(base64Data);
  if (!bytes) return fail(bytes.error().wrap("failed to decode file data"));

  RV_TRY(std::string dir, dropsFolder());

  std::string base = dropName(name);
  if (base.empty() || base == "." || base == "..")
    return fail(fmt::format("failed to write temp file: invalid file name {}", goQuote(name)), ErrorCode::Invalid);
  std::string path = dir + "/" + base;
  // Written through a new file renamed into place, which replaces an older
  // drop of the same name (or a link planted there) rather than writing
  // through it.
  if (auto wrote = writeFileAtomic(path, *bytes, 0644); !wrote)
    return fail(wrote.error().wrap("failed to write temp file"));
  m_allow.AllowFile(path);
  return path;
}

}  // namespace rv
