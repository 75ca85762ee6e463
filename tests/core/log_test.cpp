/*
 * Drives the process-wide logger against real files and checks what lands on disk: rotation at
 * start, banner and line format, file mode, and escaping. Tests that need a file make their own
 * temporary directory, start the log there with initLogFileIn and then inspect reelvane.log. logf
 * and logLine take no handle, so a test has to start the log in its own directory before it writes
 * and reads back.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/files.h"

namespace fs = std::filesystem;

namespace {

fs::path freshDir() {
  // The random suffix keeps runs that share the temp directory from finding each other's logs.
  fs::path d = fs::temp_directory_path() / ("rv-log-" + rv::randomHex(6));
  fs::create_directories(d);
  return d;
}

void writeBytes(const fs::path& p, size_t n, char c) {
  std::ofstream(p, std::ios::binary) << std::string(n, c);
}

}  // namespace

TEST(Log, RotatesAtTwoMebibytesExactly) {
  struct Case { size_t size; bool rotated; };
  // 2 * 1024 * 1024 is 2097152: a file of that size rotates, one byte less does not.
  for (Case c : {Case{2097151, false}, Case{2097152, true}}) {
    fs::path dir = freshDir();
    writeBytes(dir / "reelvane.log", c.size, 'a');
    ASSERT_TRUE(rv::initLogFileIn(dir.string(), "0.4.53"));
    EXPECT_EQ(fs::exists(dir / "reelvane.log.1"), c.rotated) << c.size;
    auto size = fs::file_size(dir / "reelvane.log");
    // After a rotation the new file holds little more than the banner; without one the banner is
    // appended, so the file grows past its old size.
    if (c.rotated) EXPECT_LT(size, 200u);
    else EXPECT_GT(size, c.size);
    fs::remove_all(dir);
  }
}

TEST(Log, SecondRotationReplacesPredecessor) {
  fs::path dir = freshDir();
  writeBytes(dir / "reelvane.log.1", 10, 'o');
  writeBytes(dir / "reelvane.log", rv::kLogRotateSize, 'n');
  ASSERT_TRUE(rv::initLogFileIn(dir.string(), "1"));
  // Appending to the old 10-byte predecessor would give 10 bytes more, and keeping it would give
  // 10.
  EXPECT_EQ(fs::file_size(dir / "reelvane.log.1"), rv::kLogRotateSize);
  fs::remove_all(dir);
}

TEST(Log, BannerAndLineFormat) {
  for (auto [version, shown] : {std::pair{"0.4.53", "0.4.53"}, std::pair{"", "dev"}}) {
    fs::path dir = freshDir();
    ASSERT_TRUE(rv::initLogFileIn(dir.string(), version));
    rv::logf("[App] hello {}", 42);
    // The log is still open here, so a line must be readable from the file as soon as logf
    // returns.
    auto text = *rv::readFile((dir / "reelvane.log").string());
    std::regex banner(std::string(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} --- Reelvane )") + shown +
                      R"( starting \(linux\) at \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) ---\n)"
                      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[App\] hello 42\n$)");
    EXPECT_TRUE(std::regex_match(text, banner)) << text;
    // Mode 0600 exactly, with no bits for group or others.
    EXPECT_EQ(fs::status(dir / "reelvane.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir);
  }
}

// A value holding a newline and a fake entry stays inside its own line.
TEST(Log, ControlCharactersInValuesAreEscaped) {
  fs::path dir = freshDir();
  ASSERT_TRUE(rv::initLogFileIn(dir.string(), "1"));
  rv::logf("[Video] audio {}", "/tmp/a.wav\n2026/01/01 00:00:00 [App] forged\r\t\x1b[31m\x7f");
  rv::logLine("ends with a newline\n");
  auto text = *rv::readFile((dir / "reelvane.log").string());
  auto lines = std::count(text.begin(), text.end(), '\n');
  // Banner, video line and logLine make three; a raw newline from the value would make four.
  EXPECT_EQ(lines, 3) << text;
  EXPECT_NE(text.find(R"([Video] audio /tmp/a.wav\n2026/01/01 00:00:00 [App] forged\r\t\x1b[31m\x7f)" "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ends with a newline\n"), std::string::npos);
  EXPECT_EQ(text.find("\\n\n"), std::string::npos);  // the trailing newline is not escaped
  fs::remove_all(dir);
}

TEST(Log, MissingDirectoryTextIsReported) {
  auto r = rv::initLogFileIn("", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no data directory");
}
