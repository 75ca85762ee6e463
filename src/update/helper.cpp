/*
 * Carries out an update in two processes that talk through files named after the request. In the
 * application, startPackageHelper copies the program and its libraries into the work folder,
 * starts the copy and polls for the .status, .error and .ready files. In the copy, HandleHelper
 * calls runPackageHelper, which checks the request, fetches and verifies the package, and writes
 * .ready. The application then quits; the helper waits for that exit, installs, verifies the
 * result and starts the new version. What can fail without closing the application comes before
 * .ready, and that order must be kept.
 */
#include "update/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "update/bootstrap.h"
#include "update/install.h"
#include "update/receipt.h"

namespace fs = std::filesystem;

namespace rv::update {

namespace {

// Longer text is cut to this size, not refused.
constexpr size_t kMaxMarkerBytes = 64u << 10;

// A failure is -1 with the reason in errno, which watchParent uses to tell a missing process from
// a kernel without pidfds.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The link is resolved to a real path because the caller needs the program's folder and file name.
// A failure gives an empty string, which startPackageHelper turns into an error.
std::string runningExecutable() {
  std::error_code ec;
  auto p = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// lstat does not follow links, so a link whose target is missing still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A marker or error file the other side wrote: bounded, valid UTF-8.
std::optional<std::string> readMarker(const std::string& path) {
  // A missing file, a link and a folder all give nullopt, which the polling loop reads as "nothing
  // written yet".
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return sanitizeUtf8(utf8Prefix(*text, kMaxMarkerBytes));
}

// Fills a ProcessResult from the raw wait status so that describeExit can word it. A status that
// is neither an exit nor a signal leaves the defaults.
std::string waitStatusText(int status) {
  ProcessResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return describeExit(r);
}

// Go's Duration.String for whole units down to nanoseconds.
std::string fractional(int64_t v, int64_t unit) {
  std::string out = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac == 0) return out;
  // Adding unit before printing keeps the leading zeros: for 1050 and unit 1000 the rest is 50,
  // 1050 is cut to "050", and the result is "1.05". This needs a unit that is a power of ten and a
  // v that is not negative.
  std::string digits = std::to_string(frac + unit).substr(1);  // zero-padded
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

// Rounds to whole milliseconds, then prints hours, minutes and seconds. 3,723,500 ms gives h=1,
// m=2 and sms=3500, so "1h2m3.5s". Minutes are printed after hours even when zero, as in "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Half a millisecond is added away from zero because the cast truncates: 1.5 ms becomes 2 ms,
  // -1.5 ms becomes -2 ms, and 0.4 ms becomes 0.
  int64_t ms = duration_cast<milliseconds>(d + (d.count() < 0 ? -500us : 500us)).count();
  std::string sign = ms < 0 ? "-" : "";
  int64_t u = ms < 0 ? -ms : ms;
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ms";
  int64_t h = u / 3'600'000, m = (u / 60'000) % 60, sms = u % 60'000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fractional(sms, 1000) + "s";
}

// Used for the helper and again for the restarted program, so neither inherits these entries.
// VOSSEL_ drops a whole family of names, while the "=" in the other two limits them to the exact
// name: APPDIRS=x would stay.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (e.starts_with("VOSSEL_") || e.starts_with("APPIMAGE=") || e.starts_with("APPDIR=")) continue;
    out.push_back(e);
  }
  return out;
}

// Logs the start and takes the time that finish measures from. The clock is steady, so a change of
// the system time does not distort the duration.
Step::Step(std::string name) : m_name(std::move(name)), m_start(std::chrono::steady_clock::now()) {
  logf("[Updater] step {}: begin", m_name);
}

// A null error means success. The first call decides what is logged; later calls do nothing.
void Step::finish(const Error* error) {
  if (m_finished) return;
  m_finished = true;
  std::string took = formatDuration(std::chrono::steady_clock::now() - m_start);
  if (error) logf("[Updater] step {}: FAILED after {}: {}", m_name, took, error->message());
  else logf("[Updater] step {}: done in {}", m_name, took);
}

Step step(std::string name) { return Step(std::move(name)); }

// Builds a watch on the process that started this one. A parent that is already gone is a success
// whose wait returns at once, while a pid that cannot be watched is an error. Passing parentPid
// replaces the getppid lookup.
Result<ParentWatch> watchParent(int64_t pid, std::function<int64_t()> parentPid) {
  if (!parentPid) parentPid = [] { return static_cast<int64_t>(::getppid()); };
  ParentWatch gone{[](std::chrono::milliseconds) -> Result<void> { return {}; }, [] {}};
  // The upper bound matters because the pid is narrowed to pid_t below, where a larger number
  // could turn into another process's pid.
  if (pid <= 0 || pid > INT32_MAX) return fail(fmt::format("invalid parent pid={}", pid));
  UniqueFd opened(pidfdOpen(static_cast<pid_t>(pid)));
  // errno is read right after the call, before anything else can change it.
  const int fd = opened.fd, err = errno;
  if (fd < 0 && err == ESRCH) return gone;
  // ENOSYS is let through on purpose: fd stays negative, and wait then falls back to asking for
  // the parent's pid.
  if (fd < 0 && err != ENOSYS) return fail(errnoError(fmt::format("pidfd_open(pid={})", pid), err));
  // Checked after the pidfd is open: while our parent lives its pid cannot
  // be reused, so a pidfd opened before our parent is seen alive refers to
  // it. A different parent means the application is gone and this pid, if
  // it names anything, names a stranger.
  if (parentPid() != pid) return gone;
  // wait and release share this one descriptor, so it lives as long as either function does.
  auto shared = std::make_shared<UniqueFd>(std::move(opened));
  ParentWatch w;
  w.release = [shared] { shared->close(); };
  w.wait = [shared, pid, parentPid](std::chrono::milliseconds timeout) -> Result<void> {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (shared->fd >= 0) {
        pollfd p{shared->fd, POLLIN, 0};
        // The floor of zero matters: a negative timeout would make poll wait without end.
        int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        // A pidfd becomes readable when its process ends, so a positive result is the exit itself.
        if (r > 0) return {};
        // After an interrupted poll the loop goes round again with the time that is left, so
        // signals do not lengthen the wait.
        if (r < 0 && errno != EINTR) return fail(errnoError(fmt::format("poll(pid={})", pid), errno));
      } else {
        // No pidfds on this kernel: our parent changes when it exits.
        if (parentPid() != pid) return {};
        // Sleeps in slices of at most 50 ms, so the exit is noticed soon and the last slice does
        // not overrun the timeout.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50)));
      }
      // Tested after the look at the parent, so even a timeout of zero checks once.
      if (std::chrono::steady_clock::now() >= until)
        return fail(fmt::format("parent pid={} did not terminate (waited {})", pid, formatDuration(timeout)));
    }
  };
  return w;
}

