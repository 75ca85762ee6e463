// copyRegular, validateBundle and the portable archive
// extractor against hostile archives.
#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/hash.h"
#include "support/fixtures.h"

namespace rv::update {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::readAll;
using rv::testsupport::TempDir;
using rv::testsupport::writeText;
using ::testing::HasSubstr;

// ---- copyRegular ------------------------------------------------------------------

TEST(CopyRegular, CopiesContentAndExactPermissionBitsWhateverTheUmask) {
  TempDir tmp;
  std::string src = tmp.file("src"), dst = tmp.file("dst");
  std::string content(300000, 'x');
  content[12345] = 'y';
  writeText(src, content, 0750);
  // Under umask 077 a file created with mode 0750 ends up as 0700, so the 0750 expected below
  // holds only if the mode is set apart from creation. The umask belongs to the whole process and
  // is put back before the first ASSERT, which could otherwise leave it changed.
  mode_t old = ::umask(077);
  auto r = copyRegular(src, dst);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(readAll(dst), content);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(CopyRegular, NeverOverwritesAndRefusesWhatIsNotARegularFile) {
  TempDir tmp;
  std::string src = tmp.file("src"), dst = tmp.file("dst");
  writeText(src, "new");
  writeText(dst, "existing");
  auto r = copyRegular(src, dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("File exists"));
  EXPECT_EQ(readAll(dst), "existing");

  // The link points to a good regular file, so a copy that followed it would succeed; the refusal
  // shows that the link itself is judged.
  fs::create_symlink(src, tmp.file("link"));
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.file("dir"));
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    std::string out = tmp.file(std::string("out-") + name);
    auto bad = copyRegular(tmp.file(name), out);
    ASSERT_FALSE(bad.has_value()) << name;
    if (std::string(name) != "missing") {
      EXPECT_EQ(bad.error().message(), "not a regular file: " + tmp.file(name));
    }
    // symlink_status does not follow links, so even a dangling link left at the target would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << name;
  }
}

// ---- validateBundle -----------------------------------------------------------------

TEST(ValidateBundle, AcceptsOnlyAFolderOfFilesAndFoldersWithTheExecutable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "" = valid
  };
  std::vector<Case> cases = {
      {"complete", [](const fs::path&) {}, ""},
      {"missing executable", [](const fs::path& p) { fs::remove(p / "reelvane"); }, "update is missing reelvane: lstat "},
      {"empty executable", [](const fs::path& p) { writeText(p / "reelvane", "", 0755); }, "update executable is invalid"},
      {"executable is a folder",
       [](const fs::path& p) {
         fs::remove(p / "reelvane");
         fs::create_directory(p / "reelvane");
       },
       "update executable is invalid"},
      {"executable is a link",
       [](const fs::path& p) {
         // The link target is relative to the payload folder and names a real file with content,
         // so a check that followed the link would see a non-empty regular file.
         fs::remove(p / "reelvane");
         fs::create_symlink("lib/libx.so.1", p / "reelvane");
       },
       "update executable is invalid"},
      {"link inside", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p / "lib/evil"); },
       "portable update contains a symbolic link: "},
      {"fifo inside", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "lib/pipe").c_str(), 0600), 0); },
       "unsupported portable update entry: "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::path p = tmp.sub("payload");
    // Each case starts from a fresh valid bundle, so what make changes is the sole reason for a
    // refusal.
    writeText(p / "reelvane", "#!/bin/sh\n", 0755);
    writeText(p / "lib/libx.so.1", "lib");
    c.make(p);
    auto r = validateBundle(p.string(), "reelvane");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
  TempDir tmp;
  writeText(tmp.file("file"), "x");
  auto notFolder = validateBundle(tmp.file("file"), "reelvane");
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_EQ(notFolder.error().message(), "portable update must contain the complete application directory");
}

// ---- the portable archive -----------------------------------------------------------

// One tar entry as written by the test's own writer.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  unsigned mode = 0644;
  std::string link;
  int64_t sizeField = -1;  // -1: data.size()
};

