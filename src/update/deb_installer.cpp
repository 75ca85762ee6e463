// reelvane-deb-installer: the privileged step of a .deb update, shipped in
// the package as /usr/lib/reelvane/reelvane-deb-installer (root-owned) and
// started through pkexec with the io.reelvane.update.install polkit action.
//
//   reelvane-deb-installer --package FILE --name NAME --channel CHANNEL
//       --version VERSION --filename NAME --size BYTES --digest SHA256
//       --signature BASE64 [--deadline-seconds N]
//
// Every argument comes from the user's side and is trusted for nothing: the
// signed statement is rebuilt from them and verified with the public key
// built into this program; the package is copied (as its owner could read
// it) into a new root-only folder, and that copy -- never the user's file --
// must have the signed size and digest, the control fields Package
// "reelvane", the signed Version and Architecture "amd64", and a version
// newer than the installed one, before dpkg -i installs it. Progress lines go
// to standard output; exit code 0 only when dpkg reports the signed version
// installed.
//
// The testing build (reelvane-deb-installer-testing, never shipped) also
// takes --dpkg-root DIR (required: it never installs into the running system)
// and --public-key-file FILE.
#include <fcntl.h>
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
#include "update/update_config.h"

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

void say(const std::string& line) {
  std::fputs((sanitizeUtf8(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int die(const std::string& msg) {
  say("reelvane-deb-installer: " + msg);
  return 1;
}

struct Options {
  std::string package, name, channel, version, filename, size, digest, signature;
  int64_t deadlineSeconds = kMaxDeadlineSeconds;
  std::string dpkgRoot;       // testing build only
  std::string publicKeyFile;  // testing build only
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> fields = {
      {"--package", &o.package},   {"--name", &o.name},         {"--channel", &o.channel},
      {"--version", &o.version},   {"--filename", &o.filename}, {"--size", &o.size},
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
  for (const char* req : {"--package", "--name", "--channel", "--version", "--filename", "--size", "--digest", "--signature"})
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

Result<ProcessResult> runTool(const Context& ctx, const char* program, std::vector<std::string> args, bool forward) {
  Command cmd = execCommandContext(ctx, program, std::move(args));
  if (forward) {
    cmd.onStdout = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
    cmd.onStderr = cmd.onStdout;
  }
  return cmd.run();
}

// dpkg's status and version of reelvane ("" when unknown).
std::pair<std::string, std::string> installedState(const Context& ctx, const Options& o) {
  auto r = runTool(ctx, kDpkgQuery, {"--admindir=" + adminDir(o), "-W", "-f=${Status}\\t${Version}\\n", "reelvane"}, false);
  if (!r || !r->success()) return {};
  std::string_view out = trimSpace(r->stdoutText);
  size_t tab = out.find('\t');
  if (tab == std::string_view::npos) return {};
  return {std::string(out.substr(0, tab)), std::string(out.substr(tab + 1))};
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
  std::string key = kBuiltPublicKey;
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
  say(fmt::format("verified the signed statement of Reelvane {} ({}, {} bytes)", o.version, o.filename, size));

  // 2. No downgrade, no reinstall: only a newer version than dpkg's.
  auto [status, installed] = installedState(ctx, o);
  if (status == "install ok installed") {
    auto cmp = compareVersions(o.version, installed);
    if (!cmp) return die(fmt::format("cannot compare with the installed version {}", installed));
    if (*cmp <= 0) return die(fmt::format("refusing to install version {} over the installed {}", o.version, installed));
  }

  // 3. The package as its owner sees it: a regular file of the caller's.
  if (o.package.empty() || o.package.front() != '/') return die("--package must be an absolute path");
  UniqueFd pathFd(::open(o.package.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (pathFd.fd < 0) return die(errnoError("open " + o.package, errno).message());
  struct stat st {};
  if (::fstat(pathFd.fd, &st) != 0) return die(errnoError("stat " + o.package, errno).message());
  if (!S_ISREG(st.st_mode)) return die("the package is not a regular file");
  if (st.st_uid != caller) return die("the package does not belong to the user who asked for the update");
  if (st.st_size != size) return die(fmt::format("the package has {} bytes, the signed size is {}", st.st_size, size));
  UniqueFd in(::open(fmt::format("/proc/self/fd/{}", pathFd.fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return die(errnoError("open " + o.package, errno).message());

  // 4. The root-only copy, hashed as it is written.
  std::string cacheDir = (o.dpkgRoot.empty() ? "" : o.dpkgRoot) + "/var/cache";
  struct stat cs {};
  if (::lstat(cacheDir.c_str(), &cs) != 0 && errno == ENOENT && !o.dpkgRoot.empty()) {
    if (auto r = makeDirectories(cacheDir); !r) return die(r.error().message());
  }
  if (::lstat(cacheDir.c_str(), &cs) != 0 || !S_ISDIR(cs.st_mode) || cs.st_uid != 0 || (cs.st_mode & 022) != 0)
    return die(cacheDir + " is not a root-owned folder");
  auto work = makeTempDir(cacheDir, "reelvane-update.");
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

  // 5. The control fields of that copy.
  auto fields = runTool(ctx, kDpkgDeb, {"--field", copy, "Package", "Version", "Architecture"}, false);
  if (!fields) return die(fields.error().message());
  if (!fields->success()) return die("dpkg-deb cannot read the package: " + std::string(trimSpace(fields->stderrText)));
  auto f = controlFields(fields->stdoutText);
  if (f["Package"] != "reelvane") return die(fmt::format("the package is {}, not reelvane", f["Package"]));
  if (f["Version"] != o.version)
    return die(fmt::format("the package's version {} is not the signed version {}", f["Version"], o.version));
  if (f["Architecture"] != "amd64") return die(fmt::format("the package is for {}, not amd64", f["Architecture"]));
  say(fmt::format("control fields: reelvane {} amd64", o.version));

  // 6. dpkg on the copy.
  std::vector<std::string> dpkgArgs;
  if (!o.dpkgRoot.empty())
    // A throw-away root has none of the package's dependencies and no chroot
    // to run scripts in.
    dpkgArgs = {"--root=" + o.dpkgRoot, "--log=/dev/null", "--force-depends", "--force-script-chrootless"};
  dpkgArgs.insert(dpkgArgs.end(), {"--install", copy});
  say("running dpkg --install");
  auto dpkg = runTool(ctx, kDpkg, dpkgArgs, true);
  if (ctx.done()) return die("installer did not finish before the update deadline");
  if (!dpkg) return die(dpkg.error().message());
  auto [after, afterVersion] = installedState(Context::background(), o);
  say(fmt::format("dpkg: reelvane {} {}", afterVersion.empty() ? "(unknown)" : afterVersion, after.empty() ? "not installed" : after));
  if (!dpkg->success()) return die("dpkg --install failed: " + describeExit(*dpkg));
  if (after != "install ok installed" || afterVersion != o.version)
    return die(fmt::format("reelvane {} is not installed", o.version));
  return 0;
}

}  // namespace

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
  return install(*opts, invokingUid(pkexecUid));
}