// Starts the program detached, in its own folder and without arguments, and gives back its pid.
Result<int> launch(const std::string& path) {
  return spawnDetached({.program = path, .args = {}, .workingDir = folderOf(path),
                        .env = cleanEnvironment(currentEnvironment())});
}

std::string forcedExitMessage(std::chrono::milliseconds delay, int64_t pid) {
  return fmt::format("[Updater] application still running {} after quit; forcing exit pid={}", formatDuration(delay),
                     pid);
}

namespace {
// Owned by the process: a normal exit cancels and joins it.
struct ForcedExit {
  // Guards task, so two threads that arm at once cannot both start a timer.
  std::mutex mu;
  Context stop = Context::withCancel(Context::background());
  std::thread task;
  // Cancelling must come before the join, or a normal exit would sit out the whole delay. The join
  // is needed too: destroying a joinable std::thread ends the program through std::terminate.
  ~ForcedExit() {
    stop.cancel();
    if (task.joinable()) task.join();
  }
};
ForcedExit& forcedExit() {
  static ForcedExit f;
  return f;
}
}  // namespace

// Gives a quit that hangs a time limit. The first call sets the delay; a later one returns without
// changing it.
void armForcedExit(std::chrono::milliseconds delay) {
  ForcedExit& f = forcedExit();
  std::lock_guard lock(f.mu);
  if (f.task.joinable()) return;
  f.task = std::thread([delay, stop = f.stop] {
    // A true result means the wait was cancelled by a normal exit, so there is nothing to force.
    if (stop.waitFor(delay)) return;
    logLine(forcedExitMessage(delay, ::getpid()));
    // _Exit skips static destructors. A plain exit from this thread would run ~ForcedExit, which
    // would try to join the very thread it runs on.
    std::_Exit(0);
  });
}

