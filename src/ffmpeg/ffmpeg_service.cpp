// FFmpeg detection: status record, detection runs and their time limit,
// executable search.

#include "ffmpeg/ffmpeg_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/datadir.h"
#include "core/events.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/threads.h"
#include "ffmpeg/service_impl.h"

namespace rv {

namespace fs = std::filesystem;

// ---- FFmpegStatus JSON --------------------------------------------------------

void to_json(Json& j, const FFmpegStatus& s) {
  j = Json::object();
  j["available"] = s.available;
  j["ffmpegPath"] = s.ffmpegPath;
  j["ffprobePath"] = s.ffprobePath;
  j["state"] = s.state;
  j["phase"] = s.phase;
  j["message"] = s.message;
  j["percent"] = s.percent;
  j["error"] = s.error;
  j["searched"] = jsonListOrNull(s.searched);
  j["warnings"] = jsonListOrNull(s.warnings);
}

// Reading is lenient: the record is first reset to its defaults, then a field is taken only when
// its key is present with the expected JSON type. A record with "state" as the number 5 and
// "available" true gives an empty state and available set; a value that is not an object gives the
// default record.
void from_json(const Json& j, FFmpegStatus& s) {
  s = FFmpegStatus{};
  if (!j.is_object()) return;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  // The null that to_json writes for an empty list is not an array, so it reads back as an empty
  // vector. Elements that are not strings are dropped one by one, and the rest of the list is
  // kept.
  auto list = [&](const char* key, std::vector<std::string>& out) {
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
  };
  if (auto it = j.find("available"); it != j.end() && it->is_boolean()) s.available = it->get<bool>();
  str("ffmpegPath", s.ffmpegPath);
  str("ffprobePath", s.ffprobePath);
  str("state", s.state);
  str("phase", s.phase);
  str("message", s.message);
  if (auto it = j.find("percent"); it != j.end() && it->is_number()) s.percent = checkedInteger<int>(*it);
  str("error", s.error);
  list("searched", s.searched);
  list("warnings", s.warnings);
}

// ---- Executable search ----------------------------------------------------------

std::vector<std::string> packagedDirs(const std::string& executablePath) {
  // The result comes from the text of the path alone; nothing checks that the directories exist.
  // "/Apps/X.app/Contents/MacOS/rv" gives "/Apps/X.app/Contents/Resources/bin" and then
  // "/Apps/X.app/Contents/MacOS", while "/usr/bin/rv" gives just "/usr/bin".
  if (executablePath.empty()) return {};
  std::vector<std::string> dirs;
  fs::path exeDir = fs::path(executablePath).parent_path();
  fs::path contents = exeDir.parent_path();
  fs::path bundle = contents.parent_path();
  if (exeDir.filename() == "MacOS" && contents.filename() == "Contents" && bundle.filename().string().ends_with(".app"))
    dirs.push_back((contents / "Resources" / "bin").string());
  dirs.push_back(exeDir.string());
  return dirs;
}

namespace {

// The first hit wins: packaged directories in their order, then PATH, then the local bin
// directory; the result is empty when none has the program. The caller looks up ffmpeg and ffprobe
// separately, so the two may come from different directories.
std::string resolveExecutable(std::string_view name, const std::vector<std::string>& packaged,
                              const std::optional<std::string>& pathEnv, const std::string& localBin) {
  for (const auto& dir : packaged) {
    std::string candidate = (fs::path(dir) / name).string();
    if (isExecutableFile(candidate)) return candidate;
  }
  std::string path;
  // A pathEnv that is set but empty is used as it stands; only an unset one falls back to the
  // environment.
  if (pathEnv) path = *pathEnv;
  else if (const char* p = std::getenv("PATH")) path = p;
  if (std::string found = lookPath(name, path); !found.empty()) return found;
  if (!localBin.empty()) {
    std::string candidate = (fs::path(localBin) / name).string();
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

// Wording for the time limit message. Phases without a line of their own, such as "starting", read
// as "starting up".
std::string describePhase(std::string_view phase) {
  if (phase == "locating-packaged") return "looking for the bundled FFmpeg";
  if (phase == "searching-path") return "searching PATH";
  if (phase == "probing-encoders") return "listing FFmpeg encoders";
  return "starting up";
}

// "error" counts as finished here, which blocks later progress steps, yet publish still lets a
// "ready" or "missing" replace it.
bool isFinished(std::string_view state) { return state == "ready" || state == "missing" || state == "error"; }

// Blocks until either context ends.
void waitForEither(const Context& a, const Context& b) {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      std::lock_guard lock(m);
      woken = true;
      cv.notify_all();
    }
  };
  // The callbacks share ownership of the waiter, so one that runs late, after the other context
  // has already ended the wait, still finds it alive.
  auto w = std::make_shared<Waiter>();
  auto subA = a.onDone([w] { w->wake(); });
  auto subB = b.onDone([w] { w->wake(); });
  std::unique_lock lock(w->m);
  // The flag covers a wake that came before the wait began as well as spurious wakeups.
  w->cv.wait(lock, [&] { return w->woken; });
}

}  // namespace

// ---- Impl -------------------------------------------------------------------------

bool FFmpegService::Impl::spawn(std::function<void()> fn) {
  std::list<OwnedThread> finished;
  {
    std::lock_guard lock(threadsMu);
    // Tested under the same lock that joinAll holds while setting it, so a thread is either in the
    // list joinAll takes or is not started at all.
    if (stopping) return false;
    for (auto it = threads.begin(); it != threads.end();) {
      // The iterator is advanced before its node moves to the other list. A run calling spawn for
      // its worker cannot collect itself, since its own flag is set only after its function
      // returns.
      if (it->finished->load()) finished.splice(finished.end(), threads, it++);
      else ++it;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(OwnedThread{std::thread([fn = std::move(fn), flag] {
                                    runGuarded("an FFmpeg service thread", fn);
                                    flag->store(true);
                                  }),
                                  flag});
  }
  // These threads have run their function to the end, so the joins are short; they still happen
  // after the lock is released so that other callers are not held up.
  for (auto& t : finished) t.thread.join();
  return true;
}

void FFmpegService::Impl::joinAll() {
  std::list<OwnedThread> all;
  {
    // The list is taken under the lock but joined outside it, because a run still going may call
    // spawn, which needs this lock; joining while holding it would deadlock.
    std::lock_guard lock(threadsMu);
    stopping = true;
    all.swap(threads);
  }
  // A run spawns its worker before it can finish, and spawning stops once
  // `stopping` is set, so this list is complete.
  for (auto& t : all) t.thread.join();
}

// Availability is derived from the ffmpeg path at each snapshot and not stored, so the two cannot
// disagree.
FFmpegStatus FFmpegService::Impl::snapshotLocked() const {
  FFmpegStatus s;
  s.available = !ffmpegPath.empty();
  s.ffmpegPath = ffmpegPath;
  s.ffprobePath = ffprobePath;
  s.state = state;
  s.phase = phase;
  s.message = message;
  s.percent = percent;
  s.error = detectErr;
  s.searched = searched;
  s.warnings = warnings;
  return s;
}

void FFmpegService::Impl::publish(std::string_view newState, std::string_view newPhase, std::string_view newMessage,
                                  int newPercent, std::string_view errorText) {
  // The snapshot is taken in the same locked section as the change, so the event carries exactly
  // this step even if another thread publishes before it is sent.
  FFmpegStatus snap;
  {
    std::unique_lock lock(mu);
    // A late progress step of an abandoned run must not pull a finished status back.
    if (isFinished(state) && newState == "detecting") return;
    // The probe shares the run's deadline, so the worker can finish in the
    // same instant the run gives up on it. A worker that already reported
    // "ready" or "missing" has the last word; "timed out" would be false.
    if (newState == "error" && (state == "ready" || state == "missing")) return;
    state = newState;
    phase = newPhase;
    message = newMessage;
    percent = newPercent;
    // An empty text leaves an earlier error in place; Redetect is what clears it.
    if (!errorText.empty()) detectErr = errorText;
    snap = snapshotLocked();
  }
  if (!errorText.empty()) logf("[FFmpeg] {}", errorText);
  EmitToFrontend("ffmpeg:status", Json(snap));
}

std::string FFmpegService::Impl::executablePath() const {
  if (options.executablePath) return *options.executablePath;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void FFmpegService::Impl::runDetection(FFmpegService& service) {
  std::string exe = executablePath();
  std::shared_ptr<DoneSignal> runDone;
  {
    // Remembers which signal belongs to this run, so that the end of the run fires that one and no
    // other.
    std::unique_lock lock(mu);
    detecting = true;
    runDone = done;
  }

  // Derived from the service's lifetime, so this context ends at the time limit or when the
  // destructor cancels, whichever comes first.
  Context runCtx = Context::withTimeout(lifetime, options.detectTimeout);
  Context workerFinished = Context::withCancel(Context::background());
  bool started = spawn([this, &service, runCtx, exe, workerFinished] {
    runDetectIn(service, runCtx, exe);
    workerFinished.cancel();
  });
  // Without a worker nobody else would end this context, and the wait below would last until the
  // time limit.
  if (!started) workerFinished.cancel();
  waitForEither(workerFinished, runCtx);

  if (!workerFinished.done()) {
    // Only the time limit is reported as an error. When the destructor ended the context, the run
    // closes without publishing anything.
    auto why = runCtx.err();
    if (why && why->is(ErrorCode::Deadline)) {
      std::string rawPhase;
      {
        // Read before publishing, which overwrites the phase with "timed-out"; the message names
        // the phase the worker was stuck in.
        std::shared_lock lock(mu);
        rawPhase = phase;
      }
      std::string limit = goDuration(options.detectTimeout);
      if (options.beforePublish) options.beforePublish("timed-out");
      // The worker runs on; its own terminal step later replaces this one.
      publish("error", "timed-out",
              fmt::format("FFmpeg detection timed out after {} while {}", limit, describePhase(rawPhase)), 100,
              fmt::format("timed out after {} during {}", limit, goQuote(rawPhase)));
    }
  }

  {
    // Clearing the flag and firing the signal share one locked section, so a Redetect cannot slip
    // in between and swap the signal. The signal fires after a timeout too: it says that the run
    // is over, not that FFmpeg was found.
    std::unique_lock lock(mu);
    detecting = false;
    if (done == runDone && !runDone->hasFired()) runDone->fire();
  }
  // Comes after the signal so that waiters are released first; a worker left behind by a timeout
  // sees its context end.
  runCtx.cancel();
}

void FFmpegService::Impl::runDetectIn(FFmpegService& service, const Context& ctx, const std::string& executable) {
  auto step = [this](std::string_view st, std::string_view ph, std::string_view msg, int pct) {
    if (options.beforePublish) options.beforePublish(ph);
    publish(st, ph, msg, pct);
  };

  step("detecting", "locating-packaged", "Looking for bundled FFmpeg...", 10);
  std::vector<std::string> packaged = packagedDirs(executable);
  {
    // Recorded before the search begins, so that a "missing" status can show where it looked. PATH
    // directories are not listed.
    std::unique_lock lock(mu);
    searched = packaged;
    if (!localBin.empty()) searched.push_back(localBin);
  }

  step("detecting", "searching-path", "Searching PATH for FFmpeg...", 30);
  std::string ffmpeg = resolveExecutable("ffmpeg", packaged, options.pathEnv, localBin);
  std::string ffprobe = resolveExecutable("ffprobe", packaged, options.pathEnv, localBin);
  {
    // Both paths are replaced together, and an empty result overwrites an older path, so a program
    // that has since been removed is no longer reported.
    std::unique_lock lock(mu);
    ffmpegPath = ffmpeg;
    ffprobePath = ffprobe;
  }
  if (!ffmpeg.empty()) logf("[FFmpeg] Found ffmpeg: {}", ffmpeg);
  if (!ffprobe.empty()) logf("[FFmpeg] Found ffprobe: {}", ffprobe);

  if (!ffmpeg.empty()) {
    step("detecting", "probing-encoders", "Checking available video encoders...", 55);
    bool reprobe = false;
    {
      std::unique_lock lock(mu);
      // Taken and reset in one step, so a forced probe serves one run. When ffmpeg is not found
      // the request stays set for the next run.
      reprobe = std::exchange(this->reprobe, false);
    }
    // Runs before "ready" is published, so that whoever reacts to that status finds the encoder
    // choice already made, or a warning in the record.
    service.detectVideoEncoder(ctx, reprobe);
    step("ready", "done", "FFmpeg ready.", 100);
    // The exchange empties the slot before the call, so a record is written at most once.
    if (auto record = std::exchange(pendingRecord, nullptr)) record();
  } else {
    step("missing", "done", "FFmpeg was not found on this system.", 100);
  }
}

// ---- FFmpegService ----------------------------------------------------------------

FFmpegService::FFmpegService() : FFmpegService(FFmpegServiceOptions{}) {}

FFmpegService::FFmpegService(FFmpegServiceOptions options) : m_impl(std::make_unique<Impl>()) {
  // The defaults are worked out from the options before these are moved into place two lines
  // below; moving them earlier would leave nothing to read here.
  m_impl->localBin = options.localBinDir ? *options.localBinDir : (fs::path(DataDir()) / "bin").string();
  m_impl->download = options.download ? *options.download : FFmpegDownloadConfig::fromBuild();
  m_impl->options = std::move(options);
}

FFmpegService::~FFmpegService() {
  // Must precede the join: a run waits for its context, and without this cancel the destructor
  // could block for the whole detection time limit.
  m_impl->lifetime.cancel();
  m_impl->joinAll();
}

Result<void> FFmpegService::ServiceStartup(const Context& /*ctx*/) {
  {
    std::unique_lock lock(m_impl->mu);
    // Marked before the run thread starts, as Redetect does: a Redetect that
    // arrives before the thread gets going must not start a second run.
    if (m_impl->detecting) return {};
    m_impl->detecting = true;
  }
  if (!m_impl->spawn([this] { m_impl->runDetection(*this); })) {
    // No run will exist to fire the signal, so it is fired here to release callers of WaitReady.
    std::unique_lock lock(m_impl->mu);
    m_impl->detecting = false;
    m_impl->done->fire();
  }
  return {};
}

Result<void> FFmpegService::ServiceShutdown() { return {}; }

void FFmpegService::bindMethods(MethodTable& table) {
  table.add("GetStatus", this, &FFmpegService::GetStatus);
  table.add("Redetect", this, &FFmpegService::Redetect);
  table.add("DownloadFFmpeg", this, &FFmpegService::DownloadFFmpeg);
}

FFmpegStatus FFmpegService::GetStatus() const {
  std::shared_lock lock(m_impl->mu);
  return m_impl->snapshotLocked();
}

void FFmpegService::Redetect() {
  {
    std::unique_lock lock(m_impl->mu);
    if (m_impl->detecting) return;
    // Signals are one-shot, so each new run needs its own. Calls to WaitReady from now on wait for
    // this run.
    m_impl->done = std::make_shared<DoneSignal>();
    m_impl->state = "detecting";
    m_impl->phase = "starting";
    // Needed because publish writes only non-empty error text, so an old error would otherwise
    // stay beside a later "ready".
    m_impl->detectErr.clear();
    m_impl->warnings.clear();
    m_impl->reprobe = true;
    // Marked here, not only when the run thread gets going, so that a second
    // Redetect arriving in between does not start a parallel run.
    m_impl->detecting = true;
  }
  if (!m_impl->spawn([this] { m_impl->runDetection(*this); })) {
    // The service is going away: release anyone waiting on this run.
    std::unique_lock lock(m_impl->mu);
    m_impl->detecting = false;
    m_impl->done->fire();
  }
}

std::string FFmpegService::FFmpegPath() const {
  std::shared_lock lock(m_impl->mu);
  return m_impl->ffmpegPath;
}

std::string FFmpegService::FFprobePath() const {
  std::shared_lock lock(m_impl->mu);
  return m_impl->ffprobePath;
}

Result<void> FFmpegService::WaitReady(const Context& ctx) const {
  std::shared_ptr<DoneSignal> signal;
  {
    // The shared pointer is copied under the lock, so this caller keeps its signal alive and waits
    // on it even if Redetect installs another.
    std::shared_lock lock(m_impl->mu);
    signal = m_impl->done;
  }
  if (signal->hasFired()) return {};
  waitForEither(signal->fired, ctx);
  // Checked again first, so that the signal wins when both ended together. Past this line only ctx
  // can have ended the wait, which is why its error can be dereferenced.
  if (signal->hasFired()) return {};
  return fail(*ctx.err());
}

// GetStatus has released the lock by the time the event is sent.
void FFmpegService::EmitStatus() const { EmitToFrontend("ffmpeg:status", Json(GetStatus())); }

// Takes the lock itself, so the caller must not hold it. No event is sent; the warning reaches the
// front end with the next published status.
void FFmpegService::warn(const std::string& text) {
  logf("[FFmpeg] {}", text);
  std::unique_lock lock(m_impl->mu);
  m_impl->warnings.push_back(text);
}

std::string FFmpegService::localBinDir() const { return m_impl->localBin; }

}  // namespace rv
