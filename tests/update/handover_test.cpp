// An update from end to end on real programs: the update testbed (reelvane
// with its version, feed and key from the environment) unpacked from a
// portable archive of version N finds N+1 on a loopback HTTPS feed signed
// with a per-run key, downloads and verifies it, starts its helper and
// quits; the helper replaces the installation, checks it against its
// receipt and starts N+1, which proves it ran by its start marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "support/bridge_app.h"
#include "support/fixtures.h"
#include "support/update_feed.h"
#include "update/bootstrap.h"
#include "update/receipt.h"

using namespace rv;
using rv::testsupport::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kN = "1.2.3";
constexpr const char* kNext = "1.2.4";

// The programs of the build tree (REELVANE_BUILD_DIR), "" without one.
std::string built(const std::string& name) {
  const char* dir = std::getenv("REELVANE_BUILD_DIR");
  return dir && *dir ? std::string(dir) + "/" + name : "";
}
std::string testbed() { return built("reelvane-update-testbed"); }

// A program of PATH by name (Command takes a path).
std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return name;
}

void run(const std::vector<std::string>& argv) {
  auto r = execCommand(which(argv[0]), std::vector<std::string>(argv.begin() + 1, argv.end())).run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->success()) << argv[0] << ": " << r->stderrText;
}

// A portable installation tree of the testbed at version: the program, the
// file that names its version, a data file that changes between versions,
// and the receipt over all of them.
std::string makeTree(const fs::path& parent, const std::string& version) {
  fs::path top = parent / ("reelvane-" + version + "-linux-amd64");
  fs::create_directories(top / "legal");
  fs::copy_file(testbed(), top / "reelvane");
  fs::permissions(top / "reelvane", fs::perms(0755));
  testsupport::writeText(top / "testbed-version", std::string(version) + "\n", 0644);
  testsupport::writeText(top / "legal" / "notes.txt", "notes of " + version + "\n", 0644);
  auto receipt = update::buildInstallReceipt(top.string(), version);
  EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : receipt.error().message());
  testsupport::writeText(top / std::string(update::kReceiptFileName), receipt ? *receipt : "", 0644);
  return top.string();
}

std::string makeArchive(const fs::path& parent, const std::string& version) {
  fs::path stage = parent / ("stage-" + version);
  std::string top = makeTree(stage, version);
  std::string archive = (parent / ("reelvane-" + version + "-linux-amd64.tar.gz")).string();
  run({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--format=gnu", "-C", stage.string(), "-czf",
       archive, fs::path(top).filename().string()});
  return archive;
}

template <class F>
bool waitUntil(F&& done, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The one work folder the update made.
std::string workFolder(const fs::path& home) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(home / ".local/share/Tallowmere/updates", ec))
    if (e.path().filename().string().starts_with("update-")) return e.path().string();
  return "";
}

}  // namespace

// What one update run left behind.
struct UpdateRun {
  std::string helperLog;  // the helper's update.log
  std::string workDir;
  std::vector<std::string> markers;  // versions in start order
};

