// Update diagnostics: log rotation at the threshold, installer output as
// lines, the previous-failure notice shown once, and the clean-up of old
// helper work folders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/desktop.h"
#include "core/json.h"
#include "support/fixtures.h"
#include "support/recording_desktop.h"
#include "update/diagnostics.h"

using namespace rv;
using namespace rv::update;
using rv::testsupport::RecordingDesktop;
using rv::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Grows the file with ftruncate, so 5 MiB needs no data to be written. O_TRUNC first drops what an
// earlier case left behind.
void makeSized(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Sets access and modification time to `seconds` before now. AT_SYMLINK_NOFOLLOW makes a link
// itself older and leaves its target alone.
void setAge(const std::string& path, int64_t seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A work folder with a request of the named application and parent.
std::string workFolder(const std::string& updates, const std::string& id, const std::string& name, int64_t parent,
                       int64_t age, bool error) {
  std::string dir = updates + "/update-" + id;
  fs::create_directories(dir);
  Json req = {{"Config", {{"Name", name}}}, {"Parent", parent}, {"Version", "0.5.0"}, {"Target", "/x/reelvane"}};
  testsupport::writeText(dir + "/request.json", dumpJson(req), 0600);
  // The presence of this file, not a field in the request, marks the helper as failed.
  if (error) testsupport::writeText(dir + "/request.json.error", "digest mismatch", 0600);
  // Must come after the write, which would set the time to now again. Only request.json is made
  // older; the folder and the error file keep their current times.
  setAge(dir + "/request.json", age);
  return dir;
}

TEST(UpdateDiagnostics, RotationHappensOnlyAboveFourMiB) {
  TempDir dir;
  struct Case {
    off_t size;
    bool rotated;
  };
  // 4 << 20 is 4194304 bytes: a log of exactly that size stays, and one of 4194305 is rotated.
  for (Case c : {Case{5 << 20, true}, Case{4 << 20, false}, Case{(4 << 20) + 1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    std::string log = dir.file("reelvane-update.log");
    fs::remove(log + ".1");
    // Seven bytes is a size no case uses, so the size of the .1 file tells whether it was replaced
    // (c.size) or left alone (7).
    makeSized(log + ".1", 7);  // an older generation is replaced
    makeSized(log, c.size);
    rotate(log);
    EXPECT_EQ(fs::exists(log), !c.rotated);
    EXPECT_EQ(fs::file_size(log + ".1"), c.rotated ? static_cast<uintmax_t>(c.size) : 7u);
  }
  rotate(dir.file("missing.log"));  // nothing to do, no error
}

TEST(UpdateDiagnostics, DurableLogWritesEveryPathAndFailsOnlyWhenAllFail) {
  TempDir dir;
  // The first path has no parent folder and cannot be opened; the second one alone is enough for
  // success.
  DurableLog log({dir.file("no-such-folder/a.log"), dir.file("b.log")});
  auto r = log.write("line\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(testsupport::readAll(dir.file("b.log")), "line\n");
  // Readable and writable by the owner only.
  EXPECT_EQ(fs::status(dir.file("b.log")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  DurableLog none({dir.file("x/a.log"), dir.file("y/b.log")});
  auto bad = none.write("z");
  ASSERT_FALSE(bad.has_value());
  // With no path left to write to, the error has to name both of them and not just the last.
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("x/a.log"));
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("y/b.log"));
}

TEST(UpdateDiagnostics, InstallerOutputIsLoggedLineByLine) {
  std::vector<std::string> lines;
  LineLog log([&](std::string_view l) { lines.emplace_back(l); });
  log.write("Unpacking reelvane\r\nSetting up");
  // Only the complete line comes out, without its carriage return. "Setting up" has no line end
  // yet and is held back for the next write.
  EXPECT_EQ(lines, std::vector<std::string>{"[Updater] setup: Unpacking reelvane"});
  log.write(" reelvane");
  // The installer may end without a line end; flush hands out what is still held back.
  log.flush();
  EXPECT_EQ(lines.back(), "[Updater] setup: Setting up reelvane");
  // The collected text is the raw output, with the line ends and without the prefix.
  EXPECT_EQ(log.all(), "Unpacking reelvane\r\nSetting up reelvane");
  // Nothing is pending any more, so a second flush must not add an empty line.
  log.flush();
  EXPECT_EQ(lines.size(), 2u);
}

TEST(UpdateDiagnostics, APreviousFailureIsShownOnceAndOnlyForThisApplication) {
  TempDir dir;
  std::string updates = dir.sub("updates");
  std::string ours = workFolder(updates, "aaaaaa", "Reelvane", 1, 10, true);
  std::string theirs = workFolder(updates, "bbbbbb", "Tomle", 1, 10, true);
  RecordingDesktop d;
  setDesktop(&d);
  showPreviousFailure("Reelvane", updates);
  // The second call stands for the next start. It stays silent because the first one left the
  // .reported file checked below.
  showPreviousFailure("Reelvane", updates);
  setDesktop(nullptr);
  ASSERT_EQ(d.shown.size(), 1u);
  EXPECT_EQ(d.shown[0].first, "Update did not complete");
  EXPECT_EQ(d.kinds[0], DialogKind::Error);
  EXPECT_EQ(d.shown[0].second, "digest mismatch\n\nDetails: " + ours + "/update.log");
  EXPECT_EQ(testsupport::readAll(ours + "/request.json.error.reported"), "reported");
  // The other application's failure must stay unmarked, or that application would not get to show
  // it.
  EXPECT_FALSE(fs::exists(theirs + "/request.json.error.reported"));
}

TEST(UpdateDiagnostics, CleanUpRemovesOnlyFinishedHelpersOfThisApplication) {
  TempDir dir;
  std::string updates = dir.sub("updates");
  const int64_t day = 86400, week = 604800;
  // 999999999 is above the highest process id Linux hands out, so this parent cannot be running.
  // Two days of age and no error make the folder ready for removal.
  std::string old = workFolder(updates, "old000", "Reelvane", 999999999, 2 * day, false);
  std::string fresh = workFolder(updates, "fresh0", "Reelvane", 999999999, 3600, false);
  // As old as `old`, but its parent is this very test process, so the helper's application still
  // counts as running.
  std::string alive = workFolder(updates, "alive0", "Reelvane", ::getpid(), 2 * day, false);
  // A failed helper is kept longer so that its details can be read: two days is too early, while
  // the eight days of the next folder are enough.
  std::string failedRecent = workFolder(updates, "fail00", "Reelvane", 999999999, 2 * day, true);
  std::string failedOld = workFolder(updates, "fail01", "Reelvane", 999999999, week + day, true);
  std::string other = workFolder(updates, "other0", "Tomle", 999999999, 2 * day, false);
  // A link named like a work folder, pointing at a folder that must survive;
  // and a link inside an old folder whose target must survive.
  std::string outside = dir.sub("keep");
  testsupport::writeText(outside + "/precious", "x");
  // Apart from being reached through a link, this folder meets the conditions for removal (dead
  // parent, two days old, right name), so only the link check can save it.
  std::string linked = workFolder(dir.path().string(), "target", "Reelvane", 999999999, 2 * day, false);
  fs::create_directory_symlink(linked, updates + "/update-linked");
  // `old` is removed with this link inside; the removal must delete the link and not walk through
  // it.
  fs::create_directory_symlink(outside, old + "/link-out");

  cleanCompletedHelpers("Reelvane", updates);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(failedOld));
  for (const std::string& kept : {fresh, alive, failedRecent, other}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(updates + "/update-linked"));
  EXPECT_TRUE(fs::exists(linked + "/request.json"));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
}

}  // namespace