// Writes v as len - 1 octal digits with leading zeros and a closing NUL: a field of 8 with 0644
// becomes "0000644" and the NUL. v must fit in those digits, since a longer number would lose its
// last ones in the memcpy.
void octalField(char* p, size_t len, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, len - 1);
  std::memcpy(p, s.data(), len - 1);
  p[len - 1] = '\0';
}

// Builds one 512-byte tar header. The checksum comes last because it covers all the other fields.
// A name or link target over 100 bytes is cut here, so a longer one needs a pax record or a GNU
// long name entry in front of it.
std::string header(const TarEntry& e, bool gnu) {
  std::string h(512, '\0');
  std::memcpy(h.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
  octalField(h.data() + 100, 8, e.mode);
  octalField(h.data() + 108, 8, 0);
  octalField(h.data() + 116, 8, 0);
  octalField(h.data() + 124, 12, e.sizeField >= 0 ? static_cast<uint64_t>(e.sizeField) : e.data.size());
  octalField(h.data() + 136, 12, 1700000000);
  h[156] = e.type;
  std::memcpy(h.data() + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
  // Magic and version together, 8 bytes. The second literal is split because "\0" directly
  // followed by 00 would be read as the single octal escape \000.
  std::memcpy(h.data() + 257, gnu ? "ustar  \0" : "ustar\0" "00", 8);
  // The format counts the checksum field as eight spaces, so these must be in place before
  // summing. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits the six
  // digits written below.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // unsigned char matters: where char is signed, a 0xff byte in a name would count as -1 and the
  // sum would be wrong.
  for (unsigned char c : h) sum += c;
  octalField(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

std::string tarOf(const std::vector<TarEntry>& entries, bool gnu = false) {
  std::string out;
  for (const TarEntry& e : entries) {
    out += header(e, gnu);
    out += e.data;
    // Pads the data to a full block: 3 bytes get 509 zeros, while 0 or 512 bytes get none thanks
    // to the outer % 512.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH must reach Z_STREAM_END; the resize cuts off the unused rest.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TarEntry paxHeader(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [k, v] : records) {
    std::string body = " " + k + "=" + v + "\n";
    // A record's length counts its own digits. For path=top/../../x the body has 18 bytes: len
    // starts at 19, but two digits and 18 bytes make 20, so the loop stops at 20 and the record
    // reads "20 path=top/../../x".
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    data += std::to_string(len) + body;
  }
  return {"PaxHeaders/x", 'x', data};
}

bool isEmptyDir(const std::string& dir) { return fs::is_empty(dir); }

TEST(PortableArchive, ExtractsTheTopFolderContentsWithTheirModes) {
  TempDir tmp;
  std::string archive = tmp.file("a.tar.gz");
  writeText(archive, gzipOf(tarOf({
                         {"reelvane-2/", '5', "", 0755},
                         {"reelvane-2/reelvane", '0', "#!/bin/sh\n", 0755},
                         {"reelvane-2/lib/libx.so.1", '0', std::string(70000, 'l'), 0644},  // folder implied
                         {"reelvane-2/legal/", '5', "", 0755},
                         {"reelvane-2/legal/NOTICES.txt", '0', "notices", 0444},
                         // Group and world write bits go, on files as on folders.
                         {"reelvane-2/shared/", '5', "", 0777},
                         {"reelvane-2/shared/data.txt", '0', "d", 0666},
                         {"reelvane-2/shared/tool", '0', "t", 0777},
                     })));
  std::string dest = tmp.sub("payload");
  // The name of the top folder is dropped on the way out: reelvane-2/lib/libx.so.1 lands at
  // lib/libx.so.1 in dest, and the returned path is dest itself.
  auto r = extractPortableArchive(Context::background(), archive, dest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, dest);
  EXPECT_EQ(readAll(dest + "/reelvane"), "#!/bin/sh\n");
  EXPECT_EQ(readAll(dest + "/lib/libx.so.1"), std::string(70000, 'l'));
  EXPECT_EQ(readAll(dest + "/legal/NOTICES.txt"), "notices");
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/reelvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/legal/NOTICES.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // Only the bits of 022 are cleared: 0777 gives 0755 and 0666 gives 0644. The 0444 above shows
  // that no write bit is added for the owner.
  for (const auto& [rel, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"/shared", 0755u}, {"/shared/data.txt", 0644u}, {"/shared/tool", 0755u}}) {
    ASSERT_EQ(::stat((dest + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
  EXPECT_TRUE(validateBundle(dest, "reelvane").has_value());
}

// Archives written by GNU tar itself, in the GNU format the packaging step
// uses (long names through ././@LongLink) and in the pax format.
TEST(PortableArchive, ReadsWhatGnuTarWritesInGnuAndPaxFormats) {
  for (const char* format : {"gnu", "pax"}) {
    TempDir tmp;
    // With /file.txt the path is 4 + 120 + 1 + 90 + 9 = 224 characters, far over the 100-byte name
    // field, so tar has to store the name by the means of each format.
    std::string longDir = "top/" + std::string(120, 'd') + "/" + std::string(90, 'e');
    writeText(tmp.path() / "src" / longDir / "file.txt", "deep", 0640);
    writeText(tmp.path() / "src/top/reelvane", "exe", 0755);
    std::string archive = tmp.file("a.tar.gz");
    std::string cmd = fmt::format("tar --sort=name --owner=0 --group=0 --numeric-owner --format={} -C {} -czf {} top",
                                  format, (tmp.path() / "src").string(), archive);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string dest = tmp.sub("out");
    auto r = extractPortableArchive(Context::background(), archive, dest);
    ASSERT_TRUE(r.has_value()) << format << ": " << r.error().message();
    EXPECT_EQ(readAll(dest + "/" + longDir.substr(4) + "/file.txt"), "deep") << format;
    EXPECT_EQ(readAll(dest + "/reelvane"), "exe") << format;
  }
}

TEST(PortableArchive, RefusesHostileArchivesBeforeExtractingAnything) {
  // Small limits let tiny archives cross them. Three files of 700 bytes are each under 1000; with
  // the 3 bytes of the good file two of them make 1403, still allowed, and the third makes 2103,
  // over 1500. The good file and six empty ones are 7 entries, one over 6.
  ArchiveLimits small;
  small.maxEntries = 6;
  small.maxFileBytes = 1000;
  small.maxTotalBytes = 1500;
  // Each hostile entry comes after an innocent file, so extracting as it
  // reads would already have written something.
  const TarEntry good{"top/reelvane", '0', "exe", 0755};
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
    bool gnu = false;
  };
  // top/lib/.. would resolve to top itself and is still refused, so a .. element counts wherever
  // it leads. In the pax path and GNU long name cases the entry that follows has a harmless short
  // name, which the header before it replaces. The length 31 in the last pax case reaches past the
  // 14 bytes that the record really has.
  std::vector<Case> cases = {
      {"traversal", {good, {"top/../../evil", '0', "x"}}, "path climbs out"},
      {"traversal at the end", {good, {"top/lib/..", '5', ""}}, "path climbs out"},
      {"absolute path", {good, {"/etc/evil", '0', "x"}}, "absolute path"},
      {"symbolic link", {good, {"top/link", '2', "", 0777, "/etc/passwd"}}, "symbolic link"},
      {"hard link", {good, {"top/hard", '1', "", 0644, "top/reelvane"}}, "hard link"},
      {"character device", {good, {"top/null", '3', ""}}, "device"},
      {"block device", {good, {"top/sda", '4', ""}}, "device"},
      {"fifo", {good, {"top/pipe", '6', ""}}, "named pipe"},
      {"setuid", {good, {"top/su", '0', "x", 04755}}, "setuid or setgid"},
      {"setgid folder", {good, {"top/g/", '5', "", 02755}}, "setuid or setgid"},
      {"oversize file", {good, {"top/big", '0', std::string(1001, 'b')}}, "file too large"},
      {"oversize together",
       {good, {"top/a", '0', std::string(700, 'a')}, {"top/b", '0', std::string(700, 'b')}, {"top/c", '0', std::string(700, 'c')}},
       "larger than allowed together"},
      {"too many entries",
       {good, {"top/1", '0', ""}, {"top/2", '0', ""}, {"top/3", '0', ""}, {"top/4", '0', ""}, {"top/5", '0', ""}, {"top/6", '0', ""}},
       "more than 6 entries"},
      {"two top folders", {good, {"other/x", '0', "x"}}, "more than one top folder"},
      {"file beside the top folder", {{"README", '0', "x"}, good}, "file outside the top folder"},
      {"duplicate entry", {good, {"top/reelvane", '0', "again"}}, "duplicate entry"},
      {"entry below a file", {good, {"top/reelvane/x", '0', "x"}}, "entry below a file"},
      {"pax link", {good, paxHeader({{"linkpath", "/etc/passwd"}}), {"top/l", '0', ""}}, "link in pax header"},
      {"pax path traversal", {good, paxHeader({{"path", "top/../../x"}}), {"top/ok", '0', "x"}}, "path climbs out"},
      {"pax sparse", {good, paxHeader({{"GNU.sparse.major", "1"}}), {"top/s", '0', ""}}, "sparse file"},
      // 2^64 + 30: a length that wraps to this very record's 30 bytes.
      {"pax length past 64 bits", {good, {"PaxHeaders/x", 'x', "18446744073709551646 path=top\n"}, {"top/ok", '0', "x"}},
       "malformed pax header"},
      {"pax length past the header", {good, {"PaxHeaders/x", 'x', "31 path=top/a\n"}, {"top/ok", '0', "x"}},
       "malformed pax header"},
      {"GNU long name traversal",
       {good, {"././@LongLink", 'L', "top/" + std::string(150, 'n') + "/../../../x"}, {"top/short", '0', "x"}},
       "path climbs out",
       true},
      {"GNU long link", {good, {"././@LongLink", 'K', std::string(150, 'k')}, {"top/k", '2', ""}}, "link", true},
      {"backslash", {good, {"top\\..\\x", '0', "x"}}, "invalid character"},
      {"control character", {good, {"top/a\nb", '0', "x"}}, "invalid character"},
      {"not UTF-8", {good, {"top/\xff", '0', "x"}}, "not valid UTF-8"},
      {"empty element", {good, {"top//x", '0', "x"}}, "empty or \".\" path element"},
      {"unknown type", {good, {"top/c", '7', "x"}}, "unsupported entry type"},
      {"folder with data", {good, {"top/d/", '5', "xyz"}}, "folder with data"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string archive = tmp.file("a.tar.gz");
    writeText(archive, gzipOf(tarOf(c.entries, c.gnu)));
    std::string dest = tmp.sub("dest");
    auto r = extractPortableArchive(Context::background(), archive, dest, small);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr("unsafe portable archive")) << c.name;
    EXPECT_TRUE(isEmptyDir(dest)) << c.name << ": something was extracted";
  }
}

TEST(PortableArchive, RefusesDamagedStreamsAndLeavesTheFolderEmpty) {
  std::string good = tarOf({{"top/reelvane", '0', "exe", 0755}, {"top/lib/x", '0', std::string(5000, 'x')}});
  std::string badSum = good;
  // Byte 10 is the n of reelvane in the first header. The name stays legal, so only the stored
  // checksum, now stale, gives the change away.
  badSum[10] = 'Z';
  std::string gz = gzipOf(good);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // One garbage case adds a block inside the compressed data, the other adds bytes behind the gzip
  // stream. With no end blocks the gzip stream is whole and only the tar inside it stops short.
  std::vector<Case> cases = {
      {"not gzip", good, "not a gzip stream"},
      {"truncated", gz.substr(0, gz.size() / 2), "truncated"},
      {"header checksum", gzipOf(badSum), "header checksum mismatch"},
      {"garbage after the archive", gzipOf(good + std::string(512, 'G')), "data after the end of the archive"},
      {"garbage after the gzip stream", gz + "trailing", "data after the compressed stream"},
      {"no end blocks", gzipOf(good.substr(0, good.size() - 1024)), "truncated"},
      {"empty archive", gzipOf(std::string(1024, '\0')), "the archive is empty"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string archive = tmp.file("a.tar.gz");
    writeText(archive, c.bytes);
    std::string dest = tmp.sub("dest");
    auto r = extractPortableArchive(Context::background(), archive, dest);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(isEmptyDir(dest)) << c.name;
  }
}

// Every byte of every header changed (the header checksum made right again,
// so the parser itself must judge): the archive is refused with nothing
// extracted, or what comes out is still only plain files and folders.
void fixChecksum(std::string& tar, size_t h) {
  // The same steps as at the end of header(), for the header at offset h of a finished archive.
  std::memset(tar.data() + h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[h + i]);
  octalField(tar.data() + h + 148, 7, sum);
  tar[h + 155] = ' ';
}

TEST(PortableArchive, ADamagedHeaderByteIsRefusedWithNothingExtractedOrIsHarmless) {
  std::vector<TarEntry> entries = {{"top/", '5', "", 0755},
                                   {"top/reelvane", '0', "exe", 0755},
                                   {"top/lib/libx.so.1", '0', std::string(700, 'x'), 0644}};
  std::string good = tarOf(entries);
  // top/ has no data, so the second header is at 512. Its 3 bytes of data fill the block at 1024,
  // which puts the third header at 1536.
  std::vector<size_t> headers = {0, 512, 1024 + 512};  // where each header starts
  int refused = 0, extracted = 0;
  TempDir tmp;
  std::string archive = tmp.file("a.tar.gz");
  // One dest serves up to 3 * 504 * 3 = 4536 archives, so it must be empty again before each of
  // them.
  std::string dest = tmp.sub("dest");
  for (size_t h : headers) {
    for (size_t i = 0; i < 512; ++i) {
      // fixChecksum rewrites these eight bytes, so a change here would be undone and the archive
      // would be the good one again.
      if (i >= 148 && i < 156) continue;  // the checksum itself
      // NUL ends a text field early, 0x2f is a slash and so adds path separators, and 0xff is
      // neither an octal digit nor valid UTF-8.
      for (unsigned char value : {0x00, 0x2f, 0xff}) {
        std::string bytes = good;
        // Writing the value already there would test the undamaged archive and add to extracted
        // without proving anything.
        if (static_cast<unsigned char>(bytes[h + i]) == value) continue;
        bytes[h + i] = static_cast<char>(value);
        fixChecksum(bytes, h);
        writeText(archive, gzipOf(bytes));
        auto r = extractPortableArchive(Context::background(), archive, dest);
        if (!r) {
          ++refused;
          ASSERT_TRUE(fs::is_empty(dest)) << "byte " << h + i << " = " << int(value) << ": " << r.error().message();
          continue;
        }
        ++extracted;
        for (auto& e : fs::recursive_directory_iterator(dest)) {
          struct stat st {};
          ::lstat(e.path().c_str(), &st);
          ASSERT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << "byte " << h + i << ": " << e.path();
          ASSERT_EQ(st.st_mode & 07000, 0u) << "byte " << h + i << ": " << e.path();
          ASSERT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
        }
        // Clears dest for the next archive, since extraction refuses a folder that is not empty; a
        // refused archive needs no clearing because the ASSERT above has found dest empty.
        for (auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path());
      }
    }
  }
  // Both happen: bytes the format ignores (times, owner names, padding) pass.
  EXPECT_GT(refused, 0);
  EXPECT_GT(extracted, 0);
}

TEST(PortableArchive, NeedsAnEmptyFolderAndARegularArchive) {
  TempDir tmp;
  std::string archive = tmp.file("a.tar.gz");
  writeText(archive, gzipOf(tarOf({{"top/reelvane", '0', "exe", 0755}})));
  std::string dest = tmp.sub("dest");
  writeText(dest + "/already", "here");
  auto r = extractPortableArchive(Context::background(), archive, dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("is not empty"));
  // The archive is a good one with this file in it, so its absence shows that the refusal came
  // before the file was written.
  EXPECT_FALSE(fs::exists(dest + "/reelvane"));

  fs::create_symlink(archive, tmp.file("link.tar.gz"));
  std::string empty = tmp.sub("empty");
  EXPECT_FALSE(extractPortableArchive(Context::background(), tmp.file("link.tar.gz"), empty).has_value());

  // Cancelled before the call, with a good archive and a folder that should still be empty, so
  // that cancellation is what must stop it.
  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto c = extractPortableArchive(cancelled, archive, empty);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(ErrorCode::Cancelled));
  EXPECT_TRUE(isEmptyDir(empty));
}

}  // namespace
}  // namespace rv::update
