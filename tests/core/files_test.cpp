#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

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

// A limited read stops one byte past the limit, whatever size the file claims.
TEST(Files, LimitedReadNeverReadsPastTheLimit) {
  fs::path dir = fs::temp_directory_path() / ("rv-files-" + rv::randomHex(6));
  fs::create_directories(dir);
  std::string small = (dir / "small.txt").string(), sparse = (dir / "sparse.bin").string();
  ASSERT_TRUE(rv::writeFileAtomic(small, "0123456789"));
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
  ::close(fd);
  struct Case {
    std::string path;
    size_t limit;
    std::string expected;
  } cases[] = {
      {small, 4, "01234"}, {small, 9, "0123456789"}, {small, 10, "0123456789"}, {small, 100, "0123456789"},
      {sparse, 3, std::string(4, '\0')},
  };
  for (const auto& c : cases) {
    auto text = rv::readFile(c.path, c.limit);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.expected) << c.path << " " << c.limit;
  }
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

// The umask must not change the mode asked for: with umask 077 a file asked
// for as 0644 is still readable by everyone.
TEST(Files, AtomicWriteGivesTheRequestedModeWhateverTheUmask) {
  fs::path dir = fs::temp_directory_path() / ("rv-files-" + rv::randomHex(6));
  fs::create_directories(dir);
  std::string target = (dir / "receipt.json").string();
  mode_t old = ::umask(077);
  auto wrote = rv::writeFileAtomic(target, "{}", 0644);
  ::umask(old);
  ASSERT_TRUE(wrote) << wrote.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  fs::remove_all(dir);
}

namespace {

// Run by the test below in a child under strace: one atomic write of "new"
// over the file named by RV_ATOMIC_TARGET, its outcome written beside it.
void atomicWriteChild() {
  std::string target = std::getenv("RV_ATOMIC_TARGET");
  auto wrote = rv::writeFileAtomic(target, "new", 0600);
  std::ofstream(target + ".outcome") << (wrote ? std::string("ok") : "error: " + wrote.error().message());
}

}  // namespace

TEST(Files, DISABLED_AtomicWriteChild) {
  if (std::getenv("RV_ATOMIC_TARGET")) atomicWriteChild();
}

// The order of the calls, seen by strace: the temporary file is synced before
// the rename makes it the file, and the folder after it. A failing sync of
// the temporary file is an error that leaves the old file as it was.
TEST(Files, AtomicWriteSyncsBeforeTheRenameAndReportsAFailedSync) {
  if (std::system("strace -qq -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace is missing or cannot trace here (scripts/bootstrap installs it)";
  fs::path dir = fs::temp_directory_path() / ("rv-files-" + rv::randomHex(6));
  fs::create_directories(dir);
  std::string target = (dir / "store.json").string();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto runChild = [&](const std::string& inject) {
    { std::ofstream(target) << "old"; }
    fs::remove(target + ".outcome");
    // LeakSanitizer cannot run under a tracer (the sanitizer build).
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 RV_ATOMIC_TARGET='" + target + "' strace -qq -e signal=none -e trace=openat,fsync,rename " +
                      inject + " -o '" + (dir / "trace.log").string() + "' '" + self +
                      "' --gtest_also_run_disabled_tests --gtest_filter=Files.DISABLED_AtomicWriteChild >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return std::pair{rv::readFile(target + ".outcome").value_or(""), rv::readFile((dir / "trace.log").string()).value_or("")};
  };

  auto [outcome, trace] = runChild("");
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(*rv::readFile(target), "new");
  // From the temporary file's creation on: its fsync, the rename, the
  // folder's fsync.
  auto created = trace.find(".store.json.");
  ASSERT_NE(created, std::string::npos) << trace;
  std::vector<std::string> calls;
  std::istringstream lines(trace.substr(trace.rfind('\n', created) + 1));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fsync(")) calls.push_back("fsync");
    else if (line.starts_with("rename(") && line.find("store.json\"") != std::string::npos) calls.push_back("rename");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename", "fsync"})) << trace;

  auto [failed, failedTrace] = runChild("-e inject=fsync:error=EIO:when=1");
  EXPECT_NE(failedTrace.find("INJECTED"), std::string::npos);
  EXPECT_TRUE(failed.starts_with("error: sync temporary file")) << failed;
  EXPECT_EQ(*rv::readFile(target), "old");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  fs::remove_all(dir);
}

// A descriptor has one owner: a move hands it over, reset and the end of the
// owner close it exactly once, and release gives it away unclosed.
TEST(Files, UniqueFdClosesWhatItOwnsOnce) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  auto pipe = rv::makePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  const int r = pipe->read.fd, w = pipe->write.fd;
  // Both ends close on exec.
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(w, F_GETFD) & FD_CLOEXEC);

  rv::UniqueFd moved = std::move(pipe->read);
  EXPECT_FALSE(pipe->read.valid());
  EXPECT_EQ(moved.fd, r);
  rv::UniqueFd other(::dup(w));
  ASSERT_TRUE(other.valid());
  const int dup = other.fd;
  moved = std::move(other);  // closes r, takes the duplicate
  EXPECT_FALSE(isOpen(r));
  EXPECT_EQ(moved.fd, dup);

  const int given = moved.release();
  EXPECT_FALSE(moved.valid());
  EXPECT_TRUE(isOpen(given));
  moved.reset(given);
  moved.reset();
  EXPECT_FALSE(isOpen(given));

  { rv::UniqueFd end = std::move(pipe->write); }
  EXPECT_FALSE(isOpen(w));
}
