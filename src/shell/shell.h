// The desktop shell: a GTK window with a WebKitGTK web view, or no window at
// all in headless mode. Either way it implements the Desktop facilities that
// services use (dialogs, message boxes, the UI thread) and owns the main loop.
//
// run() is called on the main thread and returns when the application quits
// (the window closed, or SIGINT/SIGTERM). quit() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop.h"
#include "core/json.h"
#include "core/result.h"

namespace rv::shell {

struct WindowOptions {
  std::string name = "main";
  std::string title = "Reelvane";
  int width = 1100, height = 750;
  int x = -1, y = -1;  // where to place it; -1: the desktop decides
  int minWidth = 800, minHeight = 600;
  std::string url;            // the page to load, e.g. http://127.0.0.1:PORT/
  std::string sessionCookie;  // name=value set through the cookie manager before loading
  std::string cookieDomain = "127.0.0.1";
  unsigned char background[4] = {30, 30, 30, 255};
  bool enableFileDrop = true;
  std::string_view iconPng;   // the window icon, PNG bytes that outlive the window; empty: none
};

// A native drop: absolute paths in drop order and the page's description of the
// element under the drop point (null when the page could not say).
struct DropEvent {
  std::vector<std::string> files;
  Json details;
};

class Shell : public Desktop {
public:
  // Opens the main window (no-op in headless mode).
  virtual Result<void> openWindow(const WindowOptions& options) = 0;
  virtual void onFilesDropped(std::function<void(const DropEvent&)> handler) = 0;
  // Appends a sub-menu with one item to the application menu.
  virtual void appendMenu(const std::string& menuLabel, const std::string& itemLabel, std::function<void()> onActivate) = 0;
  virtual Result<void> run() = 0;
  virtual void quit() = 0;
  // Whether the main window is visible; nullopt when there is none (headless, not opened).
  virtual std::optional<bool> windowVisible() { return std::nullopt; }
  // Shows the main window and gives it the focus.
  virtual void presentWindow() {}
  // The main window's last size and place while it was shown (not
  // maximised); nullopt when there was no window. Valid after run() returned.
  struct WindowGeometry {
    int width = 0, height = 0, x = -1, y = -1;
  };
  virtual std::optional<WindowGeometry> lastWindowGeometry() { return std::nullopt; }

  // A small window beside the main one showing one page of the front end
  // (`page`, a path such as "progress.html"), loaded from the loopback server
  // as the main window loads its page, in the main window's web context (so
  // with its session cookie); nothing navigates it and nothing opens from it.
  // One at a time, replaced by the next. Its page says it is ready by posting
  // to the script message handler "rvReady"
  // (window.webkit.messageHandlers.rvReady); events sent before that wait.
  // Nothing in headless mode or before the main window.
  virtual void openPageWindow(const std::string& title, int width, int height, const std::string& page) {
    (void)title, (void)width, (void)height, (void)page;
  }
  // Calls window.rvWindowEvent(name, payload) in that page (payloadJson: a JSON text).
  virtual void pageWindowEvent(const std::string& name, const std::string& payloadJson) { (void)name, (void)payloadJson; }
  virtual void closePageWindow() {}
};

std::unique_ptr<Shell> makeGtkShell(int* argc, char*** argv);

// A message box of its own, for processes that have no shell (the update
// helper, start-up before the shell): an error or information dialog kept
// above other windows, returning when it is closed. Without a display it
// shows nothing and returns false.
enum class MessageKind { Info, Error };
bool showMessageBox(const std::string& title, const std::string& text, MessageKind kind);
std::unique_ptr<Shell> makeHeadlessShell();

}  // namespace rv::shell
