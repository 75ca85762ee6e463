// reelvane-deb-installer: the privileged step of a .deb update, shipped in
// the package as /usr/lib/reelvane/reelvane-deb-installer (root-owned) and
// started through pkexec with the io.reelvane.update.install polkit action.
//
//   reelvane-deb-installer --package FILE --name NAME --channel CHANNEL
//       --version VERSION --expires-at TIME --filename NAME --size BYTES
//       --digest SHA256 --signature BASE64 [--deadline-seconds N]
//
// Every argument comes from the user's side and is trusted for nothing: the
// signed statement is rebuilt from them and verified with the public key
// built into this program; the package is copied (as its owner could read
// it) into a new root-only folder, and that copy -- never the user's file --
// must have the signed size and digest, the control fields Package
// "reelvane", the signed Version and Architecture "amd64", and a version
// newer than any dpkg records for reelvane (in whatever state), with reelvane
// selected for install (not on hold, deinstall or purge), before dpkg -i
// installs it. dpkg's frontend lock is held from that check until dpkg has
// finished, so nothing changes the package database in between. Progress
// lines go to standard output; exit code 0 only when dpkg reports the signed
// version installed.
//
// The caller shapes the process it starts: its signal dispositions and mask,
// resource limits, open descriptors and terminal. None of that may interrupt
// an installation half way (a half-installed package would no longer be
// "installed" for the version rule), so the installer resets all of it
// first, and the caller's --deadline-seconds bounds only the steps before
// dpkg: dpkg itself is never killed on it.
//
// The testing build (reelvane-deb-installer-testing, never shipped) also
// takes --dpkg-root DIR (required: it never installs into the running system)
// and --public-key-file FILE.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "core/files.h"
#include "core/hash.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "core/utf8.h"
#include "update/feed.h"
#include "core/version.h"

#ifndef REELVANE_DEB_INSTALLER_TESTING
#define REELVANE_DEB_INSTALLER_TESTING 0
#endif

using namespace rv;
using namespace rv::update;

