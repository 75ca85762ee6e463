// "Show in folder" with stand-in gdbus / dbus-send / xdg-open programs on
// PATH, and the detached start it ends in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/process.h"
#include "shell/file_manager.h"
#include "support/fixtures.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeText;
using Args = std::vector<std::string>;

// Checks how a file is shown in the desktop's file manager, from building its URI, through
// choosing the programs, to starting them detached. The plan tests only look up programs in a
// given search path, while the ShowInFolder tests point PATH at scripts that really run. Those
// scripts write their arguments to a record file, and because the launch goes on after show
// returns, a test waits for that file before it checks anything.
TEST(FileUri, EncodesEverythingButPlainCharacters) {
  EXPECT_EQ(shell::fileUri("/home/u/clip.mp4"), "file:///home/u/clip.mp4");
  // The comma and the quotes matter later: dbus-send splits array items at commas, and the gdbus
  // argument puts the URI between single quotes. The letter ç becomes its two UTF-8 bytes, C3 A7.
  EXPECT_EQ(shell::fileUri("/a b/ç,x'\"\\.mp4"), "file:///a%20b/%C3%A7%2Cx%27%22%5C.mp4");
  EXPECT_EQ(shell::fileUri("/~u/a-b_c%"), "file:///~u/a-b_c%25");
}

// ---- Stand-in programs -----------------------------------------------------

// A program that records its arguments (one per line) into <record> and
// exits with the given status.
void writeRecorder(const fs::path& program, const fs::path& record, int status) {
  // The record is written under a temporary name and then renamed, so a waiter that sees it finds
  // it complete. mv is called by its full path because PATH may hold only the test's own folder.
  writeText(program,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\n/bin/mv '" + record.string() + ".tmp' '" +
                record.string() + "'\nexit " + std::to_string(status) + "\n",
            0755);
}

// Polls up to 400 times at 25 ms, about 10 seconds, and then reads whatever is there. Only text
// ended by a newline becomes an entry, so "done\n" gives one argument and an empty argument gives
// an empty string.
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
  // The space and the comma show the difference between the two uses: the URI needs both encoded,
  // while the folder handed to xdg-open stays a plain path.
  const std::string target = "/home/u/My Videos/clip,1.mp4";
  const std::string uri = "file:///home/u/My%20Videos/clip%2C1.mp4";
  fs::path both = dir.path() / "both", onlySend = dir.path() / "send", none = dir.path() / "none";
  for (auto* p : {"gdbus", "dbus-send", "xdg-open"}) writeText(both / p, "#!/bin/sh\n", 0755);
  writeText(onlySend / "dbus-send", "#!/bin/sh\n", 0755);
  fs::create_directories(none);

  auto plan = shell::fileManagerPlan(target, both.string());
  ASSERT_TRUE(plan.showItems && plan.openFolder);
  EXPECT_EQ(plan.showItems->program, (both / "gdbus").string());
  // gdbus reads its parameters as GVariant text, so the URI list is written as ['...'] and the
  // empty startup id as a pair of quotes.
  EXPECT_EQ(plan.showItems->args,
            (Args{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                  "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                  "['" + uri + "']", "''"}));
  EXPECT_EQ(plan.openFolder->program, (both / "xdg-open").string());
  EXPECT_EQ(plan.openFolder->args, (Args{"/home/u/My Videos"}));

  // The search path has two folders and neither holds xdg-open, so the plan asks over D-Bus but
  // has no fallback.
  plan = shell::fileManagerPlan(target, onlySend.string() + ":" + none.string());
  ASSERT_TRUE(plan.showItems);
  EXPECT_FALSE(plan.openFolder);
  // dbus-send wants a type before each value: an array of strings for the URIs, then an empty
  // string for the startup id.
  EXPECT_EQ(plan.showItems->args,
            (Args{"--session", "--print-reply", "--type=method_call", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
                  "string:"}));

  plan = shell::fileManagerPlan(target, none.string());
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

  // Detached does not mean silent: a program that cannot be started must still come back as an
  // error that names it.
  auto missing = startDetached((dir.path() / "nope").string(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), testing::HasSubstr("nope"));
  // This file exists but has no execute permission, so the failure comes from starting it and not
  // from finding it.
  writeText(dir.path() / "plain", "not a program", 0644);
  EXPECT_FALSE(startDetached((dir.path() / "plain").string(), {}).has_value());
}

// Replaces PATH for the whole process while in scope and puts the old value back on exit, even
// when a failed ASSERT returns early.
class ScopedPath {
public:
  explicit ScopedPath(const std::string& value) {
    // The old value is copied into a string, because the pointer from getenv may stop being valid
    // once setenv changes the variable.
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
  shell::FileManagerLauncher m_launcher;
};

TEST_F(ShowInFolder, AskTheFileManagerOverDBus) {
  writeRecorder(bin() / "gdbus", record("gdbus"), 0);
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  const std::string file = (m_dir.path() / "out dir" / "clip.mp4").string();
  // PATH stays set until the launch has run (it reads the environment).
  ScopedPath path(bin().string());
  ASSERT_TRUE(m_launcher.show(file).has_value());
  Args args = waitForRecord(record("gdbus"));
  ASSERT_FALSE(args.empty());
  // Index 8 is the URI list; the eight arguments before it are the call options, ending with the
  // method name.
  EXPECT_EQ(args[8], "['" + shell::fileUri(file) + "']");
  // gdbus exited with 0, which counts as an answer, so the folder must not be opened as well.
  EXPECT_FALSE(fs::exists(record("xdg-open")));
}

TEST_F(ShowInFolder, NoFileManagerAnswersSoTheFolderIsOpened) {
  // Exit status 1 stands for a session where no file manager replies, and it is what sends the
  // launch on to xdg-open.
  writeRecorder(bin() / "gdbus", record("gdbus"), 1);
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  const std::string file = (m_dir.path() / "clip.mp4").string();
  ScopedPath path(bin().string());
  ASSERT_TRUE(m_launcher.show(file).has_value());
  EXPECT_EQ(waitForRecord(record("xdg-open")), (Args{m_dir.path().string()}));
  // The fallback has already run by this point, so an existing gdbus record shows that D-Bus was
  // tried too.
  EXPECT_TRUE(fs::exists(record("gdbus")));
}

TEST_F(ShowInFolder, RelativePathsAndMissingPrograms) {
  writeRecorder(bin() / "xdg-open", record("xdg-open"), 0);
  {
    ScopedPath path(bin().string());
    ASSERT_TRUE(m_launcher.show("relative/clip.mp4").has_value());
    // A relative path is resolved against the current directory before its folder is opened. There
    // is no gdbus in bin, so xdg-open is used directly.
    EXPECT_EQ(waitForRecord(record("xdg-open")), (Args{(fs::current_path() / "relative").string()}));
  }

  fs::create_directories(m_dir.path() / "empty");
  // The earlier ScopedPath has ended with its block, so this one starts from the real PATH and
  // replaces it with a folder that holds no programs.
  ScopedPath path((m_dir.path() / "empty").string());
  auto r = m_launcher.show("/tmp/clip.mp4");
  // With nothing to run, show itself returns the error instead of reporting success and failing
  // later in the background.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), testing::HasSubstr("xdg-open"));
}

}  // namespace
}  // namespace rv
