/*
 * Checks how saved project state travels through ProjectService: SaveProject writes one JSON
 * document per screen under projects/ in the data directory, and LoadProject returns the state
 * with a notice for the user. Each test works in its own scratch directory and compares the
 * service's answers with the files really on disk. Documents that the service would not write
 * itself are planted by hand before the load, to see that their bytes are kept rather than lost.
 */
#include "prefs/project_service.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prefs_test_support.h"

namespace {

using rvtest::readText;
using rvtest::ScratchDir;
using rvtest::writeText;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A directory that is missing gives an empty list instead of an exception. Directory order is
// unspecified, so the names are sorted to make comparisons stable.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProjectService, RoundTripKeepsTheStateAndWritesAPrivateVersionedFile) {
  ScratchDir dir;
  rv::ProjectService projects({.dataDir = dir.path()});
  rv::Json state = {{"primary", {{"path", "/home/u/beach.jpg"}, {"name", "beach.jpg"}}},
                    {"audio", {{"path", "/home/u/song.mp3"}, {"start", 1.5}, {"end", 9.5}}},
                    {"crop", {{"x", 656}, {"y", 0}, {"w", 608}, {"h", 1080}}},
                    {"volumePercent", 110}};
  ASSERT_TRUE(projects.SaveProject("image-to-video", state));

  auto loaded = projects.LoadProject("image-to-video");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->state, state);
  EXPECT_EQ(loaded->notice, "");

  const std::string path = projects.projectPath("image-to-video");
  auto doc = rv::Json::parse(readText(path));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["screen"], "image-to-video");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field and leaves only the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/projects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file of the atomic write is gone.
  EXPECT_EQ(filesIn(dir.path() + "/projects"), std::vector<std::string>{"image-to-video.json"});

  // Each screen has its own document; a null state removes it.
  EXPECT_TRUE(projects.LoadProject("templates")->state.is_null());
  ASSERT_TRUE(projects.SaveProject("image-to-video", nullptr));
  EXPECT_TRUE(projects.LoadProject("image-to-video")->state.is_null());
}

TEST(ProjectService, DamagedDocumentsAreKeptAsideAndReported) {
  // The cases break different rules: the first is cut off in mid-object, others parse but have the
  // wrong shape, and the one for another screen is well formed and only in the wrong place. The
  // last is balanced JSON, refused for nesting 200 arrays.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"version\": 1, \"state\": {"},
      {"an array", "[1, 2]"},
      {"no version", R"({"state": {}})"},
      {"a version of zero", R"({"version": 0, "state": {}})"},
      {"a string state", R"({"version": 1, "state": "x"})"},
      {"another screen's document", R"({"version": 1, "screen": "templates", "state": {}})"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    ScratchDir dir;
    rv::ProjectService projects({.dataDir = dir.path()});
    // Nothing has been saved yet, so the folder the service would use is made here.
    fs::create_directories(dir.path() + "/projects");
    writeText(projects.projectPath("replace-audio"), text);

    auto loaded = projects.LoadProject("replace-audio");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->state.is_null());
    EXPECT_THAT(loaded->notice, HasSubstr("Your saved Audio work was damaged and could not be opened"));
    auto names = filesIn(dir.path() + "/projects");
    // Exactly one file means the document was renamed, not copied: had replace-audio.json stayed,
    // there would be two and the next load would report the damage again.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::StartsWith("replace-audio.damaged-"));
    EXPECT_THAT(loaded->notice, HasSubstr(names[0]));
    EXPECT_EQ(readText(dir.path() + "/projects/" + names[0]), text);  // kept byte for byte

    // The next start is a clean one, and saving works again.
    EXPECT_EQ(projects.LoadProject("replace-audio")->notice, "");
    EXPECT_TRUE(projects.SaveProject("replace-audio", rv::Json{{"volumePercent", 50}}));
    EXPECT_EQ(projects.LoadProject("replace-audio")->state["volumePercent"], 50);
  }
}

TEST(ProjectService, ANewerDocumentOpensWithANoticeAndIsKeptForTheNewerProgram) {
  ScratchDir dir;
  rv::ProjectService projects({.dataDir = dir.path()});
  fs::create_directories(dir.path() + "/projects");
  // Version 7 is above the version 1 that SaveProject writes. The number returns in the name of
  // the kept copy, templates.v7.json, and the unknown key "future" must survive there.
  const std::string text = R"({"version": 7, "screen": "templates", "state": {"selected": "TextOverlay", "future": [1]}})";
  writeText(projects.projectPath("templates"), text);

  auto loaded = projects.LoadProject("templates");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state["selected"], "TextOverlay");
  EXPECT_THAT(loaded->notice, HasSubstr("saved by a newer version of Reelvane"));
  EXPECT_THAT(loaded->notice, HasSubstr("templates.v7.json"));
  EXPECT_EQ(readText(dir.path() + "/projects/templates.v7.json"), text);
}

TEST(ProjectService, RefusesUnknownScreensAndStatesThatAreNotObjects) {
  ScratchDir dir;
  rv::ProjectService projects({.dataDir = dir.path()});
  // From projects/, the name "../preferences" would lead to preferences.json in the data directory
  // itself; the last check of this test looks for that file.
  for (const char* name : {"", "../preferences", "settings", "image-to-video/../x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(projects.LoadProject(name));
    EXPECT_FALSE(projects.SaveProject(name, rv::Json::object()));
  }
  EXPECT_FALSE(projects.SaveProject("templates", rv::Json::array()));
  // The string alone fills the whole limit, so the ten characters of {"big":""} around it push the
  // document over.
  EXPECT_FALSE(projects.SaveProject("templates", rv::Json{{"big", std::string(rv::kMaxProjectBytes, 'x')}}));
  EXPECT_FALSE(fs::exists(dir.path() + "/projects/templates.json"));
  EXPECT_FALSE(fs::exists(dir.path() + "/preferences.json"));
}

}  // namespace