namespace {

constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
constexpr int64_t kMaxDeadlineSeconds = 1200;
// dpkg's own bound, chosen here and far beyond any real installation: the
// caller's deadline never reaches dpkg.
constexpr auto kDpkgBound = std::chrono::hours(2);
constexpr std::string_view kCopyPrefix = "reelvane-update.";

void say(const std::string& line) {
  std::fputs((sanitizeUtf8(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int die(const std::string& msg) {
  say("reelvane-deb-installer: " + msg);
  return 1;
}

struct Options {
  std::string package, name, channel, version, expiresAt, filename, size, digest, signature;
  int64_t deadlineSeconds = kMaxDeadlineSeconds;
  std::string dpkgRoot;       // testing build only
  std::string publicKeyFile;  // testing build only
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> fields = {
      {"--package", &o.package},   {"--name", &o.name},         {"--channel", &o.channel},
      {"--version", &o.version},   {"--expires-at", &o.expiresAt}, {"--filename", &o.filename}, {"--size", &o.size},
      {"--digest", &o.digest},     {"--signature", &o.signature},
  };
  std::string deadline;
  fields["--deadline-seconds"] = &deadline;
  if (REELVANE_DEB_INSTALLER_TESTING) {
    fields["--dpkg-root"] = &o.dpkgRoot;
    fields["--public-key-file"] = &o.publicKeyFile;
  }
  std::map<std::string, bool> seen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto it = fields.find(a);
    if (it == fields.end()) return failf("unknown argument {}", sanitizeUtf8(utf8Prefix(a, 100)));
    if (seen[a]) return failf("{} given twice", a);
    seen[a] = true;
    if (i + 1 >= argc) return failf("{} needs a value", a);
    *it->second = argv[++i];
  }
  for (const char* req : {"--package", "--name", "--channel", "--version", "--expires-at", "--filename", "--size",
                          "--digest", "--signature"})
    if (!seen[req]) return failf("{} is required", req);
  if (!deadline.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(deadline.c_str(), &end, 10);
    if (!end || *end || v < 1) return fail("--deadline-seconds must be a positive number");
    o.deadlineSeconds = std::min<long long>(v, kMaxDeadlineSeconds);
  }
  if (REELVANE_DEB_INSTALLER_TESTING) {
    if (o.dpkgRoot.empty() || o.dpkgRoot.front() != '/' || o.dpkgRoot == "/")
      return fail("the testing installer needs --dpkg-root with a throw-away root");
    if (o.publicKeyFile.empty()) return fail("the testing installer needs --public-key-file");
  }
  return o;
}

std::string adminDir(const Options& o) { return (o.dpkgRoot.empty() ? "" : o.dpkgRoot) + "/var/lib/dpkg"; }

// "Package: reelvane" lines of dpkg-deb --field into a map.
std::map<std::string, std::string> controlFields(std::string_view out) {
  std::map<std::string, std::string> m;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos) m[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }
  return m;
}

Result<ProcessResult> runTool(const Context& ctx, const char* program, std::vector<std::string> args) {
  return execCommandContext(ctx, program, std::move(args)).run();
}

// What dpkg records about reelvane: nothing (known false), or its status
// ("want eflag state", e.g. "install ok installed", "hold ok installed",
// "install reinstreq half-installed") and the version it records, if any.
struct DpkgState {
  bool known = false;
  std::string status, version;
  std::string selection() const { return status.substr(0, status.find(' ')); }
  std::string state() const { return status.substr(status.rfind(' ') + 1); }
};

Result<DpkgState> installedState(const Context& ctx, const Options& o) {
  RV_TRY(ProcessResult r,
         runTool(ctx, kDpkgQuery, {"--admindir=" + adminDir(o), "-W", "-f=${Status}\\t${Version}\\n", "reelvane"}));
  if (!r.success()) {
    if (r.exitCode == 1 && r.stderrText.find("no packages found") != std::string::npos) return DpkgState{};
    return failf("dpkg-query: {}: {}", describeExit(r), trimSpace(sanitizeUtf8(utf8Prefix(r.stderrText, 4096))));
  }
  std::string_view out = trimSpace(r.stdoutText);
  size_t tab = out.find('\t');
  if (tab == std::string_view::npos || out.find('\n') != std::string_view::npos)
    return failf("dpkg-query: unexpected output {}", sanitizeUtf8(utf8Prefix(out, 200)));
  return DpkgState{true, std::string(out.substr(0, tab)), std::string(out.substr(tab + 1))};
}

// The version rule: only a version newer than any dpkg records, and only
// while reelvane is selected for install. A package dpkg left half-installed
// or half-configured still records a version; one on hold, or marked for
// removal or purge, stays as the administrator left it (dpkg -i would clear
// the mark).
Result<void> checkNewer(const DpkgState& st, const std::string& version) {
  if (!st.known) return {};
  if (!st.version.empty()) {
    auto cmp = compareVersions(version, st.version);
    if (!cmp) return failf("cannot compare with the installed version {}", st.version);
    if (*cmp <= 0) return failf("refusing to install version {} over the installed {}", version, st.version);
  }
  bool forgotten = st.selection() == "unknown" && st.state() == "not-installed" && st.version.empty();
  if (st.selection() != "install" && !forgotten)
    return failf("refusing to install: dpkg has reelvane as \"{}\"; only a package selected for install is updated",
                 st.status);
  return {};
}

// A write lock on one of dpkg's lock files, taken as dpkg and apt take it
// (fcntl, whole file, without waiting). The descriptor, or an error that
// says the package system is busy.
Result<UniqueFd> lockDpkg(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd.valid()) return fail(errnoError("open " + path, errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.fd, F_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EACCES || err == EAGAIN)
      return failf("the package system is in use by another program ({} is locked); try again when it has finished", path);
    return fail(errnoError("lock " + path, err));
  }
  return fd;
}

// Root-only copies an earlier run left behind when it was killed: while we
// hold dpkg's frontend lock no other installer is using one.
void removeStaleCopies(const std::string& cacheDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kCopyPrefix)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != 0) continue;
    std::error_code rmEc;
    // remove_all never follows a link, neither here nor inside.
    std::filesystem::remove_all(entry.path(), rmEc);
    say(rmEc ? fmt::format("cannot remove the stale copy {}: {}", entry.path().string(), rmEc.message())
             : fmt::format("removed the stale copy {}", entry.path().string()));
  }
}

