// The shell without a window: services and the server run as usual; dialogs
// are answered from the automation file named by REELVANE_DIALOG_ANSWERS.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "shell/file_manager.h"
#include "shell/shell.h"

namespace rv::shell {

namespace {

constexpr size_t kLoggedMessageBytes = 500;
// After a stop signal the shutdown has this long; then the children are
// killed and the process ends whatever still runs.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Written by the signal handler, which may run on any thread: libraries start
// threads of their own before main, so a signal mask cannot cover them all.
int g_signalWrite = -1;

void onStopSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto r = write(g_signalWrite, &b, 1);
}

class HeadlessShell final : public Shell {
public:
  ~HeadlessShell() override {
    {
      std::lock_guard lock(m_watchdogMutex);
      m_shutDown = true;
    }
    m_watchdogWake.notify_all();
    if (m_watchdog.joinable()) m_watchdog.join();
  }

  HeadlessShell() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      m_signalFd = p[0];
      g_signalWrite = p[1];
    }
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (auto quit = makePipe()) m_quit = std::move(*quit);
  }

  Result<void> openWindow(const WindowOptions&) override { return {}; }
  void onFilesDropped(std::function<void(const DropEvent&)>) override {}
  void appendMenu(const std::string&, const std::string&, std::function<void()>) override {}

  Result<void> run() override {
    pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_quit.read.fd, POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("poll", errno));
      if (fds[0].revents) {
        unsigned char signo = 0;
        [[maybe_unused]] auto r = read(m_signalFd, &signo, 1);
        logf("[App] Received {}; shutting down", signo == SIGINT ? "SIGINT" : "SIGTERM");
        armStopWatchdog(signo);
        return {};
      }
      if (fds[1].revents) return {};
    }
  }

  void quit() override {
    char c = 'q';
    [[maybe_unused]] auto r = write(m_quit.write.fd, &c, 1);
  }

  Result<std::string> openFileDialog(const OpenDialogOptions&) override { return nextAnswer(); }
  Result<std::string> saveFileDialog(const SaveDialogOptions&) override { return nextAnswer(); }

  // Logged instead of shown; a message can carry outside text (an update's
  // release notes), so the log keeps at most 500 bytes of it.
  void messageDialog(const std::string& title, const std::string& message, std::vector<MessageButton>,
                     DialogKind) override {
    std::string text = sanitizeUtf8(message);
    std::string_view kept = utf8Prefix(text, kLoggedMessageBytes);
    logf("[App] {}: {}{}", title, kept, kept.size() < text.size() ? "…" : "");
  }

  Result<void> showInFileManager(const std::string& path) override { return m_fileManager.show(path); }

  void runOnUiThread(std::function<void()> fn) override {
    std::lock_guard lock(m_uiMutex);
    fn();
  }

private:
  FileManagerLauncher m_fileManager;
  // The shutdown that a stop signal starts ends within kStopGrace: the
  // watchdog then kills every running child and ends the process (exit
  // status 128 + the signal), so a job that ignores its cancel cannot keep
  // it alive. The shell is destroyed last, after a shutdown that finished.
  void armStopWatchdog(int signo) {
    if (m_watchdog.joinable()) return;
    m_watchdog = std::thread([this, signo] {
      std::unique_lock lock(m_watchdogMutex);
      if (m_watchdogWake.wait_for(lock, kStopGrace, [this] { return m_shutDown; })) return;
      logf("[App] Shutdown did not finish within {}s; ending now", kStopGrace.count());
      killRunningChildren();
      std::_Exit(128 + signo);
    });
  }

  Result<std::string> nextAnswer() {
    std::lock_guard lock(m_answersMutex);
    if (!m_answersLoaded) {
      m_answersLoaded = true;
      if (const char* file = std::getenv("REELVANE_DIALOG_ANSWERS"); file && *file) {
        if (auto text = readFile(file)) {
          auto parsed = parseJson(*text);
          if (parsed && parsed->is_array()) m_answers = std::move(*parsed);
          else logf("[App] Ignoring dialog answers in {}: not a JSON array", file);
        } else {
          logf("[App] Cannot read dialog answers: {}", text.error().message());
        }
      }
    }
    if (m_next >= m_answers.size()) return fail(noDialogsError());
    const Json& answer = m_answers[m_next++];
    if (answer.is_object() && answer.value("cancel", false)) return std::string();
    if (answer.is_object() && answer.contains("path") && answer["path"].is_string()) return answer["path"].get<std::string>();
    return fail(noDialogsError());
  }

  int m_signalFd = -1;
  Pipe m_quit;  // quit() wakes run()
  std::mutex m_watchdogMutex;
  std::condition_variable m_watchdogWake;
  bool m_shutDown = false;
  std::thread m_watchdog;
  std::mutex m_uiMutex;
  std::mutex m_answersMutex;
  bool m_answersLoaded = false;
  Json m_answers = Json::array();
  size_t m_next = 0;
};

}  // namespace

std::unique_ptr<Shell> makeHeadlessShell() { return std::make_unique<HeadlessShell>(); }

}  // namespace rv::shell