// Starts version N (program, headless) with env, checks for the update,
// applies it and waits for N to quit and the helper to finish.
void runUpdate(const std::string& program, std::vector<std::string> env, const std::string& marker, UpdateRun& out) {
  ::setenv("REELVANE_BINARY", program.c_str(), 1);
  env.push_back("REELVANE_TESTBED_MARKER=" + marker);
  env.push_back("CURL_CA_BUNDLE=" + testsupport::updateCertificate().cert);
  // N+1 is started without a display: it writes its marker and ends.
  env.push_back("DISPLAY=");
  env.push_back("WAYLAND_DISPLAY=");
  testsupport::BridgeApp app(env);
  Json check = app.call("UpdaterService", "CheckForUpdate");
  ASSERT_TRUE(check.contains("result")) << check.dump();
  ASSERT_TRUE(check["result"].is_object()) << check.dump();
  EXPECT_EQ(check["result"]["version"], kNext);

  Json apply = app.call("UpdaterService", "DownloadAndApply");
  // The application closes as soon as the helper is ready; the answer may
  // or may not make it out first.
  if (apply.contains("error")) {
    EXPECT_EQ(apply["error"].get<std::string>(), "no answer") << apply.dump();
  }
  pid_t pid = app.process().pid;
  int status = -1;
  ASSERT_TRUE(waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) << "version N did not quit";
  app.process().pid = 0;  // reaped
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(app.log(), HasSubstr("[Updater] verified update is ready; requesting application shutdown pid=" +
                                   std::to_string(pid)));

  out.workDir = workFolder(app.process().home);
  ASSERT_FALSE(out.workDir.empty());
  std::string helperLog = out.workDir + "/update.log";
  ASSERT_TRUE(waitUntil([&] {
    std::string log = testsupport::readAll(helperLog);
    return log.find("[Updater] SUCCESS") != std::string::npos || log.find("[Updater] FAILED") != std::string::npos;
  }, 120s)) << testsupport::readAll(helperLog);
  out.helperLog = testsupport::readAll(helperLog);
  EXPECT_THAT(out.helperLog, HasSubstr("[Updater] step wait for parent pid=" + std::to_string(pid) +
                                           " to exit (timeout=2m0s): done in"));
  EXPECT_FALSE(fs::exists(out.workDir + "/request.json.error")) << testsupport::readAll(out.workDir + "/request.json.error");
  EXPECT_EQ(testsupport::readAll(out.workDir + "/request.json.ready"), "ready");
  // N+1 ran: N, the helper (a copy of N) and then N+1 wrote their marker lines.
  waitUntil([&] { auto l = lines(testsupport::readAll(marker)); return !l.empty() && l.back() == kNext; }, 60s);
  out.markers = lines(testsupport::readAll(marker));
  std::smatch m;
  if (std::regex_search(out.helperLog, m, std::regex(R"(new pid=(\d+))"))) ::kill(std::stoi(m[1]), SIGKILL);
}

