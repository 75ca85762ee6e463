// installPackage for the .deb: runs the root-owned installer the package
// ships (through pkexec unless already root) on the verified package and the
// signed fields of its release, logging its output line by line; and what
// dpkg says about the package afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "update/diagnostics.h"
#include "update/install.h"

namespace rv::update {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr std::string_view kDebInstallDir = "/usr/lib/reelvane";
// The installer's output goes into the error text; a runaway installer
// cannot make it unbounded.
constexpr size_t kMaxOutputInError = 64u << 10;
// The installer ends this much before our deadline, so that a root process we
// may not be allowed to kill has ended by itself when we give up.
constexpr auto kInstallerMargin = std::chrono::seconds(5);
constexpr auto kDefaultInstallerDeadline = std::chrono::seconds(1200);

// The shipped installer must be what the package put there: a root-owned
// program nobody else may change, so that pkexec elevates exactly that.
Result<void> checkRootOwned(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return failf("the package installer {} is not a root-owned program", path);
  return {};
}

}  // namespace

Result<void> installPackage(const Context& ctx, InstallFormat format, const std::string& package,
                            const Release& release, const std::string& installDir, bool elevate,
                            const std::string& setupLog, const build::DebInstaller& with) {
  if (format != InstallFormat::Deb) return failf("unsupported package format {}", formatName(format));

  std::string installer = with.program;
  const std::string& testRoot = with.dpkgRoot;
  const std::string& testKey = with.publicKeyFile;
  std::string expectedDir = (testRoot.empty() ? "" : testRoot) + std::string(kDebInstallDir);
  if (installDir != expectedDir) return failf("a .deb installs into {}, not {}", expectedDir, installDir);
  if (installer.empty()) {
    installer = std::string(kDebInstallerPath);
    RV_CHECK(checkRootOwned(installer));
  }

  auto deadline = kDefaultInstallerDeadline;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*d - Context::Clock::now()) - kInstallerMargin;
    deadline = left < std::chrono::seconds(1) ? std::chrono::seconds(1) : std::min(left, kDefaultInstallerDeadline);
  }
  const Artifact& a = release.artifact;
  std::vector<std::string> args = {"--package",   package,           "--name",     release.name,
                                   "--channel",   release.channel,   "--version",  release.version,
                                   "--expires-at", release.expiresAt,
                                   "--filename",  a.filename,        "--size",     std::to_string(a.size),
                                   "--digest",    a.digest,          "--signature", a.signature,
                                   "--deadline-seconds", std::to_string(deadline.count())};
  if (!testRoot.empty()) args.insert(args.end(), {"--dpkg-root", testRoot});
  if (!testKey.empty()) args.insert(args.end(), {"--public-key-file", testKey});

  std::string program = installer;
  if (elevate && ::geteuid() != 0) {
    args.insert(args.begin(), installer);
    program = kPkexec;
  }

  logf("[Updater] setup diagnostics={}", setupLog);
  logf("[Updater] installing {} {} with {}{}", a.filename, release.version, installer,
       program == kPkexec ? " through pkexec" : "");
  LineLog lines([](std::string_view line) { logLine(line); });
  bool setupLogFailed = false;
  auto sink = [&](std::string_view chunk) {
    lines.write(chunk);
    if (setupLog.empty() || setupLogFailed) return;
    if (auto r = appendSync(setupLog, chunk); !r) {
      setupLogFailed = true;
      logf("[Updater] setup log: {}", r.error().message());
    }
  };
  Command cmd = execCommandContext(ctx, program, args);
  cmd.waitDelay = std::chrono::seconds(10);
  cmd.onStdout = sink;
  cmd.onStderr = sink;
  auto run = cmd.run();
  lines.flush();
  if (ctx.done()) return fail(ctx.err()->wrap("installer did not finish before the update deadline"));
  std::string output(trimSpace(sanitizeUtf8(utf8Prefix(lines.all(), kMaxOutputInError))));
  // What is installed now is dpkg's to say, whatever the installer reported.
  std::string adminDir = testRoot.empty() ? "" : testRoot + "/var/lib/dpkg";
  auto state = installedDebState(ctx, adminDir);
  if (state) logf("[Updater] dpkg reports reelvane {} ({})", state->version.empty() ? "-" : state->version,
                  state->status.empty() ? "not installed" : state->status);
  else logf("[Updater] {}", state.error().message());
  if (!run) return failf("installer failed or authorization was cancelled: {}: {}", run.error().message(), output);
  if (!run->success()) return failf("installer failed or authorization was cancelled: {}: {}", describeExit(*run), output);
  if (!state) return fail(state.error());
  if (!state->installed() || state->version != release.version)
    return failf("the installer finished, but dpkg reports reelvane {} ({})", state->version.empty() ? "-" : state->version,
                 state->status.empty() ? "not installed" : state->status);
  return {};
}

Result<DebState> installedDebState(const Context& ctx, const std::string& adminDir) {
  std::vector<std::string> args;
  if (!adminDir.empty()) args.push_back("--admindir=" + adminDir);
  args.insert(args.end(), {"-W", "-f=${Status}\\t${Version}\\n", "reelvane"});
  Command cmd = execCommandContext(Context::withTimeout(ctx, std::chrono::seconds(30)), "/usr/bin/dpkg-query", args);
  cmd.extraEnv = {"LC_ALL=C"};
  RV_TRY(ProcessResult r, cmd.run());
  if (!r.success()) {
    // "no packages found matching reelvane": dpkg does not know it.
    if (r.exitCode == 1 && r.stderrText.find("no packages found") != std::string::npos) return DebState{};
    return failf("dpkg-query: {}: {}", describeExit(r), trimSpace(sanitizeUtf8(utf8Prefix(r.stderrText, 4096))));
  }
  std::string_view out = trimSpace(r.stdoutText);
  auto tab = out.find('\t');
  if (tab == std::string_view::npos) return failf("dpkg-query: unexpected output {}", sanitizeUtf8(utf8Prefix(out, 200)));
  return DebState{std::string(out.substr(0, tab)), std::string(out.substr(tab + 1))};
}

}  // namespace rv::update
