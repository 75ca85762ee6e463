// AllowList: which local files the web view may read through the media route
// and which files the services may hand to it. Every producer of files (the
// editors' exports, the template renderer, generated media) adds what it
// makes; the media route asks. The list only grows during a run and is never
// stored.
//
// Entries are absolute with links resolved (unresolved when the folder does
// not exist yet). A file whose name starts with two dots directly inside an
// allowed folder is not allowed through that folder.
//
// Threads: every method may be called from any thread; a reader/writer lock
// guards the entries and links are resolved before it is taken.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace rv {

class AllowList {
public:
  // Allows a folder and everything below it. Empty paths and paths with a
  // NUL byte are ignored.
  void AllowDir(const std::string& path);
  // Allows the file and the folder it was picked from (before links are
  // followed), so that neighbouring files of a project can be previewed too.
  void AllowFile(const std::string& path);
  // Allows the file alone, not its folder (files the services make in their
  // own private folders).
  void AllowOnlyFile(const std::string& path);
  bool IsAllowed(const std::string& path) const;
  // The resolved path (absolute, links followed) when it is allowed; nothing
  // when it is not allowed or does not exist.
  std::optional<std::string> allowedPath(const std::string& path) const;

private:
  void add(std::vector<std::string>& entries, const std::string& path);

  mutable std::shared_mutex m_mutex;
  std::vector<std::string> m_dirs;   // resolved, in insertion order
  std::vector<std::string> m_files;  // resolved
};

}  // namespace rv
