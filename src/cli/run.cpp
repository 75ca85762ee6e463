// Running the command line's items on the window's services: FFmpeg
// detection, the file-access manager, the allow-list, one VideoService per
// worker and one TemplateService per render (each with its own job slot, so
// the window's one-job rule does not hold here), the progress display and
// the stop signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "allowlist/allowlist.h"
#include "cli/cli.h"
#include "cli/runner.h"
#include "core/scope_guard.h"
#include "credentials/credentials.h"
#include "prefs/preferences_service.h"
#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/log.h"
#include "provenance/provenance.h"
#include "core/version.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/pipeline.h"
#include "media/video_service.h"
#include "templates/plan.h"
#include "templates/formats.h"
#include "templates/template_service.h"

namespace rv::cli {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- Display ----------------------------------------------------------------

// A path as one line of standard output: as it is, unless a control
// character (a line feed would forge a line of its own) or a leading quote
// makes it ambiguous; then as a JSON string, as --json writes it.
std::string outputLine(const std::string& path) {
  // An empty path is not plain either and comes out as a pair of quotes instead of a blank line. A
  // quote further in, as in a"b.mp4, leaves the path as it is.
  bool plain = !path.empty() && path.front() != '"';
  // The bytes are read as unsigned, since with a signed char the UTF-8 bytes above 0x7f would be
  // negative and count as control characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) plain = false;
  return plain ? path : dumpJson(Json(path));
}

// Progress and outcomes: JSON lines on standard output (--json), a redrawn
// bar on a terminal's standard error, or only the outcomes. Output paths go
// to standard output, errors to standard error. Any thread.
class Display {
public:
  // The vectors take their size from m_items, not from the moved-from parameter, so m_items must
  // stay declared before them. JSON output turns the bar off even on a terminal.
  Display(bool json, bool terminal, std::vector<std::string> items)
      : m_json(json), m_terminal(terminal && !json), m_items(std::move(items)), m_fraction(m_items.size(), 0.0),
        m_started(m_items.size()), m_start(Clock::now()) {}

  void started(size_t i) {
    std::lock_guard lock(m_mutex);
    // Set before progressLine, which measures the elapsed time from it.
    m_started[i] = Clock::now();
    if (m_json) progressLine(i, 0);
    redraw(true);
  }

  void progress(size_t i, double fraction) {
    std::lock_guard lock(m_mutex);
    // After 0.5, a report of 0.4 or another 0.5 is dropped, so an item's progress does not go
    // back. A report of 1 passes even when repeated.
    fraction = std::clamp(fraction, 0.0, 1.0);
    // FFmpeg repeats a position now and then; a line per change is enough.
    if (fraction <= m_fraction[i] && fraction < 1) return;
    m_fraction[i] = fraction;
    if (m_json) progressLine(i, fraction);
    redraw(false);
  }

  void finished(size_t i, const ItemResult& r) {
    std::lock_guard lock(m_mutex);
    // The bar is erased first, because the outcome lines may land on the same terminal row.
    clearBar();
    if (r.code == kExitDone) {
      m_fraction[i] = 1;
      // Warnings go to standard error in both modes; JSON output carries them on standard output
      // as well.
      for (const auto& w : r.warnings) {
        if (m_json) line(Json{{"type", "warning"}, {"item", m_items[i]}, {"message", w}});
        std::fprintf(stderr, "reelvane: warning: %s\n", w.c_str());
      }
      if (m_json) {
        progressLine(i, 1);
        Json done{{"type", "done"}, {"item", m_items[i]}, {"output", r.output}};
        // "output" holds the first file in every case. "outputs" appears only when there are more
        // and repeats the first: a with b as an extra gives [a, b].
        if (!r.moreOutputs.empty()) {
          Json all = Json::array({r.output});
          for (const auto& o : r.moreOutputs) all.push_back(o);
          done["outputs"] = all;
        }
        line(done);
      } else {
        std::fprintf(stdout, "%s\n", outputLine(r.output).c_str());
        for (const auto& o : r.moreOutputs) std::fprintf(stdout, "%s\n", outputLine(o).c_str());
        std::fflush(stdout);
      }
    } else if (r.code != kExitInterrupted || !r.message.empty()) {
      // An interrupted item without a message does not get here and prints nothing; the summary
      // counts it. With JSON output the error still goes to standard error too.
      if (m_json) {
        line(Json{{"type", "error"}, {"item", m_items[i]}, {"message", r.message}, {"exitCode", r.code}});
      }
      if (m_items.size() > 1) std::fprintf(stderr, "reelvane: %s: %s\n", m_items[i].c_str(), r.message.c_str());
      else std::fprintf(stderr, "reelvane: %s\n", r.message.c_str());
      std::fflush(stderr);
    }
    // Counts every item that has ended, failed and interrupted ones included, so "(3 of 5)" on the
    // bar does not mean three successes.
    ++m_finished;
    redraw(true);
  }

