// The update helper's pieces on their own: durations, the clean environment,
// the forced exit, watching the parent (gone, reused pid, really ours), the
// request checks (malformed, downgrade, http feed, the key it verifies
// with), "release changed" against a loopback HTTPS feed, the install lock
// another user planted, the helper switch in Bootstrap, and the
// application's side of the hand-over against a stand-in helper program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/update_feed.h"
#include "update/bootstrap.h"
#include "update/helper.h"
#include "update/install.h"
#include "update/receipt.h"

using namespace rv;
using namespace rv::update;
using rv::testsupport::LogCapture;
using rv::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Restores on destruction what the constructor found, so a test can change the process-wide
// environment without affecting the next one. Objects in one scope are undone in reverse order, so
// setting the same name twice still ends at the first value.
struct ScopedEnv {
  std::string name, saved;
  bool had = false;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    // The value is copied before setenv runs, because the pointer getenv returns may no longer be
    // valid afterwards. The comma keeps both assignments under the condition.
    if (const char* v = std::getenv(name.c_str())) had = true, saved = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set but empty is put back as empty; one that was absent is removed. The
    // saved string alone could not tell these two apart.
    if (had) ::setenv(name.c_str(), saved.c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// A child that sleeps until killed; not our parent, of course.
struct Sleeper {
  // -1 means there is no process to stop.
  int pid = -1;
  Sleeper() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // spawn is recorded here and leaves pid at -1.
    auto r = spawnDetached({.program = "/bin/sleep", .args = {"300"}, .env = {}});
    EXPECT_TRUE(r.has_value());
    pid = r ? *r : -1;
  }
  ~Sleeper() { stop(); }
  void stop() {
    // This guard matters for more than tidiness: kill(0) signals the caller's whole process group
    // and kill(-1) signals every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Makes stop() safe to call again. The destructor runs after an explicit stop(), and by then
    // the reaped pid could belong to some other process.
    pid = -1;
  }
};

}  // namespace

TEST(UpdateHelper, DurationsAreWrittenInTheCompactUnitForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The rows fix the rounding to whole milliseconds, done before the unit is chosen: 999600us
  // becomes 1000ms and is written 1s, and 400us becomes 0 and is written 0s. Once a larger unit
  // appears the smaller ones stay, even at zero, as in 3600s giving 1h0m0s.
  const Case cases[] = {
      {0ns, "0s"},          {250ms, "250ms"},        {1500ms, "1.5s"},     {120s, "2m0s"},
      {45s, "45s"},         {1234ms, "1.234s"},      {3661s, "1h1m1s"},    {90500ms, "1m30.5s"},
      {999600us, "1s"},     {400us, "0s"},           {1ms, "1ms"},         {3600s, "1h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count() << "ns";
}

TEST(UpdateHelper, CleanEnvironmentDropsTheUpdateVariablesAndTheImageDescription) {
  // APPIMAGEX and MY_APPDIR are near misses: they show that APPIMAGE and APPDIR are matched as
  // whole names, neither as a prefix nor as a suffix.
  std::vector<std::string> env = {"PATH=/usr/bin",          "HOME=/home/u",          "VOSSEL_INSTALLER=/x/setup",
                                  "VOSSEL_INSTALL_DIR=/opt", "APPIMAGE=/home/u/R.AppImage", "APPDIR=/tmp/.mount",
                                  "APPIMAGEX=kept",         "MY_APPDIR=kept",        "DISPLAY=:1",
                                  "CURL_CA_BUNDLE=/ca.pem"};
  // Comparing the whole vector also fixes that the surviving entries keep their order and their
  // values.
  EXPECT_EQ(cleanEnvironment(env), (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "APPIMAGEX=kept",
                                                             "MY_APPDIR=kept", "DISPLAY=:1", "CURL_CA_BUNDLE=/ca.pem"}));
}

TEST(UpdateHelper, StepsLogTheirBeginAndEndWithTheTimeTaken) {
  LogCapture log;
  {
    // step() writes the begin line and done() the closing one, so each block yields two lines, and
    // the result handed to done() decides between "done in" and "FAILED after".
    Step s = step("check https://updates.example/feed");
    (void)s.done(Result<void>{});
  }
  {
    Step s = step("install portable");
    (void)s.done(Result<void>(fail("disk full")));
  }
  auto lines = log.all();
  // This has to be an ASSERT, since the checks below index the vector directly.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("[Updater] step check https://updates.example/feed: begin"));
  // The pattern takes both "3ms" and "0s", because a step that finishes in under half a
  // millisecond is written with the plain zero form.
  EXPECT_THAT(lines[1], ::testing::ContainsRegex(R"(\[Updater\] step check https://updates\.example/feed: done in [0-9]+m?s)"));
  EXPECT_THAT(lines[2], HasSubstr("[Updater] step install portable: begin"));
  EXPECT_THAT(lines[3], ::testing::ContainsRegex(R"(\[Updater\] step install portable: FAILED after [0-9]+m?s: disk full)"));
}

TEST(UpdateHelper, TheForcedExitLogsItsDelayAndEndsTheProcessWithCodeZero) {
  // The message is checked for the real delay without waiting for it; the child below then uses
  // 100ms to see an actual exit.
  EXPECT_EQ(forcedExitMessage(kForcedExitDelay, 4321),
            "[Updater] application still running 45s after quit; forcing exit pid=4321");
  // A real one, in a child that would otherwise sleep for a minute.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Armed after the fork, so it can end only the child. If it does not fire, the child wakes
    // after a minute and leaves with 3, which the check for exit code 0 tells apart from a forced
    // exit.
    armForcedExit(100ms);
    ::sleep(60);
    ::_exit(3);
  }
  ::close(pipeFds[1]);
  // The parent has closed its own write end by now. The child then holds the last one, so read
  // returns 0 when the child ends; with the parent's end still open the loop would never finish.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The pid in the message must be the child's, the process that is being ended, and not that of
  // the test which forked it.
  EXPECT_THAT(out, HasSubstr("[Updater] application still running 100ms after quit; forcing exit pid=" +
                             std::to_string(child)));
}

