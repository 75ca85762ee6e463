// The media allow-list: which local files the web view may read through the
// media route. It only grows during a run and is never stored.

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "fileaccess/manager.h"
#include "media/video_service.h"

namespace rv {

namespace {

// Absolute and cleaned; nothing when the path is empty or has no absolute form.
std::optional<std::string> absolutePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto abs = fileaccess::cleanAbsolute(path);
  if (!abs) return std::nullopt;
  return *abs;
}

// Symbolic links resolved; nothing when resolution fails (for example when
// the path does not exist).
std::optional<std::string> resolvedPath(const std::string& abs) {
  char buf[PATH_MAX];
  if (!::realpath(abs.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string MediaMimeType(std::string_view path) {
  std::string ext;
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = path.substr(i - 1);
      break;
    }
  }
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"}, {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},   {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},       {".flac", "audio/flac"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},     {".gif", "image/gif"},   {".webp", "image/webp"},
  };
  for (const auto& [e, type] : table)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

void VideoService::AllowDir(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  // A folder that does not exist yet is stored as given (absolute).
  std::string entry = resolvedPath(*abs).value_or(*abs);
  std::unique_lock lock(m_allowMutex);
  for (const auto& d : m_allowDirs)
    if (d == entry) return;
  m_allowDirs.push_back(std::move(entry));
}

void VideoService::AllowFile(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  std::string entry = resolvedPath(*abs).value_or(*abs);
  {
    std::unique_lock lock(m_allowMutex);
    bool present = false;
    for (const auto& f : m_allowFiles)
      if (f == entry) present = true;
    if (!present) m_allowFiles.push_back(entry);
  }
  // The folder the user picked the file from (before following links), so
  // that neighbouring files of a project can be previewed too.
  std::string parent = abs->substr(0, abs->rfind('/'));
  AllowDir(parent.empty() ? "/" : parent);
}

std::optional<std::string> VideoService::allowedPath(const std::string& path) const {
  auto abs = absolutePath(path);
  if (!abs) return std::nullopt;
  auto resolved = resolvedPath(*abs);
  if (!resolved) return std::nullopt;
  const std::string& r = *resolved;

  std::shared_lock lock(m_allowMutex);
  for (const auto& f : m_allowFiles)
    if (f == r) return r;
  for (const auto& dir : m_allowDirs) {
    if (r == dir) return r;  // the relative path "."
    // The relative path from the folder; anything not below it starts with "..".
    std::string prefix = dir == "/" ? "/" : dir + "/";
    if (!r.starts_with(prefix)) continue;
    std::string_view rel = std::string_view(r).substr(prefix.size());
    // A name starting with two dots directly inside the folder is refused,
    // like the "../" case it cannot be told from textually.
    if (rel.starts_with("..") || rel.starts_with("\\")) continue;
    return r;
  }
  return std::nullopt;
}

bool VideoService::IsAllowed(const std::string& path) const { return allowedPath(path).has_value(); }

}  // namespace rv
