/*
 * Keeps an update helper's log and, when the application starts later, reports or deletes the work
 * folders that helpers left behind. startHelperLog picks the log files and sends log lines through
 * one DurableLog, which appends and syncs each line with appendSync. The two start-up passes both
 * walk the folders with eachWorkFolder and use ownRequest to skip those of other applications.
 * They share state only through files in each folder: request.json names the owner, its .error
 * file holds the failure, and a .reported marker beside that stops a second dialog.
 */
#include "update/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/desktop.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "update/engine.h"
#include "update/helper.h"

namespace fs = std::filesystem;

namespace rv::update {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 604800;
constexpr size_t kMaxErrorBytes = 64u << 10;


// The work folder's request, when it is this application's.
std::optional<Json> ownRequest(const std::string& path, const std::string& name) {
  // Missing, oversized, malformed and foreign requests all give nullopt, so callers leave those
  // folders untouched.
  auto text = readFile(path);
  if (!text || text->size() > kMaxRequestBytes) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object() || !j->contains("Config") || !(*j)["Config"].is_object()) return std::nullopt;
  const Json& cfg = (*j)["Config"];
  if (!cfg.contains("Name") || !cfg["Name"].is_string() || cfg["Name"].get<std::string>() != name) return std::nullopt;
  // cfg refers into *j, so the move has to come after its last use.
  return std::move(*j);
}

template <class F>
void eachWorkFolder(const std::string& updatesDir, F&& fn) {
  std::error_code ec;
  // With ec passed, an updates folder that cannot be opened gives an end iterator and the loop
  // does nothing.
  for (auto& entry : fs::directory_iterator(updatesDir, ec)) {
    std::string base = entry.path().filename().string();
    if (!base.starts_with("update-")) continue;
    struct stat st {};
    // A link named like a work folder is not one of ours.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fn(entry.path().string());
  }
}

}  // namespace

std::string productSlug() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "app";
  std::string s = exe.filename().string();
  // std::tolower is undefined for negative values, which a plain char may hold for bytes above
  // 127, hence the unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Runs after lowercasing, so "App.EXE" becomes "app". A name that is only ".exe" ends up empty
  // and falls back to "app" below.
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  return s.empty() ? "app" : s;
}

std::string UpdateLogPath() {
  std::string dir = logsDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The chmod also tightens a folder that already existed. If it fails, callers get "" and do
  // without the shared log.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return "";
  return dir + "/" + productSlug() + "-update.log";
}

void rotate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Exactly 4194304 bytes stay in place; one byte more moves the file. The rename replaces an
  // earlier ".1", so one older generation is kept.
  if (static_cast<uintmax_t>(st.st_size) > kUpdateLogRotateBytes) ::rename(path.c_str(), (path + ".1").c_str());
}

Result<void> appendSync(const std::string& path, std::string_view bytes) {
  // O_APPEND puts each write at the current end of the file, even when another process logs to it
  // too. O_NOFOLLOW refuses a link at the log's own name, and 0600 matters only when the file is
  // created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(errnoError("open " + path, errno));
  Result<void> result;
  if (!writeAll(fd.fd, bytes)) result = fail(errnoError("write " + path, errno));
  // Sync and close run even after a failed write; testing result keeps the earlier error from
  // being overwritten.
  if (::fsync(fd.fd) != 0 && result) result = fail(errnoError("sync " + path, errno));
  if (fd.closeNow() != 0 && result) result = fail(errnoError("close " + path, errno));
  return result;
}

Result<size_t> DurableLog::write(std::string_view bytes) {
  // One lock around all paths gives every file the same order of lines when several threads log.
  std::lock_guard lock(m_mu);
  std::string errors;
  bool any = false;
  for (const std::string& p : m_paths) {
    auto r = appendSync(p, bytes);
    if (r) any = true;
    else errors += (errors.empty() ? "" : "\n") + r.error().message();
  }
  // One successful path is enough, and the errors of the others are then dropped.
  if (!any) return fail(errors.empty() ? "no log path" : errors, ErrorCode::Io);
  return bytes.size();
}

size_t LineLog::write(std::string_view bytes) {
  m_all += bytes;
  m_pending += bytes;
  size_t nl;
  // Chunks may end anywhere: "a\r\nb" logs "a" and keeps "b" in m_pending until a newline or
  // flush() arrives.
  while ((nl = m_pending.find('\n')) != std::string::npos) {
    std::string line = m_pending.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    m_pending.erase(0, nl + 1);
    m_log(fmt::format("[Updater] setup: {}", line));
  }
  return bytes.size();
}