TEST(UpdateHelper, AParentThatIsGoneCountsAsExited) {
  // No such process any more.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Reaping is what makes the pid vanish. Until then the child would remain as a zombie that still
  // occupies its pid.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto w = watchParent(child);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE(w->wait(60s).has_value());
  w->release();

  // Our parent exits before we watch it: we are adopted, so that pid is not
  // our parent's any more. The grandchild reports through a pipe.
  int report2[2];
  ASSERT_EQ(::pipe(report2), 0);
  pid_t parentToBe = ::fork();
  ASSERT_GE(parentToBe, 0);
  if (parentToBe == 0) {
    // Taken before the second fork, so the grandchild inherits its parent's pid as a plain value
    // and can still name it after that parent has exited.
    pid_t me = ::getpid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      ::usleep(20000);
      ::_exit(0);  // the parent exits before the grandchild watches it
    }
    while (::getppid() == me) ::usleep(1000);
    // The loop above ends only once getppid() has changed, so the watch certainly starts after the
    // adoption and the order does not depend on timing.
    auto watch = watchParent(me);
    // Both a watch that could not be set up and a wait that failed are reported as 'n'.
    char verdict = watch && watch->wait(60s) ? 'y' : 'n';
    [[maybe_unused]] auto written = ::write(report2[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report2[1]);
  char verdict = 0;
  // If the grandchild dies without reporting, all write ends are closed and read returns 0, so the
  // assertion fails instead of hanging.
  ASSERT_EQ(::read(report2[0], &verdict, 1), 1);
  ::close(report2[0]);
  ::waitpid(parentToBe, nullptr, 0);
  EXPECT_EQ(verdict, 'y');
}

TEST(UpdateHelper, APidReusedByAnotherProcessIsNeverWaitedFor) {
  // The request names a live process that is not our parent: the real
  // parent is gone and that pid now belongs to a stranger.
  Sleeper stranger;
  auto w = watchParent(stranger.pid);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The stranger sleeps for 300s, longer than the 60s limit, so success here can only mean that
  // the wait did not depend on that process ending.
  EXPECT_TRUE(w->wait(60s).has_value());
  // Deciding that the pid is not the parent must also leave the process behind it unharmed.
  EXPECT_TRUE(alive(stranger.pid));
}

TEST(UpdateHelper, ALiveParentIsWaitedForUntilItExits) {
  // The sleeper is really a child of this test. The second argument of watchParent replaces the
  // answer to "who is my parent", so the watched pid is accepted as the genuine parent.
  Sleeper parent;
  // As seen from a helper that this process started.
  auto w = watchParent(parent.pid, [&] { return static_cast<int64_t>(parent.pid); });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  // The process is still running, so this short wait has to run out and return an error; the same
  // watch is then used again for the wait that succeeds.
  auto early = w->wait(50ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), fmt::format("parent pid={} did not terminate (waited 50ms)", parent.pid));
  ::kill(parent.pid, SIGKILL);
  // The killed process has not been reaped at this point, as that happens in stop() below. A
  // zombie parent therefore has to count as exited.
  EXPECT_TRUE(w->wait(60s).has_value());
  w->release();
  parent.stop();
  EXPECT_FALSE(alive(parent.pid));
}

// ---- the install lock ----

namespace {
// The order of the members matters: env takes its value from dir, and on destruction the variable
// is restored before the folder is removed.
struct RuntimeDir {
  TempDir dir;
  ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
};
}  // namespace

