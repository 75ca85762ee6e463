// replaceBundle and recoverInterruptedReplace: the installation is always
// exactly the old version or exactly the new one -- after a failure of any
// rename, a full disk, or the process killed at any step, once the next start
// has recovered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/hash.h"
#include "support/fixtures.h"
#include "update/install.h"
#include "update/receipt.h"

namespace rv::update {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::readAll;
using rv::testsupport::TempDir;
using rv::testsupport::writeText;
using ::testing::HasSubstr;

// The steps' fault injection: every replacement and recovery below runs
// with this hook (unset: none), as the helper passes its options' hook.
ReplaceStepHook g_injected;
void injectSteps(ReplaceStepHook hook) { g_injected = std::move(hook); }

// What an installation folder holds: every file with its digest and mode,
// every folder, and anything else by kind.
struct Snapshot {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::set<std::string> others;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) s.folders.insert(rel);
    else if (S_ISREG(st.st_mode))
      s.files[rel] = fmt::format("{:o} {}", st.st_mode & 07777, sha256Hex(readAll(it->path())));
    else s.others.insert(rel);
    if (S_ISLNK(st.st_mode)) it.disable_recursion_pending();
  }
  return s;
}

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [k, v] : s.files) out += k + " " + v + "\n";
  for (const auto& f : s.folders) out += f + "/\n";
  for (const auto& o : s.others) out += o + " (other)\n";
  return out;
}

void writeReceipt(const fs::path& dir, const std::string& version) {
  auto text = buildInstallReceipt(dir.string(), version);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  writeText(dir / kReceiptFileName, *text);
}

// Version 1 installed, version 2 as a payload: 25 files, changed, unchanged,
// new ones in new folders, and files only the installation has.
struct Bundles {
  TempDir tmp;
  fs::path install = tmp.sub("app");
  fs::path payload = tmp.sub("payload");
  Snapshot oldTree, newTree;

  explicit Bundles(const fs::path& installDir = {}) {
    if (!installDir.empty()) install = installDir;
    writeText(install / "reelvane", "#!/bin/sh\necho 1\n", 0755);
    writeText(install / "ffmpeg", "ffmpeg 1", 0755);
    writeText(install / "README.txt", "readme 1");
    for (int i = 0; i < 8; ++i) writeText(install / fmt::format("lib/lib{}.so.1", i), fmt::format("lib {} v1", i));
    writeText(install / "legal/NOTICES.txt", "notices 1");
    writeText(install / "lib/only-old.so", "kept");     // the payload lacks it
    writeText(install / "user-settings.txt", "mine");  // the user's
    writeReceipt(install, "1.0.0");

    writeText(payload / "reelvane", "#!/bin/sh\necho 2\n", 0755);
    writeText(payload / "ffmpeg", "ffmpeg 1", 0755);  // unchanged
    writeText(payload / "README.txt", "readme 2", 0600);
    for (int i = 0; i < 8; ++i) writeText(payload / fmt::format("lib/lib{}.so.1", i), fmt::format("lib {} v2", i));
    writeText(payload / "legal/NOTICES.txt", "notices 2");
    for (int i = 0; i < 5; ++i) writeText(payload / fmt::format("plugins/p{}/plugin.so", i), fmt::format("plugin {}", i));
    for (int i = 0; i < 5; ++i) writeText(payload / fmt::format("share/s{}.dat", i), fmt::format("share {}", i));
    writeText(payload / "lib/extra/libnew.so", "new");
    writeReceipt(payload, "2.0.0");

    oldTree = snapshot(install);
    // The new tree: the old one with every payload file laid over it.
    newTree = oldTree;
    Snapshot p = snapshot(payload);
    for (const auto& [k, v] : p.files) newTree.files[k] = v;
    newTree.folders.insert(p.folders.begin(), p.folders.end());
  }

  Result<void> replace() { return replaceBundle(payload.string(), install.string(), "reelvane", "2.0.0", g_injected); }
  bool stagingLeft() const {
    for (auto& e : fs::directory_iterator(install))
      if (e.path().filename().string().starts_with(kStagingPrefix)) return true;
    return false;
  }
  // Exactly one of the two versions, and nothing of the update left over.
  std::string state() const {
    Snapshot now = snapshot(install);
    if (now == oldTree) return "old";
    if (now == newTree) return "new";
    return "neither:\n" + describe(now);
  }
};

