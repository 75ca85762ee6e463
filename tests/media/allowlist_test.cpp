/*
 * Exercises the allow list that decides which paths are accepted: a test allows a file or a
 * folder, then asks about paths in and around it. For each test SetUp builds a small tree under
 * root, including near misses such as a sibling folder whose name begins like the allowed one. The
 * allow list itself comes from the base fixture, and nothing under media is allowed until a test
 * does so.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "media_files_support.h"

namespace rv::mediafiles {
namespace {

class AllowListTest : public MediaFilesTest {
protected:
  void SetUp() override {
    // The base fixture goes first because the paths below are built from root.
    MediaFilesTest::SetUp();
    media = root / "media";
    fs::create_directories(media / "sub");
    fs::create_directories(root / "media-x");
    fs::create_directories(root / "outside");
    for (auto p : {media / "a.mp4", media / "b.mp4", media / "sub" / "c.mp4", media / "..x.mp4",
                   media / "sub" / "..y.mp4", root / "media-x" / "d.mp4", root / "outside" / "e.mp4"})
      writeText(p, "data");
  }
  bool allowed(const fs::path& p) { return allow.IsAllowed(p.string()); }
  fs::path media;
};

TEST_F(AllowListTest, PickedFileAllowsItsFolderTree) {
  EXPECT_FALSE(allowed(media / "a.mp4"));
  allow.AllowFile((media / "a.mp4").string());
  struct Case {
    fs::path path;
    bool want;
  } cases[] = {
      {media / "a.mp4", true},
      {media / "b.mp4", true},
      {media / "sub" / "c.mp4", true},
      {media, true},  // the folder itself (the route then answers "is a directory")
      {media / "sub" / "..y.mp4", true},
      {media / "..x.mp4", false},  // two leading dots directly inside the folder
      {root / "media-x" / "d.mp4", false},
      {root / "outside" / "e.mp4", false},
      {root, false},
      {media / "missing.mp4", false},
      {media / "sub" / ".." / ".." / "outside" / "e.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.path), c.want) << c.path;
}

TEST_F(AllowListTest, AllowedFileItselfIsAllowedEvenWithTwoDots) {
  // Same name that the table above refuses, but here it is the file handed to AllowFile, so it
  // passes by itself while its folder is allowed as usual.
  allow.AllowFile((media / "..x.mp4").string());
  EXPECT_TRUE(allowed(media / "..x.mp4"));
  EXPECT_TRUE(allowed(media / "a.mp4"));
}

TEST_F(AllowListTest, OnlyFileAllowsNotItsFolder) {
  allow.AllowOnlyFile((media / "a.mp4").string());
  EXPECT_TRUE(allowed(media / "a.mp4"));
  EXPECT_FALSE(allowed(media / "b.mp4"));
  EXPECT_FALSE(allowed(media));
  // Nor a file whose name only starts with it.
  writeText(media / "a.mp4.txt", "x");
  // A folder whose name merely begins with the allowed file's name: comparing plain string
  // prefixes would let its contents through.
  fs::create_directories(media / "a.mp4.d");
  writeText(media / "a.mp4.d" / "x.mp4", "x");
  EXPECT_FALSE(allowed(media / "a.mp4.txt"));
  EXPECT_FALSE(allowed(media / "a.mp4.d" / "x.mp4"));
}

TEST_F(AllowListTest, MissingPathsAreNeverAllowed) {
  // The service's temporary directory is allowed from the start.
  writeText(systmp / "present.png", "x");
  EXPECT_TRUE(allowed(systmp / "present.png"));
  EXPECT_FALSE(allowed(systmp / "absent.png"));
  EXPECT_FALSE(allowed(systmp / "reelvane-drops" / "absent.png"));
  // Allowing a file that does not exist is accepted without complaint, yet the file is still
  // refused, because existence is checked when the path is asked about.
  allow.AllowFile((media / "gone.mp4").string());
  EXPECT_FALSE(allowed(media / "gone.mp4"));
  EXPECT_FALSE(allow.IsAllowed(""));
  // The length 12 covers the 11 characters and the NUL after them, which the plain const char*
  // constructor would drop.
  EXPECT_FALSE(allow.IsAllowed(std::string("/etc/passwd\0", 12)));
}

TEST_F(AllowListTest, SymbolicLinksAreJudgedByTheirTarget) {
  allow.AllowDir(media.string());
  fs::create_symlink(root / "outside" / "e.mp4", media / "escape.mp4");
  fs::create_directory_symlink(root / "outside", media / "escape-dir");
  fs::create_symlink(media / "a.mp4", root / "outside" / "inward.mp4");
  EXPECT_FALSE(allowed(media / "escape.mp4"));
  EXPECT_FALSE(allowed(media / "escape-dir" / "e.mp4"));
  EXPECT_TRUE(allowed(root / "outside" / "inward.mp4")) << "a link from outside to an allowed file";

  // A folder allowed through a link is stored resolved.
  fs::create_directory_symlink(root / "media-x", root / "alias");
  allow.AllowDir((root / "alias").string());
  EXPECT_TRUE(allowed(root / "media-x" / "d.mp4"));
}

TEST_F(AllowListTest, FolderAllowedBeforeItExists) {
  // The folder is allowed while it is missing, so the entry has to hold once the folder appears.
  allow.AllowDir((root / "later").string());
  fs::create_directories(root / "later");
  writeText(root / "later" / "f.mp4", "x");
  EXPECT_TRUE(allowed(root / "later" / "f.mp4"));
}

TEST_F(AllowListTest, RelativePathsAreMadeAbsolute) {
  auto old = fs::current_path();
  fs::current_path(media);
  allow.AllowFile("a.mp4");
  EXPECT_TRUE(allow.IsAllowed("sub/c.mp4"));
  EXPECT_FALSE(allow.IsAllowed("../outside/e.mp4"));
  // The working directory belongs to the whole process, so it is put back. The lookup after it
  // shows that "a.mp4" was resolved when it was added, not when it was asked about.
  fs::current_path(old);
  EXPECT_TRUE(allowed(media / "b.mp4"));
}

TEST_F(AllowListTest, ReadersAndWritersRunTogether) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 16; ++i) {
    dirs.push_back(root / ("d" + std::to_string(i)));
    fs::create_directories(dirs.back());
    writeText(dirs.back() / "f.mp4", "x");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    // The reader asks about a path that is never allowed while the main thread adds 16 folders, so
    // a single yes counts as wrong.
    while (!stop)
      if (allowed(root / "outside" / "e.mp4")) ++wrong;
  });
  for (const auto& d : dirs) allow.AllowFile((d / "f.mp4").string());
  stop = true;
  // Joining first means that no lookup is still running when the count is read.
  reader.join();
  EXPECT_EQ(wrong, 0);
  for (const auto& d : dirs) EXPECT_TRUE(allowed(d / "f.mp4"));
}

}  // namespace
}  // namespace rv::mediafiles
