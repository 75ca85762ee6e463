// The pickers (filters, the save path) and "Show in folder" over a stand-in
// desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/desktop.h"
#include "media/video_internal.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;

TEST(ParseFileFilters, Table) {
  struct Case {
    const char* spec;
    std::vector<std::pair<std::string, std::string>> filters;
  };
  // A spec is split at "|", and a part without "(" gives no filter. Inside the parentheses spaces
  // become ";", so "*.mp3 *.wav" turns into "*.mp3;*.wav". Only one closing ")" is taken off,
  // which is why "(*.a))" keeps the other.
  const std::vector<Case> cases = {
      {"Images (*.png;*.jpg)", {{"Images", "*.png;*.jpg"}}},
      {"Audio (*.mp3 *.wav)", {{"Audio", "*.mp3;*.wav"}}},
      {" Images (*.png) | Audio ( *.mp3 *.wav) ", {{"Images", "*.png"}, {"Audio", "*.mp3;*.wav"}}},
      // trimmed before the ")" comes off, so a space inside it stays a separator
      {"Audio (*.mp3 )", {{"Audio", "*.mp3;"}}},
      {"Images", {}},
      {"Images|Video (*.mp4)", {{"Video", "*.mp4"}}},
      {"||All (*)||", {{"All", "*"}}},
      {"Odd (*.a))", {{"Odd", "*.a)"}}},
      {"No close (*.x", {{"No close", "*.x"}}},
      {"Nested (a(b) c)", {{"Nested", "a(b);c"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = media::parseFileFilters(c.spec);
    // Stops on a wrong count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.filters.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].displayName, c.filters[i].first);
      EXPECT_EQ(got[i].pattern, c.filters[i].second);
    }
  }
}

TEST(NormalizeSavePath, Table) {
  // Only a final ".mp4", in upper or lower case, counts as the extension; otherwise one is
  // appended, even after another extension. "mp4" has no dot and so becomes "mp4.mp4", while an
  // empty path stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/v/clip", "/v/clip.mp4"},
      {"/v/CLIP.MP4", "/v/CLIP.MP4"},
      {"/v/clip.Mp4", "/v/clip.Mp4"},
      {"/v/clip.mov", "/v/clip.mov.mp4"},
      {"/v/clip.mp4.txt", "/v/clip.mp4.txt.mp4"},
      {"mp4", "mp4.mp4"},
      {".mp4", ".mp4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeSavePath(in), out) << in;
}

// ---- Pickers ------------------------------------------------------------------

class StandInDesktop : public Desktop {
public:
  // What both file dialogs return next: a path, an empty string for no choice, or an error.
  Result<std::string> answer = std::string();
  OpenDialogOptions lastOpen;
  SaveDialogOptions lastSave;
  int calls = 0;
  std::vector<std::string> shown;
  Result<void> showAnswer;
  Result<std::string> openFileDialog(const OpenDialogOptions& o) override {
    ++calls;
    lastOpen = o;
    return answer;
  }
  Result<std::string> saveFileDialog(const SaveDialogOptions& o) override {
    ++calls;
    lastSave = o;
    return answer;
  }
  void messageDialog(const std::string&, const std::string&, std::vector<MessageButton>, DialogKind) override {}
  // Runs the work at once on the calling thread, so a test needs no event loop.
  void runOnUiThread(std::function<void()> fn) override { fn(); }
  Result<void> showInFileManager(const std::string& path) override {
    shown.push_back(path);
    return showAnswer;
  }
};

class Pickers : public ::testing::Test {
protected:
  void SetUp() override { setDesktop(&m_desktop); }
  // The desktop is registered by plain pointer, so it is taken out before the fixture and its
  // m_desktop are destroyed.
  void TearDown() override { setDesktop(nullptr); }
  StandInDesktop m_desktop;
  TempDir m_dir;
  VideoRig m_rig;
};

TEST_F(Pickers, PickFilePassesFiltersAndAllowsTheChoice) {
  const std::string chosen = m_dir.file("song.mp3");
  writeText(chosen, "x");
  m_desktop.answer = chosen;
  // "Images" has no pattern in parentheses and is dropped, so one filter is expected from the two
  // parts.
  auto r = m_rig.video().PickFile("Choose audio", "Audio (*.mp3 *.wav)|Images");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, chosen);
  EXPECT_EQ(m_desktop.lastOpen.title, "Choose audio");
  EXPECT_TRUE(m_desktop.lastOpen.canCreateDirectories);
  ASSERT_EQ(m_desktop.lastOpen.filters.size(), 1u);
  EXPECT_EQ(m_desktop.lastOpen.filters[0].displayName, "Audio");
  EXPECT_EQ(m_desktop.lastOpen.filters[0].pattern, "*.mp3;*.wav");
  EXPECT_TRUE(m_rig.video().allowList().IsAllowed(chosen));

  // An empty answer is a success with an empty path, not an error.
  m_desktop.answer = std::string();
  r = m_rig.video().PickFile("t", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");

  m_desktop.answer = fail("dialog broke");
  EXPECT_EQ(m_rig.video().PickFile("t", "").error().message(), "dialog broke");
}

TEST_F(Pickers, PickSaveLocationNormalisesTheName) {
  struct Case {
    std::string answer, result;
  };
  // The empty answer must come back empty: adding the extension to it would turn no choice into a
  // file called ".mp4".
  for (const auto& c : std::vector<Case>{{m_dir.file("clip"), m_dir.file("clip.mp4")},
                                         {m_dir.file("CLIP.MP4"), m_dir.file("CLIP.MP4")},
                                         {"", ""}}) {
    SCOPED_TRACE(c.answer);
    m_desktop.answer = c.answer;
    auto r = m_rig.video().PickSaveLocation("suggested.mp4");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(m_desktop.lastSave.defaultFilename, "suggested.mp4");
    ASSERT_EQ(m_desktop.lastSave.filters.size(), 1u);
    EXPECT_EQ(m_desktop.lastSave.filters[0].displayName, "MP4 Video");
    EXPECT_EQ(m_desktop.lastSave.filters[0].pattern, "*.mp4");
  }
  m_desktop.answer = fail("no portal");
  EXPECT_EQ(m_rig.video().PickSaveLocation("x").error().message(), "no portal");
}

TEST_F(Pickers, OnlyAFileTheDialogAskedAboutMayBeReplacedAndOnlyOnce) {
  std::vector<std::string> chosen;
  // The folder hook supplies the directory in which the dialog opens; the chosen hook receives the
  // path after ".mp4" has been added, as the comparison with *path in the loop shows.
  m_desktop.setSaveLocationHooks({.folder = [this] { return m_dir.path().string(); },
                                   .chosen = [&](const std::string& p) { chosen.push_back(p); }});
  const std::string existing = m_dir.file("story.mp4");
  writeText(existing, "an earlier export");
  // With the answer "old" the final path is old.mp4, which exists. The dialog only knew "old", so
  // no one agreed to replace old.mp4 and the confirmation must be No.
  writeText(m_dir.file("old.mp4"), "exists, but the user typed \"old\"");
  struct Case {
    std::string answer;
    provenance::Overwrite first;
  } cases[] = {
      {existing, provenance::Overwrite::Yes},                // the dialog asked "Replace?" and the user agreed
      {m_dir.file("fresh.mp4"), provenance::Overwrite::No},  // nothing there
      {m_dir.file("old"), provenance::Overwrite::No},        // ".mp4" added afterwards: never asked about
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    m_desktop.answer = c.answer;
    auto path = m_rig.video().PickSaveLocation("story.mp4");
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(m_desktop.lastSave.defaultDirectory, m_dir.path().string());
    EXPECT_EQ(m_rig.video().takeReplaceConfirmation(*path), c.first);
    // Taking the confirmation uses it up, so a second export to the same path needs a new dialog.
    EXPECT_EQ(m_rig.video().takeReplaceConfirmation(*path), provenance::Overwrite::No);
    EXPECT_EQ(chosen.back(), *path);
  }
  // A later dialog that answers the same name while it is no longer there takes the confirmation back.
  m_desktop.answer = existing;
  // The first pick finds the file and records a confirmation that nobody takes. The second finds
  // it gone and must clear that record; otherwise a file created there later could be replaced
  // without a question.
  ASSERT_TRUE(m_rig.video().PickSaveLocation("story.mp4"));
  fs::remove(existing);
  ASSERT_TRUE(m_rig.video().PickSaveLocation("story.mp4"));
  EXPECT_EQ(m_rig.video().takeReplaceConfirmation(existing), provenance::Overwrite::No);
}

TEST_F(Pickers, ShowInFolderIsTheDesktops) {
  const std::string file = m_dir.file("clip.mp4");
  ASSERT_TRUE(m_rig.video().OpenInFileManager(file).has_value());
  EXPECT_EQ(m_desktop.shown, (std::vector<std::string>{file}));
  // The desktop's own error text must come through, so the message still names the program that
  // could not be run.
  m_desktop.showAnswer = fail("exec: \"xdg-open\": executable file not found in $PATH", ErrorCode::NotFound);
  EXPECT_THAT(m_rig.video().OpenInFileManager(file).error().message(), testing::HasSubstr("xdg-open"));
}

TEST_F(Pickers, WithoutADesktopDialogsFail) {
  setDesktop(nullptr);
  // The two dialogs share one error text, read from its source here, while the file manager has
  // its own wording.
  const std::string expected = noDialogsError().message();
  EXPECT_EQ(m_rig.video().PickFile("t", "").error().message(), expected);
  EXPECT_EQ(m_rig.video().PickSaveLocation("x").error().message(), expected);
  EXPECT_EQ(m_rig.video().OpenInFileManager(m_dir.file("clip.mp4")).error().message(),
            "the system file manager is not available");
  EXPECT_EQ(m_desktop.calls, 0);
  EXPECT_TRUE(m_desktop.shown.empty());
}

}  // namespace
}  // namespace rv