// ---- the application's side ----

namespace {

// The program's libraries beside it, and in lib/ where the portable
// archive's programs find theirs ($ORIGIN/lib), copied to the same places
// under workDir.
Result<void> copyLibraries(const std::string& exeDir, const std::string& workDir) {
  // The empty entry stands for the program's own folder, whose copy target already exists; lib is
  // created on demand.
  for (const char* sub : {"", "lib"}) {
    std::string from = *sub ? exeDir + "/" + sub : exeDir;
    std::string to = *sub ? workDir + "/" + sub : workDir;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) continue;  // no lib/ folder
    bool made = !*sub;
    for (auto& entry : it) {
      std::string name = entry.path().filename().string();
      std::string lower = name;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // ".so" may stand anywhere in the name, so versioned files such as libx.so.3 match as well.
      if (!(lower.ends_with(".dll") || name.find(".so") != std::string::npos)) continue;
      std::error_code sec;
      if (entry.is_directory(sec)) continue;
      // Links are resolved and the file behind them is copied under the link's name. A link
      // libx.so to libx.so.3 thus becomes a regular file libx.so, and the copy does not depend on
      // the old folder.
      auto resolved = fs::canonical(entry.path(), sec);
      if (sec) return failf("resolve {}: {}", entry.path().string(), sec.message());
      // lib is made when its first library turns up, so a lib folder without libraries leaves
      // nothing behind. One that exists already is accepted.
      if (!made) {
        if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + to, errno));
        made = true;
      }
      RV_CHECK(copyRegular(resolved.string(), to + "/" + name));
    }
  }
  return {};
}