// Opens the package as the calling user would: with the caller's file-system
// uid, gid and groups, so that whether it opens, and why not, tells the
// caller nothing they could not learn by opening it themselves. O_NONBLOCK:
// a FIFO does not hang the open. The descriptor, or the caller's error.
Result<UniqueFd> openAsCaller(const std::string& path, uid_t caller) {
  if (caller == 0) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return fail(errnoError("open " + path, errno));
    return fd;
  }
  struct passwd* pw = ::getpwuid(caller);
  if (!pw) return fail("the user who asked for the update has no account");
  gid_t gid = pw->pw_gid;
  int count = 0;
  ::getgrouplist(pw->pw_name, gid, nullptr, &count);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 1)));
  if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) return fail("cannot read the caller's groups");
  groups.resize(static_cast<size_t>(count));
  std::vector<gid_t> saved(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (::getgroups(static_cast<int>(saved.size()), saved.data()) < 0) return fail(errnoError("getgroups", errno));
  // Groups and gid first: once the file-system uid is not 0 we may no
  // longer change them.
  if (::setgroups(groups.size(), groups.data()) != 0) return fail(errnoError("setgroups", errno));
  ::setfsgid(gid);
  ::setfsuid(caller);
  bool switched = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == caller &&
                  static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  UniqueFd fd(switched ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
  int err = errno;
  ::setfsuid(0);
  ::setfsgid(0);
  bool restored = ::setgroups(saved.size(), saved.data()) == 0 && ::setfsuid(static_cast<uid_t>(-1)) == 0;
  if (!restored) return fail("cannot restore the installer's own identity");
  if (!switched) return fail("cannot take the caller's file-system identity");
  if (!fd.valid()) return fail(errnoError("open " + path, err));
  return fd;
}

// The caller's uid: pkexec names it; started directly, the real uid.
uid_t invokingUid(const std::string& pkexecUid) {
  if (!pkexecUid.empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(pkexecUid.c_str(), &end, 10);
    if (end && !*end) return static_cast<uid_t>(v);
    return static_cast<uid_t>(-2);  // nobody matches
  }
  return ::getuid();
}

int install(const Options& o, uid_t caller) {
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(o.deadlineSeconds));

  // 1. The signed statement, rebuilt from the arguments, verified with our key.
  std::string key(build::updatePublicKey());
  if (REELVANE_DEB_INSTALLER_TESTING) {
    auto text = readFile(o.publicKeyFile);
    if (!text) return die(text.error().message());
    key = *text;
  }
  if (key.empty()) return die("this build has no update key; it cannot install updates");
  char* end = nullptr;
  long long size = std::strtoll(o.size.c_str(), &end, 10);
  if (o.size.empty() || !end || *end || size <= 0 || size > kMaxArtifactBytes) return die("invalid --size");
  if (o.name != "Reelvane") return die("the package is not a Reelvane update");
  if (!compareVersions(o.version, "0")) return die("invalid --version");
  Feed feed;
  feed.name = o.name;
  feed.channel = o.channel;
  feed.version = o.version;
  feed.expiresAt = o.expiresAt;
  Artifact a;
  a.platform = "linux";
  a.arch = "amd64";
  a.filetype = "deb";
  a.filename = o.filename;
  a.size = size;
  a.digestAlgo = "sha256";
  a.digest = o.digest;
  if (auto r = verifySignature(key, canonicalStatement(feed, a), o.signature); !r)
    return die("the signed statement does not verify: " + r.error().message());
  if (o.channel != kUpdateChannel) return die(fmt::format("the release is for the \"{}\" channel", o.channel));
  if (auto r = checkNotExpired(o.expiresAt, std::chrono::system_clock::now()); !r) return die(r.error().message());
  say(fmt::format("verified the signed statement of Reelvane {} ({}, {} bytes)", o.version, o.filename, size));

  // 2. dpkg's locks: the frontend lock until dpkg has finished, dpkg's own
  // until it starts. Nothing installs or removes packages from here on.
  auto frontendLock = lockDpkg(adminDir(o) + "/lock-frontend");
  if (!frontendLock) return die(frontendLock.error().message());
  UniqueFd frontend = std::move(*frontendLock);
  auto dbLock = lockDpkg(adminDir(o) + "/lock");
  if (!dbLock) return die(dbLock.error().message());
  UniqueFd database = std::move(*dbLock);

  // 3. No downgrade, no reinstall: only a newer version than any dpkg records.
  auto state = installedState(ctx, o);
  if (!state) return die("cannot read dpkg's state of reelvane: " + state.error().message());
  if (auto r = checkNewer(*state, o.version); !r) return die(r.error().message());

  // 4. The package as its owner sees it: a regular file of the caller's,
  // opened with the caller's identity.
  if (o.package.empty() || o.package.front() != '/') return die("--package must be an absolute path");
  auto opened = openAsCaller(o.package, caller);
  if (!opened) return die(opened.error().message());
  UniqueFd in = std::move(*opened);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return die(errnoError("stat " + o.package, errno).message());
  if (!S_ISREG(st.st_mode)) return die("the package is not a regular file");
  if (st.st_uid != caller) return die("the package does not belong to the user who asked for the update");
  if (st.st_size != size) return die(fmt::format("the package has {} bytes, the signed size is {}", st.st_size, size));
  if (int fl = ::fcntl(in.fd, F_GETFL); fl < 0 || ::fcntl(in.fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return die(errnoError("open " + o.package, errno).message());

  // 5. The root-only copy, hashed as it is written, in a folder only root
  // may change; copies of killed runs go first.
  std::string cacheDir = (o.dpkgRoot.empty() ? "" : o.dpkgRoot) + "/var/cache";
  struct stat cs {};
  if (::lstat(cacheDir.c_str(), &cs) != 0 && errno == ENOENT && !o.dpkgRoot.empty()) {
    if (auto r = makeDirectories(cacheDir); !r) return die(r.error().message());
  }
  if (::lstat(cacheDir.c_str(), &cs) != 0 || !S_ISDIR(cs.st_mode) || cs.st_uid != 0 || (cs.st_mode & 022) != 0)
    return die(cacheDir + " is not a root-owned folder");
  removeStaleCopies(cacheDir);
  auto work = makeTempDir(cacheDir, kCopyPrefix);
  if (!work) return die(work.error().message());
  ScopeGuard removeWork([&] {
    std::error_code ec;
    std::filesystem::remove_all(*work, ec);
  });
  struct stat ws {};
  if (::lstat(work->c_str(), &ws) != 0 || !S_ISDIR(ws.st_mode) || ws.st_uid != 0 || (ws.st_mode & 077) != 0)
    return die(*work + " is not a root-only folder");
  std::string copy = *work + "/reelvane.deb";
  {
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return die(errnoError("create " + copy, errno).message());
    Sha256 hash;
    int64_t total = 0;
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return die(errnoError("read " + o.package, errno).message());
      if (n == 0) break;
      total += n;
      if (total > size) return die("the package is larger than its signed size");
      hash.update(buf.data(), static_cast<size_t>(n));
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return die(errnoError("write " + copy, errno).message());
        off += w;
      }
      if (ctx.done()) return die("installer did not finish before the update deadline");
    }
    if (total != size) return die(fmt::format("the package has {} bytes, the signed size is {}", total, size));
    if (hash.hexDigest() != o.digest) return die("the package's digest does not match its signed digest");
    if (::fsync(out.fd) != 0 || out.closeNow() != 0) return die(errnoError("write " + copy, errno).message());
  }
  say(fmt::format("copied and checked the package: sha256 {}", o.digest));

  // 6. The control fields of that copy.
  auto fields = runTool(ctx, kDpkgDeb, {"--field", copy, "Package", "Version", "Architecture"});
  if (!fields) return die(fields.error().message());
  if (!fields->success()) return die("dpkg-deb cannot read the package: " + std::string(trimSpace(fields->stderrText)));
  auto f = controlFields(fields->stdoutText);
  if (f["Package"] != "reelvane") return die(fmt::format("the package is {}, not reelvane", f["Package"]));
  if (f["Version"] != o.version)
    return die(fmt::format("the package's version {} is not the signed version {}", f["Version"], o.version));
  if (f["Architecture"] != "amd64") return die(fmt::format("the package is for {}, not amd64", f["Architecture"]));
  say(fmt::format("control fields: reelvane {} amd64", o.version));

  // 7. dpkg on the copy, with the frontend lock still ours (dpkg takes its
  // own lock itself). Past this point the caller's deadline no longer
  // applies: dpkg killed half way leaves the package half-installed.
  std::vector<std::string> dpkgArgs;
  if (!o.dpkgRoot.empty())
    // A throw-away root has none of the package's dependencies and no chroot
    // to run scripts in.
    dpkgArgs = {"--root=" + o.dpkgRoot, "--log=/dev/null", "--force-depends", "--force-script-chrootless"};
  dpkgArgs.insert(dpkgArgs.end(), {"--install", copy});
  say("running dpkg --install");
  database.close();
  Command dpkgCmd = execCommandContext(Context::withTimeout(Context::background(), kDpkgBound), kDpkg, dpkgArgs);
  dpkgCmd.extraEnv = {"DPKG_FRONTEND_LOCKED=1"};
  dpkgCmd.onStdout = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  dpkgCmd.onStderr = dpkgCmd.onStdout;
  auto dpkg = dpkgCmd.run();
  if (!dpkg) return die(dpkg.error().message());
  auto after = installedState(Context::withTimeout(Context::background(), std::chrono::seconds(60)), o);
  if (!after) return die("cannot read dpkg's state of reelvane: " + after.error().message());
  say(fmt::format("dpkg: reelvane {} {}", after->version.empty() ? "(unknown)" : after->version,
                  after->known ? after->status : "not installed"));
  if (!dpkg->success()) return die("dpkg --install failed: " + describeExit(*dpkg));
  if (after->status != "install ok installed" || after->version != o.version)
    return die(fmt::format("reelvane {} is not installed", o.version));
  return 0;
}

}  // namespace

