#include "shell/file_manager.h"

#include <cstdlib>
#include <filesystem>
#include <stop_token>

#include <fmt/format.h>

#include "core/context.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/threads.h"

namespace rv::shell {

namespace {

// How long the D-Bus call may take before the folder is opened instead. A
// file manager that has to start first answers within a few seconds.
constexpr std::chrono::seconds kShowItemsTimeout{10};

}  // namespace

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

struct FileManagerLauncher::Launch {
  std::atomic<bool> finished{false};
  std::jthread thread;  // joined first when the launch is destroyed
  ~Launch() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
};

FileManagerLauncher::FileManagerLauncher() = default;
FileManagerLauncher::~FileManagerLauncher() = default;

Result<void> FileManagerLauncher::show(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(errnoError(fmt::format("abs {}", path), ec.value()));
  const std::string target = absolute.lexically_normal().string();

  const char* pathEnv = std::getenv("PATH");
  FileManagerPlan plan = fileManagerPlan(target, pathEnv ? pathEnv : "");
  if (!plan.showItems && !plan.openFolder)
    return fail("exec: \"xdg-open\": executable file not found in $PATH", ErrorCode::NotFound);
  if (!plan.showItems) return startDetached(plan.openFolder->program, plan.openFolder->args);

  auto launch = std::make_shared<Launch>();
  launch->thread = std::jthread([plan = std::move(plan), flag = &launch->finished](std::stop_token stop) {
    runGuarded("the file manager launch", [&] {
      auto ctx = Context::withTimeout(Context::background(), kShowItemsTimeout);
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

  std::lock_guard lock(m_mutex);
  std::erase_if(m_launches, [](const auto& l) { return l->finished.load(); });
  m_launches.push_back(std::move(launch));
  return {};
}

}  // namespace rv::shell