void killHelper(pid_t pid) {
  ::kill(-pid, SIGKILL);  // its session and process group
  ::kill(pid, SIGKILL);
  // Collects the killed child so it does not stay behind as a zombie; an interrupted wait is
  // repeated.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Returns success once the helper has written .ready and the quit has been asked for, not when the
// update is installed. Until then it blocks, passing on status, and ends on an error from the
// helper, an early exit or a cancelled context.
Result<void> startPackageHelper(const Context& ctx, const HelperRequest& request, const PackageHelperOptions& options) {
  std::string exe = options.executable.empty() ? runningExecutable() : options.executable;
  if (exe.empty()) return fail("cannot find the running program");
  std::error_code ec;
  if (auto resolved = fs::canonical(exe, ec); !ec) exe = resolved.string();
  const std::string& work = request.workDir;
  // The helper runs from this copy, so it does not depend on the installed files that it will
  // replace.
  const std::string copy = work + "/" + fs::path(exe).filename().string();
  if (auto r = copyRegular(exe, copy); !r) return fail(r.error().wrap("copy the update helper"));
  if (auto r = copyLibraries(folderOf(exe), work); !r) return fail(r.error().wrap("copy the update helper"));

  // These suffixes are the protocol between the two processes and must match the ones
  // runPackageHelper and HandleHelper write.
  const std::string statusPath = request.requestPath + ".status";
  const std::string errorPath = request.requestPath + ".error";
  const std::string readyPath = request.requestPath + ".ready";
  auto started = std::chrono::steady_clock::now();
  RV_TRY(int pid, spawnDetached({.program = copy,
                                 .args = {std::string(kHelperSwitch), request.requestPath},
                                 .workingDir = work,
                                 .env = cleanEnvironment(options.environment.empty() ? currentEnvironment()
                                                                                     : options.environment)}));
  std::string shared = UpdateLogPath();
  logf("[Updater] started detached helper pid={} exe={}; diagnostics={} and {}", pid, copy, work + "/update.log",
       shared.empty() ? "(no shared update log)" : shared);
  // The helper is our child until we exit: its pidfd says when it ends.
  UniqueFd pidfd(pidfdOpen(pid));

  std::string lastStatus;
  while (true) {
    if (auto text = readMarker(statusPath)) {
      auto j = parseJson(*text);
      // Text that does not parse or has no name is skipped; the next round reads the file again.
      if (j && j->is_object() && j->contains("name") && (*j)["name"].is_string()) {
        std::string name = (*j)["name"].get<std::string>();
        Json data = j->contains("data") ? (*j)["data"] : Json();
        // Called in each round in which a status can be read, so the callback must cope with
        // repeats. The log line below is written just when the name changes.
        if (request.status) request.status(name, data);
        if (name != lastStatus) {
          lastStatus = name;
          logf("[Updater] helper status {} after {}", name, formatDuration(std::chrono::steady_clock::now() - started));
        }
      }
    }
    // Looked at before .ready, so a helper that has reported both counts as failed and the
    // application stays open.
    if (auto error = readMarker(errorPath)) {
      logf("[Updater] helper reported error: {}", *error);
      return fail(*error);
    }
    if (exists(readyPath)) {
      logf("[Updater] verified update is ready; requesting application shutdown pid={}", ::getpid());
      // Armed before quit is called, so that a quit that blocks is still ended by the timer.
      if (options.armForcedExit) options.armForcedExit(options.forcedExit);
      else armForcedExit(options.forcedExit);
      if (options.quit) options.quit();
      return {};
    }
    // Comes after the .ready test: once the update is ready, a late cancel no longer kills the
    // helper. Before that the helper is killed, which leaves the installation untouched.
    if (ctx.done()) {
      killHelper(pid);
      return fail(*ctx.err());
    }
    int status = 0;
    bool exited = false;
    // With a pidfd, poll serves as the pause between rounds and wakes early when the helper exits.
    // Without one, each round sleeps the full interval and then asks without blocking.
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(options.pollInterval.count()));
      if (r > 0) exited = ::waitpid(pid, &status, 0) == pid;
    } else {
      std::this_thread::sleep_for(options.pollInterval);
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (exited) {
      // Read a second time because the helper may have written its error after the check above and
      // then exited.
      if (auto error = readMarker(errorPath)) {
        logf("[Updater] helper reported error: {}", *error);
        return fail(*error);
      }
      // A ready written just before the exit still counts.
      if (exists(readyPath)) continue;
      std::string how = waitStatusText(status);
      logf("[Updater] helper exited before preparing the update: {}", how);
      return failf("update helper exited before preparing the update: {}; see {}", how,
                   shared.empty() ? work + "/update.log" : shared);
    }
  }
}

// ---- the helper's side ----

