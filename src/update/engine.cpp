/*
 * Works out how the running program was installed, asks a feed for a release, downloads and checks
 * its package, and starts a helper on it. New settles the format, feed address and key before an
 * Engine exists. Check stores the release it finds, and runInstall passes a copy of it to a body
 * such as installBody, which calls download and then the startHelper option. m_mu guards the
 * stored release and the busy flag, which stays set after a successful installation so that later
 * checks and installations are refused. Progress leaves through status, which feeds both the front
 * end and the progress window.
 */
#include "update/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "core/version.h"
#include "net/http_client.h"
#include "update/receipt.h"

namespace fs = std::filesystem;

namespace rv::update {

namespace {

constexpr int kMaxRedirects = 5;
// Twenty minutes, used both for the package request and for installBody as a whole, helper start
// included.
constexpr auto kInstallTimeout = std::chrono::seconds(1200);

std::string dataHome() {
  const char* x = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, since the result would depend on the current folder.
  // Without HOME, the path lies under /nonexistent for the same reason.
  if (x && x[0] == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/nonexistent") + "/.local/share";
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives "" on failure, which Format turns into nullopt.
std::string runningExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Creates dir and its parents as 0700 folders; an existing one must be a real
// folder owned by us.
Result<void> makePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create {}: {}", dir, ec.message()), ErrorCode::Io);
  struct stat st {};
  // lstat sees a link itself, so a link in the folder's place fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return failf("{} is not a private folder of this user", dir);
  // Mode 0755 & 077 leaves 055, so the folder is tightened; 0700 leaves 0 and needs no chmod. The
  // owner has been checked by now.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(errnoError("chmod " + dir, errno));
  return {};
}

double megabytes(int64_t n) { return static_cast<double>(n) / 1048576.0; }

}  // namespace

std::string updatesDir() { return dataHome() + "/Tallowmere/updates"; }
std::string logsDir() { return dataHome() + "/Tallowmere/logs"; }

std::optional<InstallFormat> Format(const std::string& exePath, std::string_view platform) {
  if (platform != "linux" || exePath.empty() || exePath.front() != '/') return std::nullopt;
  // A package file: dpkg must list this very path as reelvane's.
  if (hasPrefix(exePath, "/usr/") || hasPrefix(exePath, "/opt/")) {
    // The time limit keeps a hanging dpkg-query from holding up start-up.
    Command cmd = execCommandContext(Context::withTimeout(Context::background(), std::chrono::seconds(10)),
                                     "dpkg-query", {"-S", exePath});
    auto r = cmd.run();
    if (r && r->success()) {
      std::string_view out = r->stdoutText;
      while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        // Moves on before the line is examined, so the continue below cannot loop on the same
        // line.
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        // "reelvane: /usr/lib/reelvane/reelvane" (or "reelvane, other: path")
        auto colon = line.find(": ");
        if (colon == std::string_view::npos || line.substr(colon + 2) != exePath) continue;
        std::string_view pkgs = line.substr(0, colon);
        // Walks the list of owners: in "libfoo, reelvane" the comma is at 6, so the next name
        // starts at 8. Whole names are compared, so a package such as "reelvane-extra" does not
        // match.
        for (size_t start = 0; start <= pkgs.size();) {
          size_t comma = pkgs.find(", ", start);
          std::string_view p = pkgs.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
          if (p == "reelvane" || p == "reelvane:amd64") return InstallFormat::Deb;
          if (comma == std::string_view::npos) break;
          start = comma + 2;
        }
      }
    }
    // Below /usr/ and /opt/ only dpkg's answer counts; a receipt beside the executable is not
    // looked at.
    return std::nullopt;
  }
  std::string dir = fs::path(exePath).parent_path().string();
  struct stat st {};
  std::string receipt = dir + "/" + std::string(kReceiptFileName);
  // Only a regular file counts as a receipt, not a link or a folder.
  if (::lstat(receipt.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return InstallFormat::Portable;
  return std::nullopt;
}

bool isFeedAddress(std::string_view url) {
  auto u = net::parseURL(url);
  return u && u->scheme == "https" && !u->host.empty() && url.starts_with("https://") && !url.substr(8).starts_with("/") &&
         url.find_first_of("?#@") == std::string_view::npos;
}

Result<std::string> feedDocumentURL(std::string_view base, std::string_view format) {
  if (!isFeedAddress(base)) return fail("update feed must use HTTPS", ErrorCode::Invalid);
  std::string s(base);
  // Removes one slash only: a base ending in "/feed/" with format "deb" gives
  // "/feed/linux-amd64-deb.json".
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/linux-amd64-" + std::string(format) + ".json";
}

Engine::Engine(Host host, Config cfg, InstallFormat format, EngineOptions options)
    : m_host(std::move(host)), m_cfg(std::move(cfg)), m_format(format), m_options(std::move(options)) {
  if (m_options.updatesDir.empty()) m_options.updatesDir = updatesDir();
}

Result<std::unique_ptr<Engine>> New(Host host, Config cfg, EngineOptions options) {
  std::string exe = options.executable.empty() ? runningExecutable() : options.executable;
  std::error_code ec;
  // Resolving links makes the receipt lookup and the request's Target refer to the real file. If
  // it fails, the path is used as it was.
  auto resolved = fs::canonical(exe, ec);
  if (!ec) exe = resolved.string();
  options.executable = exe;
  // A format fixed at build time wins; the installation is examined only when there is none.
  std::optional<InstallFormat> format = parseInstallFormat(build::installFormat());
  if (!format) format = Format(exe, "linux");
  if (!format) return fail("unsupported update platform linux (not an installed package)", ErrorCode::Unavailable);
  // From here on cfg.feedURL is the document address, so a Config taken from an Engine must not be
  // passed to New again: the suffix would be added twice.
  RV_TRY(cfg.feedURL, feedDocumentURL(cfg.feedURL, formatName(*format)));
  // Tries the key at start-up with a dummy signature. Only errors that begin with "update key"
  // count; the others are expected, as nothing real was signed.
  if (auto k = verifySignature(cfg.publicKey, "", std::string(88, 'A')); !k && k.error().message().starts_with("update key"))
    return fail(k.error());
  return std::make_unique<Engine>(std::move(host), std::move(cfg), *format, std::move(options));
}

bool Engine::busy() const {
  std::lock_guard lock(m_mu);
  return m_busy;
}

std::optional<Release> Engine::release() const {
  std::lock_guard lock(m_mu);
  return m_release;
}

Result<std::optional<Release>> Engine::Check(const Context& ctx) {
  // Held during the whole request, so busy(), release() and runInstall() wait for a running check.
  // Call them from a thread that can wait.
  std::lock_guard lock(m_mu);
  if (m_busy) return fail("an update installation is already pending");
  Context limited = Context::withTimeout(ctx, m_options.checkTimeout);
  net::Request req;
  req.url = m_cfg.feedURL;
  req.headers = {{"Accept", "application/json"}};
  req.schemes = net::Schemes::HttpsOnly;
  req.maxRedirects = kMaxRedirects;
  req.maxBodyBytes = kMaxFeedBytes;
  req.maxErrorBodyBytes = 4096;
  req.timeout = m_options.checkTimeout;
  req.stallTimeout = m_options.stallTimeout;
  RV_TRY(net::Response res, net::perform(limited, req));
  if (res.status != 200)
    return failf("update feed: HTTP {} from {}", res.status, net::redactURL(m_cfg.feedURL));
  RV_TRY(Feed feed, parseFeed(res.body));
  Target target{m_cfg.name, m_cfg.version, "linux", "amd64", std::string(formatName(m_format))};
  RV_TRY(std::optional<Release> found, selectRelease(feed, target, m_cfg.publicKey));
  // An empty result is stored too and clears an older release. A check that fails returns earlier
  // and keeps the previous one.
  m_release = found;
  return found;
}

Result<void> Engine::runInstall(const Body& body) {
  // The body gets a copy, so it runs without the lock and may call busy() or release() itself.
  Release copy;
  {
    std::lock_guard lock(m_mu);
    if (m_busy) return fail("an update is already in progress");
    if (!m_release) return fail("check for an update first");
    // Set under the same lock as the test above, so two callers cannot both start.
    m_busy = true;
    copy = *m_release;
  }
  auto r = body(copy);
  // Only a failure clears the flag and allows another try; after success the application is about
  // to close.
  if (!r) {
    std::lock_guard lock(m_mu);
    m_busy = false;
  }
  return r;
}

void Engine::status(std::string_view name, const Json& data) const {
  // Without data the "data" key is left out instead of being sent as null.
  Json helperStatus = data.is_null() ? Json{{"name", name}} : Json{{"name", name}, {"data", data}};
  if (m_host.emit) m_host.emit("vossel:update:progress", helperStatus);
  if (m_host.windowEmit) m_host.windowEmit("vossel:update:progress", helperStatus);
  mirrorProgress(name, data);
}

void Engine::mirrorProgress(std::string_view name, const Json& data) const {
  if (!m_host.emit) return;
  if (name == kEventVerifying || name == kEventInstalling) {
    // The banner's "Installing..." comes from here: the download itself never reports 100.
    m_host.emit("updater:progress", Json{{"downloaded", 0}, {"total", 0}, {"percentage", 100}, {"bytesPerSecond", 0}});
    return;
  }
  if (name != kEventDownloadProgress || !data.is_object()) return;
  // A missing or non-numeric field gives nullopt: without written or total no event is sent, while
  // a missing rate becomes 0.
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = data.find(k);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto written = num("written"), total = num("total"), rate = num("rate");
  if (!written || !total || *total <= 0) return;
  double pct = *written * 100.0 / *total;
  // 250 of 1000 bytes gives 25, and 1000 of 1000 gives 99, so that 100 appears only once
  // verification begins.
  if (pct > 99) pct = 99;
  if (pct < 0) pct = 0;
  m_host.emit("updater:progress", Json{{"downloaded", static_cast<int64_t>(*written)},
                                       {"total", static_cast<int64_t>(*total)},
                                       {"percentage", pct},
                                       {"bytesPerSecond", rate.value_or(0)}});
}

Result<HelperRequest> Engine::download(const Context& ctx, const Release& release) {
  const Artifact& a = release.artifact;
  RV_CHECK(makePrivateDir(m_options.updatesDir));
  std::string tmpl = m_options.updatesDir + "/update-XXXXXX";
  // mkdtemp creates the folder as 0700 and writes its final name into tmpl. The clean-up and
  // failure report at start-up find these folders by the "update-" prefix.
  if (!::mkdtemp(tmpl.data())) return fail(errnoError("create work folder", errno));
  HelperRequest hr;
  hr.workDir = tmpl;
  hr.requestPath = hr.workDir + "/request.json";
  hr.payloadPath = hr.workDir + "/" + a.filename;
  hr.release = release;
  // A failed download leaves nothing behind.
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);  // removes links, never follows them
    }
  } remover{hr.workDir};

