// Start-up refuses to run while a setup installs into the program's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/fixtures.h"
#include "update/bootstrap.h"

namespace fs = std::filesystem;
using namespace rv::update;

namespace {

// Points XDG_RUNTIME_DIR at a temporary folder, because setupLockPath builds its path from that
// variable. The destructor body runs before `dir` is destroyed, so the variable is put back while
// the folder still exists.
struct RuntimeDir {
  rv::testsupport::TempDir dir;
  std::string saved;
  // Separates a variable that was unset from one that was set but empty; only the first is unset
  // again afterwards.
  bool had = false;
  RuntimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) had = true, saved = v;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  ~RuntimeDir() {
    if (had) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

// fn() returns a callback that holds `this`, so the Notices object must outlive its users. Several
// callbacks from one object add to the same list.
struct Notices {
  std::vector<std::pair<std::string, std::string>> shown;
  Notice fn() {
    return [this](const std::string& t, const std::string& m) { shown.emplace_back(t, m); };
  }
};

}  // namespace

TEST(SetupLock, NameIsTheUpperHexDigestOfTheLowerCasedFolder) {
  // A literal, not a recomputed digest, so a change to the prefix, the hash or the letter case
  // fails here.
  EXPECT_EQ(setupLockName("/opt/reelvane"), "REELVANE-install-9E227172B1A4CBBB2BD444CC022CBEE702EC1C367FD6C9E681EB2191173938C4");
  // Two spellings that differ only in case must meet at one lock.
  EXPECT_EQ(setupLockName("/Opt/ReelVane"), setupLockName("/opt/reelvane"));
  EXPECT_NE(setupLockName("/opt/reelvane2"), setupLockName("/opt/reelvane"));
  RuntimeDir rd;
  EXPECT_EQ(setupLockPath("/opt/reelvane"), rd.dir.path().string() + "/REELVANE-install-9E227172B1A4CBBB2BD444CC022CBEE702EC1C367FD6C9E681EB2191173938C4.lock");
}

TEST(SetupLock, OnlyAHeldOrUnreadableLockStopsTheStart) {
  enum class State { Missing, Abandoned, Held, HeldForAnotherFolder, Symlink };
  struct Case {
    const char* name;
    State state;
    bool inProgress;
  };
  const Case cases[] = {
      {"no lock file", State::Missing, false},
      {"a lock a finished setup left", State::Abandoned, false},
      {"a setup holds it", State::Held, true},
      {"a setup installs elsewhere", State::HeldForAnotherFolder, false},
      {"the lock is a link", State::Symlink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeDir rd;
    const std::string folder = "/opt/reelvane";
    // The lock is taken under this folder's name while the checks below ask about `folder`, so a
    // setup elsewhere must not count.
    const std::string lockFor = c.state == State::HeldForAnotherFolder ? "/opt/other" : folder;
    int holder = -1;
    if (c.state == State::Symlink) {
      // The target exists and nobody locks it, so the refusal can only come from the lock path
      // being a link.
      std::ofstream(rd.dir.file("target")) << "";
      fs::create_symlink(rd.dir.file("target"), setupLockPath(lockFor));
    } else if (c.state != State::Missing) {
      holder = ::open(setupLockPath(lockFor).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(holder, 0);
      // An abandoned lock is just the file without flock. The lock belongs to this open file and
      // not to the process, so the checks conflict with it even though they run in the same
      // process.
      if (c.state != State::Abandoned) ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    Notices n;
    EXPECT_EQ(installationInProgress(folder, n.fn()), c.inProgress);
    // 1 is the exit code to stop with; nullopt lets the program start.
    EXPECT_EQ(Bootstrap({.exeFolder = folder, .notice = n.fn()}), c.inProgress ? std::optional<int>(1) : std::nullopt);
    if (c.inProgress) {
      // Two notices, one from installationInProgress and one from Bootstrap, as both write to `n`.
      ASSERT_EQ(n.shown.size(), 2u);
      EXPECT_EQ(n.shown[0].first, "Setup in progress");
      EXPECT_EQ(n.shown[0].second, "Setup is installing this application. Start it again when setup has finished.");
    } else {
      EXPECT_TRUE(n.shown.empty());
    }
    // Checking never takes the lock away from the setup.
    if (c.state == State::Held) {
      // Opening the file again gives an independent claim on the lock. The non-blocking attempt
      // must fail; it would succeed if the checks had released the holder's lock.
      int other = ::open(setupLockPath(folder).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(other, 0);
      EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
      ::close(other);
    }
    if (holder >= 0) ::close(holder);
  }
}