namespace {

// needsAdmin and runtimeReceipt start as true, and readRequest keeps that when the request leaves
// them out. format and parent are always set or checked before a Request is returned.
struct Request {
  std::string name, runningVersion, feedURL, version, target;
  InstallFormat format = InstallFormat::Portable;
  bool needsAdmin = true, runtimeReceipt = true;
  int64_t parent = 0;
};

Error invalidRequest(std::string_view why) {
  return Error(fmt::format("invalid update request: {}", why), ErrorCode::Invalid);
}

// Reads the request and refuses it unless it fits this program. A field of the wrong type is
// treated like a missing one, so the checks below see an empty string or a zero and reject it.
Result<Request> readRequest(const std::string& path, const HelperOptions& o) {
  struct stat st {};
  // A link or a file over the limit is refused before its content is read.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxRequestBytes)
    return fail(invalidRequest("cannot read " + path));
  auto text = readFile(path);
  if (!text) return fail(invalidRequest(text.error().message()));
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return fail(invalidRequest("not a JSON object"));
  auto str = [](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [](const Json& obj, const char* key, bool def) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : def;
  };
  Request r;
  auto cfg = j->find("Config");
  if (cfg == j->end() || !cfg->is_object()) return fail(invalidRequest("no Config"));
  r.name = str(*cfg, "Name");
  r.runningVersion = str(*cfg, "Version");
  r.feedURL = str(*cfg, "FeedURL");
  r.needsAdmin = flag(*cfg, "NeedsAdmin", true);
  r.runtimeReceipt = flag(*cfg, "RuntimeReceipt", true);
  const std::string format = str(*j, "Format");
  r.version = str(*j, "Version");
  r.target = str(*j, "Target");
  auto parent = j->find("Parent");
  if (parent != j->end() && parent->is_number_integer()) r.parent = parent->get<int64_t>();
  // The target must be an absolute path, since its folder is what gets replaced. The pid must be
  // positive and fit into 32 bits.
  if (r.target.empty() || r.target.front() != '/' || r.parent <= 0 || r.parent > INT32_MAX || r.version.empty())
    return fail(Error("invalid update request", ErrorCode::Invalid));
  auto known = parseInstallFormat(format);
  if (!known) return fail(invalidRequest("unsupported format " + format));
  r.format = *known;
  // Keeps a request written for one application from being run by another that shares this code.
  if (r.name != o.name) return fail(invalidRequest("written for another application"));
  // The request is a file the user can write: the version it claims for the
  // running program must be this program's own, which is what the feed is
  // compared with, so an older version can never be slipped in as newer.
  if (r.runningVersion != o.version)
    return fail(invalidRequest(fmt::format("running version {} is not this program's version {}", r.runningVersion,
                                           o.version)));
  if (!isFeedAddress(r.feedURL)) return fail(invalidRequest("update feed must use HTTPS"));
  return r;
}

// The quiet host: each library event becomes request.json.status, replaced by rename.
Host quietHost(const std::string& statusPath) {
  return {.emit = [statusPath](std::string_view name, const Json& data) {
    Json status = {{"name", name}};
    // data is left out when null or an empty object; startPackageHelper reads a missing member as
    // an empty Json.
    if (!data.is_null() && !(data.is_object() && data.empty())) status["data"] = data;
    // A failed write is just logged: status is progress information, and losing it must not stop
    // the update.
    if (auto r = writeFileAtomic(statusPath, dumpJson(status), 0600); !r)
      logf("[Updater] status: {}", r.error().message());
  }};
}

// The staged package must be exactly what the signed release describes.
Result<void> verifyPayload(const Context& ctx, const std::string& path, const Artifact& a) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("update package " + path, errno));
  if (!S_ISREG(st.st_mode)) return failf("update package is not a regular file: {}", path);
  // The size is compared first because it costs nothing, while the digest means reading the whole
  // file.
  if (st.st_size != a.size) return failf("update package has {} bytes, the signed size is {}", st.st_size, a.size);
  RV_TRY(std::string digest, sha256File(path, ctx));
  if (digest != a.digest) return fail("update package: digest does not match the signed digest", ErrorCode::Invalid);
  return {};
}

// Where dpkg keeps its database: the system's, or the throw-away root a
// test installs into (the one its installer is given).
std::string dpkgAdminDir(const HelperOptions& o) {
  const std::string& root = o.debInstaller.dpkgRoot;
  return root.empty() ? std::string() : root + "/var/lib/dpkg";
}

}  // namespace

