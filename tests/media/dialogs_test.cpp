// The pickers (filters, the save path) over a stand-in desktop, and "Show in
// folder" with stand-in gdbus / dbus-send / xdg-open programs on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/desktop.h"
#include "media/video_internal.h"
#include "video_test_support.h"

namespace rv {
namespace {

using namespace rv::videotest;
using Args = std::vector<std::string>;

TEST(ParseFileFilters, Table) {
  struct Case {
    const char* spec;
    std::vector<std::pair<std::string, std::string>> filters;
  };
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
    ASSERT_EQ(got.size(), c.filters.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].displayName, c.filters[i].first);
      EXPECT_EQ(got[i].pattern, c.filters[i].second);
    }
  }
}

TEST(NormalizeSavePath, Table) {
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
  for (const auto& [in, out] : cases) EXPECT_EQ(media::normalizeSavePath(in), out) << in;
}

TEST(FileUri, EncodesEverythingButPlainCharacters) {
  EXPECT_EQ(media::fileUri("/home/u/clip.mp4"), "file:///home/u/clip.mp4");
  EXPECT_EQ(media::fileUri("/a b/ç,x'\"\\.mp4"), "file:///a%20b/%C3%A7%2Cx%27%22%5C.mp4");
  EXPECT_EQ(media::fileUri("/~u/a-b_c%"), "file:///~u/a-b_c%25");
}

// ---- Stand-in programs -----------------------------------------------------

// A program that records its arguments (one per line) into <record> and
// exits with the given status.
void writeRecorder(const fs::path& program, const fs::path& record, int status) {
  writeText(program,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\n/bin/mv '" + record.string() + ".tmp' '" +
                record.string() + "'\nexit " + std::to_string(status) + "\n",
            0755);
}

Args waitForRecord(const fs::path& record) {
  for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  Args lines;
  std::string text = readAll(record), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

TEST(FileManagerPlan, PrefersGdbusThenDbusSendAndFallsBackToXdgOpen) {
  TempDir dir;
  const std::string target = "/home/u/My Videos/clip,1.mp4";
  const std::string uri = "file:///home/u/My%20Videos/clip%2C1.mp4";
  fs::path both = dir.path() / "both", onlySend = dir.path() / "send", none = dir.path() / "none";
  for (auto* p : {"gdbus", "dbus-send", "xdg-open"}) writeText(both / p, "#!/bin/sh\n", 0755);
  writeText(onlySend / "dbus-send", "#!/bin/sh\n", 0755);
  fs::create_directories(none);

  auto plan = media::fileManagerPlan(target, both.string());
  ASSERT_TRUE(plan.showItems && plan.openFolder);
  EXPECT_EQ(plan.showItems->program, (both / "gdbus").string());
  EXPECT_EQ(plan.showItems->args,
            (Args{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                  "['" + uri + "']", "''"}));
  EXPECT_EQ(plan.openFolder->program, (both / "xdg-open").string());
  EXPECT_EQ(plan.openFolder->args, (Args{"/home/u/My Videos"}));

  plan = media::fileManagerPlan(target, onlySend.string() + ":" + none.string());
  ASSERT_TRUE(plan.showItems);
  EXPECT_FALSE(plan.openFolder);
  EXPECT_EQ(plan.showItems->args,
            (Args{"--session", "--print-reply", "--type=method_call", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
                  "string:"}));

  plan = media::fileManagerPlan(target, none.string());
  EXPECT_FALSE(plan.showItems || plan.openFolder);
}

TEST(StartDetached, ReturnsWhileTheProgramRunsAndReportsStartFailures) {
  TempDir dir;
  const fs::path go = dir.path() / "go", out = dir.path() / "out";
  writeText(dir.path() / "waits",
            "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\necho done > '" + out.string() +
                "'\n",
            0755);
  // Would never return if it waited: the program waits for us.
  ASSERT_TRUE(startDetached((dir.path() / "waits").string(), {}).has_value());
  writeText(go, "");
  EXPECT_EQ(waitForRecord(out), (Args{"done"}));

  auto missing = startDetached((dir.path() / "nope").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), testing::HasSubstr("nope"));
  writeText(dir.path() / "plain", "not a program", 0644);
  EXPECT_FALSE(startDetached((dir.path() / "plain").string(), {}).has_value());
}

class ScopedPath {
public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) m_old = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", m_old.c_str(), 1); }

private:
  std::string m_old;
};

class ShowInFolder : public ::testing::Test {
protected:
  fs::path bin() { return m_dir.path() / "bin"; }
  fs::path record(const char* name) { return m_dir.path() / (std::string(name) + ".args"); }
  TempDir m_dir;
  VideoRig m_rig;
};

