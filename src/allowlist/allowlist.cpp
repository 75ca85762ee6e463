#include "allowlist/allowlist.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "fileaccess/manager.h"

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

void AllowList::add(std::vector<std::string>& entries, const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  // Resolved before the lock is taken; a path that does not exist yet (a
  // folder made later) is stored as given (absolute).
  std::string entry = resolvedPath(*abs).value_or(*abs);
  std::unique_lock lock(m_mutex);
  for (const auto& e : entries)
    if (e == entry) return;
  entries.push_back(std::move(entry));
}

void AllowList::AllowDir(const std::string& path) { add(m_dirs, path); }

void AllowList::AllowOnlyFile(const std::string& path) { add(m_files, path); }

void AllowList::AllowFile(const std::string& path) {
  auto abs = absolutePath(path);
  if (!abs) return;
  AllowOnlyFile(*abs);
  // The folder the user picked the file from (before following links), so
  // that neighbouring files of a project can be previewed too.
  std::string parent = abs->substr(0, abs->rfind('/'));
  AllowDir(parent.empty() ? "/" : parent);
}

std::optional<std::string> AllowList::allowedPath(const std::string& path) const {
  auto abs = absolutePath(path);
  if (!abs) return std::nullopt;
  auto resolved = resolvedPath(*abs);
  if (!resolved) return std::nullopt;
  const std::string& r = *resolved;

  std::shared_lock lock(m_mutex);
  for (const auto& f : m_files)
    if (f == r) return r;
  for (const auto& dir : m_dirs) {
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

bool AllowList::IsAllowed(const std::string& path) const { return allowedPath(path).has_value(); }

}  // namespace rv