// Runs the whole update on the helper's side and returns at the first failure. outcome tells the
// caller what is installed at that point; it may be null.
Result<void> runPackageHelper(const std::string& requestPath, const HelperOptions& o, InstallOutcome* outcome) {
  InstallOutcome scratch;
  InstallOutcome& left = outcome ? *outcome : scratch;
  // Holds for the early returns, because nothing in the installation is changed before the install
  // step.
  left = InstallOutcome::PreviousInstalled;
  const std::string work = folderOf(requestPath);
  RV_TRY(Request req, readRequest(requestPath, o));
  logf("[Updater] version={} -> {} format={} target={} parent={} admin={}", o.version, req.version, formatName(req.format),
       req.target, req.parent, req.needsAdmin);
  const std::string targetDir = folderOf(req.target);
  const std::string targetName = fs::path(req.target).filename().string();

  // The key that verifies is the one built into this program; the request's is never read.
  Host host = quietHost(requestPath + ".status");
  Engine engine(host, {o.name, o.version, req.feedURL, o.publicKey, req.needsAdmin, req.runtimeReceipt}, req.format,
                {.executable = req.target});
  // One deadline covers the check, the hashing, the unpacking and the package installation. The
  // wait for the application has its own timeout, but the clock of this one runs on meanwhile.
  Context ctx = Context::withTimeout(Context::background(), kHelperDeadline);

  Step checking = step("check " + net::redactURL(req.feedURL));
  auto found = checking.done(engine.Check(ctx));
  if (!found) return fail(found.error());
  // The feed is read afresh here, so it may have changed since the request was written. Any
  // version but the requested one is refused, even a newer one.
  if (!*found || (*found)->version != req.version) return fail("release changed; check for updates again");
  const Release release = **found;
  const Artifact& a = release.artifact;

  // The engine downloaded the package into this folder under the signed
  // file name; it is taken only if it is exactly the signed artifact.
  std::string payload = work + "/" + a.filename;
  {
    Step verifying = step(fmt::format("download and verify {} ({} bytes)", a.filename, a.size));
    host.emit(kEventVerifying, Json());
    auto r = verifying.done(verifyPayload(ctx, payload, a));
    if (!r) return fail(r.error());
  }
  if (req.format == InstallFormat::Portable) {
    std::string tree = work + "/payload";
    // An existing folder is an error, unlike in copyLibraries: leftovers in it would mix with the
    // unpacked files.
    if (::mkdir(tree.c_str(), 0700) != 0) return fail(errnoError("mkdir " + tree, errno));
    // From here on payload is the path the extraction returns and no longer the archive.
    RV_TRY(payload, extractPortableArchive(ctx, payload, tree));
  }
  logf("[Updater] verified payload={}", payload);
  // Done while the application is still open, so an unusable bundle costs the user nothing but the
  // attempt.
  if (req.format == InstallFormat::Portable) RV_CHECK(validateBundle(payload, targetName));

  // Opened before .ready is written. Afterwards the application may exit at any moment, and its
  // pid could then go to another process.
  auto watch = watchParent(req.parent, o.parentPid);
  if (!watch) return fail(watch.error().wrap("cannot safely watch application shutdown"));
  // Held from before "ready" until just before the new version starts: a
  // start in between is told that an installation is running.
  auto lock = InstallLock::take(targetDir);
  if (lock->state() == InstallLock::State::Busy)
    return fail("another installation of this application is in progress");
  // A lock file that belongs to someone else does not stop the update; it is logged and the
  // installation goes on without the lock.
  if (lock->state() == InstallLock::State::NotOurs)
    logf("[Updater] install lock {} is not this user's file; installing without it", lock->path());

  // The point of handover: on seeing this file the application asks itself to quit.
  RV_CHECK(writeFileAtomic(requestPath + ".ready", "ready", 0600));
  {
    Step waiting = step(fmt::format("wait for parent pid={} to exit (timeout={})", req.parent, formatDuration(o.parentWait)));
    auto r = waiting.done(watch->wait(o.parentWait));
    watch->release();
    // Nothing has been replaced yet, so outcome still says that the previous version is installed.
    if (!r) return fail(r.error().wrap("application did not close; update cancelled"));
  }

  host.emit(kEventInstalling, Json());
  const std::string installLog = work + "/install.log";
  {
    Step installing = step(fmt::format("install {}", formatName(req.format)));
    Result<void> r;
    if (req.format == InstallFormat::Portable) r = replaceBundle(payload, targetDir, targetName, release.version, o.replaceStep);
    else r = installPackage(ctx, req.format, payload, release, targetDir, req.needsAdmin, installLog, o.debInstaller);
    installing.done(r);
    if (!r) {
      Error e = r.error().wrap("installation failed; application was not restarted");
      std::string text = fmt::format("{} (setup log: {})", e.message(), installLog);
      // Say only what is so: the old version counts as installed when its
      // own receipt (or dpkg) still proves it.
      left = InstallOutcome::Unknown;
      if (req.format == InstallFormat::Portable && verifyInstalledReceipt(targetDir, targetName, o.version))
        left = InstallOutcome::PreviousInstalled;
      if (req.format == InstallFormat::Deb) {
        // A fresh context of 30 seconds, because ctx may have run out and be the very reason the
        // installation failed.
        auto d = installedDebState(Context::withTimeout(Context::background(), std::chrono::seconds(30)), dpkgAdminDir(o));
        if (d) {
          text += fmt::format("; dpkg reports reelvane {} ({})", d->version.empty() ? "not installed" : d->version,
                              d->status);
          if (d->version == o.version && d->installed()) left = InstallOutcome::PreviousInstalled;
        }
      }
      return fail(Error(text, e.code()));
    }
  }
  // A successful install step is not yet proof; until the checks below pass, neither version is
  // claimed.
  left = InstallOutcome::Unknown;
  if (req.format == InstallFormat::Deb) {
    auto d = installedDebState(ctx, dpkgAdminDir(o));
    if (!d) return fail(d.error().wrap("installed runtime verification failed; application was not restarted"));
    // dpkg must report both the new version and an installed state, as a package can carry the
    // right version while only half set up.
    if (d->version != release.version || !d->installed())
      return failf("installed runtime verification failed; application was not restarted: dpkg reports reelvane {} ({})",
                   d->version, d->status);
  }
  {
    // Runs for both formats; for a .deb it comes on top of the dpkg check.
    auto r = verifyInstalledReceipt(targetDir, targetName, release.version);
    if (!r) return fail(r.error().wrap("installed runtime verification failed; application was not restarted"));
    logLine("[Updater] complete installed runtime receipt verified");
  }
  // Set before the restart, so a failed launch is reported as installed but not running. The value
  // also stays after a successful launch, where HandleHelper does not read it.
  left = InstallOutcome::NewInstalledNotStarted;
  // Must come before the launch, or the new version could find its own update still holding the
  // lock.
  lock->release();
  {
    Step restarting = step("restart " + req.target);
    auto pid = restarting.done(launch(req.target));
    if (!pid) return fail(pid.error().wrap("installed, but could not restart"));
    logf("[Updater] SUCCESS: installation and restart complete; new pid={}", *pid);
  }
  return {};
}