TEST(UpdateHelper, ALockFileAnotherUserPlantedNeverBlocksTheStart) {
  RuntimeDir rd;
  const std::string folder = "/home/u/Reelvane";
  std::string path = setupLockPath(folder);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so a second open of the same path conflicts
  // with it even inside this process. No other process is needed to hold the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held, as the planter would
  unsigned us = ::geteuid();
  // The uid that the lock check is told to expect. Run as root, the file changes owner and 0 stays
  // expected; run as uid 1000, the file stays with 1000 and 1001 is expected. Either way owner and
  // expectation differ.
  unsigned ownerSeen = us;
  if (us == 0) {
    // Really another user's file.
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  } else {
    // Without root, the file is ours and the check is told we are someone else.
    ownerSeen = us + 1;
  }
  std::vector<std::string> shown;
  auto notice = [&](const std::string& t, const std::string&) { shown.push_back(t); };
  EXPECT_FALSE(installationInProgress(folder, notice, ownerSeen));
  EXPECT_TRUE(shown.empty());
  auto lock = InstallLock::take(folder, ownerSeen);
  // NotOurs is a state apart from Busy: the lock is held by someone, but because of the file's
  // owner that does not count as an installation in progress.
  EXPECT_EQ(lock->state(), InstallLock::State::NotOurs);

  // Our own installer holding our own lock does stop it.
  ::close(fd);
  ::unlink(path.c_str());
  // Closing the descriptor dropped the planted lock and unlink removed its file, so this call
  // starts from nothing and uses the default owner.
  auto mine = InstallLock::take(folder);
  ASSERT_EQ(mine->state(), InstallLock::State::Held);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pid_t child = ::fork();
  if (child == 0) {
    // The notice is empty here although the start is blocked, so the blocked path has to work
    // without a callback.
    bool blocked = installationInProgress(folder, {});
    // Asked from a separate process, as a second start of the application would be. The child
    // exits with 0 only if both ways of asking see the held lock.
    auto second = InstallLock::take(folder);
    ::_exit(blocked && second->state() == InstallLock::State::Busy ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a held lock did not stop a start";
  mine->release();
  // The lock is free as soon as release() has been called, even though the InstallLock object
  // still exists.
  EXPECT_FALSE(installationInProgress(folder, notice));
}

TEST(UpdateHelper, BootstrapRunsTheHelperFirstAndEndsWithCodeZero) {
  RuntimeDir rd;
  TempDir app;
  // Even while the install lock is held (by the helper itself), the helper runs.
  auto lock = InstallLock::take(app.path().string());
  ASSERT_EQ(lock->state(), InstallLock::State::Held);
  std::vector<std::string> seen;
  BootstrapOptions o;
  o.exeFolder = app.path().string();
  o.args = {std::string(kHelperSwitch), "/x/request.json"};
  // Returning true tells Bootstrap that the arguments were meant for the helper and have been
  // dealt with; returning false lets the normal start go on.
  o.helper = [&](const std::vector<std::string>& a) {
    seen = a;
    return true;
  };
  // A value is the exit code the process should end with, while nullopt further down means that
  // the start continues.
  EXPECT_EQ(Bootstrap(o), std::optional<int>(0));
  EXPECT_EQ(seen, o.args);
  // Not the helper: the held lock stops the start instead.
  o.helper = [](const std::vector<std::string>&) { return false; };
  pid_t child = ::fork();
  // 9 stands for "Bootstrap let the start continue", which keeps that outcome distinct from the 1
  // expected for a start stopped by the lock.
  if (child == 0) ::_exit(Bootstrap(o).value_or(9));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Free lock: a replacement left over is recovered, under the lock; with
  // nothing left over nothing is called (and no lock file is made).
  lock->release();
  std::string recovered;
  bool lockedWhileRecovering = false;
  // Trying to take the lock inside the callback shows who holds it: Busy means Bootstrap has the
  // lock while the recovery runs.
  o.recover = [&](const std::string& f) {
    recovered = f;
    lockedWhileRecovering = InstallLock::take(f)->state() == InstallLock::State::Busy;
  };
  // The file left by the earlier lock is deleted first, otherwise its presence below would say
  // nothing about whether Bootstrap had made one.
  fs::remove(setupLockPath(app.path().string()));
  EXPECT_EQ(Bootstrap(o), std::nullopt);
  EXPECT_EQ(recovered, "");
  EXPECT_FALSE(fs::exists(setupLockPath(app.path().string())));
  // A folder with this prefix inside the application's folder is the trace of an unfinished
  // replacement. It makes Bootstrap call recover, and the start still continues afterwards.
  fs::create_directories(app.path() / ".vossel-update-1234");
  EXPECT_EQ(Bootstrap(o), std::nullopt);
  EXPECT_EQ(recovered, app.path().string());
  EXPECT_TRUE(lockedWhileRecovering);
}

// ---- the helper's request ----

namespace {

// The version of the running helper, of the installed tree and of the request's Config. The
// releases in these tests are chosen around it: 0.5.0 and 0.5.1 are newer, 0.4.0 is older.
constexpr const char* kOwnVersion = "0.4.53";

// The members build on each other in declaration order: data gives the environment variable and
// the work folder, work gives the request path, and app gives the target. Reordering them would
// read members that are not yet constructed.
struct HelperFolder {
  TempDir data;
  // Keeps the shared update log inside the temporary folder, where a test can read it and where it
  // disappears with the fixture.
  ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
  std::string work = data.sub("Tallowmere/updates/update-test");
  std::string request = work + "/request.json";
  TempDir app;
  std::string target = app.path().string() + "/reelvane";

  // A well-formed request that each test then spoils in one place. Its public key is deliberately
  // not the one in helperOptions(), so a feed signed with the usual key can be accepted only if
  // the helper ignores the key in the request.
  Json baseRequest(const std::string& feedURL) const {
    return {{"Config",
             {{"Name", "Reelvane"},
              {"Version", kOwnVersion},
              {"FeedURL", feedURL},
              {"PublicKey", base64Encode(testsupport::otherUpdateKeys().second)},
              {"NeedsAdmin", false},
              {"RuntimeReceipt", true}}},
            {"Format", "portable"},
            {"Version", "0.5.0"},
            {"Target", target},
            {"Parent", static_cast<int64_t>(::getpid())}};
  }
  void write(const Json& j) const { testsupport::writeText(request, dumpJson(j), 0600); }
  // Takes text that need not be JSON, for requests that cannot be expressed as a Json value.
  void write(const std::string& text) const { testsupport::writeText(request, text, 0600); }
};

// Stands for what is built into the program: its own version and the key that feeds are checked
// with. The parent wait is cut to 5s so that a wait which goes wrong does not hold up the tests
// for long.
HelperOptions helperOptions() {
  HelperOptions o;
  o.version = kOwnVersion;
  o.publicKey = testsupport::updateKeys().second;
  o.parentWait = 5s;
  return o;
}

}  // namespace

TEST(UpdateHelper, AMalformedRequestIsInvalid) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // When set, edit is null and must not be called, as an empty std::function throws. The loop
    // therefore tests raw first.
    const char* raw;  // instead of the edited request
  };
  const Case cases[] = {
      {"relative target", [](Json& j) { j["Target"] = "reelvane"; }, nullptr},
      {"parent 0", [](Json& j) { j["Parent"] = 0; }, nullptr},
      {"negative parent", [](Json& j) { j["Parent"] = -4; }, nullptr},
      {"empty version", [](Json& j) { j["Version"] = ""; }, nullptr},
      {"no version", [](Json& j) { j.erase("Version"); }, nullptr},
      {"target not a string", [](Json& j) { j["Target"] = 7; }, nullptr},
      {"not JSON", nullptr, "{\"Config\": "},
      {"an array", nullptr, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperFolder h;
    if (c.raw) {
      h.write(std::string(c.raw));
    } else {
      // The address only has to be a valid HTTPS URL. These requests must be refused before the
      // feed is asked, and a connection attempt would end in a different message.
      Json j = h.baseRequest("https://127.0.0.1:1/feed/linux-amd64-portable.json");
      c.edit(j);
      h.write(j);
    }
    auto r = runPackageHelper(h.request, helperOptions());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("invalid update request"));
  }
}