// Call once the output has ended, or a last line without a newline is never logged.
void LineLog::flush() {
  if (!m_pending.empty()) m_log(fmt::format("[Updater] setup: {}", m_pending));
  m_pending.clear();
}

void startHelperLog(const std::string& workDir) {
  std::vector<std::string> paths{workDir + "/update.log"};
  if (std::string shared = UpdateLogPath(); !shared.empty()) {
    // Must come before the first write, so that this run's start line opens the new file.
    rotate(shared);
    paths.push_back(shared);
  }
  // Lives as long as the process: every later line goes through it.
  static DurableLog* log = nullptr;
  delete log;
  log = new DurableLog(std::move(paths));
  setLogWriter([](std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The part below one second: 42 microseconds past it prints as ".000042".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    (void)log->write(fmt::format("{}.{:06} {}\n", stamp, micros, message));
  });
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  logf("[Updater] ---- helper start pid={} ppid={} exe={} dir={}", ::getpid(), ::getppid(),
       ec ? fmt::format("unknown ({})", ec.message()) : exe.string(), workDir);
}

void reportHelperFailure(const std::string& error, const std::string& workDir, InstallOutcome outcome,
                         const std::function<void(const std::string&, const std::string&)>& notice) {
  std::string what;
  switch (outcome) {
    case InstallOutcome::PreviousInstalled:
      what = "The previous version is still installed. Start it again from the applications menu.";
      break;
    case InstallOutcome::NewInstalledNotStarted:
      what = "The new version is installed but could not be started. Start it again from the applications menu.";
      break;
    case InstallOutcome::Unknown:
      what = "The installation may be incomplete. If the application does not start, install it again.";
      break;
  }
  std::string text = fmt::format("The update could not be installed: {}\n\n{}\n\nDiagnostics: {}", error, what, workDir);
  // Logged before anything is shown, so the text is recorded even when no dialog can appear.
  logLine(text);
  if (notice) notice("Update failed", text);
  else if (Desktop* d = desktop()) d->messageDialog("Update failed", text, {}, DialogKind::Error);
}

void showPreviousFailure(const std::string& name, const std::string& updatesDir) {
  eachWorkFolder(updatesDir, [&](const std::string& dir) {
    std::string errorPath = dir + "/request.json.error";
    std::string marker = errorPath + ".reported";
    struct stat st {};
    if (::lstat(errorPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Anything under the marker's name counts as reported, even a dangling link, because lstat
    // does not follow it.
    if (::lstat(marker.c_str(), &st) == 0) return;
    if (!ownRequest(dir + "/request.json", name)) return;
    auto text = readFile(errorPath);
    if (!text) return;
    std::string error = sanitizeUtf8(utf8Prefix(*text, kMaxErrorBytes));
    logf("[Updater] previous installation failed: {}", error);
    if (Desktop* d = desktop()) d->messageDialog("Update did not complete", error + "\n\nDetails: " + dir + "/update.log", {},
                                                DialogKind::Error);
    // Written after the dialog: a crash in between shows the failure again instead of losing it.
    if (auto r = writeFileAtomic(marker, "reported", 0600); !r) logf("[Updater] {}", r.error().message());
  });
}

void cleanCompletedHelpers(const std::string& name, const std::string& updatesDir) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  eachWorkFolder(updatesDir, [&](const std::string& dir) {
    std::string request = dir + "/request.json";
    struct stat st {};
    // The engine writes request.json only after a verified download, so a folder without one may
    // still be downloading and is left alone.
    if (::lstat(request.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    int64_t age = now - static_cast<int64_t>(st.st_mtime);
    if (age < kDay) return;
    auto req = ownRequest(request, name);
    if (!req) return;
    // Parent is the process id of the application that wrote the request; while it is alive the
    // folder stays.
    int64_t parent = req->contains("Parent") && (*req)["Parent"].is_number_integer() ? (*req)["Parent"].get<int64_t>() : 0;
    if (alive(parent)) return;
    struct stat es {};
    // At three days (259200 s) a folder with an error record stays and one without goes; after a
    // week both go.
    if (::lstat((request + ".error").c_str(), &es) == 0 && age < kWeek) return;
    std::error_code ec;
    fs::remove_all(dir, ec);  // removes links inside, never what they point to
    if (ec) logf("[Updater] clean-up of {}: {}", dir, ec.message());
  });
}

}  // namespace rv::update
