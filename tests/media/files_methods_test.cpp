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
    if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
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
  const std::string names[] = {
      "plain-name_1.2~x.mp4",
      "a b:c\\d.mp4",
      "Grüße 日本 🎬.mp4",
      "100%+#&=?.mp4",
  };
  fs::create_directories(root / "pick" / "sub dir");
  for (const auto& name : names) {
    fs::path file = root / "pick" / "sub dir" / name;
    writeText(file, "content of " + name);
    auto url = video->GetMediaURL(file.string());
    ASSERT_TRUE(url) << url.error().message();
    ASSERT_THAT(*url, StartsWith("/_media/?path="));
    std::string value = url->substr(std::string("/_media/?path=").size());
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
  EXPECT_EQ(*exact, "/_media/?path=" + root.string() + "/pick/sub%20dir/a%20b%3Ac%5Cd.mp4");
  auto utf8 = video->GetMediaURL((root / "pick" / "sub dir" / "Grüße 日本 🎬.mp4").string());
  ASSERT_TRUE(utf8);
  EXPECT_THAT(*utf8, HasSubstr("/Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC%20%F0%9F%8E%AC.mp4"));
}

TEST_F(FilesMethodsTest, MediaURLAllowsTheFolderAndCleansThePath) {
  fs::create_directories(root / "pick");
  writeText(root / "pick" / "a.mp4", "a");
  writeText(root / "pick" / "b.mp4", "b");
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
  std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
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
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  auto fifo = video->GetFileDataURL((root / "pipe.png").string());
  ASSERT_FALSE(fifo) << "a FIFO is refused instead of blocking";
}

TEST_F(FilesMethodsTest, DroppedFilesLandInTheDropsFolderOnly) {
  const fs::path drops = systmp / "reelvane-drops";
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
  for (const auto& c : cases) {
    auto path = video->SaveDroppedFile(c.name, base64Encode("bytes of " + c.name));
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, (drops / c.wantName).string()) << c.name;
    EXPECT_EQ(readText(*path), "bytes of " + c.name);
    EXPECT_TRUE(allow.IsAllowed(*path));
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Nothing escaped the drops folder.
  for (const auto& dir : {systmp, root, root.parent_path()})
    for (const char* n : {"x.png", "y.png", "z.png"}) EXPECT_FALSE(fs::exists(dir / n)) << (dir / n);
  struct stat st{};
  ASSERT_EQ(::stat(drops.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesMethodsTest, SecondDropReplacesTheFirst) {
  auto first = video->SaveDroppedFile("same.png", base64Encode("first version, longer"));
  auto second = video->SaveDroppedFile("same.png", base64Encode("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(readText(*second), "second");
}

TEST_F(FilesMethodsTest, DropDoesNotWriteThroughAPlantedLink) {
  const fs::path drops = systmp / "reelvane-drops";
  fs::create_directories(drops);
  writeText(root / "victim.txt", "precious");
  fs::create_symlink(root / "victim.txt", drops / "trap.png");
  auto path = video->SaveDroppedFile("trap.png", base64Encode("dropped"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(readText(root / "victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(drops / "trap.png"));
  EXPECT_EQ(readText(drops / "trap.png"), "dropped");
}

TEST_F(FilesMethodsTest, DropErrors) {
  auto bad = video->SaveDroppedFile("x.png", "not base64!!");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to decode file data: "));
  for (const char* name : {"", "..", "a/..", "dir/"}) {
    auto r = video->SaveDroppedFile(name, base64Encode("x"));
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), StartsWith("failed to write temp file: ")) << name;
  }
  // The drops folder is a link to somewhere else: refused.
  fs::remove_all(systmp / "reelvane-drops");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", systmp / "reelvane-drops");
  auto linked = video->SaveDroppedFile("x.png", base64Encode("x"));
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message(), StartsWith("failed to create temp dir: "));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

}  // namespace
}  // namespace rv::mediafiles
