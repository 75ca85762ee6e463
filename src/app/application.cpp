/*
 * Reads the arguments, builds the services as locals of runApplication in order of dependency,
 * joins them to the server and the shell through callbacks, and blocks in the shell's main loop.
 * Many of those callbacks hold references to these locals, so hooks kept elsewhere are cleared
 * before the objects they point to go away. The server starts before the window opens, the
 * services start after it, and the shutdown follows once the loop returns. runBootstrap comes
 * before all this and may end the process on its own.
 */
#include "app/application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/app_icon.h"
#include "app/demo_service.h"
#include "allowlist/allowlist.h"
#include "app/window_events.h"
#include "cli/cli.h"
#include "cli/queue_service.h"
#include "assets/embedded.h"
#include "core/datadir.h"
#include "core/scope_guard.h"
#include "credentials/credentials.h"
#include "core/desktop.h"
#include "core/events.h"
#include "core/log.h"
#include "provenance/provenance.h"
#include "core/service.h"
#include "core/version.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "google/genai_service.h"
#include "media/video_service.h"
#include "prefs/preferences_service.h"
#include "prefs/project_service.h"
#include "runway/runway_service.h"
#include "server/server.h"
#include "shell/shell.h"
#include "smoke/package_smoke_service.h"
#include "speech/transcription_service.h"
#include "templates/template_service.h"
#include "update/attach.h"
#include "update/bootstrap.h"
#include "update/helper.h"
#include "update/install.h"
#include "update/updater_service.h"

namespace rv::app {

namespace {

// A non-empty error makes runApplication return 2 before the shell is made. The port stays 0 when
// no --port is given and goes to the server like that.
struct CommandLine {
  bool headless = false;
  int port = 0;
  std::string error;
};

// Reads left to right: a later valid --port replaces an earlier one, but an error stays set even
// when a valid port follows. Unknown switches are passed over without an error.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") {
      cl.headless = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      // "--port 8080" also consumes the next argument, "--port=8080" takes the text after the
      // seven-character prefix. A --port at the very end gives an empty value, which is refused
      // below.
      std::string value = a == "--port" ? (i + 1 < argc ? argv[++i] : "") : std::string(a.substr(7));
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first character it could not use, so "80x" is refused by the test
      // for the terminator. An empty value passes that test and needs its own.
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) cl.error = fmt::format("invalid port {}", value);
      else cl.port = static_cast<int>(p);
    }
    // Other switches belong to the GTK toolkit or to later start-up steps.
  }
  return cl;
}

// Writes the message to the log and ends the process with status 1.
[[noreturn]] void stopProcess(const std::string& message) {
  logLine(message);
  // std::exit does not unwind the stack: the services and scope guards that are locals of
  // runApplication are not destroyed on this path.
  std::exit(1);
}

}  // namespace

std::optional<int> runBootstrap(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked up here directly because parseCommandLine has not run yet. With the switch set, the
  // notice goes to standard error alone and no message box opens.
  bool headless = std::ranges::find(args, "--headless") != args.end();
  auto notice = [headless](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "reelvane: %s\n", text.c_str());
    if (!headless) shell::showMessageBox(title, text, shell::MessageKind::Info);
  };
  auto helper = [](const std::vector<std::string>& a) {
    return update::HandleHelper(a, {.version = std::string(kVersion),
                                    .publicKey = update::builtPublicKey(),
                                    .notice = [](const std::string& title, const std::string& text) {
                                      shell::showMessageBox(title, text, shell::MessageKind::Error);
                                    },
                                    .debInstaller = build::debInstaller()});
  };
  return cli::startupBootstrap(argc, argv, notice, helper);
}