TEST(UpdateHelper, HandleHelperRecordsTheFailureBesideTheRequest) {
  HelperFolder h;
  Json j = h.baseRequest("https://127.0.0.1:1/feed/linux-amd64-portable.json");
  // A relative target is enough to make the request invalid, so the failure comes early and needs
  // no feed server.
  j["Target"] = "relative/reelvane";
  h.write(j);
  std::vector<std::string> shown;
  HelperOptions o = helperOptions();
  o.notice = [&](const std::string& t, const std::string&) { shown.push_back(t); };
  // The helper is recognised only by the switch together with a request path. False means "not a
  // helper call", while true means it was handled, even when the update itself failed, as in the
  // third call.
  EXPECT_FALSE(HandleHelper({std::string(kHelperSwitch)}, o));
  EXPECT_FALSE(HandleHelper({"--something", h.request}, o));
  EXPECT_TRUE(HandleHelper({std::string(kHelperSwitch), h.request}, o));
  // Detaches the log output from the helper's files before they are read, and before their folder
  // is removed at the end of the test.
  setLogWriter({});
  // The application reads this file as the reason for the failure, so it holds the bare message
  // without a timestamp or prefix.
  EXPECT_EQ(testsupport::readAll(h.request + ".error"), "invalid update request");
  EXPECT_EQ(fs::status(h.request + ".error").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string log = testsupport::readAll(h.work + "/update.log");
  EXPECT_THAT(log, HasSubstr("[Updater] ---- helper start pid="));
  EXPECT_THAT(log, HasSubstr("[Updater] request=" + h.request));
  EXPECT_THAT(log, HasSubstr("[Updater] FAILED: invalid update request"));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"));
  // The same lines in the shared update log.
  EXPECT_THAT(testsupport::readAll(h.data.file("Tallowmere/logs/update_tests-update.log")),
              HasSubstr("[Updater] FAILED: invalid update request"));
  // Not ready yet: the application reports it, not the helper.
  EXPECT_TRUE(shown.empty());
}

TEST(UpdateHelper, ARequestCannotDowngradeOrLeaveHttps) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* error;
  };
  // The first case agrees with itself, since 0.1.0 to 0.2.0 is an upgrade; only the comparison
  // with the program's own 0.4.53 exposes it. The third has the right scheme but an empty host,
  // and is refused with the same text as plain http.
  const Case cases[] = {
      {"claims an older running version",
       [](Json& j) {
         j["Config"]["Version"] = "0.1.0";
         j["Version"] = "0.2.0";
       },
       "invalid update request: running version 0.1.0 is not this program's version 0.4.53"},
      {"plain http feed", [](Json& j) { j["Config"]["FeedURL"] = "http://127.0.0.1:1/feed/linux-amd64-portable.json"; },
       "invalid update request: update feed must use HTTPS"},
      {"feed without host", [](Json& j) { j["Config"]["FeedURL"] = "https:///feed.json"; },
       "invalid update request: update feed must use HTTPS"},
      {"another application", [](Json& j) { j["Config"]["Name"] = "Tomle"; },
       "invalid update request: written for another application"},
      {"unknown format", [](Json& j) { j["Format"] = "setup"; }, "invalid update request: unsupported format setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperFolder h;
    Json j = h.baseRequest("https://127.0.0.1:1/feed/linux-amd64-portable.json");
    c.edit(j);
    h.write(j);
    auto r = runPackageHelper(h.request, helperOptions());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

namespace {
// Declared early because the fixture below calls it. The default for exeMode belongs here only;
// repeating it at the definition would not compile.
void portableTree(const fs::path& dir, const std::string& version, unsigned exeMode = 0755);
}  // namespace

class UpdateHelperFeed : public ::testing::Test {
protected:
  // Makes the client accept the loopback server's own certificate, so that the feed can be fetched
  // over real HTTPS.
  ScopedEnv ca{"CURL_CA_BUNDLE", testsupport::updateCertificate().cert};
  testsupport::UpdateFeedServer feed;
  HelperFolder h;
  std::string feedDoc() const { return feed.base() + "/linux-amd64-portable.json"; }
  // Release 0.5.0 as a real portable archive, signed in the feed and staged
  // in hf's work folder, over an installed 0.4.53.
  void stageRelease(HelperFolder& hf, unsigned exeMode = 0755) {
    TempDir stage;
    portableTree(stage.path() / "reelvane-0.5.0-linux-amd64", "0.5.0", exeMode);
    std::string archive = stage.file("reelvane-0.5.0-linux-amd64.tar.gz");
    // An ASSERT leaves only this method and not the test that called it. If tar fails, nothing is
    // published or staged, and the test goes on to fail at its own checks.
    ASSERT_EQ(std::system(("tar --format=gnu --owner=0 --group=0 -C '" + stage.path().string() + "' -czf '" +
                           archive + "' reelvane-0.5.0-linux-amd64").c_str()),
              0);
    std::string bytes = testsupport::readAll(archive);
    // The same bytes go into the signed feed and into the work folder, so the staged package
    // matches the signed size and digest. The archive in the temporary stage folder is not needed
    // after this.
    feed.publish("0.5.0", "portable", "reelvane-0.5.0-linux-amd64.tar.gz", bytes);
    testsupport::writeText(hf.work + "/reelvane-0.5.0-linux-amd64.tar.gz", bytes, 0600);
    portableTree(hf.app.path(), kOwnVersion);
  }
};

TEST_F(UpdateHelperFeed, AFeedThatNowOffersAnotherVersionEndsBeforeAnyDownload) {
  feed.publish("0.5.1", "portable", "reelvane-0.5.1-linux-amd64.tar.gz", "bytes");
  h.write(h.baseRequest(feedDoc()));  // the user accepted 0.5.0
  LogCapture log;
  auto r = runPackageHelper(h.request, helperOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "release changed; check for updates again");
  // The only paths asked for lie under /feed/, which shows that the package itself was not
  // requested.
  for (const auto& req : feed.requests()) EXPECT_THAT(req.path, StartsWith("/feed/"));
  // The accepted version is logged before the feed is compared, so the log shows what the user had
  // agreed to even when the update stops here.
  EXPECT_TRUE(log.contains("[Updater] version=0.4.53 -> 0.5.0 format=portable target=" + h.target));
  EXPECT_FALSE(log.contains("download and verify"));
}

TEST_F(UpdateHelperFeed, AnOlderReleaseIsNeverInstalledWhateverTheRequestSays) {
  // The request asks for 0.4.0 and the (signed) feed offers it: older than
  // this program's own version, so it is not a release at all.
  feed.publish("0.4.0", "portable", "reelvane-0.4.0-linux-amd64.tar.gz", "old");
  Json j = h.baseRequest(feedDoc());
  // Request and feed agree on 0.4.0, so a refusal cannot come from a mismatch between the two; it
  // has to come from the comparison with the helper's own version.
  j["Version"] = "0.4.0";
  h.write(j);
  auto r = runPackageHelper(h.request, helperOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "release changed; check for updates again");
}

TEST_F(UpdateHelperFeed, TheBuiltInKeyVerifiesNeverTheRequests) {
  // Signed by the key the request carries, not the one built in: refused.
  feed.publish("0.5.0", "portable", "reelvane-0.5.0-linux-amd64.tar.gz", "bytes", testsupport::otherUpdateKeys().first);
  // The request carries the public half of the pair that signed this feed. A helper that trusted
  // the request's key would accept the signature, so the error shows which key was used.
  h.write(h.baseRequest(feedDoc()));
  auto r = runPackageHelper(h.request, helperOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("signature does not verify"));
}

TEST_F(UpdateHelperFeed, AStagedPackageThatIsNotTheSignedOneIsRefused) {
  std::string bytes(4096, 'p');
  feed.publish("0.5.0", "portable", "reelvane-0.5.0-linux-amd64.tar.gz", bytes);
  h.write(h.baseRequest(feedDoc()));
  const std::string staged = h.work + "/reelvane-0.5.0-linux-amd64.tar.gz";
  struct Case {
    const char* name;
    std::function<void()> stage;
    const char* error;
  };
  // Each case passes the checks that another one fails. The changed byte keeps the length at 4096,
  // so only the digest finds it; 4095 bytes are caught by size; the link leads to bytes with the
  // right size and digest, so only the file type gives it away.
  const Case cases[] = {
      {"missing", [] {}, "update package " },
      {"one byte changed", [&] { testsupport::writeText(staged, std::string(4095, 'p') + "q", 0600); },
       "update package: digest does not match the signed digest"},
      {"shorter", [&] { testsupport::writeText(staged, std::string(4095, 'p'), 0600); },
       "update package has 4095 bytes, the signed size is 4096"},
      {"a link to the right bytes",
       [&] {
         testsupport::writeText(h.data.file("elsewhere"), bytes, 0600);
         fs::create_symlink(h.data.file("elsewhere"), staged);
       },
       "update package is not a regular file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case. On a symbolic link this removes the link and not its target, and
    // in the first round, where nothing exists yet, it simply returns false.
    fs::remove(staged);
    c.stage();
    auto r = runPackageHelper(h.request, helperOptions());
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    // Without the ready file the application is not asked to quit, so a refused package leaves it
    // running.
    EXPECT_FALSE(fs::exists(h.request + ".ready"));
  }
}

// ---- the application's side ----

namespace {

// A stand-in for the program: a shell script started as the helper. It
// records what it was given, then behaves as `mode` says.
struct FakeProgram {
  // The program's folder and the work folder are separate, so a file found in the work folder must
  // have been copied there by startPackageHelper.
  TempDir dir;
  TempDir updates;
  std::string exe = dir.file("reelvane");
  HelperRequest request;
  explicit FakeProgram(const std::string& behaviour) {
    // $2 is the request path, so d is the work folder. The recording runs before the behaviour
    // text, which means the pid file exists even for a script that exits or is killed straight
    // away.
    testsupport::writeText(exe,
                           "#!/bin/sh\n"
                           "req=\"$2\"; d=$(dirname \"$req\")\n"
                           "echo \"$1\" > \"$d/args\"\n"
                           "echo $$ > \"$d/pid\"\n"
                           "env > \"$d/env\"\n"
                           "cat /proc/$$/stat > \"$d/stat\"\n" +
                               behaviour,
                           0755);
    // Four kinds of neighbour for the copy step: the program, a library beside it, a library in
    // lib, and a text file that has to stay behind.
    testsupport::writeText(dir.file("libshared.so.1"), "lib", 0644);
    testsupport::writeText(dir.file("notes.txt"), "not a library", 0644);
    fs::create_directories(dir.path() / "lib");
    testsupport::writeText(dir.file("lib/libavcodec.so.59"), "codec", 0644);
    request.workDir = updates.sub("update-x");
    ::chmod(request.workDir.c_str(), 0700);
    request.requestPath = request.workDir + "/request.json";
    testsupport::writeText(request.requestPath, "{}", 0600);
  }
  std::string file(const std::string& name) const { return request.workDir + "/" + name; }
};

}  // namespace

TEST(UpdateHelperParent, AReadyHelperGetsTheApplicationClosedWithTheForcedExitArmed) {
  // The pause leaves time for the status to be noticed before ready appears. The final exec keeps
  // the script's pid, so the recorded pid still names a live process when /proc is examined.
  FakeProgram p("printf '{\"name\":\"update:verifying\"}' > \"$req.status\"\n"
                "sleep 0.5\n"
                "printf ready > \"$req.ready\"\n"
                "exec sleep 30\n");
  std::vector<std::string> statuses;
  p.request.status = [&](std::string_view n, const Json&) { statuses.emplace_back(n); };
  bool quit = false;
  std::optional<std::chrono::milliseconds> armed;
  // A descriptor without close-on-exec and a blocked and an ignored signal
  // must not reach the helper.
  int leaked = ::open("/dev/null", O_RDONLY);
  // dup2 always leaves the new descriptor without close-on-exec, and the fixed number 57 gives the
  // check in /proc something definite to look for.
  ASSERT_GE(::dup2(leaked, 57), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // The old mask and the old handler are both kept, since they belong to the test process and
  // later tests would inherit the changes.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldIgnore = ::signal(SIGUSR2, SIG_IGN);
  LogCapture log;
  // Quitting and the forced exit are passed in as callbacks that only record the call; the real
  // ones would end the test program.
  auto r = startPackageHelper(Context::background(), p.request,
                              {.executable = p.exe,
                               .quit = [&] { quit = true; },
                               .environment = {"PATH=/usr/bin:/bin", "VOSSEL_INSTALL_DIR=/x", "APPDIR=/y", "KEEP=1"},
                               .armForcedExit = [&](std::chrono::milliseconds d) { armed = d; }});
  // Restored before the first ASSERT, which could return early and leave the signals changed and
  // the descriptors open.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGUSR2, oldIgnore);
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(quit);
  EXPECT_EQ(armed, std::optional(kForcedExitDelay));
  EXPECT_EQ(statuses.front(), "update:verifying");
  int pid = std::stoi(testsupport::readAll(p.file("pid")));
  EXPECT_TRUE(log.contains(fmt::format("[Updater] started detached helper pid={} exe={}; diagnostics={} and ", pid,
                                       p.file("reelvane"), p.file("update.log"))));
  EXPECT_TRUE(log.contains("[Updater] helper status update:verifying after "));
  EXPECT_TRUE(log.contains(fmt::format("[Updater] verified update is ready; requesting application shutdown pid={}", ::getpid())));
  // The copy, its libraries, the switch and the request.
  EXPECT_EQ(testsupport::readAll(p.file("reelvane")), testsupport::readAll(p.exe));
  EXPECT_EQ(testsupport::readAll(p.file("libshared.so.1")), "lib");
  EXPECT_EQ(testsupport::readAll(p.file("lib/libavcodec.so.59")), "codec");
  EXPECT_FALSE(fs::exists(p.file("notes.txt")));
  EXPECT_EQ(testsupport::readAll(p.file("args")), std::string(kHelperSwitch) + "\n");
  // Clean environment, stdio on /dev/null, no leaked descriptor, its own
  // session, an empty signal mask and nothing ignored.
  std::string env = testsupport::readAll(p.file("env"));
  EXPECT_THAT(env, HasSubstr("KEEP=1"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("VOSSEL_")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("APPDIR=")));
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int fd : {0, 1, 2}) EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  EXPECT_FALSE(fs::exists(proc + "/fd/57"));
  std::string stat = testsupport::readAll(p.file("stat"));
  // The program name in the second field may itself contain spaces or brackets, so parsing starts
  // after the last ')'. From "1234 (reelvane) S 1000 1234 1234" this leaves "S 1000 1234 1234":
  // state, parent, process group and session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // A session id equal to the process's own pid means the helper leads its own session and is
  // detached from the application's terminal.
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_EQ(ppid, std::to_string(::getpid()));  // our child: it can check who its parent is
  // Read from the live process, which is sleep by now. Blocked and ignored signals are kept across
  // exec, so this still shows what the helper was started with.
  std::string signals = testsupport::readAll(proc + "/status");
  EXPECT_THAT(signals, HasSubstr("SigBlk:\t0000000000000000"));
  auto ignored = signals.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  // The label "SigIgn:" and its tab are 8 characters, followed by 16 hex digits. Signal n is bit
  // n-1, so where SIGUSR2 is 12 the mask tested is 0x800.
  unsigned long long ignoredMask = std::stoull(signals.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(ignoredMask & (1ull << (SIGUSR2 - 1)), 0u) << "SIGUSR2 still ignored";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(UpdateHelperParent, AHelperThatFailsOrDiesFailsTheUpdate) {
  struct Case {
    const char* name;
    const char* behaviour;
    std::string error;  // prefix
  };
  // The first two cases differ only in whether the helper is still running when its error file is
  // read: the text in the file wins even over exit status 0. The last two leave no file, so the
  // message is built from the way the process ended.
  const Case cases[] = {
      {"reports an error", "printf 'release changed; check for updates again' > \"$req.error\"\nexec sleep 30\n",
       "release changed; check for updates again"},
      {"reports an error and exits", "printf 'digest mismatch' > \"$req.error\"\nexit 0\n", "digest mismatch"},
      {"exits without a word", "exit 3\n", "update helper exited before preparing the update: exit status 3; see "},
      {"is killed", "kill -9 $$\n", "update helper exited before preparing the update: signal: killed; see "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram p(c.behaviour);
    bool quit = false;
    LogCapture log;
    // The forced exit is replaced by an empty function, so arming it wrongly could not end the
    // test program; the quit flag shows whether the application was asked to close.
    auto r = startPackageHelper(Context::background(), p.request,
                                {.executable = p.exe, .quit = [&] { quit = true; }, .armForcedExit = [](auto) {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_FALSE(quit);
    if (std::string(c.name).starts_with("reports"))
      EXPECT_TRUE(log.contains("[Updater] helper reported error: " + c.error));
    else
      EXPECT_TRUE(log.contains("[Updater] helper exited before preparing the update: "));
    // The helper that reports an error and then sleeps may still be running, so whatever was
    // started is ended and reaped before the next case.
    if (fs::exists(p.file("pid"))) {
      int pid = std::stoi(testsupport::readAll(p.file("pid")));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

TEST(UpdateHelperParent, CancellingKillsTheHelper) {
  FakeProgram p("sleep 300\n");
  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // Cancels only once the script is running, so that there is a helper to kill. The wait is
    // limited to 3000 times 5ms, or 15s; after that it cancels anyway, so the call below can
    // return and the thread can be joined.
    for (int i = 0; i < 3000 && !fs::exists(p.file("pid")); ++i) std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  auto r = startPackageHelper(ctx, p.request, {.executable = p.exe, .armForcedExit = [](auto) {}});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled));
  int pid = std::stoi(testsupport::readAll(p.file("pid")));
  // Checked straight after the call has returned, so ending the helper has to be part of
  // cancelling and not something left for later.
  EXPECT_FALSE(alive(pid)) << "the helper still runs";
}

namespace {

// A portable tree at version: a program, a data file and the receipt.
void portableTree(const fs::path& dir, const std::string& version, unsigned exeMode) {
  fs::create_directories(dir);
  testsupport::writeText(dir / "reelvane", "#!/bin/sh\nexit 0\n", exeMode);
  // The content differs by version, so a folder with files from two releases does not match either
  // receipt.
  testsupport::writeText(dir / "data.txt", "data of " + version + "\n", 0644);
  // Built once the other files are in place, since it describes the folder as it is at this
  // moment. A file changed later no longer matches its recorded checksum.
  auto receipt = buildInstallReceipt(dir.string(), version);
  ASSERT_TRUE(receipt.has_value());
  testsupport::writeText(dir / std::string(kReceiptFileName), *receipt, 0644);
}

// Gives a pid whose process has ended and been reaped, for use as the request's Parent: the helper
// then finds its parent gone and has nothing to wait for.
pid_t goneProcess() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

// An installation already running in the same folder (its lock held): the
// helper stops before "ready" and the installed version is untouched.
TEST_F(UpdateHelperFeed, ABusyInstallLockStopsTheHelperBeforeReady) {
  stageRelease(h);
  Json j = h.baseRequest(feedDoc());
  j["Parent"] = goneProcess();
  h.write(j);
  // Set before either side takes the lock, so that the test and the helper arrive at the same lock
  // file.
  ScopedEnv runtime("XDG_RUNTIME_DIR", h.data.sub("runtime"));
  auto other = InstallLock::take(h.app.path().string());
  ASSERT_EQ(other->state(), InstallLock::State::Held);
  auto r = runPackageHelper(h.request, helperOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "another installation of this application is in progress");
  EXPECT_FALSE(fs::exists(h.request + ".ready"));
  // The receipt for 0.4.53 still verifies, which shows that the files themselves are unchanged and
  // not merely that an error was returned.
  EXPECT_TRUE(verifyInstalledReceipt(h.app.path().string(), "reelvane", kOwnVersion).has_value());
}

TEST_F(UpdateHelperFeed, AFailureAfterReadySaysWhatIsReallyInstalled) {
  // The faults are listed in the order an update meets them: waiting for the application, moving
  // the files, checking the result, starting the new program.
  enum class Fault { ParentStays, RenameFails, TamperedAfterInstall, CannotStart };
  struct Case {
    const char* name;
    Fault fault;
    std::string error;   // prefix of request.json.error
    std::string notice;  // what the message says is installed
    // Empty where the folder matches no receipt afterwards, so there is no version to verify.
    std::string installedVersion;
  };
  const Case cases[] = {
      {"the application does not close", Fault::ParentStays,
       "application did not close; update cancelled: parent pid=", "The previous version is still installed. Start it again from the applications menu.", "0.4.53"},
      {"a rename fails and is rolled back", Fault::RenameFails,
       "installation failed; application was not restarted: injected",
       "The previous version is still installed. Start it again from the applications menu.",
       "0.4.53"},
      {"an installed file changes before the check", Fault::TamperedAfterInstall,
       "installed runtime verification failed; application was not restarted: installed checksum mismatch: data.txt",
       "The installation may be incomplete. If the application does not start, install it again.", ""},
      {"the new program cannot be started", Fault::CannotStart, "installed, but could not restart: fork/exec ",
       "The new version is installed but could not be started. Start it again from the applications menu.", "0.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperFolder hf;
    // Mode 0644 is stored in the archive and so reaches the installed program: the files install
    // and verify, and only starting the program fails.
    stageRelease(hf, c.fault == Fault::CannotStart ? 0644 : 0755);
    Json j = hf.baseRequest(feedDoc());
    Sleeper stays;
    j["Parent"] = c.fault == Fault::ParentStays ? stays.pid : goneProcess();
    hf.write(j);

    HelperOptions o = helperOptions();
    o.parentWait = 50ms;
    // Without this the sleeper would be taken for a stranger that has reused the pid, the wait
    // would succeed and the update would go ahead.
    if (c.fault == Fault::ParentStays) o.parentPid = [&] { return static_cast<int64_t>(stays.pid); };
    std::vector<std::pair<std::string, std::string>> shown;
    o.notice = [&](const std::string& t, const std::string& m) { shown.emplace_back(t, m); };
    if (c.fault == Fault::RenameFails)
      o.replaceStep = [](std::string_view s) -> Result<void> {
        // Failing exactly at the program's own rename exercises the rollback; the receipt check
        // for 0.4.53 at the end shows that the old files are back.
        if (s == "rename reelvane") return fail("injected");
        return {};
      };
    if (c.fault == Fault::TamperedAfterInstall)
      o.replaceStep = [&](std::string_view s) -> Result<void> {
        // By the cleanup step the new files are in place but not yet verified, so a change made
        // here is found by the check that follows and reported as a mismatch in data.txt.
        if (s == "cleanup") testsupport::writeText(hf.app.path() / "data.txt", "changed\n", 0644);
        return {};
      };
    ScopedEnv runtime("XDG_RUNTIME_DIR", hf.data.sub("runtime"));
    EXPECT_TRUE(HandleHelper({std::string(kHelperSwitch), hf.request}, o));
    setLogWriter({});

    // Ready was written in all four cases, so the application may already have closed. That is why
    // the helper has to show the failure itself, exactly once.
    EXPECT_EQ(testsupport::readAll(hf.request + ".ready"), "ready");
    std::string error = testsupport::readAll(hf.request + ".error");
    EXPECT_THAT(error, StartsWith(c.error));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Update failed");
    EXPECT_EQ(shown[0].second,
              "The update could not be installed: " + error + "\n\n" + c.notice + "\n\nDiagnostics: " + hf.work);
    if (!c.installedVersion.empty()) {
      EXPECT_TRUE(verifyInstalledReceipt(hf.app.path().string(), "reelvane", c.installedVersion).has_value());
    }
    // The lock is free again whatever happened.
    EXPECT_EQ(InstallLock::take(hf.app.path().string())->state(), InstallLock::State::Held);
  }
}

TEST(UpdateHelper, LaunchStartsTheNewVersionFromItsFolderDetachedWithACleanEnvironment) {
  TempDir app;
  std::string program = app.file("reelvane");
  // The session id is field 6 of the stat line, which cut can pick by spaces because the script's
  // name contains none. The output is written to a temporary name and renamed last, so "seen"
  // appears only when it is complete.
  testsupport::writeText(program,
                         "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; env; } > \"$d/seen.tmp\"\n"
                         "cut -d' ' -f6 /proc/$$/stat > \"$d/session\"\n"
                         "mv \"$d/seen.tmp\" \"$d/seen\"\n",
                         0755);
  // Two variables that must be dropped and one that must survive, all set in this process because
  // launch() is given nothing but the path.
  ScopedEnv installer("VOSSEL_INSTALL_DIR", "/somewhere");
  ScopedEnv image("APPIMAGE", "/home/u/Reelvane.AppImage");
  ScopedEnv kept("REELVANE_KEPT", "yes");
  auto pid = launch(program);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  int status = 0;
  // The new program is a child of this process, so waiting for it also guarantees that its files
  // are finished before they are read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::string seen = testsupport::readAll(app.file("seen"));
  EXPECT_THAT(seen, HasSubstr("args=0\n"));
  EXPECT_THAT(seen, HasSubstr("cwd=" + app.path().string() + "\n"));
  EXPECT_THAT(seen, HasSubstr("REELVANE_KEPT=yes"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("VOSSEL_")));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("APPIMAGE=")));
  // Its own pid as session id shows that the program was started detached, in a session of its
  // own.
  EXPECT_EQ(testsupport::readAll(app.file("session")), std::to_string(*pid) + "\n");

  // A program that cannot be executed has to come back as an error from launch() itself, not as a
  // pid whose process then fails.
  auto missing = launch(app.file("nothing-here"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("fork/exec " + app.file("nothing-here") + ": "));
}
