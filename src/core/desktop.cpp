/*
 * Holds the process-wide desktop pointer and the part of the video save dialog that does not
 * depend on the toolkit: hooks supply the folder, the virtual dialog asks, and the answer is
 * normalised and reported back.
 */
#include "core/desktop.h"

#include <sys/stat.h>

#include <atomic>

namespace rv {

namespace {
std::atomic<Desktop*> g_desktop{nullptr};
}

Desktop* desktop() { return g_desktop.load(); }
void setDesktop(Desktop* d) { g_desktop.store(d); }

std::string normalizeSavePath(std::string path) {
  if (path.empty()) return path;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  bool hasExt = path.size() >= 4;
  // Compares the last four characters, ASCII case ignored: "clip.MP4" stays, "clip.mov" becomes
  // "clip.mov.mp4".
  for (size_t i = 0; hasExt && i < 4; ++i) hasExt = lower(path[path.size() - 4 + i]) == ".mp4"[i];
  if (!hasExt) path += ".mp4";
  return path;
}

void Desktop::setSaveLocationHooks(SaveLocationHooks hooks) {
  std::lock_guard lock(m_saveMutex);
  m_saveHooks = std::move(hooks);
}

Result<VideoSaveChoice> Desktop::saveVideoDialog(std::string defaultName) {
  // Copied so that the mutex is not held while the dialog is open or a hook runs.
  SaveLocationHooks hooks;
  {
    std::lock_guard lock(m_saveMutex);
    hooks = m_saveHooks;
  }
  SaveDialogOptions options;
  options.defaultFilename = std::move(defaultName);
  if (hooks.folder) options.defaultDirectory = hooks.folder();
  options.filters = {FileFilter{"MP4 Video", "*.mp4"}};
  RV_TRY(auto chosen, saveFileDialog(options));
  VideoSaveChoice choice;
  choice.path = normalizeSavePath(chosen);
  if (choice.path.empty()) return choice;
  // The native dialog asks before it answers a file that exists, so an
  // existing non-empty file here is one the user agreed to replace.
  struct stat st{};
  // lstat does not follow links, so a symbolic link never counts as confirmed.
  choice.replaceConfirmed = choice.path == chosen && ::lstat(choice.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_size > 0;
  if (hooks.chosen) hooks.chosen(choice.path);
  return choice;
}

}  // namespace rv