TEST(UpdateHandover, APortableInstallationUpdatesItselfAndStartsTheNewVersion) {
  if (testbed().empty()) GTEST_SKIP() << "REELVANE_BUILD_DIR is not set";
  TempDir root;
  testsupport::UpdateFeedServer feed;
  std::string archive = makeArchive(root.path(), kNext);
  feed.publish(kNext, "portable", fs::path(archive).filename().string(), testsupport::readAll(archive));

  // Version N, unpacked where a user would put it.
  std::string installDir = makeTree(root.path() / "Apps", kN);
  std::string program = installDir + "/reelvane";
  std::string runtime = root.sub("runtime");
  UpdateRun run;
  runUpdate(program,
            {std::string("REELVANE_TESTBED_VERSION=") + kN, "REELVANE_TESTBED_FEED_URL=" + feed.base(),
             "REELVANE_TESTBED_PUBLIC_KEY=" + testsupport::updateKeys().second, "XDG_RUNTIME_DIR=" + runtime},
            root.file("started"), run);
  if (HasFailure()) return;
  EXPECT_THAT(run.helperLog, HasSubstr("[Updater] SUCCESS: installation and restart complete; new pid="));
  EXPECT_THAT(run.helperLog, HasSubstr(fmt::format("[Updater] version={} -> {} format=portable target={}", kN, kNext,
                                                   fs::canonical(program).string())));
  EXPECT_THAT(run.helperLog, HasSubstr("[Updater] complete installed runtime receipt verified"));
  EXPECT_EQ(run.markers, (std::vector<std::string>{kN, kN, kNext}));

  // The installation is N+1's, file by file, and nothing is left of the replacement.
  EXPECT_TRUE(update::verifyInstalledReceipt(installDir, "reelvane", kNext).has_value());
  EXPECT_EQ(testsupport::readAll(installDir + "/legal/notes.txt"), std::string("notes of ") + kNext + "\n");
  EXPECT_EQ(testsupport::readAll(installDir + "/testbed-version"), std::string(kNext) + "\n");
  for (auto& e : fs::directory_iterator(installDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vossel-update-")) << e.path();
  // The helper gave the install lock back.
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(update::InstallLock::take(installDir)->state(), update::InstallLock::State::Held);
  ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// A .deb of the testbed at version, laid out as the real one
// (/usr/lib/reelvane with its receipt).
std::string makeDeb(const fs::path& parent, const std::string& version) {
  fs::path stage = parent / ("deb-" + version);
  fs::path lib = stage / "usr/lib";
  std::string tree = makeTree(lib, version);
  fs::rename(tree, lib / "reelvane");
  fs::create_directories(stage / "DEBIAN");
  testsupport::writeText(stage / "DEBIAN/control",
                         "Package: reelvane\nVersion: " + version +
                             "\nArchitecture: amd64\nMaintainer: Tests <tests@example.org>\nDescription: update test\n",
                         0644);
  std::string deb = (parent / ("reelvane_" + version + "_amd64.deb")).string();
  run({"dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", stage.string(), deb});
  return deb;
}

}  // namespace

TEST(UpdateHandover, ADebInAThrowAwayRootUpdatesItselfAndStartsTheNewVersion) {
  std::string installer = built("reelvane-deb-installer-testing");
  if (installer.empty()) GTEST_SKIP() << "REELVANE_BUILD_DIR is not set";
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root";
  TempDir root;
  testsupport::UpdateFeedServer feed;
  std::string next = makeDeb(root.path(), kNext);
  feed.publish(kNext, "deb", fs::path(next).filename().string(), testsupport::readAll(next));

  // N, installed by dpkg into a root of its own (never this machine's).
  std::string dpkgRoot = root.sub("dpkg-root");
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(fs::path(dpkgRoot) / d);
  testsupport::writeText(dpkgRoot + "/var/lib/dpkg/status", "", 0644);
  testsupport::writeText(dpkgRoot + "/var/lib/dpkg/available", "", 0644);
  run({"dpkg", "--root=" + dpkgRoot, "--log=/dev/null", "--force-depends", "--force-script-chrootless", "-i",
       makeDeb(root.path(), kN)});
  std::string keyFile = root.file("update-key.pem");
  testsupport::writeText(keyFile, testsupport::updateKeys().second, 0644);
  std::string installDir = dpkgRoot + "/usr/lib/reelvane";

  UpdateRun run;
  runUpdate(installDir + "/reelvane",
            {std::string("REELVANE_TESTBED_VERSION=") + kN, "REELVANE_TESTBED_FEED_URL=" + feed.base(),
             "REELVANE_TESTBED_PUBLIC_KEY=" + testsupport::updateKeys().second, "REELVANE_TESTBED_FORMAT=deb",
             "XDG_RUNTIME_DIR=" + root.sub("runtime"), std::string("REELVANE_TEST_DEB_INSTALLER=") + installer,
             "REELVANE_TEST_DPKG_ROOT=" + dpkgRoot, "REELVANE_TEST_UPDATE_KEY_FILE=" + keyFile},
            root.file("started"), run);
  if (HasFailure()) return;
  EXPECT_THAT(run.helperLog, HasSubstr("[Updater] SUCCESS: installation and restart complete; new pid="));
  EXPECT_THAT(run.helperLog, HasSubstr("format=deb"));
  EXPECT_THAT(run.helperLog, HasSubstr("[Updater] setup: "));
  EXPECT_THAT(run.helperLog, HasSubstr("[Updater] complete installed runtime receipt verified"));
  EXPECT_EQ(run.markers, (std::vector<std::string>{kN, kN, kNext}));
  auto state = execCommand(which("dpkg-query"), {"--admindir=" + dpkgRoot + "/var/lib/dpkg", "-W",
                                                 "--showformat=${Version} ${Status}", "reelvane"}).run();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->stdoutText, std::string(kNext) + " install ok installed");
  EXPECT_TRUE(update::verifyInstalledReceipt(installDir, "reelvane", kNext).has_value());
}
