#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/hash.h"

namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("rv-files-" + rv::randomHex(6));
  fs::create_directories(dir);
  std::string target = (dir / "prefs.json").string();
  ASSERT_TRUE(rv::writeFileAtomic(target, "one"));
  ASSERT_TRUE(rv::writeFileAtomic(target, "two"));
  EXPECT_EQ(*rv::readFile(target), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(rv::writeFileAtomic((dir / "missing" / "x").string(), "x"));
  fs::remove_all(dir);
}

TEST(Hash, Sha256AndBase64) {
  EXPECT_EQ(rv::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rv::base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*rv::base64Decode("aGVsbG8="), "hello");
  EXPECT_FALSE(rv::base64Decode("aGV*bG8="));
  EXPECT_FALSE(rv::base64Decode("aGVsbG8"));
}

// A link anywhere in the path makes the open fail, so a folder swapped for a
// link after a check cannot lead elsewhere.
TEST(Files, OpenWithoutLinksRefusesLinksInAnyComponent) {
  fs::path dir = fs::temp_directory_path() / ("rv-nolinks-" + rv::randomHex(6));
  fs::create_directories(dir / "real" / "sub");
  { std::ofstream(dir / "real" / "sub" / "f.txt") << "x"; }
  fs::create_directory_symlink(dir / "real", dir / "dirlink");
  fs::create_symlink(dir / "real" / "sub" / "f.txt", dir / "real" / "sub" / "filelink");
  struct Case {
    fs::path path;
    int error;  // 0: opens
  } cases[] = {
      {dir / "real" / "sub" / "f.txt", 0},
      {dir / "dirlink" / "sub" / "f.txt", ELOOP},
      {dir / "real" / "sub" / "filelink", ELOOP},
      {dir / "real" / "sub" / "missing", ENOENT},
      {"relative/f.txt", EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    int fd = rv::openWithoutLinks(c.path.string(), O_RDONLY);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.path;
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
    }
    if (fd >= 0) ::close(fd);
  }
  fs::remove_all(dir);
}
