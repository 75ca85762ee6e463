// The native pickers the editors use, and "Show in folder".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/threads.h"
#include "core/desktop.h"
#include "core/log.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"

extern char** environ;

namespace rv {
namespace media {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// How long the D-Bus call may take before the folder is opened instead. A
// file manager that has to start first answers within a few seconds.
constexpr std::chrono::seconds kShowItemsTimeout{10};

}  // namespace

std::vector<FileFilter> parseFileFilters(std::string_view spec) {
  std::vector<FileFilter> filters;
  while (true) {
    size_t bar = spec.find('|');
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

std::string normalizeSavePath(std::string path) {
  if (path.empty()) return path;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  bool hasExt = path.size() >= 4;
  for (size_t i = 0; hasExt && i < 4; ++i) hasExt = lower(path[path.size() - 4 + i]) == ".mp4"[i];
  if (!hasExt) path += ".mp4";
  return path;
}

std::string fileUri(const std::string& absolutePath) { return "file://" + percentEncodePath(absolutePath); }

FileManagerPlan fileManagerPlan(const std::string& absolutePath, std::string_view pathEnv) {
  FileManagerPlan plan;
  const std::string uri = fileUri(absolutePath);
  if (auto gdbus = lookPath("gdbus", pathEnv); !gdbus.empty()) {
    // The URI holds no quote or backslash, so it is a valid GVariant string as is.
    plan.showItems = LaunchCommand{gdbus,
                                   {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                    "/org/freedesktop/FileManager1", "--method",
                                    "org.freedesktop.FileManager1.ShowItems", fmt::format("['{}']", uri), "''"}};
  } else if (auto dbusSend = lookPath("dbus-send", pathEnv); !dbusSend.empty()) {
    // --print-reply makes dbus-send wait for the answer, so "nobody answers"
    // shows in its exit status. The URI holds no comma (array separator).
    plan.showItems = LaunchCommand{dbusSend,
                                   {"--session", "--print-reply", "--type=method_call",
                                    "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1.ShowItems", fmt::format("array:string:{}", uri), "string:"}};
  }
  if (auto xdgOpen = lookPath("xdg-open", pathEnv); !xdgOpen.empty()) {
    std::string folder = std::filesystem::path(absolutePath).parent_path().string();
    if (folder.empty()) folder = std::string(1, '/');
    plan.openFolder = LaunchCommand{xdgOpen, {folder}};
  }
  return plan;
}


}  // namespace media

struct VideoService::FileManagerLaunch {
  std::atomic<bool> finished{false};
  std::jthread thread;  // joined first when the launch is destroyed
  ~FileManagerLaunch() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
};

Result<std::string> VideoService::PickFile(std::string title, std::string filter) {
  Desktop* d = desktop();
  if (!d) return fail(noDialogsError());
  OpenDialogOptions options;
  options.title = std::move(title);
  options.canCreateDirectories = true;
  options.filters = media::parseFileFilters(filter);
  RV_TRY(auto path, d->openFileDialog(options));
  if (path.empty()) return path;
  RV_CHECK(m_files.RememberFile(path));
  m_allow.AllowFile(path);
  return path;
}

void VideoService::setSaveLocationHooks(SaveLocationHooks hooks) {
  std::lock_guard lock(m_saveMutex);
  m_saveHooks = std::move(hooks);
}

provenance::Overwrite VideoService::takeReplaceConfirmation(const std::string& path) {
  auto key = fileaccess::cleanAbsolute(path);
  if (!key) return provenance::Overwrite::No;
  std::lock_guard lock(m_saveMutex);
  return m_replaceConfirmed.erase(*key) ? provenance::Overwrite::Yes : provenance::Overwrite::No;
}

Result<std::string> VideoService::PickSaveLocation(std::string defaultName) {
  Desktop* d = desktop();
  if (!d) return fail(noDialogsError());
  SaveLocationHooks hooks;
  {
    std::lock_guard lock(m_saveMutex);
    hooks = m_saveHooks;
  }
  SaveDialogOptions options;
  options.defaultFilename = std::move(defaultName);
  if (hooks.folder) options.defaultDirectory = hooks.folder();
  options.filters = {FileFilter{"MP4 Video", "*.mp4"}};
  RV_TRY(auto chosen, d->saveFileDialog(options));
  std::string path = media::normalizeSavePath(chosen);
  if (path.empty()) return path;
  // The native dialog asks before it answers a file that exists, so an
  // existing non-empty file here is one the user agreed to replace. A name
  // that only became an existing one by adding ".mp4" was never asked about.
  struct stat st{};
  const bool confirmed = path == chosen && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  RV_CHECK(m_files.RememberOutputFile(path));
  if (auto key = fileaccess::cleanAbsolute(path)) {
    std::lock_guard lock(m_saveMutex);
    if (confirmed) m_replaceConfirmed.insert(*key);
    else m_replaceConfirmed.erase(*key);
  }
  if (hooks.chosen) hooks.chosen(path);
  return path;
}

Result<void> VideoService::OpenInFileManager(std::string path) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));

  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(errnoError(fmt::format("abs {}", path), ec.value()));
  const std::string target = absolute.lexically_normal().string();

  const char* pathEnv = std::getenv("PATH");
  media::FileManagerPlan plan = media::fileManagerPlan(target, pathEnv ? pathEnv : "");
  if (!plan.showItems && !plan.openFolder)
    return fail("exec: \"xdg-open\": executable file not found in $PATH", ErrorCode::NotFound);
  if (!plan.showItems) return startDetached(plan.openFolder->program, plan.openFolder->args);

  // Whether a file manager answers is known only when the D-Bus call returns;
  // that wait, and the fallback, happen off the caller's thread.
  auto launch = std::make_shared<FileManagerLaunch>();
  launch->thread = std::jthread([plan = std::move(plan), flag = &launch->finished](std::stop_token stop) {
    runGuarded("the file manager launch", [&] {
      auto ctx = Context::withTimeout(Context::background(), media::kShowItemsTimeout);
      std::stop_callback onStop(stop, [ctx] { ctx.cancel(); });
      auto cmd = execCommandContext(ctx, plan.showItems->program, plan.showItems->args);
      cmd.discardStdout = true;
      auto run = cmd.run();
      bool shown = run && run->success();
      if (!shown && !stop.stop_requested() && plan.openFolder) {
        if (auto started = startDetached(plan.openFolder->program, plan.openFolder->args); !started)
          logf("[Video] Could not open the folder: {}", started.error().message());
      }
    });
    flag->store(true);
  });

  std::lock_guard lock(m_launchMutex);
  std::erase_if(m_launches, [](const auto& l) { return l->finished.load(); });
  m_launches.push_back(std::move(launch));
  return {};
}

}  // namespace rv
