// Starts the real `reelvane --headless` for a test, with its own data and temporary folders,
// and reads the address line it prints. The process is stopped (SIGTERM, then
// SIGKILL) when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rvtest {

class ReelvaneProcess {
public:
  // extraEnv: "NAME=value" entries added to the environment.
  explicit ReelvaneProcess(std::vector<std::string> extraEnv = {}, std::vector<std::string> extraArgs = {}) {
    namespace fs = std::filesystem;
    const char* bin = std::getenv("REELVANE_BINARY");
    if (!bin) throw std::runtime_error("REELVANE_BINARY is not set");
    home = fs::temp_directory_path() / ("rv-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(home);
    fs::create_directories(home);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.starts_with("HOME=") || s.starts_with("XDG_CONFIG_HOME=") || s.starts_with("XDG_DATA_HOME=") ||
          s.starts_with("TMPDIR="))
        continue;
      // An entry of extraEnv replaces the inherited one of the same name.
      bool replaced = false;
      for (const auto& e : extraEnv)
        if (s.starts_with(e.substr(0, e.find('=') + 1))) replaced = true;
      if (replaced) continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    // A private temporary directory: the program allows its temporary
    // directory as a whole, so the shared one would allow every fixture.
    fs::create_directories(home / "tmp");
    env.push_back("TMPDIR=" + (home / "tmp").string());
    for (auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {bin, "--headless", "--port", "0"};
    for (auto& a : extraArgs) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid, bin, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start reelvane");
    m_stdout = out[0];

    std::string line;
    char c;
    while (::read(m_stdout, &c, 1) == 1 && c != '\n') line += c;
    std::smatch m;
    static const std::regex address(R"(^Reelvane is running at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    if (!std::regex_match(line, m, address)) throw std::runtime_error("unexpected first line: " + line);
    firstLine = line;
    port = std::stoi(m[1]);
    token = m[2];
  }

  ~ReelvaneProcess() {
    stop();
    if (m_stdout >= 0) ::close(m_stdout);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // SIGTERM and wait; returns the exit status (or -signal).
  int stop(std::chrono::seconds grace = std::chrono::seconds(10)) {
    if (pid <= 0) return m_status;
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (true) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = 0;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return m_status;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string cookie() const { return "reelvane_session=" + token; }
  std::filesystem::path dataDir() const { return home / ".config" / "reelvane"; }

  std::filesystem::path home;
  std::string firstLine;
  int port = 0;
  std::string token;
  pid_t pid = 0;

private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  int m_stdout = -1;
  int m_status = 0;
};

}  // namespace rvtest
