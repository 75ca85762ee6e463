#include "core/files.h"

#include <gtest/gtest.h>

#include <filesystem>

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