  void summary(const std::vector<ItemResult>& results, bool interrupted, int exitCode) {
    std::lock_guard lock(m_mutex);
    clearBar();
    // Whatever is neither done, failed nor a bad request counts as stopped, so the four numbers
    // add up to the number of items.
    size_t done = 0, failed = 0, bad = 0, stopped = 0;
    for (const auto& r : results) {
      if (r.code == kExitDone) ++done;
      else if (r.code == kExitFailed) ++failed;
      else if (r.code == kExitBadRequest) ++bad;
      else ++stopped;
    }
    const double elapsed = secondsSince(m_start);
    if (m_json) {
      line(Json{{"type", "summary"},
                {"items", results.size()},
                {"done", done},
                {"failed", failed},
                {"badRequests", bad},
                {"interrupted", interrupted},
                {"notFinished", stopped},
                {"elapsed", std::round(elapsed * 1000) / 1000},
                {"exitCode", exitCode}});
    }
    // A single item that ran to its end has already said everything in its own outcome line. With
    // several, the text reads like "3 of 5 done, 1 failed, 1 bad request, in" and the time.
    if (results.size() > 1 || interrupted) {
      std::string text = fmt::format("{} of {} done", done, results.size());
      if (failed) text += fmt::format(", {} failed", failed);
      if (bad) text += fmt::format(", {} bad {}", bad, bad == 1 ? "request" : "requests");
      if (interrupted) text += fmt::format(", interrupted ({} not finished)", stopped);
      text += fmt::format(", in {}", formatClock(elapsed));
      std::fprintf(stderr, "reelvane: %s\n", text.c_str());
      for (size_t i = 0; i < results.size(); ++i)
        if (results[i].code == kExitFailed || results[i].code == kExitBadRequest)
          std::fprintf(stderr, "  %s %s\n", results[i].code == kExitFailed ? "failed:" : "refused:", m_items[i].c_str());
      std::fflush(stderr);
    }
  }

private:
  // This and the helpers below expect the caller to hold m_mutex and must not lock it themselves.
  // The percentage keeps one decimal: 0.4567 becomes 457 and then 45.7. "remaining" is null while
  // there is no estimate.
  void progressLine(size_t i, double fraction) {
    const double elapsed = secondsSince(m_started[i]);
    Json j = {{"type", "progress"},
              {"item", m_items[i]},
              {"percent", std::round(fraction * 1000) / 10},
              {"elapsed", std::round(elapsed * 10) / 10}};
    auto left = remainingSeconds(fraction, elapsed);
    j["remaining"] = left ? Json(std::round(*left * 10) / 10) : Json(nullptr);
    line(j);
  }