struct HookReset {
  ~HookReset() { injectSteps(nullptr); }
};

TEST(ReplaceBundle, InstallsEveryPayloadFileAndLeavesTheRestAlone) {
  Bundles b;
  auto r = b.replace();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(b.state(), "new");
  EXPECT_FALSE(b.stagingLeft());
  EXPECT_EQ(readAll(b.install / "user-settings.txt"), "mine");
  EXPECT_TRUE(verifyInstalledReceipt(b.install.string(), "reelvane", "2.0.0").has_value());
  // Nothing to recover afterwards.
  EXPECT_TRUE(recoverInterruptedReplace(b.install.string(), g_injected).has_value());
  EXPECT_EQ(b.state(), "new");
}

TEST(ReplaceBundle, RefusesAPayloadThatIsNotWhatItsReceiptSaysBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(Bundles&)> spoil;
    std::string version;
    std::string error;
  };
  std::vector<Case> cases = {
      {"changed file", [](Bundles& b) { writeText(b.payload / "lib/lib3.so.1", "tampered"); }, "2.0.0",
       "staged update does not match its receipt: installed checksum mismatch: lib/lib3.so.1"},
      {"file not in the receipt", [](Bundles& b) { writeText(b.payload / "lib/unlisted.so", "x"); }, "2.0.0",
       "staged update does not match its receipt: unlisted file lib/unlisted.so"},
      {"other version", [](Bundles&) {}, "3.0.0",
       "staged update does not match its receipt: installation receipt does not describe reelvane version 3.0.0"},
      {"symbolic link", [](Bundles& b) { fs::create_symlink("/etc/passwd", b.payload / "lib/evil"); }, "2.0.0",
       "symbolic link in update"},
      {"staging name", [](Bundles& b) { writeText(b.payload / ".vossel-update-x/journal", "x"); }, "2.0.0",
       "unsupported portable update entry"},
  };
  for (const Case& c : cases) {
    Bundles b;
    c.spoil(b);
    auto r = replaceBundle(b.payload.string(), b.install.string(), "reelvane", c.version, g_injected);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(b.state(), "old") << c.name;
    EXPECT_FALSE(b.stagingLeft()) << c.name;
  }
}

TEST(ReplaceBundle, ALinkedFolderInTheInstallationFailsAndRollsBackWhatWasReplaced) {
  Bundles b;
  // "plugins" (sorted after lib/ and legal/) points elsewhere: by the time it
  // is reached, other files have been replaced already.
  TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), b.install / "plugins");
  b.oldTree = snapshot(b.install);
  auto r = b.replace();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("unsafe install directory: " + (b.install / "plugins").string()));
  EXPECT_EQ(b.state(), "old");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(b.stagingLeft());
}

TEST(ReplaceBundle, RefusesToReplaceWhatIsNotAFileAndRollsBack) {
  Bundles b;
  fs::create_directories(b.install / "share/s2.dat");  // a folder where the payload has a file
  b.oldTree = snapshot(b.install);
  auto r = b.replace();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("refusing to overwrite non-file: " + (b.install / "share/s2.dat").string()));
  EXPECT_EQ(b.state(), "old");
}

TEST(ReplaceBundle, AFailedRenameOfAnyFileRollsBackToTheOldVersion) {
  HookReset reset;
  Bundles probe;
  std::vector<std::string> renames;
  injectSteps([&](std::string_view step) -> Result<void> {
    if (step.starts_with("rename ")) renames.emplace_back(step);
    return {};
  });
  ASSERT_TRUE(probe.replace().has_value());
  ASSERT_EQ(renames.size(), probe.newTree.files.size() - 2) << "one rename per payload file";

  for (const std::string& failing : renames) {
    Bundles b;
    injectSteps([&](std::string_view step) -> Result<void> {
      if (step == failing) return fail(errnoError("rename", EIO));
      return {};
    });
    auto r = b.replace();
    ASSERT_FALSE(r.has_value()) << failing;
    EXPECT_THAT(r.error().message(), HasSubstr("Input/output error")) << failing;
    EXPECT_EQ(b.state(), "old") << failing;
    EXPECT_FALSE(b.stagingLeft()) << failing;
  }
}