TEST_F(ShowInFolder, AskTheFileManagerOverDBus) {
  writeRecorder(bin() / "gdbus", record("gdbus"), 0);
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  const std::string file = (m_dir.path() / "out dir" / "clip.mp4").string();
  // PATH stays set until the launch has run (it reads the environment).
  ScopedPath path(bin().string());
  ASSERT_TRUE(m_rig.video().OpenInFileManager(file).has_value());
  Args args = waitForRecord(record("gdbus"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[8], "['" + media::fileUri(file) + "']");
  EXPECT_FALSE(fs::exists(record("xdg-open")));
}

TEST_F(ShowInFolder, NoFileManagerAnswersSoTheFolderIsOpened) {
  writeRecorder(bin() / "gdbus", record("gdbus"), 1);
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  const std::string file = (m_dir.path() / "clip.mp4").string();
  ScopedPath path(bin().string());
  ASSERT_TRUE(m_rig.video().OpenInFileManager(file).has_value());
  EXPECT_EQ(waitForRecord(record("xdg-open")), (Args{m_dir.path().string()}));
  EXPECT_TRUE(fs::exists(record("gdbus")));
}

TEST_F(ShowInFolder, RelativePathsAndMissingPrograms) {
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  {
    ScopedPath path(bin().string());
    ASSERT_TRUE(m_rig.video().OpenInFileManager("relative/clip.mp4").has_value());
    EXPECT_EQ(waitForRecord(record("xdg-open")), (Args{(fs::current_path() / "relative").string()}));
  }

  fs::create_directories(m_dir.path() / "empty");
  ScopedPath path((m_dir.path() / "empty").string());
  auto r = m_rig.video().OpenInFileManager("/tmp/clip.mp4");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("xdg-open"));
}

// ---- Pickers ------------------------------------------------------------------

class StandInDesktop : public Desktop {
public:
  Result<std::string> answer = std::string();
  OpenDialogOptions lastOpen;
  SaveDialogOptions lastSave;
  int calls = 0;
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
  void runOnUiThread(std::function<void()> fn) override { fn(); }
};

class Pickers : public ::testing::Test {
protected:
  void SetUp() override { setDesktop(&m_desktop); }
  void TearDown() override { setDesktop(nullptr); }
  StandInDesktop m_desktop;
  TempDir m_dir;
  VideoRig m_rig;
};

TEST_F(Pickers, PickFilePassesFiltersAndAllowsTheChoice) {
  const std::string chosen = m_dir.file("song.mp3");
  writeText(chosen, "x");
  m_desktop.answer = chosen;
  auto r = m_rig.video().PickFile("Choose audio", "Audio (*.mp3 *.wav)|Images");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, chosen);
  EXPECT_EQ(m_desktop.lastOpen.title, "Choose audio");
  EXPECT_TRUE(m_desktop.lastOpen.canCreateDirectories);
  ASSERT_EQ(m_desktop.lastOpen.filters.size(), 1u);
  EXPECT_EQ(m_desktop.lastOpen.filters[0].displayName, "Audio");
  EXPECT_EQ(m_desktop.lastOpen.filters[0].pattern, "*.mp3;*.wav");
  EXPECT_TRUE(m_rig.video().allowList().IsAllowed(chosen));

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
  m_rig.video().setSaveLocationHooks({.folder = [this] { return m_dir.path().string(); },
                                      .chosen = [&](const std::string& p) { chosen.push_back(p); }});
  const std::string existing = m_dir.file("story.mp4");
  writeText(existing, "an earlier export");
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
    EXPECT_EQ(m_rig.video().takeReplaceConfirmation(*path), provenance::Overwrite::No);
    EXPECT_EQ(chosen.back(), *path);
  }
  // A later dialog that answers the same name while it is no longer there takes the confirmation back.
  m_desktop.answer = existing;
  ASSERT_TRUE(m_rig.video().PickSaveLocation("story.mp4"));
  fs::remove(existing);
  ASSERT_TRUE(m_rig.video().PickSaveLocation("story.mp4"));
  EXPECT_EQ(m_rig.video().takeReplaceConfirmation(existing), provenance::Overwrite::No);
}

TEST_F(Pickers, WithoutADesktopDialogsFail) {
  setDesktop(nullptr);
  const std::string expected = noDialogsError().message();
  EXPECT_EQ(m_rig.video().PickFile("t", "").error().message(), expected);
  EXPECT_EQ(m_rig.video().PickSaveLocation("x").error().message(), expected);
  EXPECT_EQ(m_desktop.calls, 0);
}

}  // namespace
}  // namespace rv
