/*
 * Connects the update engine to the running application: menu entry, dialogs, a background check
 * loop and shutdown. Attach() must succeed first; it stores one Attached object, which the other
 * entry points look up, and without it they do nothing or return an error. Checks and
 * installations share that object's context. detach() cancels it, then joins the loop and the
 * menu's threads.
 */
#include "update/attach.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/desktop.h"
#include "core/log.h"
#include "core/threads.h"
#include "update/diagnostics.h"
#include "update/helper.h"
#include "core/version.h"
#include "update/updater_service.h"

namespace rv::update {

namespace {

// Six hours, counted from the end of one background check to the start of the next.
constexpr auto kCheckInterval = std::chrono::seconds(21600);

struct Attached {
  AttachOptions options;
  // Every check and installation runs under it; detach() ends it.
  Context background = Context::withCancel(Context::background());
  std::mutex checkMu;  // one check at a time; a second request is dropped
  std::once_flag loopOnce;
  std::thread loop;
  // The menu's checks and installations, joined by detach().
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
};

// Null until Attach() succeeds. The object is never deleted, so threads and dialog buttons may
// keep a raw pointer to it, even past detach().
Attached*& attached() {
  static Attached* a = nullptr;
  return a;
}

void dialog(DialogKind kind, const std::string& title, const std::string& message,
            std::vector<MessageButton> buttons = {}) {
  if (Desktop* d = desktop()) d->messageDialog(title, message, std::move(buttons), kind);
}

// The done() test and the append share one lock with detach()'s cancel and swap, so no thread can
// slip in after the swap and stay unjoined. The thread keeps where as a view: pass a string
// literal or other text that outlives it.
void startTask(Attached& a, std::string_view where, std::function<void()> fn) {
  std::lock_guard lock(a.tasksMu);
  if (a.background.done()) return;  // shutting down
  a.tasks.emplace_back([where, fn = std::move(fn)] { runGuarded(where, fn); });
}

Result<void> installUnder(Attached& a) {
  Engine* e = engine();
  if (!e) return fail("updater is unavailable in this build", ErrorCode::Unavailable);
  return e->runInstall([&](const Release& rel) { return e->installBody(a.background, rel); });
}

void install(Attached& a) {
  if (!engine()) return;
  auto r = installUnder(a);
  if (!r) {
    logf("[Updater] install: {}", r.error().message());
    dialog(DialogKind::Error, "Update failed", r.error().message());
  }
}

// A request that finds checkMu taken returns silently, even an interactive one. Background checks
// only log errors and stay quiet when nothing is new, but an available release opens the question
// dialog in both modes.
void checkHandler(Attached& a, bool interactive) {
  std::unique_lock lock(a.checkMu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Engine* e = engine();
  if (!e) return;
  auto r = e->Check(a.background);
  if (!r) {
    logf("[Updater] check: {}", r.error().message());
    if (interactive) dialog(DialogKind::Error, "Update check failed", r.error().message());
    return;
  }
  if (*r) {
    const Release& rel = **r;
    if (a.options.service) a.options.service->offer(rel);
    std::string message = fmt::format(
        "Version {} is available (current: {}).\n\nDownload and install it now? The app will close and restart. "
        "Save any work before installing.\n\n{}",
        rel.version, a.options.version, rel.notes);
    // The button may be pressed after this function has returned, so it captures the lasting
    // Attached pointer and not the local reference or rel. startTask gives the installation its
    // own thread.
    Attached* ap = &a;
    dialog(DialogKind::Question, "Update " + a.options.name, message,
           {{"Later", nullptr}, {"Install update", [ap] { startTask(*ap, "update install", [ap] { install(*ap); }); }}});
    return;
  }
  if (interactive) dialog(DialogKind::Info, a.options.name, "You're up to date.");
}

// Exact matches only: "0.0.0" is refused, while "0.0.1" goes on to the other tests in Attach().
bool noEngineVersion(const std::string& v) { return v.empty() || v == "dev" || v == "0.0.0"; }

}  // namespace

std::string builtFeedURL() { return std::string(build::updateFeedURL()); }
std::string builtPublicKey() { return std::string(build::updatePublicKey()); }

bool Attach(AttachOptions options) {
  if (noEngineVersion(options.version)) return false;
  for (const std::string& arg : options.args)
    if (arg.starts_with("--package-smoke")) return false;
  if (options.feedURL.empty() || options.publicKey.empty()) return false;
  if (!options.engine.startHelper) {
    // quit and executable are copied into the closure because options is moved into Attached
    // further down. A startHelper supplied by the caller is kept.
    options.engine.startHelper = [quit = options.quit, exe = options.engine.executable](const Context& ctx,
                                                                                      const HelperRequest& request) {
      return startPackageHelper(ctx, request, {.executable = exe, .quit = quit});
    };
  }
  auto e = New(options.host, {options.name, options.version, options.feedURL, options.publicKey, options.needsAdmin,
                              options.runtimeReceipt},
               options.engine);
  if (!e) {
    logf("[Updater] configuration: {}", e.error().message());
    return false;
  }
  installEngine(std::move(*e));
  auto* a = new Attached{std::move(options)};
  // Set before the menu entry is added, since checkInteractive() gives up when it finds no
  // Attached.
  attached() = a;
  if (a->options.appendMenu) a->options.appendMenu("Updates", "Check for Updates...", [] { checkInteractive(); });
  return true;
}

void checkInteractive() {
  Attached* a = attached();
  if (!a) return;
  startTask(*a, "update check", [a] { checkHandler(*a, true); });
}

Result<void> installOffered() {
  Attached* a = attached();
  if (!a) return fail("updater is unavailable in this build", ErrorCode::Unavailable);
  return installUnder(*a);
}

// Runs on the caller's thread and returns the result without a dialog or an offer to the service.
// It does not take checkMu.
Result<std::optional<Release>> checkNow() {
  Attached* a = attached();
  Engine* e = engine();
  if (!a || !e) return fail("updater is unavailable in this build", ErrorCode::Unavailable);
  return e->Check(a->background);
}

std::function<void()> EnsureVisible(MainWindow window) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copies of the returned handler share the flag through the shared_ptr. The first event with a
  // visible callback uses it up, even if that callback then reports no window.
  return [window = std::move(window), done] {
    if (!window.visible || done->exchange(true)) return;
    std::optional<bool> visible = window.visible();
    if (!visible) return;
    if (!*visible) logf("[App] main window started hidden; showing it");
    if (window.present) window.present();
  };
}

void windowReady() {
  Attached* a = attached();
  if (!a) return;
  // The first check runs right after the start-up reports, without waiting an interval.
  std::call_once(a->loopOnce, [a] {
    a->loop = std::thread([a] {
      runGuarded("update loop", [a] {
        showPreviousFailure(a->options.name, a->options.engine.updatesDir.empty() ? updatesDir() : a->options.engine.updatesDir);
        cleanCompletedHelpers(a->options.name, a->options.engine.updatesDir.empty() ? updatesDir() : a->options.engine.updatesDir);
        while (!a->background.done()) {
          checkHandler(*a, false);
          if (a->background.waitFor(kCheckInterval)) break;
        }
      });
    });
  });
}

void detach() {
  Attached* a = attached();
  if (!a) return;
  // Threads are joined outside tasksMu: a task that calls startTask meanwhile can still take the
  // lock, see the cancelled context and return. Cancelling comes first, or the loop could sleep
  // for hours before its join. Never call this from the loop or a task, which would join itself.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(a->tasksMu);
    a->background.cancel();
    tasks.swap(a->tasks);
  }
  if (a->loop.joinable()) a->loop.join();
  for (std::thread& t : tasks) t.join();
}

}  // namespace rv::update