// The process as a login would start it, whatever the caller set up:
// default signal handlers and an empty mask, then the terminal's and the
// pipe's signals ignored (^Z, ^C or a closed reader cannot stop us between
// the check and the install), no inherited descriptor beyond the standard
// three (each open, on /dev/null when the caller closed it), and the
// resource limits reset (a small file-size or CPU limit would kill dpkg half
// way).
Result<void> resetProcess() {
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return fail(errnoError("sigprocmask", errno));
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
    if (::signal(sig, SIG_IGN) == SIG_ERR) return fail(errnoError("signal", errno));
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      return fail("cannot open /dev/null for the standard descriptors");
  ::close_range(3, ~0u, 0);
  constexpr rlim_t kStack = 8u << 20;
  constexpr rlim_t kUnlimited = RLIM_INFINITY;
  struct Limit {
    int resource;
    const char* name;
    rlim_t soft;
    bool required;  // a lower limit could kill dpkg half way: refuse to run under one
  };
  for (const Limit& l : {Limit{RLIMIT_FSIZE, "file size", kUnlimited, true}, Limit{RLIMIT_CPU, "CPU time", kUnlimited, true},
                         Limit{RLIMIT_DATA, "data size", kUnlimited, true},
                         Limit{RLIMIT_AS, "address space", kUnlimited, true},
                         Limit{RLIMIT_RSS, "resident size", kUnlimited, false},
                         Limit{RLIMIT_STACK, "stack size", kStack, false},
                         Limit{RLIMIT_NPROC, "processes", kUnlimited, false},
                         Limit{RLIMIT_LOCKS, "file locks", kUnlimited, false},
                         Limit{RLIMIT_RTTIME, "real-time CPU time", kUnlimited, false},
                         Limit{RLIMIT_NOFILE, "open files", 1024, false}, Limit{RLIMIT_CORE, "core size", 0, false}}) {
    struct rlimit now {};
    if (::getrlimit(l.resource, &now) != 0) return fail(errnoError("getrlimit", errno));
    // Raising a hard limit needs CAP_SYS_RESOURCE, which root may lack in a
    // container; the hard limit then stays and the soft one goes up to it.
    struct rlimit want {l.soft, std::max(now.rlim_max, l.soft)};
    if (::setrlimit(l.resource, &want) != 0) {
      want = {std::min(l.soft, now.rlim_max), now.rlim_max};
      if (::setrlimit(l.resource, &want) != 0) return fail(errnoError("setrlimit", errno));
    }
    if (l.required && want.rlim_cur != l.soft) return failf("the {} limit cannot be lifted", l.name);
  }
  return {};
}

int main(int argc, char** argv) {
  // Nothing of the caller's environment is used: pkexec already clears it,
  // and a root caller gets the same clean one.
  const char* pk = std::getenv("PKEXEC_UID");
  std::string pkexecUid = pk ? pk : "";
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("LC_ALL", "C", 1);
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  ::umask(022);
  if (::chdir("/") != 0) return die("cannot change to /");

  auto opts = parseArgs(argc, argv);
  if (!opts) return die(opts.error().message());
  if (::geteuid() != 0) return die("must run as root (it is started through pkexec)");
  if (auto r = resetProcess(); !r) return die("cannot reset the process: " + r.error().message());
  return install(*opts, invokingUid(pkexecUid));
}
