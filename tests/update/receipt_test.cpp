/*
 * Builds an installation receipt, a JSON object with schema, version and a map from relative path
 * to SHA-256 digest, and checks a folder against it. The tests share a small installation tree
 * that starts without a receipt. Success is shown by a round trip: build the text, store it in the
 * folder, verify with the same version and executable name. Failures come from altering either the
 * receipt or the disk between building and verifying, and are told apart by their error messages.
 */
#include "update/receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/hash.h"
#include "core/json.h"
#include "support/fixtures.h"

namespace rv::update {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::TempDir;
using rv::testsupport::readAll;
using rv::testsupport::writeText;

struct Install {
  TempDir tmp;
  // Must stay below tmp: members are initialised in declaration order, and this initialiser calls
  // tmp.sub().
  fs::path dir = tmp.sub("app");
  Install() {
    writeText(dir / "reelvane", "#!/bin/sh\n", 0755);
    writeText(dir / "lib/libx.so.1", "library bytes");
    writeText(dir / "legal/THIRD_PARTY_NOTICES.txt", "notices\n");
    // Creating the link does not need its target to exist, so the tests do not depend on FFmpeg
    // being installed.
    fs::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
  }
  void writeReceipt(const Json& receipt) { writeText(dir / kReceiptFileName, dumpJson(receipt, 2)); }
  Json built() {
    auto text = buildInstallReceipt(dir.string(), "1.2.3");
    EXPECT_TRUE(text.has_value());
    return Json::parse(*text);
  }
};

TEST(InstallReceipt, ListsEveryRegularFileSortedAndVerifies) {
  Install in;
  // A receipt is already present when the build runs, as in an update, which shows that the
  // builder skips it.
  writeText(in.dir / kReceiptFileName, "old receipt");
  auto text = buildInstallReceipt(in.dir.string(), "1.2.3");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->back(), '\n');
  Json r = Json::parse(*text);
  EXPECT_EQ(r["schema"], 1);
  EXPECT_EQ(r["version"], "1.2.3");
  std::vector<std::string> paths;
  // Keys are collected in iteration order because ElementsAre below checks order as well as
  // content: "legal/" comes before "lib/" since 'e' sorts before 'i'.
  for (const auto& [k, v] : r["files"].items()) paths.push_back(k);
  // The receipt itself and the link to the system's FFmpeg are not listed.
  EXPECT_THAT(paths, ::testing::ElementsAre("legal/THIRD_PARTY_NOTICES.txt", "lib/libx.so.1", "reelvane"));
  EXPECT_EQ(r["files"]["lib/libx.so.1"], sha256Hex("library bytes"));

  // The builder's exact text is stored, not a re-dumped copy, so verification reads what the
  // builder really produced.
  writeText(in.dir / kReceiptFileName, *text);
  auto ok = verifyInstalledReceipt(in.dir.string(), "reelvane", "1.2.3");
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(InstallReceipt, BuildRefusesEntriesThatAreNeitherFilesNorFolders) {
  Install in;
  // The symbolic link in the same tree is skipped without an error, so the pipe alone makes this
  // build fail.
  ASSERT_EQ(::mkfifo((in.dir / "pipe").c_str(), 0600), 0);
  auto text = buildInstallReceipt(in.dir.string(), "1.2.3");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "unsupported installation entry: pipe");
}