  struct statvfs vfs {};
  // f_bavail counts the blocks open to ordinary users. A 100 MiB package with the default 64 MiB
  // spare needs 164.0 MB here. If statvfs fails, the download goes ahead without this check.
  if (::statvfs(hr.workDir.c_str(), &vfs) == 0) {
    long double avail = static_cast<long double>(vfs.f_bavail) * vfs.f_frsize;
    if (avail < static_cast<long double>(a.size) + m_options.spareBytes)
      return failf("not enough free space for the update: {:.1f} MB needed in {}", megabytes(a.size + m_options.spareBytes),
                   m_options.updatesDir);
  }
  std::string part = hr.payloadPath + ".part";
  // O_EXCL insists on a new file. partFile is declared after remover, so on a failed return it is
  // closed before the folder is deleted.
  UniqueFd partFile(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int fd = partFile.fd;
  if (fd < 0) return fail(errnoError("create " + part, errno));
  Sha256 hash;
  int64_t written = 0;
  auto started = std::chrono::steady_clock::now();
  // Set one second back so that the first chunk is reported at once; later reports are at least
  // 100 ms apart unless forced.
  auto lastReport = started - std::chrono::seconds(1);
  auto report = [&](bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport < std::chrono::milliseconds(100)) return;
    lastReport = now;
    double secs = std::chrono::duration<double>(now - started).count();
    status(kEventDownloadProgress, Json{{"written", written},
                                        {"total", a.size},
                                        {"rate", secs > 0 ? static_cast<double>(written) / secs : 0.0},
                                        {"provider", "feed"}});
  };
  net::Request req;
  req.url = a.url;
  req.schemes = net::Schemes::HttpsOnly;
  req.maxRedirects = kMaxRedirects;
  req.maxBodyBytes = static_cast<size_t>(a.size);  // one byte more fails the transfer
  req.maxErrorBodyBytes = 4096;
  req.timeout = kInstallTimeout;
  req.stallTimeout = m_options.stallTimeout;
  req.sink = [&](std::string_view chunk, const net::Progress&) -> Result<void> {
    // Tested before writing, so the file never grows past a.size. The hash and the counter take in
    // only bytes that were written.
    if (written + static_cast<int64_t>(chunk.size()) > a.size)
      return fail("update download: larger than its signed size", ErrorCode::Invalid);
    if (!writeAll(fd, chunk)) return fail(errnoError("write " + part, errno));
    hash.update(chunk.data(), chunk.size());
    written += static_cast<int64_t>(chunk.size());
    report(false);
    return {};
  };
  auto res = net::perform(ctx, req);
  // A write error may show only at the sync or the close.
  bool synced = ::fsync(fd) == 0;
  synced = partFile.closeNow() == 0 && synced;
  // The transfer error comes first because it also carries what the sink returned, such as a full
  // disk, which says more than a failed sync.
  if (!res) return fail(res.error().wrap("update download"));
  if (res->status != 200) return failf("update download: HTTP {} from {}", res->status, net::redactURL(a.url));
  if (!synced) return fail("update download: cannot write the staging file", ErrorCode::Io);
  // Forced, because the 100 ms limit may have swallowed the report for the last chunk.
  report(true);
  // The sink stops only an excess; a body that ended early is caught here.
  if (written != a.size)
    return failf("update download: {} bytes received, the signed size is {}", written, a.size);
  status(kEventVerifying, Json());
  if (hash.hexDigest() != a.digest) return fail("update download: digest does not match the signed digest", ErrorCode::Invalid);
  // The package gets its final name only after size and digest match, so a file without ".part" is
  // complete.
  if (::rename(part.c_str(), hr.payloadPath.c_str()) != 0) return fail(errnoError("rename " + part, errno));

