// Runs the real `reelvane` command line for a test: its own home, data and
// temporary folders, standard output and error captured in files, every
// wait bounded (the child is killed when a wait runs out).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace rv::clitest {

namespace fs = std::filesystem;

// Owns one child process: the constructor starts it, wait() reaps it, and the destructor kills and
// reaps one that was not waited for. A zero m_pid means there is no child left to reap.
class CliProcess {
public:
  // `extraEnv`: more NAME=value entries for the child.
  CliProcess(const fs::path& home, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    const char* bin = std::getenv("REELVANE_BINARY");
    if (!bin) throw std::runtime_error("REELVANE_BINARY is not set");
    fs::create_directories(home / "tmp");
    // Only the second counter() call increments, so both files of a process share a number, such
    // as stdout-0 and stderr-0, and later processes in the same home do not overwrite them.
    m_out = home / ("stdout-" + std::to_string(counter()));
    m_err = home / ("stderr-" + std::to_string(counter()++));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // Inherited values are dropped rather than followed by a second entry, since a lookup
      // commonly takes the first match. TERM is not set again below.
      std::string s = *e;
      if (s.starts_with("HOME=") || s.starts_with("XDG_CONFIG_HOME=") || s.starts_with("XDG_CACHE_HOME=") ||
          s.starts_with("TMPDIR=") || s.starts_with("TERM="))
        continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("TMPDIR=" + (home / "tmp").string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // These pointers refer to the strings inside env, so env must not change from here until the
    // spawn. The same holds for all and argv.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With /dev/null as standard input, a child that reads it gets end of file instead of waiting
    // on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&m_pid, bin, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number directly. Throwing here skips the destructor, as the
    // object was never fully constructed.
    if (rc != 0) throw std::runtime_error("cannot start reelvane");
  }
  ~CliProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // A copy would make two owners of one pid, and the second could signal an unrelated process that
  // got the number later.
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // The exit status, or -signal; -1000 when it did not end in time (killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      // WNOHANG makes waitpid return 0 while the child still runs, so the loop can check its
      // deadline.
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is reaped and its pid may be reused, so the destructor must find nothing to kill.
    m_pid = 0;
    // Exit status 2 gives 2, while death by SIGKILL gives -9, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Waits (bounded) until standard output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Reads the whole file again on each pass. Running out of time returns false and leaves the
      // child running.
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Call this before wait() returns: m_pid is 0 afterwards, and kill(0, sig) signals the caller's
  // own process group.
  void signal(int sig) const { ::kill(m_pid, sig); }
  pid_t pid() const { return m_pid; }
  std::string out() const { return testsupport::readAll(m_out); }
  std::string err() const { return testsupport::readAll(m_err); }

private:
  // The static sits in an inline member function, so all test files linked into one program share
  // the count.
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t m_pid = 0;
  fs::path m_out, m_err;
};

struct Outcome {
  int status;
  std::string out, err;
};

inline Outcome runCli(const fs::path& home, const std::vector<std::string>& args,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  CliProcess p(home, args);
  int status = p.wait(limit);
  // The output is read after the child has ended; on a timeout, status is -1000 and the texts hold
  // what was written until then.
  return {status, p.out(), p.err()};
}

}  // namespace rv::clitest
