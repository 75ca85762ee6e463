// The update engine: checks the signed feed, downloads the chosen artifact to
// a private work folder with progress, verifies its size, digest and
// signature, and hands the verified package over to the update helper
// through request.json in that folder.
//
//   auto engine = update::New(host, cfg, {});
//   RV_TRY(auto release, (*engine)->Check(ctx));   // 20 s limit on top of ctx
//   if (release) (*engine)->runInstall([&](const Release& r) { return engine->installBody(ctx, r, quit); });
//
// One engine per process (installEngine); checks and installations on their
// own threads; the mutex guards the held release and the busy flag.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "update/feed.h"

namespace rv::update {

struct Config {
  std::string name;       // "Reelvane"
  std::string version;    // the running version
  std::string feedURL;    // base address at start-up; the feed document's address inside the engine
  std::string publicKey;  // PEM
  bool needsAdmin = true;
  bool runtimeReceipt = true;
};

// What the engine talks through: events to the front end or the progress
// window, and the progress window itself (both optional).
struct Host {
  std::function<void(std::string_view name, const Json& data)> emit;
  // `page`: a page of the front end, as kProgressWindowPage.
  std::function<void(const std::string& title, int width, int height, const std::string& page)> openWindow;
  // An event for the page of the window openWindow opened.
  std::function<void(std::string_view name, const Json& data)> windowEmit;
  std::function<void()> closeWindow;
};

// The progress window's page (440 x 220, "Updating <name>"), a page of the
// front end (frontend/progress.html): follows
// window.rvWindowEvent("vossel:update:progress", helperStatus) and posts
// "ready" to the rvReady message handler once the shell's bridge exists.
inline constexpr const char* kProgressWindowPage = "progress.html";

// The library's own events.
inline constexpr std::string_view kEventDownloadProgress = "update:download-progress";
inline constexpr std::string_view kEventVerifying = "update:verifying";
inline constexpr std::string_view kEventInstalling = "update:installing";

// The verified package handed to the helper.
struct HelperRequest {
  std::string workDir;      // private (0700), inside the updates folder
  std::string requestPath;  // workDir + "/request.json"
  std::string payloadPath;  // the verified artifact in workDir
  Release release;
  // The engine's status callback: each helper status goes to the progress
  // window and the front end.
  std::function<void(std::string_view name, const Json& data)> status;
};

struct EngineOptions {
  std::string executable;  // "" = the running executable, links resolved
  std::string updatesDir;  // "" = $XDG_DATA_HOME/Tallowmere/updates
  // Starts the helper on a written request; success means the application
  // is being closed for installation. Unset: the helper is not available.
  std::function<Result<void>(const Context&, const HelperRequest&)> startHelper;
  std::chrono::milliseconds checkTimeout{20'000};
  std::chrono::milliseconds stallTimeout{30'000};
  // Free space to keep beyond the artifact's size.
  int64_t spareBytes = 64ll << 20;
};

// The installation format of the executable at path: Deb when dpkg lists it
// as a file of the reelvane package, Portable when an installation receipt
// sits beside it, nullopt otherwise (a development build, or another platform).
std::optional<InstallFormat> Format(const std::string& exePath, std::string_view platform);

// An https address with a host, and no user, query or fragment.
bool isFeedAddress(std::string_view url);

// The feed document address for a base address: the path without one
// trailing "/", then "/linux-amd64-<format>.json". Only https with a host.
[[nodiscard]] Result<std::string> feedDocumentURL(std::string_view base, std::string_view format);

class Engine {
public:
  Engine(Host host, Config cfg, InstallFormat format, EngineOptions options);

  const Config& config() const { return m_cfg; }
  InstallFormat format() const { return m_format; }

  [[nodiscard]] Result<std::optional<Release>> Check(const Context& ctx);
  using Body = std::function<Result<void>(const Release&)>;
  [[nodiscard]] Result<void> runInstall(const Body& body);
  // The installation body: download, verify, request file, helper.
  [[nodiscard]] Result<void> installBody(const Context& ctx, const Release& release);

  bool busy() const;
  std::optional<Release> release() const;

  // Mirrors a download-progress status to "updater:progress".
  void mirrorProgress(std::string_view name, const Json& data) const;

private:
  Result<HelperRequest> download(const Context& ctx, const Release& release);
  void status(std::string_view name, const Json& data) const;

  Host m_host;
  Config m_cfg;
  InstallFormat m_format;
  EngineOptions m_options;
  mutable std::mutex m_mu;
  std::optional<Release> m_release;
  bool m_busy = false;
};

// cfg.feedURL is the base address; the engine gets the document address.
[[nodiscard]] Result<std::unique_ptr<Engine>> New(Host host, Config cfg, EngineOptions options = {});

// The process-wide engine (nullptr: none in this build or this run).
void installEngine(std::unique_ptr<Engine> engine);
Engine* engine();

// $XDG_DATA_HOME/Tallowmere/updates (and .../logs).
std::string updatesDir();
std::string logsDir();

}  // namespace rv::update