  // Start-up clean-up depends on some of these fields: Config.Name decides whose folder this is,
  // and Parent tells whether the application still runs. Payload is a bare file name within the
  // work folder.
  Json request = {
      {"Config",
       {{"Name", m_cfg.name},
        {"Version", m_cfg.version},
        {"FeedURL", m_cfg.feedURL},
        {"PublicKey", base64Encode(m_cfg.publicKey)},
        {"NeedsAdmin", m_cfg.needsAdmin},
        {"RuntimeReceipt", m_cfg.runtimeReceipt}}},
      {"Format", formatName(m_format)},
      {"Version", release.version},
      {"Target", m_options.executable},
      {"Parent", static_cast<int64_t>(::getpid())},
      {"Payload", a.filename},
      {"PayloadSize", a.size},
      {"PayloadDigest", a.digest},
  };
  // Written last, so a folder holding a request also holds a verified package.
  RV_CHECK(writeFileAtomic(hr.requestPath, dumpJson(request, 2) + "\n", 0600));
  // Disarms the remover; from here the caller owns the folder and must delete it on failure.
  remover.dir.clear();
  return hr;
}

Result<void> Engine::installBody(const Context& parent, const Release& release) {
  Context ctx = Context::withTimeout(parent, kInstallTimeout);
  if (m_host.openWindow) m_host.openWindow("Updating " + m_cfg.name, 440, 220, kProgressWindowPage);
  // Closes the progress window on every return, including a failed download.
  struct Closer {
    const Host& h;
    ~Closer() {
      if (h.closeWindow) h.closeWindow();
    }
  } closer{m_host};
  auto hr = download(ctx, release);
  // Needed because download no longer removes the folder once it has returned a request.
  auto cleanup = [](const std::string& dir) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);  // removes links, never follows them
  };
  if (!hr) return fail(hr.error());
  status(kEventInstalling, Json());
  if (!m_options.startHelper) {
    cleanup(hr->workDir);
    return fail("the update helper is not available in this build", ErrorCode::Unavailable);
  }
  // The callback holds this engine's address, so the engine must outlive every use of the request.
  hr->status = [this](std::string_view name, const Json& data) { status(name, data); };
  auto started = m_options.startHelper(ctx, *hr);
  // After a successful start the folder stays, since the helper still needs the package and the
  // request in it.
  if (!started) cleanup(hr->workDir);
  return started;
}

namespace {
// Being local to the function, the slot exists before its first use, whichever source file asks
// first.
std::unique_ptr<Engine>& engineSlot() {
  static std::unique_ptr<Engine> e;
  return e;
}
}  // namespace

// Destroys the previous engine, so pointers obtained from engine() before this call become
// invalid. Nothing here locks the slot; set it before other threads use it.
void installEngine(std::unique_ptr<Engine> e) { engineSlot() = std::move(e); }
Engine* engine() { return engineSlot().get(); }

}  // namespace rv::update