int runApplication(int argc, char** argv) {
  CommandLine cl = parseCommandLine(argc, argv);
  // Read before the toolkit sees the arguments: GTK removes the ones it knows.
  std::string smokeMarker = PackageSmokeMarker(std::vector<std::string>(argv + 1, argv + argc));
  // The log file is not open yet, so a usage error goes to standard error only.
  if (!cl.error.empty()) {
    std::fprintf(stderr, "reelvane: %s\n", cl.error.c_str());
    return 2;
  }

  // The shell comes first so that a stop signal during start-up already ends
  // the process cleanly.
  std::unique_ptr<shell::Shell> shell = cl.headless ? shell::makeHeadlessShell() : shell::makeGtkShell(&argc, &argv);

  // A log file that cannot be opened is reported and start-up carries on, unlike a failed
  // file-access manager below, which ends the process.
  if (auto r = InitLogFile(); !r) std::fprintf(stderr, "Could not open the log file: %s\n", r.error().message().c_str());
  provenance::removeAbandonedStaging();

  FFmpegService ffmpeg;
  auto filesOrError = fileaccess::Manager::New(DataDir());
  if (!filesOrError) stopProcess(fmt::format("Failed to initialize file access: {}", filesOrError.error().message()));
  // Refers to the object owned by filesOrError, which therefore has to stay in scope as long as
  // the services that are given it.
  fileaccess::Manager& files = **filesOrError;
  AllowList allowList;
  VideoService video(ffmpeg, files, allowList);
  PreferencesService preferences(&files);
  // Every export and provider output is signed with the Settings page's
  // identity while its switch is on.
  credentials::configure({.enabled = [&preferences] { return preferences.embedCredentials(); },
                          .identity = [&preferences] { return preferences.signingIdentity().get(); }});
  // The configured lambdas refer to preferences. Locals are destroyed in reverse order, so this
  // guard clears them while preferences still exists; declaring it earlier would break that.
  ScopeGuard unconfigure([] { credentials::configure({}); });
  ProjectService projects;
  // Generated results are previewed by the AI screens through the media route.
  auto allowOutput = [&allowList](const std::string& p) { allowList.AllowFile(p); };
  // allowOutput goes through AllowFile, so a result's whole folder becomes readable through the
  // media route, not just the result.
  GenAIService genai(&preferences, &files, {.allowOutput = allowOutput});
  RunwayService runway(&preferences, &files, {.allowOutput = allowOutput});
  DemoService demo;
  // The save dialog opens in the last export folder (else ~/Videos/Reelvane)
  // and every chosen location becomes the last export folder.
  shell->setSaveLocationHooks({.folder = [&preferences] { return preferences.exportFolder(); },
                               .chosen = [&preferences](const std::string& p) { preferences.rememberExportLocation(p); }});
  // The shell was made before preferences and outlives it, so the save hooks have to be dropped
  // first.
  ScopeGuard unhook([&shell] { shell->setSaveLocationHooks({}); });
  TemplateService templates(ffmpeg, video.mediaProbe(), allowList, files);
  templates.setOutputFolderSource([&preferences] { return preferences.outputFolder(); });
  speech::TranscriptionService transcription(&ffmpeg, &files, &allowList);
  // The queue is kept in the data folder between runs.
  cli::QueueService queue(ffmpeg, files, allowList, [&templates] { return templates.DefaultOutputDir(); }, 0,
                          DataDir() + "/queue.json");

  // Paths in the tree are relative to this folder: frontend/dist/index.html is found as
  // "index.html".
  auto tree = assets::AssetTree::subTree("frontend/dist");
  if (!tree) stopProcess(fmt::format("Failed to create sub filesystem: {}", tree.error().message()));

  // The package smoke test is always last; it stays inactive without its switch.
  PackageSmokeService smoke(ffmpeg, smokeMarker, {.quit = [&shell] { shell->quit(); }});
  UpdaterService updater{std::string(versionString())};
  // One list sets the order of registration, start-up and shutdown. Shutdown walks it forwards
  // too, not in reverse. The pointers are to locals, so nothing here is owned.
  std::vector<Service*> services = {&ffmpeg,    &video,         &preferences, &genai, &runway,  &templates,
                                    &projects, &transcription, &queue,       &demo,  &smoke, &updater};

  ServiceRegistry registry;
  for (Service* s : services) registry.add(*s);
  registry.setPanicHandler([](const std::string& what, const std::string& stack) {
    logf("[PANIC] {}", what);
    logLines(stack);
  });

  // A plain pointer to the shell; it is reset to null at the end of the shutdown, before the shell
  // is destroyed.
  setDesktop(shell.get());

  auto ensureVisible = update::EnsureVisible({.visible = [&shell] { return shell->windowVisible(); },
                                              .present = [&shell] { shell->presentWindow(); }});
  // Windows other than "main" are ignored. The window is made visible first, then the held events
  // are released and the FFmpeg status is sent again, and the updater hears of it last.
  auto onReady = [&ffmpeg, ensureVisible](const std::string& window) {
    if (window != "main") return;
    ensureVisible();
    handleRuntimeReady([&ffmpeg] { ffmpeg.EmitStatus(); });
    update::windowReady();
  };
  // The lambda holds its own copy of the asset tree, whose contents are views of bytes embedded in
  // the program. The media handler refers to video, which must outlive the server.
  server::Server server(
      registry, [t = *tree](std::string_view path) { return t.find(path); },
      [&video](const HttpRequest& req) { return video.serveMedia(req); }, onReady, {.port = cl.port});
  // Has to succeed before the window opens, since the window's address and session cookie come
  // from the server.
  if (auto r = server.start(); !r) stopProcess(r.error().message());
  // The sink refers to the server and is removed before the server stops.
  setEventSink([&server](std::string_view name, const Json& payload) { server.broadcast(name, payload); });

  // The handlers remember the file first and allow it second. The result goes out through
  // emitDirect, so it does not wait for the event gate.
  shell->onFilesDropped([&](const shell::DropEvent& drop) {
    Json context = {{"droppedFiles", drop.files}, {"dropTargetDetails", drop.details}};
    handleFilesDropped(context, {
                                    .remember = [&files](const std::string& p) { return files.RememberFile(p); },
                                    .allow = [&allowList](const std::string& p) { allowList.AllowFile(p); },
                                    .emit = [](const Json& payload) { emitDirect("files-dropped", payload); },
                                });
  });

  shell::WindowOptions window;
  {
    // The size and place the window had when it was last closed; a size the
    // screen cannot hold is the desktop's to fix, one below the minimum is not kept.
    const Preferences saved = preferences.readSaved();
    // Both dimensions have to pass or both defaults stay: a saved width of 20000 discards a valid
    // height as well.
    if (saved.windowWidth >= window.minWidth && saved.windowWidth <= 16384 && saved.windowHeight >= window.minHeight &&
        saved.windowHeight <= 16384) {
      window.width = static_cast<int>(saved.windowWidth);
      window.height = static_cast<int>(saved.windowHeight);
    }
    // Checked apart from the size, so a good position survives a refused size. A saved place of
    // (-1, 40) leaves both default coordinates in use.
    if (saved.windowX >= 0 && saved.windowY >= 0 && saved.windowX <= 65535 && saved.windowY <= 65535) {
      window.x = static_cast<int>(saved.windowX);
      window.y = static_cast<int>(saved.windowY);
    }
  }
  window.url = server.origin() + "/";
  window.sessionCookie = "reelvane_session=" + server.token();
  window.iconPng = appIconPng();
  if (auto r = shell->openWindow(window); !r) stopProcess(r.error().message());

  // args is built from argc and argv after the GTK shell has taken out the options it knows, so it
  // can be shorter than the list runBootstrap saw. The callbacks refer to the shell and the
  // updater; detach() is called while both still exist.
  update::Attach({.version = std::string(kVersion),
                  .feedURL = update::builtFeedURL(),
                  .publicKey = update::builtPublicKey(),
                  .args = std::vector<std::string>(argv + 1, argv + argc),
                  .appendMenu = [&shell](const std::string& menu, const std::string& item,
                                         std::function<void()> fn) { shell->appendMenu(menu, item, std::move(fn)); },
                  .host = {.emit = [](std::string_view name, const Json& data) { emitDirect(name, data); },
                           .openWindow = [&shell](const std::string& title, int width, int height,
                                                  const std::string& page) {
                             shell->openPageWindow(title, width, height, page);
                           },
                           .windowEmit = [&shell](std::string_view name, const Json& data) {
                             shell->pageWindowEvent(std::string(name), dumpJson(data));
                           },
                           .closeWindow = [&shell] { shell->closePageWindow(); }},
                  .service = &updater,
                  .quit = [&shell] { shell->quit(); }});

  // Shared by all services and cancelled once the main loop has returned.
  Context appContext = Context::withCancel(Context::background());
  for (Service* s : services) {
    // A service that fails to start is logged and the rest still start; it also stays in the list,
    // so its ServiceShutdown is called all the same.
    if (auto r = s->ServiceStartup(appContext); !r)
      logf("[App] {} failed to start: {}", s->serviceName(), r.error().message());
  }

  if (cl.headless) {
    // The address carries the token because no window is there to be given the session cookie. The
    // flush matters when standard output is a pipe: the line would otherwise sit in the buffer
    // while run() blocks.
    std::printf("Reelvane is running at %s/?token=%s\n", server.origin().c_str(), server.token().c_str());
    std::fflush(stdout);
  }

  auto runResult = shell->run();
  // Stored before the services shut down, while preferences is still in use; without a geometry
  // the earlier values stay.
  if (auto g = shell->lastWindowGeometry()) preferences.rememberWindow(g->width, g->height, g->x, g->y);

  // Comes before the shutdown calls, so that work watching the context is already told to end when
  // its service is asked to stop.
  appContext.cancel();
  update::detach();
  for (Service* s : services) {
    if (auto r = s->ServiceShutdown(); !r)
      logf("[App] {} failed to shut down: {}", s->serviceName(), r.error().message());
  }
  // Removed before server.stop(), because the sink calls broadcast on the server.
  setEventSink(nullptr);
  server.stop();
  setDesktop(nullptr);
  logLine("[App] Stopped");
  // A main loop failure is reported only now, after the full shutdown, since stopProcess does not
  // return and would skip it.
  if (!runResult) stopProcess(runResult.error().message());
  return 0;
}

}  // namespace rv::app
