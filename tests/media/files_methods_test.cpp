/*
 * Exercises the video service's file methods against real files: building media URLs, turning
 * files into data URLs and saving dropped files. The URL tests build a URL, decode its query value
 * the way a server would and serve the result, so escaping and serving are checked against each
 * other. The drop tests save a file, then inspect the folder it landed in and the places it must
 * not have reached. The environment variable that steers the drops folder is process-wide, so its
 * fixture saves and restores it around each case.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "core/hash.h"
#include "media_files_support.h"

namespace rv::mediafiles {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Standard query-string decoding of one value, as a browser's request
// reaches the server: %XX becomes the byte, '+' a space.
std::string decodeQueryValue(std::string_view v) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A malformed escape fails this test and is copied as it stands: "%4" at the end of the value
    // has no second digit, so both characters are kept.
    if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
      // For "%C3" this is 12 * 16 + 3 = 195, one byte; a multi-byte UTF-8 character is rebuilt
      // over several turns of the loop.
      out += static_cast<char>(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
      i += 2;
    } else if (v[i] == '+') {
      out += ' ';
    } else {
      out += v[i];
    }
  }
  return out;
}

class FilesMethodsTest : public MediaFilesTest {};

TEST_F(FilesMethodsTest, MediaURLEscapesBytewiseAndRoundTrips) {
  // The last name holds the characters that mean something in a query. Left bare, its '+' would
  // decode to a space and its '%' could start a false escape.
  const std::string names[] = {
      "plain-name_1.2~x.mp4",
      "a b:c\\d.mp4",
      "Grüße 日本 🎬.mp4",
      "100%+#&=?.mp4",
  };
  // The space in the folder name shows that folders are escaped too, not just the file name.
  fs::create_directories(root / "pick" / "sub dir");
  for (const auto& name : names) {
    fs::path file = root / "pick" / "sub dir" / name;
    // Each file holds its own name, so serving the wrong file would show in the body.
    writeText(file, "content of " + name);
    auto url = video->GetMediaURL(file.string());
    ASSERT_TRUE(url) << url.error().message();
    ASSERT_THAT(*url, StartsWith("/_media/?path="));
    std::string value = url->substr(std::string("/_media/?path=").size());
    // The bytes are read as unsigned char because isalnum needs a non-negative value, and because
    // a signed byte would pass the 0x80 test even for non-ASCII text.
    for (unsigned char c : value) {
      bool ok = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '%';
      EXPECT_TRUE(ok && c < 0x80) << "unescaped byte " << int(c) << " in " << value;
    }
    EXPECT_EQ(decodeQueryValue(value), file.string());
    auto r = serve(*video, decodeQueryValue(value));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, "content of " + name);
  }
  auto exact = video->GetMediaURL((root / "pick" / "sub dir" / "a b:c\\d.mp4").string());
  ASSERT_TRUE(exact);
  // Slashes stay bare while ':' becomes %3A and '\' becomes %5C. The root is inserted unescaped,
  // so the comparison relies on a root path without characters that need escaping.
  EXPECT_EQ(*exact, "/_media/?path=" + root.string() + "/pick/sub%20dir/a%20b%3Ac%5Cd.mp4");
  auto utf8 = video->GetMediaURL((root / "pick" / "sub dir" / "Grüße 日本 🎬.mp4").string());
  ASSERT_TRUE(utf8);
  // Escaping goes byte by byte over the UTF-8 form: 'ü' is two bytes and gives %C3%BC, the clapper
  // emoji is four and gives %F0%9F%8E%AC.
  EXPECT_THAT(*utf8, HasSubstr("/Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC%20%F0%9F%8E%AC.mp4"));
}

TEST_F(FilesMethodsTest, MediaURLAllowsTheFolderAndCleansThePath) {
  fs::create_directories(root / "pick");
  writeText(root / "pick" / "a.mp4", "a");
  writeText(root / "pick" / "b.mp4", "b");
  // Checked before the call, so that the same check below proves the URL request for a.mp4 is what
  // opened up its sibling b.mp4.
  EXPECT_FALSE(allow.IsAllowed((root / "pick" / "b.mp4").string()));
  auto url = video->GetMediaURL(root.string() + "/pick/./a.mp4");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "/_media/?path=" + root.string() + "/pick/a.mp4");
  EXPECT_TRUE(allow.IsAllowed((root / "pick" / "b.mp4").string()));
}

TEST_F(FilesMethodsTest, MediaURLErrors) {
  auto empty = video->GetMediaURL("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty path");
  auto missing = video->GetMediaURL((root / "nope.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to stat file: "));
  EXPECT_FALSE(allow.IsAllowed(root.string())) << "nothing is allowed on failure";
}

TEST_F(FilesMethodsTest, FileDataURL) {
  // The explicit length of 16 keeps the two NUL bytes; without it the string would end at the
  // first one, after 8 bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  // The upper-case extension must still give image/png.
  writeText(root / "img.PNG", png);
  writeText(root / "raw.bin", "abc");
  writeText(root / "empty.wav", "");
  auto a = video->GetFileDataURL((root / "img.PNG").string());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "data:image/png;base64," + base64Encode(png));
  auto b = video->GetFileDataURL((root / "raw.bin").string());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "data:application/octet-stream;base64,YWJj") << "the allow-list is not consulted";
  auto c = video->GetFileDataURL((root / "empty.wav").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "data:audio/wav;base64,");
  auto missing = video->GetFileDataURL((root / "nope.png").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to read file: "));
  auto dir = video->GetFileDataURL(root.string());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().message(), StartsWith("failed to read file: "));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test. The .png name leaves the file type as the reason for refusal.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  auto fifo = video->GetFileDataURL((root / "pipe.png").string());
  ASSERT_FALSE(fifo) << "a FIFO is refused instead of blocking";
}

// The drops folder: $XDG_RUNTIME_DIR/reelvane-drops in a session with a
// private runtime folder, else a private folder of this run made in the
// temporary directory. Each case gets a service of its own.
class DropsFolderTest : public FilesMethodsTest {
protected:
  void SetUp() override {
    FilesMethodsTest::SetUp();
    // The value is copied at once, since the pointer from getenv may not survive the changes
    // below. The optional keeps "was unset" apart from "was set but empty", so TearDown can
    // restore either.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    FilesMethodsTest::TearDown();
  }
  // A new service with XDG_RUNTIME_DIR as given ("" unset).
  void restartWith(const std::string& runtime) {
    // The environment is changed before the service is built, so the new service can't pick up the
    // previous setting.
    if (runtime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    video = std::make_unique<VideoService>(*ffmpeg, *files, allow);
  }
  // The folder a drop went to: private, this user's, a real folder.
  fs::path dropsOf(const std::string& path) {
    fs::path dir = fs::path(path).parent_path();
    // lstat doesn't follow links, so a symlink to a good folder fails the directory check. The
    // checks are EXPECTs because ASSERT can't be used in a function that returns a value.
    struct stat st{};
    EXPECT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    return dir;
  }
  std::optional<std::string> oldRuntime;
};

TEST_F(DropsFolderTest, DroppedFilesLandInAPrivateFolderOnly) {
  const fs::path run = root / "run";
  fs::create_directories(run);
  // Set to 0700 explicitly, whatever the umask, because a runtime folder open to others is passed
  // over, as the next test shows.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  // Both '/' and '\' count as separators and only the last part is kept. Joined naively to
  // root/run/reelvane-drops, "../../y.png" would end up as root/y.png, one of the places searched
  // at the end of each round.
  struct Case {
    std::string name;
    std::string wantName;
  } cases[] = {
      {"..\\..\\x.png", "x.png"},
      {"../../y.png", "y.png"},
      {"/etc/z.png", "z.png"},
      {"C:\\Users\\me\\Pictures\\w.jpg", "w.jpg"},
      {"sub/dir\\mixed/v.gif", "v.gif"},
      {"plain.webp", "plain.webp"},
  };
  for (const std::string& runtime : {run.string(), std::string()}) {
    SCOPED_TRACE(runtime.empty() ? "no runtime folder" : "runtime folder");
    restartWith(runtime);
    std::optional<fs::path> drops;
    for (const auto& c : cases) {
      auto path = video->SaveDroppedFile(c.name, base64Encode("bytes of " + c.name));
      ASSERT_TRUE(path) << c.name << ": " << path.error().message();
      // The first drop fixes the folder; the later ones of the same service must land in it too.
      if (!drops) drops = dropsOf(*path);
      EXPECT_EQ(*path, (*drops / c.wantName).string()) << c.name;
      EXPECT_EQ(readText(*path), "bytes of " + c.name);
      EXPECT_TRUE(allow.IsAllowed(*path));
    }
    if (runtime.empty()) {
      EXPECT_EQ(drops->parent_path(), systmp);
      EXPECT_THAT(drops->filename().string(), StartsWith("reelvane-drops-"));
    } else {
      EXPECT_EQ(*drops, run / "reelvane-drops");
    }
    // Nothing escaped the drops folder.
    for (const auto& dir : {systmp, root, run})
      for (const char* n : {"x.png", "y.png", "z.png"}) EXPECT_FALSE(fs::exists(dir / n)) << (dir / n);
  }
}

// Another user's folder where drops used to go, a runtime folder that is not
// private, or a link planted as the drops folder: none of them blocks a drop
// or receives it.
TEST_F(DropsFolderTest, AnotherUsersFolderNeitherBlocksNorReceivesDrops) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  const fs::path shared = systmp / "reelvane-drops";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  // Two runtime folders that must be turned down: one is open to everybody, the other is private
  // but already holds a link named reelvane-drops that leads elsewhere.
  const fs::path open = root / "open-run", linked = root / "linked-run", elsewhere = root / "elsewhere";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  fs::create_directories(linked);
  fs::permissions(linked, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, linked / "reelvane-drops");
  // The unset case meets the foreign folder in the temporary directory. All three rounds must end
  // in a private folder directly under systmp.
  for (const std::string& runtime : {std::string(), open.string(), linked.string()}) {
    SCOPED_TRACE(runtime);
    restartWith(runtime);
    auto path = video->SaveDroppedFile("x.png", base64Encode("dropped"));
    ASSERT_TRUE(path) << path.error().message();
    fs::path drops = dropsOf(*path);
    EXPECT_EQ(drops.parent_path(), systmp);
    EXPECT_EQ(readText(*path), "dropped");
  }
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(open / "reelvane-drops"));
}

TEST_F(FilesMethodsTest, SecondDropReplacesTheFirst) {
  // The second content is shorter on purpose: written over the first without truncation, the file
  // would read "secondversion, longer".
  auto first = video->SaveDroppedFile("same.png", base64Encode("first version, longer"));
  auto second = video->SaveDroppedFile("same.png", base64Encode("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(readText(*second), "second");
}

TEST_F(FilesMethodsTest, DropDoesNotWriteThroughAPlantedLink) {
  // This drop serves only to learn where the folder is, so that the link can be planted inside it.
  auto first = video->SaveDroppedFile("first.png", base64Encode("x"));
  ASSERT_TRUE(first) << first.error().message();
  const fs::path drops = fs::path(*first).parent_path();
  writeText(root / "victim.txt", "precious");
  fs::create_symlink(root / "victim.txt", drops / "trap.png");
  auto path = video->SaveDroppedFile("trap.png", base64Encode("dropped"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(readText(root / "victim.txt"), "precious");
  // The link itself must be replaced by a regular file, leaving its target untouched.
  EXPECT_FALSE(fs::is_symlink(drops / "trap.png"));
  EXPECT_EQ(readText(drops / "trap.png"), "dropped");
}

TEST_F(FilesMethodsTest, DropErrors) {
  auto bad = video->SaveDroppedFile("x.png", "not base64!!");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to decode file data: "));
  // None of these names leaves a usable file name after its last separator. The data is valid, so
  // the name alone causes the failure.
  for (const char* name : {"", "..", "a/..", "dir/"}) {
    auto r = video->SaveDroppedFile(name, base64Encode("x"));
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), StartsWith("failed to write temp file: ")) << name;
  }
}

}  // namespace
}  // namespace rv::mediafiles
