// Start-up's side of self-update: Attach builds the engine when this build
// has a feed address and a public key and the running program is an installed
// package, adds the "Updates" menu and starts the background check once the
// main window's front end is ready.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/engine.h"

namespace rv {
class UpdaterService;
}

namespace rv::update {

struct AttachOptions {
  std::string name = "Reelvane";
  std::string version;
  std::string feedURL;    // the build setting (base address); empty: no updates
  std::string publicKey;  // the build setting (PEM); empty: no updates
  bool needsAdmin = true;
  bool runtimeReceipt = true;
  std::vector<std::string> args;  // the command line after the program name
  std::function<void(const std::string& menu, const std::string& item, std::function<void()>)> appendMenu;
  Host host;
  UpdaterService* service = nullptr;
  // Asks the application to close (the helper installs once it has).
  std::function<void()> quit;
  EngineOptions engine;
};

// The feed address and public key this build was made with ("" when none).
std::string builtFeedURL();
std::string builtPublicKey();

// The main window as EnsureVisible sees it: visible() is nullopt when there is none.
struct MainWindow {
  std::function<std::optional<bool>()> visible;
  std::function<void()> present;  // show and focus
};

// The handler for the main window's "front end ready" events: the first one
// shows and focuses the window (logging when it had started hidden); later
// ones, and a missing window, do nothing.
std::function<void()> EnsureVisible(MainWindow window);

// True when an engine was installed.
bool Attach(AttachOptions options);
// The main window's front end is ready: the first call starts the background loop.
void windowReady();
// Ends the background loop, every check and installation (bounded) and
// waits for their threads; called at shutdown.
void detach();
// An interactive check, as the menu entry runs it (its own thread).
void checkInteractive();
// The installation of the offered release, as the menu's "Install update"
// and the banner (UpdaterService.DownloadAndApply) run it: under the context
// detach() ends. Without an attached engine: "updater is unavailable in this build".
[[nodiscard]] Result<void> installOffered();
// A check under the same context (UpdaterService.CheckForUpdate).
[[nodiscard]] Result<std::optional<Release>> checkNow();

}  // namespace rv::update