TEST(ReplaceBundle, AFailedRollBackKeepsTheBackupSaysWhereAndIsFinishedAtTheNextStart) {
  HookReset reset;
  Bundles b;
  injectSteps([&](std::string_view step) -> Result<void> {
    if (step == "rename share/s0.dat") return fail("disk gone");
    if (step == "restore lib/lib5.so.1") return fail("still gone");
    return {};
  });
  auto r = b.replace();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("disk gone; rollback failed: still gone; backup retained at " +
                                             (b.install / std::string(kStagingPrefix)).string()));
  ASSERT_TRUE(b.stagingLeft());
  injectSteps(nullptr);
  auto rec = recoverInterruptedReplace(b.install.string(), g_injected);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(b.state(), "old");
  EXPECT_FALSE(b.stagingLeft());
}

TEST(ReplaceBundle, FirstFinishesAnEarlierInterruptedUpdateAndStopsWhenThatFails) {
  HookReset reset;
  Bundles b;
  // An update whose backups cannot be put back, and that stays so for now.
  injectSteps([](std::string_view step) -> Result<void> {
    if (step == "rename share/s0.dat") return fail("disk gone");
    if (step.starts_with("restore ")) return fail("still gone");
    return {};
  });
  EXPECT_FALSE(b.replace().has_value());
  ASSERT_TRUE(b.stagingLeft());
  // No new update starts over the mix.
  auto blocked = b.replace();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message(), HasSubstr("could not be rolled back: still gone; backup retained at"));
  EXPECT_NE(b.state(), "new");
  // Once it can, the earlier update is rolled back and this one runs.
  injectSteps(nullptr);
  auto r = b.replace();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(b.state(), "new");
  EXPECT_FALSE(b.stagingLeft());
}

// Runs replaceBundle (or the recovery) in a child that kills itself at step
// `at` (1-based). True when the child reached that step and died there.
bool killedAt(int at, const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    injectSteps([&](std::string_view) -> Result<void> {
      if (++count == at) ::raise(SIGKILL);
      return {};
    });
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ReplaceBundle, KilledAtEveryStepTheNextStartHasExactlyTheOldOrTheNewVersion) {
  std::set<std::string> outcomes;
  int points = 0;
  for (int at = 1;; ++at) {
    Bundles b;
    bool killed = killedAt(at, [&] { return b.replace().has_value(); });
    if (!killed) {
      EXPECT_EQ(b.state(), "new") << "the run without a kill";
      break;
    }
    ++points;
    auto r = recoverInterruptedReplace(b.install.string(), g_injected);
    ASSERT_TRUE(r.has_value()) << "killed at step " << at << ": " << r.error().message();
    std::string state = b.state();
    ASSERT_TRUE(state == "old" || state == "new") << "killed at step " << at << ": " << state;
    EXPECT_FALSE(b.stagingLeft()) << "killed at step " << at;
    EXPECT_TRUE(verifyInstalledReceipt(b.install.string(), "reelvane", state == "old" ? "1.0.0" : "2.0.0").has_value());
    outcomes.insert(state);
  }
  RecordProperty("killPoints", points);
  EXPECT_GE(points, 50);
  // Early kills roll back, a kill after the last rename finishes.
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
}