  void line(const Json& j) {
    // The line feed is joined on before the write, and the flush lets a program reading the pipe
    // see each event as it happens.
    std::string text = dumpJson(j) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void clearBar() {
    if (!m_terminal || !m_barShown) return;
    // Goes back to the start of the row and erases to its end; without a bar on screen nothing is
    // sent.
    std::fputs("\r\x1b[K", stderr);
    m_barShown = false;
  }

  void redraw(bool force) {
    if (!m_terminal) return;
    auto now = Clock::now();
    // Progress redraws at most every 100 ms; starts and outcomes force one so that the count is
    // current.
    if (!force && now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;
    // Each item weighs the same whatever its length: four items at 1, 0.5, 0 and 0 show 37.5
    // percent.
    double sum = 0;
    for (double f : m_fraction) sum += f;
    std::string text = progressBar(sum / static_cast<double>(m_items.size()), secondsSince(m_start));
    if (m_items.size() > 1) text += fmt::format("  ({} of {})", m_finished, m_items.size());
    // No line feed, so the next bar overwrites this one; the erase at the end removes what a
    // longer bar left behind.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    m_barShown = true;
  }

  std::mutex m_mutex;
  const bool m_json;
  const bool m_terminal;
  const std::vector<std::string> m_items;
  std::vector<double> m_fraction;
  std::vector<Clock::time_point> m_started;
  const Clock::time_point m_start;
  Clock::time_point m_lastDraw{};
  size_t m_finished = 0;
  bool m_barShown = false;
};

// The stop signals reach a handler that only writes a byte to a pipe; the
// signal thread reads it. (Blocking the signals is not enough: libraries
// loaded with the program start threads of their own before main.)
int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  // The handler may interrupt code that is about to read errno, so the value is put back. write is
  // among the few calls allowed in a signal handler.
  const int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void installStopHandlers() {
  // The pipe must exist before a handler can write to it. Non-blocking ends keep the handler from
  // hanging on a full pipe and let the reader empty it; close-on-exec keeps it out of child
  // programs. If it cannot be made, no handler is set and the signals keep their existing effect.
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  for (int sig : kStopSignals) {
    struct sigaction old{};
    ::sigaction(sig, nullptr, &old);
    // A signal the caller ignores (a background job of a script) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// Waits up to `ms` for a stop signal; true when one came.
bool stopSignalled(int ms) {
  // Without a pipe the wait still takes its full time, so that loops calling this do not spin.
  if (g_signalPipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  pollfd fd{g_signalPipe[0], POLLIN, 0};
  // A poll broken off by the signal itself also returns false, but the byte stays in the pipe and
  // the next call finds it.
  if (::poll(&fd, 1, ms) <= 0) return false;
  // The pipe is emptied, so several signals close together count as one stop.
  char buf[16];
  bool got = false;
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) got = true;
  return got;
}

}  // namespace

// Only the first argument decides, so an option placed before the command name does not count as a
// command line.
bool isCommandLine(int argc, char** argv) {
  if (argc < 2) return false;
  std::string_view first = argv[1];
  return first == "render" || first == "image-video" || first == "replace-audio" || first == "transcribe" ||
         first == "verify" || first == "--help" || first == "-h" || first == "--version";
}

// nullopt tells the caller that this is not a command line; any other value is the exit status.
// verify and transcribe get the arguments after their name, while parseOptions also gets the
// command word.
std::optional<int> runCommandLine(int argc, char** argv) {
  if (!isCommandLine(argc, argv)) return std::nullopt;
  std::string_view first = argv[1];

  installStopHandlers();
  ::signal(SIGPIPE, SIG_IGN);
  if (first == "verify")
    return runVerify(std::vector<std::string>(argv + 2, argv + argc), [](int ms) { return stopSignalled(ms); });
  if (first == "transcribe")
    return runTranscribe(std::vector<std::string>(argv + 2, argv + argc), [](int ms) { return stopSignalled(ms); });

  auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "reelvane: %s\n\n%s", parsed.error().message().c_str(), usageText().c_str());
    return kExitBadRequest;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return kExitDone;
  }
  // The length is passed along because a string_view need not end in a null character.
  if (options.version) {
    std::printf("reelvane %.*s\n", static_cast<int>(versionString().size()), versionString().data());
    return kExitDone;
  }
  auto items = collectItems(options.inputs);
  if (!items) {
    std::fprintf(stderr, "reelvane: %s\n", items.error().message().c_str());
    return kExitBadRequest;
  }
  // Checked before any work starts, since several results cannot share one file. A name that does
  // not exist yet passes.
  if (items->size() > 1 && !options.output.empty() && std::filesystem::exists(options.output) &&
      !std::filesystem::is_directory(options.output)) {
    std::fprintf(stderr, "reelvane: -o must name a folder when there are several items\n");
    return kExitBadRequest;
  }

  setLogToStderr(options.verbose);
  // A log that cannot be opened does not stop the run and is mentioned only in verbose mode.
  if (auto r = InitLogFile(); !r && options.verbose)
    std::fprintf(stderr, "Could not open the log file: %s\n", r.error().message().c_str());
  provenance::removeAbandonedStaging();

  const Context appContext = Context::withCancel(Context::background());
  std::atomic<bool> ended{false};
  std::atomic<bool> interrupted{false};
  const JobShare share = jobShare(options.jobs, items->size(), std::thread::hardware_concurrency());

  FFmpegService ffmpeg;
  auto files = fileaccess::Manager::New(DataDir());
  if (!files) {
    std::fprintf(stderr, "reelvane: Failed to initialize file access: %s\n", files.error().message().c_str());
    return kExitFailed;
  }
  AllowList allow;
  // The exports are signed as in the window: the Settings switch and identity.
  PreferencesService preferences(files->get());
  // Read once, so every export of this run follows the same setting.
  const bool embed = preferences.readSaved().embedCredentials;
  credentials::configure({.enabled = [embed] { return embed; },
                          .identity = [&preferences] { return preferences.signingIdentity().get(); }});
  // Declared after preferences and so run before it is destroyed; the identity function configured
  // above refers to it.
  ScopeGuard unconfigure([] { credentials::configure({}); });
  // Guards the pointer below, which the signal thread uses while the main thread sets and clears
  // it.
  std::mutex runnerMutex;
  BatchRunner* runner = nullptr;

  // A stop signal cancels the detection and every item (the runner keeps
  // cancelling a running one until it ends; the queued ones never start).
  std::thread signals([&] {
    while (!ended.load()) {
      // The exchange comes last, so a wait that merely timed out does not set the flag. Only the
      // first stop gets past this line; later ones find it already set.
      if (!stopSignalled(100) || ended.load() || interrupted.exchange(true)) continue;
      appContext.cancel();
      std::lock_guard lock(runnerMutex);
      if (runner) runner->cancelAll();
    }
  });
  // Being declared after what the thread uses, this ends and joins it first on every return below.
  // A std::thread destroyed while still joinable would end the program.
  struct JoinOnExit {
    std::atomic<bool>& ended;
    std::thread& thread;
    ~JoinOnExit() {
      // Set before the byte is written, so the woken thread sees it and leaves its loop.
      ended.store(true);
      // Wakes the thread now rather than at its next look (the byte is not a stop).
      char byte = 0;
      if (g_signalPipe[1] >= 0) {
        [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
      }
      thread.join();
    }
  } joinSignals{ended, signals};

  logf("[App] Command line: {} with {} item(s), {} job(s)", argv[1], items->size(), share.jobs);
  (void)ffmpeg.ServiceStartup(appContext);
  // The flag is checked as well, for a stop that arrives just as the detection succeeds.
  if (auto ready = ffmpeg.WaitReady(appContext); !ready || interrupted.load()) {
    std::fprintf(stderr, "reelvane: interrupted\n");
    return kExitInterrupted;
  }
  std::string defaultRenderDir;
  {
    // This service lives only for this block, to ask for the default folder.
    TemplateService outputFolder(&ffmpeg, {}, nullptr, nullptr);
    (void)outputFolder.ServiceStartup(appContext);
    defaultRenderDir = outputFolder.DefaultOutputDir();
  }
  jobs::setThreadsPerJob(share.threadsPerJob);

  // The bar uses terminal escapes, so it needs a terminal on standard error and a TERM that is set
  // and not "dumb".
  Display display(options.json, ::isatty(STDERR_FILENO) == 1 && std::getenv("TERM") != nullptr &&
                                    std::string_view(std::getenv("TERM")) != "dumb",
                  *items);
  // Sized in advance and indexed by item id, so each finished hook writes its own slot and the
  // vector is not reallocated under the workers.
  std::vector<ItemResult> results(items->size());
  {
    // The inner scope destroys the runner before results and display, which its hooks refer to.
    BatchRunner batch(ffmpeg, **files, allow, share.jobs,
                      {.started = [&](uint64_t i) { display.started(i); },
                       .progress = [&](uint64_t i, double fraction) { display.progress(i, fraction); },
                       .finished =
                           [&](uint64_t i, const ItemResult& r) {
                             results[i] = r;
                             display.finished(i, r);
                           }});
    for (size_t i = 0; i < items->size(); ++i) {
      const std::string path = (*items)[i];
      batch.add({.id = i, .command = options.command, .formats = options.formats,
                 .load = [&options, path, &items, &defaultRenderDir] {
                   return loadItem(options.command, path, options.output, items->size() == 1, defaultRenderDir);
                 }});
    }
    {
      // A stop that came before this point found no runner and only set the flag, which is why it
      // is checked here. Because both threads use the same lock, a stop is caught either here or
      // by the signal thread.
      std::lock_guard lock(runnerMutex);
      runner = &batch;
      if (interrupted.load()) batch.cancelAll();
    }
    batch.finish();
    // Cleared under the lock before the runner is destroyed, so this waits for a cancelAll in
    // progress and later stops find null.
    std::lock_guard lock(runnerMutex);
    runner = nullptr;
  }

  int code = kExitDone;
  if (interrupted.load()) {
    code = kExitInterrupted;
  } else {
    // A failure outranks a bad request whatever the order: refused, failed, done gives
    // kExitFailed. An interruption outranks both, even if every item had finished.
    for (const auto& r : results) {
      if (r.code == kExitFailed) code = kExitFailed;
      else if (r.code == kExitBadRequest && code == kExitDone) code = kExitBadRequest;
    }
  }
  display.summary(results, interrupted.load(), code);
  logf("[App] Command line finished with exit status {}", code);
  return code;
}

}  // namespace rv::cli
