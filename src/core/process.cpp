/*
 * Starts child programs in two ways: attached, where Command::run feeds output to sinks or strings
 * and waits for the end, and detached, where the caller gets control back once the start has
 * succeeded or failed. run() forks, registers the child in a mutex-guarded set, then polls the
 * pipes, a pidfd and a cancel eventfd in one loop until the output ends and the child is reaped.
 * killRunningChildren uses the same set from other threads. startDetached forks twice and learns
 * of a failed exec through a pipe, while spawnDetached leaves the work to posix_spawn.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "core/files.h"

extern char** environ;

namespace rv {

namespace {

// Gives -1 when the kernel refuses or lacks the call; run() then falls back to asking waitpid at
// short intervals.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The process groups of the children running now, for killRunningChildren.
std::mutex g_childrenMutex;
std::set<pid_t> g_children;

// Ties the entry in g_children to a scope, so each way out of run() removes the pid again.
struct ChildRegistration {
  pid_t pid;
  explicit ChildRegistration(pid_t p) : pid(p) {
    std::lock_guard lock(g_childrenMutex);
    g_children.insert(p);
  }
  ~ChildRegistration() {
    std::lock_guard lock(g_childrenMutex);
    g_children.erase(pid);
  }
};

// Never negative, and cut to whole milliseconds: with 0.4 ms left it gives 0, which the loop in
// run() takes as expired.
int64_t remainingMs(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

Command execCommand(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// run() checks this context before the fork and subscribes to it afterwards.
Command execCommandContext(const Context& ctx, std::string program, std::vector<std::string> args) {
  Command c = execCommand(std::move(program), std::move(args));
  c.context = ctx;
  return c;
}

void killRunningChildren() {
  std::lock_guard lock(g_childrenMutex);
  // A negative pid addresses the whole process group. The second kill reaches the child itself if
  // its group does not exist yet.
  for (pid_t pid : g_children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::string describeExit(const ProcessResult& r) {
  // SIGKILL is worded here because strsignal would give a capitalised "Killed".
  if (r.signal != 0) return fmt::format("signal: {}", r.signal == SIGKILL ? "killed" : strsignal(r.signal));
  return fmt::format("exit status {}", r.exitCode);
}

// A context that has already ended is returned as an error with nothing started. Once the child
// exists, cancellation shows up as killedByUs in a normal result.
Result<ProcessResult> Command::run() const {
  if (context && context->done()) return fail(*context->err());

  RV_TRY(Pipe outPipe, makePipe());
  RV_TRY(Pipe errPipe, makePipe());
  UniqueFd &outRead = outPipe.read, &outWrite = outPipe.write;
  UniqueFd &errRead = errPipe.read, &errWrite = errPipe.write;

  // Everything the child needs is prepared before the fork: between fork
  // and exec it makes only async-signal-safe calls.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!extraEnv.empty()) {
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) envStore.push_back(e);
    // Pointers are taken only when envStore is complete, since growing the vector would move the
    // strings and leave them dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* childEnv = extraEnv.empty() ? environ : envp.data();

  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  // execve wants mutable char pointers, and run() is const, so the arguments are copied. argStore
  // must outlive the fork.
  std::vector<std::string> argStore(args.begin(), args.end());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = workingDir.empty() ? nullptr : workingDir.c_str();
  const int outFd = outWrite.fd, errFd = errWrite.fd;
  const bool discard = discardStdout;
  const pid_t parent = ::getpid();

  // What keeps a program from starting is told here, before the fork (a
  // program that still fails its exec ends with status 127).
  {
    // program is used as a path as it stands; no PATH search happens here, so callers with a bare
    // name need lookPath first.
    struct stat st {};
    if (::stat(argv[0], &st) != 0) return fail(errnoError(fmt::format("fork/exec {}", program), errno));
    if (S_ISDIR(st.st_mode)) return fail(errnoError(fmt::format("fork/exec {}", program), EISDIR));
    if (!S_ISREG(st.st_mode) || ::access(argv[0], X_OK) != 0)
      return fail(errnoError(fmt::format("fork/exec {}", program), EACCES));
  }

  pid_t pid = ::fork();
  if (pid < 0) return fail(errnoError(fmt::format("fork/exec {}", program), errno));
  if (pid == 0) {
    // The child dies with the thread that started it, which waits for it in
    // this function: a Reelvane that is killed takes its FFmpeg along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would ever come. A changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // dup2 clears close-on-exec on the new descriptor but does nothing when both numbers are
    // equal, so that case clears the flag by hand. Otherwise the stream would be closed at exec.
    auto place = [](int from, int to) {
      if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
      return ::dup2(from, to) == to;
    };
    int null = ::open("/dev/null", O_RDWR);
    bool ok = null >= 0 && place(null, 0) && place(discard ? null : outFd, 1) && place(errFd, 2);
    if (ok && dir && ::chdir(dir) != 0) ok = false;
    if (ok) {
      // Ignored signals and the signal mask survive exec, so without this reset the program would
      // inherit whatever this process ignores or blocks.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), childEnv);
    }
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here: a kill of the group may come before the child's own call
  ChildRegistration registered(pid);
  // The parent must drop its write ends, or the reads below would never see end of file.
  outWrite.close();
  errWrite.close();

  // The cancel callback may run on another thread after we return, so the
  // eventfd it writes to is shared.
  auto cancelFd = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Context::Subscription sub;
  if (context) {
    sub = context->onDone([cancelFd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(cancelFd->fd, &one, sizeof one);
    });
  }

  UniqueFd pidFd(pidfdOpen(pid));
  ProcessResult result;
  bool exited = false;
  int status = 0;
  // Unset while the child runs freely. It is set once, on cancellation or exit, and from then on
  // limits how long open pipes are waited for.
  std::optional<std::chrono::steady_clock::time_point> pipeDeadline;

  // After a successful wait the pid may belong to another process, so exited stops any further
  // wait or kill on it.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t w = waitpid(pid, &status, flags);
    if (w == pid) exited = true;
  };
  // Acts at most once and not after the child is reaped, so killedByUs stays false for a child
  // already known to have ended by itself.
  auto killGroup = [&] {
    if (!exited && !result.killedByUs) {
      result.killedByUs = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  };

  std::array<char, 65536> buf;
  bool outOpen = !discardStdout, errOpen = true;
  if (discardStdout) outRead.close();
  while (true) {
    if (!outOpen && !errOpen) break;
    if (pipeDeadline && remainingMs(*pipeDeadline) == 0) break;
    std::array<pollfd, 4> fds{};
    int n = 0;
    // Only live descriptors are polled, so positions shift: with stdout discarded, stderr is at 0,
    // the pidfd at 1 and the eventfd at 2. An index of -1 means not polled this round.
    int outIdx = -1, errIdx = -1, pidIdx = -1, cancelIdx = -1;
    if (outOpen) { outIdx = n; fds[n++] = {outRead.fd, POLLIN, 0}; }
    if (errOpen) { errIdx = n; fds[n++] = {errRead.fd, POLLIN, 0}; }
    if (!exited && pidFd.fd >= 0) { pidIdx = n; fds[n++] = {pidFd.fd, POLLIN, 0}; }
    if (!result.killedByUs && cancelFd->fd >= 0) { cancelIdx = n; fds[n++] = {cancelFd->fd, POLLIN, 0}; }
    // Without a deadline the poll sleeps until an event, or for 100 ms when there is no pidfd to
    // announce the exit.
    int timeout = pipeDeadline ? static_cast<int>(remainingMs(*pipeDeadline)) : (pidFd.fd >= 0 ? -1 : 100);
    int pr = poll(fds.data(), n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The eventfd is never read, so it stays ready; killedByUs keeps it out of later polls.
    if (cancelIdx >= 0 && fds[cancelIdx].revents) {
      killGroup();
      if (!pipeDeadline) pipeDeadline = std::chrono::steady_clock::now() + waitDelay;
    }
    if (pidIdx >= 0 && fds[pidIdx].revents) reap(WNOHANG);
    if (pidFd.fd < 0) reap(WNOHANG);
    // An earlier deadline is kept: with a cancel at 0 ms, an exit at 50 ms and the default delay,
    // the pipes are still given up at 2000 ms.
    if (exited && !pipeDeadline) pipeDeadline = std::chrono::steady_clock::now() + waitDelay;

    // Does one read per round, so a busy stream cannot starve the other or the cancel check.
    // POLLHUP also leads to a read because buffered data may remain; only a read of 0 or a real
    // error closes the stream.
    auto drain = [&](int idx, UniqueFd& fd, bool& open, const std::function<void(std::string_view)>& sink,
                     std::string& store) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd.fd, buf.data(), buf.size());
      if (got > 0) {
        std::string_view chunk(buf.data(), static_cast<size_t>(got));
        if (sink) sink(chunk);
        else store.append(chunk);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
        fd.close();
      }
    };
    drain(outIdx, outRead, outOpen, onStdout, result.stdoutText);
    drain(errIdx, errRead, errOpen, onStderr, result.stderrText);
  }

  // Both pipes closed (or abandoned). The child may still be running if it
  // closed its own pipes; wait for it, still honouring cancellation.
  while (!exited) {
    if (context && context->done()) killGroup();
    if (result.killedByUs) {
      reap(0);
      break;
    }
    // Without a pidfd only the eventfd is polled, in 50 ms steps, and waitpid is asked after each.
    pollfd fds[2] = {{pidFd.fd, POLLIN, 0}, {cancelFd->fd, POLLIN, 0}};
    if (pidFd.fd >= 0) poll(fds, 2, -1);
    else poll(&fds[1], 1, 50);
    reap(WNOHANG);
  }

  // An exit with 3 gives exitCode 3 and signal 0; a death by SIGKILL gives exitCode -1 and signal
  // 9.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitCode = -1;
  }
  return result;
}

// The pipe carries an errno only when the second fork or the exec fails, so the caller gets a real
// reason although the program is not its child.
Result<void> startDetached(const std::string& programPath, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> store;
  store.push_back(programPath);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* program = programPath.c_str();

  RV_TRY(Pipe report, makePipe());
  const int reportFd = report.write.fd;

  pid_t child = fork();
  if (child < 0) return fail(errnoError(fmt::format("fork/exec {}", programPath), errno));
  if (child == 0) {
    // The intermediate child exits at once, so the program is re-parented
    // and never becomes a zombie of ours.
    pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        [[maybe_unused]] auto n = ::write(reportFd, &err, sizeof err);
      }
      _exit(0);
    }
    // A new session frees the program from the caller's terminal and process group.
    setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) ::close(null);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    execve(program, argv.data(), environ);
    // Saved first, because write may change errno.
    int err = errno;
    [[maybe_unused]] auto n = ::write(reportFd, &err, sizeof err);
    _exit(127);
  }
  // Must come before the read below, which would otherwise wait for this process's own write end.
  report.write.close();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file means the program was executed (the pipe closes on exec).
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report.read.fd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  // A full int arrives only on failure; 0 bytes mean the program has started.
  if (got == static_cast<ssize_t>(sizeof err)) return fail(errnoError(fmt::format("fork/exec {}", programPath), err));
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<int> spawnDetached(const DetachedSpawn& child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so 0 to 2 are in place before everything from 3 up is
  // closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without O_CLOEXEC by a library must not leak into a
  // process that outlives us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The directory changes before the exec, so a relative program path is resolved inside
  // workingDir.
  if (!child.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, child.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The default set and the mask above take effect only with their flags set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> store;
  store.push_back(child.program);
  store.insert(store.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(child.env.begin(), child.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, child.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return fail(errnoError(fmt::format("fork/exec {}", child.program), rc));
  return static_cast<int>(pid);
}

bool alive(int64_t pid) {
  // kill treats 0 and negative numbers as groups, and a larger value would be cut: 4294967297
  // would become pid 1.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only tests for existence. A refusal such as EPERM still proves that the process is
  // there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  // Any of the three execute bits is enough; whether this user may run the file is not tested.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lookPath(std::string_view name, std::string_view pathEnv) {
  size_t start = 0;
  while (start <= pathEnv.size()) {
    size_t end = pathEnv.find(':', start);
    if (end == std::string_view::npos) end = pathEnv.size();
    std::string_view dir = pathEnv.substr(start, end - start);
    // Moved on before the skip below, so a skipped entry cannot loop forever. After the last entry
    // start is size + 1, which ends the loop.
    start = end + 1;
    // An empty or relative entry would make the current directory decide
    // which program runs; such entries are not searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace rv