TEST(InstallReceipt, VerificationFailures) {
  struct Case {
    const char* name;
    std::function<void(Install&, Json&)> change;
    std::string want;  // the whole message, or its start when it ends with "*"
  };
  // Added entries carry 64 hex digits, a well-formed digest, so the path or the file itself must
  // cause the error. In "lib/../../x" one step goes down and two go up, ending one level above the
  // installation. An empty digest for the executable gives the "does not describe" message, while
  // a short one gives "invalid installed checksum".
  const Case cases[] = {
      {"upper-case digest", [](Install&, Json& r) {
         std::string d = r["files"]["reelvane"];
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["files"]["reelvane"] = d;
       }, "installed checksum mismatch: reelvane"},
      {"changed content", [](Install& in, Json&) { writeText(in.dir / "lib/libx.so.1", "other bytes"); },
       "installed checksum mismatch: lib/libx.so.1"},
      {"climbs out", [](Install&, Json& r) { r["files"]["../outside"] = std::string(64, 'a'); },
       "invalid installed file path: \"../outside\""},
      {"climbs out deeper", [](Install&, Json& r) { r["files"]["lib/../../x"] = std::string(64, 'a'); },
       "invalid installed file path: \"lib/../../x\""},
      {"drive colon", [](Install&, Json& r) { r["files"]["C:/Windows/x"] = std::string(64, 'a'); },
       "invalid installed file path: \"C:/Windows/x\""},
      {"absolute", [](Install&, Json& r) { r["files"]["/etc/passwd"] = std::string(64, 'a'); },
       "invalid installed file path: \"/etc/passwd\""},
      {"device name", [](Install&, Json& r) { r["files"]["legal/nul.txt"] = std::string(64, 'a'); },
       "invalid installed file path: \"legal/nul.txt\""},
      {"empty path", [](Install&, Json& r) { r["files"][""] = std::string(64, 'a'); },
       "invalid installed file path: \"\""},
      {"short digest", [](Install&, Json& r) { r["files"]["reelvane"] = "abc"; },
       "invalid installed checksum for reelvane"},
      {"not hex", [](Install&, Json& r) { r["files"]["reelvane"] = std::string(64, 'g'); },
       "invalid installed checksum for reelvane"},
      {"missing file", [](Install&, Json& r) { r["files"]["gone"] = std::string(64, 'a'); }, "stat *"},
      {"a folder", [](Install&, Json& r) { r["files"]["lib"] = std::string(64, 'a'); },
       "installed file is not regular: lib"},
      {"schema 2", [](Install&, Json& r) { r["schema"] = 2; },
       "installation receipt does not describe reelvane version 1.2.3"},
      {"other version", [](Install&, Json& r) { r["version"] = "1.2.4"; },
       "installation receipt does not describe reelvane version 1.2.3"},
      {"no executable", [](Install&, Json& r) { r["files"].erase("reelvane"); },
       "installation receipt does not describe reelvane version 1.2.3"},
      {"empty executable digest", [](Install&, Json& r) { r["files"]["reelvane"] = ""; },
       "installation receipt does not describe reelvane version 1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    // The receipt is built before the change, so "changed content" leaves the old digest recorded
    // against new bytes. A fresh Install per case keeps one change from reaching the next.
    Json r = in.built();
    c.change(in, r);
    in.writeReceipt(r);
    auto v = verifyInstalledReceipt(in.dir.string(), "reelvane", "1.2.3");
    // The assertion ends the whole test if a case is accepted, because error() below needs a
    // failed result.
    ASSERT_FALSE(v.has_value());
    // Dropping the final "*" leaves the prefix: "stat *" has 6 characters, so the first 5, "stat "
    // with its space, must start the message.
    if (c.want.ends_with("*")) EXPECT_THAT(v.error().message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1)));
    else EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(InstallReceipt, MissingOrUnreadableReceipt) {
  Install in;
  auto v = verifyInstalledReceipt(in.dir.string(), "reelvane", "1.2.3");
  ASSERT_FALSE(v.has_value());
  // Absence has its own error code, so a caller can tell it from a damaged receipt.
  EXPECT_TRUE(v.error().is(ErrorCode::NotFound)) << v.error().message();

  // The JSON stops where the version's value should begin, so parsing fails before any field can
  // be compared.
  writeText(in.dir / kReceiptFileName, "{\"schema\": 1, \"version\": ");
  v = verifyInstalledReceipt(in.dir.string(), "reelvane", "1.2.3");
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message(), ::testing::StartsWith("decode "));
}

}  // namespace
}  // namespace rv::update