// False means the arguments are not a helper call and the program should start as usual. True
// means the call was handled, whether the update succeeded or failed.
bool HandleHelper(const std::vector<std::string>& args, const HelperOptions& options) {
  if (args.size() != 2 || args[0] != kHelperSwitch) return false;
  std::string requestPath = args[1];
  std::error_code ec;
  // Made absolute because the work folder and the marker files are all derived from this path.
  if (!requestPath.empty() && requestPath.front() != '/') requestPath = fs::absolute(requestPath, ec).string();
  const std::string work = folderOf(requestPath);
  // Started before any work, so even a refused request leaves a trace in the log.
  startHelperLog(work);
  logf("[Updater] request={}", requestPath);
  InstallOutcome outcome = InstallOutcome::PreviousInstalled;
  auto r = runPackageHelper(requestPath, options, &outcome);
  if (!r) {
    const std::string& message = r.error().message();
    logf("[Updater] FAILED: {}", message);
    if (auto w = writeFileAtomic(requestPath + ".error", message, 0600); !w)
      logf("[Updater] cannot record the failure: {}", w.error().message());
    // Once .ready exists the application has stopped polling or is about to, so nobody may read
    // .error and the failure is reported from here. Without .ready the application is still
    // watching and shows the error itself.
    if (exists(requestPath + ".ready")) reportHelperFailure(message, work, outcome, options.notice);
  }
  return true;
}

}  // namespace rv::update
