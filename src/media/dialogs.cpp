// The native pickers the editors use, and "Show in folder" (handed to the desktop).
#include <algorithm>

#include "core/desktop.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"

namespace rv {
namespace media {

namespace {

// The result is a view into the caller's characters, so it lives only as long as they do. Text
// made of blanks alone comes back empty.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits the text at each bar and reads every part as a name followed by patterns in parentheses.
// "Video (*.mp4 *.mov)|Sound (*.mp3)" gives "Video" with "*.mp4;*.mov" and "Sound" with "*.mp3".
// Blank parts and parts without an opening parenthesis are dropped.
std::vector<FileFilter> parseFileFilters(std::string_view spec) {
  std::vector<FileFilter> filters;
  while (true) {
    size_t bar = spec.find('|');
    // For the last part `bar` is npos, and substr then takes all that is left.
    std::string_view part = trimSpace(spec.substr(0, bar));
    if (!part.empty()) {
      if (size_t open = part.find('('); open != std::string_view::npos) {
        std::string_view name = trimSpace(part.substr(0, open));
        std::string_view patterns = trimSpace(part.substr(open + 1));
        if (!patterns.empty() && patterns.back() == ')') patterns.remove_suffix(1);
        std::string list(patterns);
        std::replace(list.begin(), list.end(), ' ', ';');
        filters.push_back(FileFilter{std::string(name), std::move(list)});
      }
    }
    if (bar == std::string_view::npos) break;
    spec.remove_prefix(bar + 1);
  }
  return filters;
}

}  // namespace media

Result<std::string> VideoService::PickFile(std::string title, std::string filter) {
  Desktop* d = desktop();
  if (!d) return fail(noDialogsError());
  OpenDialogOptions options;
  options.title = std::move(title);
  options.canCreateDirectories = true;
  options.filters = media::parseFileFilters(filter);
  RV_TRY(auto path, d->openFileDialog(options));
  // An empty path goes back as a success before anything is remembered or allowed.
  if (path.empty()) return path;
  RV_CHECK(m_files.RememberFile(path));
  m_allow.AllowFile(path);
  return path;
}

// Taking the answer uses it up: erase reports whether the cleaned path was in the set and removes
// it, so a second export to the same path gets No until the user confirms again.
provenance::Overwrite VideoService::takeReplaceConfirmation(const std::string& path) {
  auto key = fileaccess::cleanAbsolute(path);
  if (!key) return provenance::Overwrite::No;
  std::lock_guard lock(m_saveMutex);
  return m_replaceConfirmed.erase(*key) ? provenance::Overwrite::Yes : provenance::Overwrite::No;
}

Result<std::string> VideoService::PickSaveLocation(std::string defaultName) {
  Desktop* d = desktop();
  if (!d) return fail(noDialogsError());
  RV_TRY(VideoSaveChoice choice, d->saveVideoDialog(std::move(defaultName)));
  if (choice.path.empty()) return choice.path;
  RV_CHECK(m_files.RememberOutputFile(choice.path));
  // Stored under the same cleaned form that takeReplaceConfirmation looks up. A choice without
  // confirmation removes an earlier one for that path, so an old yes cannot carry over.
  if (auto key = fileaccess::cleanAbsolute(choice.path)) {
    std::lock_guard lock(m_saveMutex);
    if (choice.replaceConfirmed) m_replaceConfirmed.insert(*key);
    else m_replaceConfirmed.erase(*key);
  }
  return choice.path;
}

Result<void> VideoService::OpenInFileManager(std::string path) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));
  Desktop* d = desktop();
  if (!d) return fail("the system file manager is not available", ErrorCode::Unavailable);
  return d->showInFileManager(path);
}

}  // namespace rv