TEST(ReplaceBundle, ARecoveryThatIsItselfKilledIsFinishedByTheNextOne) {
  int recoveryPoints = 0;
  for (int at = 1; at < 200; at += 9) {
    Bundles b;
    if (!killedAt(at, [&] { return b.replace().has_value(); })) break;
    for (int rat = 1;; ++rat) {
      // Each round starts from the same interrupted update.
      TempDir copy;
      fs::path inst = copy.path() / "app";
      fs::copy(b.install, inst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      if (!killedAt(rat, [&] { return recoverInterruptedReplace(inst.string(), g_injected).has_value(); })) break;
      ++recoveryPoints;
      auto r = recoverInterruptedReplace(inst.string(), g_injected);
      ASSERT_TRUE(r.has_value()) << at << "/" << rat << ": " << r.error().message();
      Snapshot now = snapshot(inst);
      ASSERT_TRUE(now == b.oldTree || now == b.newTree) << at << "/" << rat << ":\n" << describe(now);
    }
  }
  RecordProperty("recoveryKillPoints", recoveryPoints);
  EXPECT_GT(recoveryPoints, 0);
}

// A full disk at every point where the update needs a new block or inode:
// a small tmpfs (as root), otherwise an injected ENOSPC at every step.
TEST(ReplaceBundle, AFullDiskAtAnyPointLeavesTheOldOrTheNewVersion) {
  TempDir probeDir;
  std::string mnt = probeDir.sub("mnt");
  bool tmpfs = ::geteuid() == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") == 0;
  if (tmpfs) ::umount2(mnt.c_str(), MNT_DETACH);
  std::set<std::string> outcomes;
  if (tmpfs) {
    // Measure what the old installation alone takes, then give it a little more each round.
    auto usage = [&](const std::string& opts, std::function<void(const fs::path&)> fn) {
      EXPECT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()), 0) << opts;
      fn(mnt);
      EXPECT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
    };
    long baseInodes = 0, baseBlocks = 0;
    usage("size=4m", [&](const fs::path& m) {
      Bundles b(m / "app");
      struct ::statvfs vfs {};
      ::statvfs(m.c_str(), &vfs);
      baseInodes = static_cast<long>(vfs.f_files - vfs.f_ffree);
      baseBlocks = static_cast<long>(vfs.f_blocks - vfs.f_bfree);
    });
    ASSERT_GT(baseInodes, 0);
    int rounds = 0;
    // Too few inodes: at each inode the update needs (staging folders, copies, the journal, new folders).
    for (long extra = 1; extra < 60; ++extra) {
      bool done = false;
      usage(fmt::format("size=4m,nr_inodes={}", baseInodes + extra), [&](const fs::path& m) {
        Bundles b(m / "app");
        auto r = b.replace();
        if (r) done = true;
        else EXPECT_THAT(r.error().message(), HasSubstr("No space left on device")) << extra;
        std::string state = b.state();
        EXPECT_TRUE(state == "old" || state == "new") << "inodes +" << extra << ": " << state;
        outcomes.insert(state);
        ++rounds;
      });
      if (done) break;
    }
    // Too few blocks: at each block the copies and the journal need.
    for (long extra = 1; extra < 60; ++extra) {
      bool done = false;
      long pages = baseBlocks + extra;
      usage(fmt::format("size={}k", pages * 4), [&](const fs::path& m) {
        Bundles b(m / "app");
        auto r = b.replace();
        if (r) done = true;
        std::string state = b.state();
        EXPECT_TRUE(state == "old" || state == "new") << "pages +" << extra << ": " << state;
        outcomes.insert(state);
        ++rounds;
      });
      if (done) break;
    }
    RecordProperty("tmpfsRounds", rounds);
    EXPECT_GT(rounds, 10);
  } else {
    HookReset reset;
    for (int at = 1;; ++at) {
      Bundles b;
      int count = 0;
      injectSteps([&](std::string_view) -> Result<void> {
        if (++count == at) return fail(errnoError("write", ENOSPC));
        return {};
      });
      auto r = b.replace();
      injectSteps(nullptr);
      if (r) break;
      ASSERT_TRUE(recoverInterruptedReplace(b.install.string(), g_injected).has_value());
      std::string state = b.state();
      EXPECT_TRUE(state == "old" || state == "new") << at << ": " << state;
      outcomes.insert(state);
    }
  }
  EXPECT_TRUE(outcomes.contains("old"));
}

TEST(RecoverInterruptedReplace, LeavesLinksAndForeignFoldersAloneAndRemovesUnstartedStaging) {
  Bundles b;
  TempDir elsewhere;
  writeText(elsewhere.path() / "journal", "reelvane-replace-journal 1\nready\n");
  fs::create_symlink(elsewhere.path(), b.install / ".vossel-update-link");
  // Staging that never got as far as its plan: nothing was touched.
  writeText(b.install / ".vossel-update-early/new/reelvane", "partial");
  auto r = recoverInterruptedReplace(b.install.string(), g_injected);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fs::exists(b.install / ".vossel-update-early"));
  EXPECT_TRUE(fs::is_symlink(b.install / ".vossel-update-link"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "journal"));
  EXPECT_TRUE(recoverInterruptedReplace((b.tmp.path() / "missing").string()).has_value());
}

}  // namespace
}  // namespace rv::update
