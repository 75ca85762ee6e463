/*
 * Drives rv::PreferencesService against a scratch folder and a fake key store, then checks the
 * results in the record, in preferences.json, in the store, in the emitted events and in the log.
 * A test first puts the file and the stored keys in place, then builds the service through the
 * harness and calls ServiceStartup, because loading and the move of legacy keys happen there.
 * After that it calls the service's methods and reads the file back from disk. Building a second
 * service over the same folder and store plays the part of the next program start.
 */
#include "prefs/preferences_service.h"
#include "core/datadir.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/version.h"
#include "fileaccess/manager.h"
#include "prefs_test_support.h"

namespace {

using rvtest::Capture;
using rvtest::FakeSecretStore;
using rvtest::readText;
using rvtest::ScratchDir;
using rvtest::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds what one service instance needs. The service is declared last, so it is destroyed before
// the store and the folder it works on.
struct Harness {
  ScratchDir dir;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::unique_ptr<rv::PreferencesService> svc;
  std::string path() const { return dir.file("preferences.json"); }
  // Builds a new service over the same folder and store and destroys the previous one, so a second
  // call acts as a restart. References returned by an earlier call dangle afterwards. Without an
  // argument the service gets no file access manager.
  rv::PreferencesService& make(rv::fileaccess::Manager* files = nullptr) {
    svc = std::make_unique<rv::PreferencesService>(files, rv::PreferencesService::Options{dir.path(), store});
    return *svc;
  }
  // Reads from disk at the moment of the call, so it shows what has really been written and not
  // what the service holds in memory.
  rv::Json fileJson() const { return rv::Json::parse(readText(path())); }
};

// States an expected record as its differences from the defaults, so a changed default carries
// over to the expectations built with it.
rv::Preferences defaultsWith(const std::function<void(rv::Preferences&)>& change) {
  rv::Preferences p;
  change(p);
  return p;
}

// --- loading ---------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  rv::Preferences expected;
  const char* logged;  // "{path}" stands for the file's path
};

// Loading is all or nothing: one value of the wrong type discards the good values beside it, so
// quality "low" next to a windowWidth of "wide" still gives quality "high". A document of just
// null counts as loaded, while a list or an empty file counts as a parse failure. In none of these
// cases does the start fail.
TEST(PreferencesLoad, StartsFromDefaultsAndReadsWhatTheFileHolds) {
  const LoadCase cases[] = {
      {"no file", std::nullopt, rv::Preferences{}, "[Prefs] No preferences file found, using defaults"},
      {"only quality", R"({"defaultQuality":"low"})", defaultsWith([](auto& p) { p.defaultQuality = "low"; }),
       "[Prefs] Loaded preferences from {path}"},
      {"not JSON", "this is { not json", rv::Preferences{}, "[Prefs] Failed to parse preferences: "},
      {"empty file", "", rv::Preferences{}, "[Prefs] Failed to parse preferences: "},
      {"a list, not an object", "[1,2]", rv::Preferences{}, "[Prefs] Failed to parse preferences: "},
      {"a wrong type keeps every default", R"({"defaultQuality":"low","windowWidth":"wide"})", rv::Preferences{},
       "[Prefs] Failed to parse preferences: "},
      {"a fraction is no integer", R"({"windowHeight":700.5})", rv::Preferences{},
       "[Prefs] Failed to parse preferences: "},
      {"null document", "null", rv::Preferences{}, "[Prefs] Loaded preferences from {path}"},
      {"every field",
       R"({"lastExportDir":"/out","defaultQuality":"medium","defaultVolume":0.5,"recentFiles":["/a","/b"],
           "windowWidth":1280,"windowHeight":800,"omniDefaultAspectRatio":"16:9","omniDefaultDuration":6,
           "omniAvatarEnabled":true,"omniAvatarRefImagePath":"/i.png","omniAvatarRefAudioPath":"/v.wav"})",
       defaultsWith([](auto& p) {
         p.lastExportDir = "/out";
         p.defaultQuality = "medium";
         p.defaultVolume = 0.5;
         p.recentFiles = std::vector<std::string>{"/a", "/b"};
         p.windowWidth = 1280;
         p.windowHeight = 800;
         p.omniDefaultAspectRatio = "16:9";
         p.omniDefaultDuration = 6;
         p.omniAvatarEnabled = true;
         p.omniAvatarRefImagePath = "/i.png";
         p.omniAvatarRefAudioPath = "/v.wav";
       }),
       "[Prefs] Loaded preferences from {path}"},
      {"unknown keys ignored, null keeps a value, integer volume",
       R"({"someday":true,"defaultQuality":null,"defaultVolume":2,"recentFiles":[]})",
       defaultsWith([](auto& p) {
         // An integer is accepted for the floating-point volume, whereas a fraction is refused for
         // an integer field such as windowHeight. The null quality in the same file leaves "high"
         // in place.
         p.defaultVolume = 2;
         // An empty list in the file loads as a list that is present but empty, which is not equal
         // to the unset list of a default record.
         p.recentFiles = std::vector<std::string>{};
       }),
       "[Prefs] Loaded preferences from {path}"},
      {"key case from an older writer", R"({"DefaultQuality":"low","windowwidth":900})",
       defaultsWith([](auto& p) {
         // Keys are matched without regard to case, in both directions: a capital first letter
         // here and an all-lowercase windowwidth below.
         p.defaultQuality = "low";
         p.windowWidth = 900;
       }),
       "[Prefs] Loaded preferences from {path}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Set up before the service starts, since the expected line is logged during ServiceStartup.
    Capture cap;
    // An empty string still creates a file, so "empty file" takes the parse failure path, while
    // nullopt leaves the folder without one.
    if (c.file) writeText(h.path(), *c.file);
    auto& svc = h.make();
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    EXPECT_EQ(svc.GetPreferences(), c.expected);
    std::string want = c.logged;
    // The 6 is the length of "{path}". The real path is known only now because the scratch folder
    // is new in each round; a template without the placeholder is used as it stands.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, h.path());
    EXPECT_TRUE(cap.logged(want)) << "missing log line: " << want;
  }
}

TEST(PreferencesLoad, DefaultsAreTheDocumentedOnes) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  auto p = svc.GetPreferences();
  EXPECT_EQ(p.defaultQuality, "high");
  EXPECT_DOUBLE_EQ(p.defaultVolume, 1.1);
  EXPECT_EQ(p.windowWidth, 1100);
  EXPECT_EQ(p.windowHeight, 750);
  // Unset rather than empty: there has never been a list.
  EXPECT_FALSE(p.recentFiles.has_value());
  // GetOmniSettings replaces an empty aspect ratio and a duration of zero or less, so these checks
  // pin what a caller sees, not the raw fields of the record.
  auto o = svc.GetOmniSettings();
  EXPECT_EQ(o.defaultAspectRatio, "9:16");
  EXPECT_EQ(o.defaultDuration, 10);
  EXPECT_FALSE(o.avatarEnabled);
  EXPECT_EQ(svc.GetVersion(), std::string(rv::versionString()));
}

// A missing or malformed file falls back to the defaults, but a file that exists and cannot be
// read stops the start. Going on with defaults would let a later save overwrite settings that were
// never seen.
TEST(PreferencesLoad, AnUnreadableFileFailsTheStart) {
  Harness h;
  // A folder cannot be read as a file even by root, so the test does not depend on permission bits
  // or on who runs it.
  ASSERT_EQ(::mkdir(h.path().c_str(), 0700), 0);  // a folder where the file should be
  auto& svc = h.make();
  auto r = svc.ServiceStartup(rv::Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr(h.path()));
}

TEST(PreferencesLoad, ANonJsonFileIsReplacedAtTheNextSave) {
  Harness h;
  writeText(h.path(), "\x01garbage");
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  // Adding a recent file saves at once, so the broken content is gone without a shutdown. The
  // written record is the defaults plus this one path.
  svc.AddRecentFile("/videos/a.mp4");
  auto j = h.fileJson();
  EXPECT_EQ(j["recentFiles"], rv::Json::array({"/videos/a.mp4"}));
  EXPECT_EQ(j["defaultQuality"], "high");
  EXPECT_DOUBLE_EQ(j["defaultVolume"].get<double>(), 1.1);
}

// --- the file ----------------------------------------------------------------

TEST(PreferencesFile, KeysInRecordOrderLegacyKeysOmittedPrivateModes) {
  ScratchDir root;
  // Two missing levels, so the modes of both the data folder and the parent created on the way can
  // be checked below.
  std::string dataDir = root.path() + "/nested/reelvane";  // does not exist yet
  auto store = std::make_shared<FakeSecretStore>();
  rv::PreferencesService svc(nullptr, {dataDir, store});
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  rv::Preferences p;
  p.lastExportDir = "/exports";
  // The legacy key fields can still be filled in by a caller. Saving has to drop them from the
  // file and from the record kept in memory.
  p.googleApiKey = "must-not-be-written";
  p.runwayApiKey = "must-not-be-written-either";
  ASSERT_TRUE(svc.SavePreferences(p).has_value());

  std::string text = readText(svc.filePath());
  auto j = rv::Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ElementsAre compares the order too, so a field that is added to the written record, moved or
  // removed needs the same change here.
  EXPECT_THAT(keys, ElementsAre("lastExportDir", "defaultQuality", "defaultVolume", "recentFiles", "windowWidth",
                                "windowHeight", "omniDefaultAspectRatio", "omniDefaultDuration", "omniAvatarEnabled",
                                "omniAvatarRefImagePath", "omniAvatarRefAudioPath", "windowX", "windowY",
                                "defaultOutputDir", "defaultLoudness", "embedCredentials"));
  // An unset list is written as null, not left out, so the key is present and the next load keeps
  // the list unset.
  EXPECT_TRUE(j["recentFiles"].is_null());
  EXPECT_THAT(text, Not(HasSubstr("must-not-be-written")));
  // Pins the layout of the text: two spaces of indentation, one space after the colon, and no
  // newline at the end.
  EXPECT_THAT(text, HasSubstr("\n  \"lastExportDir\": \"/exports\",\n"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(svc.GetPreferences().googleApiKey, "");

  struct stat st {};
  ASSERT_EQ(::stat(svc.filePath().c_str(), &st), 0);
  // Read and write for the owner alone; the folders below add the search bit, which gives 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root.path() + "/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PreferencesFile, WhatIsSavedIsWhatTheNextStartReads) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  rv::Preferences p;
  // The byte 0xff cannot occur in UTF-8, and JSON text has to be UTF-8, so the save must replace
  // it instead of failing. The dash after it also ends the hex escape in the literal.
  p.lastExportDir = "/out/\xff-bad-utf8";
  p.defaultQuality = "low";
  p.defaultVolume = 0.75;
  p.recentFiles = std::vector<std::string>{"/x.mp4", "/y.png"};
  p.windowWidth = 1920;
  p.omniDefaultDuration = 4;
  p.omniAvatarEnabled = true;
  ASSERT_TRUE(svc.SavePreferences(p).has_value());
  ASSERT_TRUE(svc.ServiceShutdown().has_value());

  // A separate instance with nothing in memory, so whatever it returns has come through the file.
  rv::PreferencesService again(nullptr, {h.dir.path(), h.store});
  ASSERT_TRUE(again.ServiceStartup(rv::Context::background()).has_value());
  // The whole record is compared, so a field that is lost on the way to or from disk fails here.
  // The replaced byte is the one accepted difference.
  auto expected = p;
  expected.lastExportDir = "/out/\xef\xbf\xbd-bad-utf8";  // written as U+FFFD
  EXPECT_EQ(again.GetPreferences(), expected);
}

TEST(PreferencesFile, ShutdownWritesTheRecordOnceMore) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  // Starting in an empty folder writes nothing; the file first appears with the shutdown.
  EXPECT_FALSE(std::filesystem::exists(h.path()));
  ASSERT_TRUE(svc.ServiceShutdown().has_value());
  EXPECT_EQ(h.fileJson()["defaultQuality"], "high");
}

TEST(PreferencesFile, AFailedWriteIsReportedAndLeavesTheOldFile) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  rv::Preferences p;
  p.defaultQuality = "low";
  ASSERT_TRUE(svc.SavePreferences(p).has_value());
  // Kept to compare byte for byte after the failed save, which would otherwise put "medium" in
  // place of "low".
  std::string before = readText(h.path());
  // A child whose file-size limit is too small for the record: the write
  // itself fails (EFBIG), whoever runs the test.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit applies to a whole process, so it is set in a child to spare the other tests.
  // SIGXFSZ must be ignored because its default action kills the process before write can return
  // an error. The child exits with 0 when the save reported the failure and 1 when it claimed
  // success, and uses _exit to skip the exit handlers inherited from the parent.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit of 16 bytes, less than even the first key and its value take up in the
    // record.
    struct rlimit lim {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    rv::Preferences q;
    q.defaultQuality = "medium";
    auto r = svc.SavePreferences(q);
    ::_exit(r.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself, so death by a signal has to
  // be ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not report the failed write";
  EXPECT_EQ(readText(h.path()), before);
  // Also catches a partly written helper file that a failed save did not clear away.
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
    EXPECT_EQ(e.path().filename(), "preferences.json") << "left behind: " << e.path();
}

// --- recent files --------------------------------------------------------------

TEST(RecentFiles, MostRecentFirstWithoutDuplicatesAtMostTwenty) {
  // One call of AddRecentFile: the list in the file at start, the path added and the full list
  // expected afterwards.
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string add;
    std::vector<std::string> after;
  };
  // Both ends are included, so numbered(1, 20) is exactly the twenty paths /f1 to /f20, and from
  // greater than to gives an empty list.
  auto numbered = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back("/f" + std::to_string(i));
    return v;
  };
  // Takes the list by value, so nested calls build the expected order from the inside out without
  // touching a shared list.
  auto with = [](std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  // In the last case /f3 is taken out of 25 paths and put in front, which leaves /f3, /f1, /f2,
  // /f4 and so on. Cutting to 20 ends the list at /f20: three paths in front plus the 17 from /f4
  // to /f20. Paths are compared exactly, so a difference in case makes two entries.
  const Case cases[] = {
      {"first entry", {}, "/a", {"/a"}},
      {"third moves to the front", {"/a", "/b", "/c", "/d"}, "/c", {"/c", "/a", "/b", "/d"}},
      {"already first", {"/a", "/b"}, "/a", {"/a", "/b"}},
      {"case matters", {"/a/File.mp4"}, "/a/file.mp4", {"/a/file.mp4", "/a/File.mp4"}},
      {"a 21st path drops the oldest", numbered(1, 20), "/new", with("/new", numbered(1, 19))},
      {"an over-long list is cut to 20", numbered(1, 25), "/f3", with("/f3", with("/f1", with("/f2", numbered(4, 20))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // With nothing before, no file is written, so the first case starts from an unset list and not
    // from an empty one.
    if (!c.before.empty()) writeText(h.path(), rv::Json{{"recentFiles", c.before}}.dump());
    auto& svc = h.make();
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    svc.AddRecentFile(c.add);
    EXPECT_EQ(svc.GetPreferences().recentFiles.value_or(std::vector<std::string>{}), c.after);
    // Read without a shutdown in between: the change must be on disk as soon as AddRecentFile
    // returns.
    EXPECT_EQ(h.fileJson()["recentFiles"].get<std::vector<std::string>>(), c.after);
  }
}

TEST(RecentFiles, AnEmptyPathChangesNothing) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  svc.AddRecentFile("/a");
  // An empty path is ignored; it neither becomes an entry nor disturbs the one already there.
  svc.AddRecentFile("");
  EXPECT_EQ(svc.GetPreferences().recentFiles, std::vector<std::string>{"/a"});
}

// --- multi-turn defaults -----------------------------------------------------------

TEST(OmniSettings, ReadingNormalisesStoringKeepsWhatWasGiven) {
  struct Case {
    std::string aspect;
    int64_t duration;
    std::string wantAspect;
    int64_t wantDuration;
  };
  // Reading yields a duration from 1 to 10: 0 and -3 become 10, 11 is cut to 10, and 1 and 5 stay.
  // For the aspect ratio only an empty string is replaced, so "1:1" comes back unchanged.
  const Case cases[] = {
      {"", 0, "9:16", 10},     {"", -3, "9:16", 10},     {"16:9", 11, "16:9", 10}, {"1:1", 1, "1:1", 1},
      {"9:16", 10, "9:16", 10}, {"16:9", 5, "16:9", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect + " " + std::to_string(c.duration));
    Harness h;
    auto& svc = h.make();
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    rv::OmniSettings s{c.aspect, c.duration, true, "/tmp/face.png", "/tmp/voice.wav"};
    ASSERT_TRUE(svc.SetOmniSettings(s).has_value());
    auto got = svc.GetOmniSettings();
    EXPECT_EQ(got.defaultAspectRatio, c.wantAspect);
    EXPECT_EQ(got.defaultDuration, c.wantDuration);
    EXPECT_TRUE(got.avatarEnabled);
    EXPECT_EQ(got.avatarRefImagePath, "/tmp/face.png");
    EXPECT_EQ(got.avatarRefAudioPath, "/tmp/voice.wav");
    // The file and the record keep the raw input. For the first case they hold "" and 0 while
    // GetOmniSettings answers "9:16" and 10, so code that reads the record directly must not
    // expect normalised values.
    auto j = h.fileJson();
    EXPECT_EQ(j["omniDefaultAspectRatio"], c.aspect);
    EXPECT_EQ(j["omniDefaultDuration"], c.duration);
    auto p = svc.GetPreferences();
    EXPECT_EQ(p.omniDefaultAspectRatio, c.aspect);
    EXPECT_EQ(p.omniDefaultDuration, c.duration);
  }
}

// --- file access ------------------------------------------------------------------

// A platform backend that refuses every path containing "refused".
class PickyBackend : public rv::fileaccess::Backend {
public:
  // Borrows the vector, which must outlive the backend. It lets a test see which paths were asked
  // for after the manager has taken ownership of the backend.
  explicit PickyBackend(std::vector<std::string>* created) : m_created(created) {}
  // Accepted paths are noted in the order of the calls, duplicates included. A refused path is not
  // noted and comes back as an error.
  rv::Result<std::string> create(const std::string& path) override {
    if (path.find("refused") != std::string::npos) return rv::fail("the user took it back");
    m_created->push_back(path);
    return "token:" + path;
  }
  // Undoes create: the 6 is the length of "token:", so "token:/a" resolves to "/a". A bookmark
  // shorter than that would make substr throw. The shared int is just a non-null handle.
  rv::Result<Resolved> resolve(const std::string& bookmark) override {
    return Resolved{bookmark.substr(6), "", std::make_shared<int>(1)};
  }
  // Nothing to release, because resolve acquires no real resource.
  void stop(const Handle&) override {}

private:
  std::vector<std::string>* m_created;
};

// A harness whose service asks a file access manager about paths. The vector is declared before
// the manager, so the backend's pointer to it stays valid until the manager is gone.
struct FileAccessHarness : Harness {
  std::vector<std::string> created;
  std::unique_ptr<rv::fileaccess::Manager> manager;
  FileAccessHarness() {
    auto m = rv::fileaccess::Manager::NewWithBackend(dir.path(), std::make_unique<PickyBackend>(&created), dir.path());
    // Throws because the ASSERT macros return from the enclosing function and cannot be used in a
    // constructor.
    if (!m) throw std::runtime_error(m.error().message());
    manager = std::move(*m);
    // The service gets a plain pointer while this harness keeps ownership, so the manager has to
    // exist first. A later make() without an argument would build a service that has no manager.
    make(manager.get());
  }
};

TEST(PreferencesFileAccess, EveryPathIsRememberedBeforeTheRecordChanges) {
  FileAccessHarness h;
  auto& svc = *h.svc;
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  rv::Preferences p;
  p.lastExportDir = "/";  // an existing folder outside the owned roots
  p.recentFiles = std::vector<std::string>{"/media/one.mp4", "", "/media/two.mp4"};
  p.omniAvatarRefImagePath = "/media/face.png";
  ASSERT_TRUE(svc.SavePreferences(p).has_value());
  // The order is the export folder, the recent files as listed, then the avatar image. The empty
  // entry in the list and the unset audio path are skipped rather than passed to the backend.
  EXPECT_THAT(h.created, ElementsAre("/", "/media/one.mp4", "/media/two.mp4", "/media/face.png"));

  // Adds just its two paths, image before audio; the recent files saved earlier are not asked for
  // again.
  rv::OmniSettings s{"9:16", 8, true, "/media/face2.png", "/media/voice.wav"};
  ASSERT_TRUE(svc.SetOmniSettings(s).has_value());
  svc.AddRecentFile("/media/three.mp4");
  EXPECT_THAT(h.created, ElementsAre("/", "/media/one.mp4", "/media/two.mp4", "/media/face.png",
                                     "/media/face2.png", "/media/voice.wav", "/media/three.mp4"));
}

TEST(PreferencesFileAccess, ARefusalStopsTheChangeBeforeAnythingIsWritten) {
  FileAccessHarness h;
  Capture cap;
  auto& svc = *h.svc;
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  // Gives the file and the record some content, so that "unchanged" can be told apart from "never
  // written".
  svc.AddRecentFile("/media/kept.mp4");
  std::string before = readText(h.path());
  auto prefsBefore = svc.GetPreferences();

  rv::Preferences p;
  p.defaultQuality = "low";
  // The first path is accepted and the second refused. The save must fail as a whole, so neither
  // the accepted path nor quality "low" may show up afterwards.
  p.recentFiles = std::vector<std::string>{"/media/fine.mp4", "/media/refused.mp4"};
  auto r = svc.SavePreferences(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("the user took it back"));

  rv::Preferences q;
  // An export folder has to exist, unlike the recent files above, which are accepted although
  // nothing creates them on disk.
  q.lastExportDir = "/no/such/folder/anywhere";
  EXPECT_FALSE(svc.SavePreferences(q).has_value());

  rv::OmniSettings s{"16:9", 3, true, "/media/face.png", "/media/refused.wav"};
  EXPECT_FALSE(svc.SetOmniSettings(s).has_value());

  // The refusal is looked for in the log because the call hands back nothing that is checked here.
  svc.AddRecentFile("/media/refused-recent.mp4");
  EXPECT_TRUE(cap.logged("[Prefs] Failed to remember recent file: "));

  EXPECT_EQ(svc.GetPreferences(), prefsBefore);
  EXPECT_EQ(readText(h.path()), before);
}

// --- keys --------------------------------------------------------------------------

TEST(APIKeys, SetAndRemoveEmitStatusThenSaveNotice) {
  // wantSaved is whether the call succeeds, wantPresent whether the store holds a key afterwards.
  // They differ when a removal succeeds (true, false) and when the store refuses one (false,
  // true). Removing a key that is not there counts as success.
  struct Case {
    const char* name;
    bool runway;
    std::string key;
    bool storedBefore;
    std::optional<rv::Error> storeFails;
    bool wantSaved;
    bool wantPresent;
  };
  const Case cases[] = {
      {"google set", false, "AIza-secret-1", false, std::nullopt, true, true},
      {"google replaced", false, "AIza-secret-2", true, std::nullopt, true, true},
      {"google removed", false, "", true, std::nullopt, true, false},
      {"google removed when absent", false, "", false, std::nullopt, true, false},
      {"runway set", true, "rw-secret-1", false, std::nullopt, true, true},
      {"runway removed", true, "", true, std::nullopt, true, false},
      {"store refuses", false, "AIza-secret-3", false, rv::Error("the keyring said no", rv::ErrorCode::Io), false,
       false},
      {"store refuses removal", true, "", true, rv::Error("the keyring said no", rv::ErrorCode::Io), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string entry = c.runway ? "runway" : "google";
    if (c.storedBefore) h.store->put(entry, "old-secret");
    // The same error is set for both operations, since an empty key leads to a deletion and any
    // other key to a store.
    h.store->failSet = c.storeFails;
    h.store->failDelete = c.storeFails;
    auto& svc = h.make();
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    // Created after the start, so the count below covers just the events of the one key call.
    Capture cap;
    auto r = c.runway ? svc.SetRunwayAPIKey(c.key) : svc.SetAPIKey(c.key);
    EXPECT_EQ(r.has_value(), !c.storeFails.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.storeFails->message());
    }

    auto events = cap.takeEvents();
    // Two events also when the store refuses, so a listener learns of the failure. The status
    // comes first and reflects the store after the attempt.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "preferences:api-key-status");
    rv::Json status = rv::Json{{"google", !c.runway && c.wantPresent}, {"runway", c.runway && c.wantPresent}};
    EXPECT_EQ(events[0].payload, status);
    EXPECT_EQ(events[1].name, "preferences:api-key-saved");
    EXPECT_EQ(events[1].payload, (rv::Json{{"provider", entry}, {"saved", c.wantSaved}}));

    EXPECT_EQ(c.runway ? svc.HasRunwayAPIKey() : svc.HasAPIKey(), c.wantPresent);
    EXPECT_EQ(c.runway ? svc.HasAPIKey() : svc.HasRunwayAPIKey(), false);
    std::string readBack = c.runway ? svc.runwayAPIKey() : svc.googleAPIKey();
    if (c.wantPresent) {
      // After a refused change the old value must still be readable. With wantPresent and a
      // failing store, that is the removal that was turned down.
      EXPECT_EQ(readBack, c.storeFails ? "old-secret" : c.key);
    } else {
      EXPECT_EQ(readBack, "");
    }

    // The value goes nowhere but the store.
    ASSERT_TRUE(svc.ServiceShutdown().has_value());
    // Each string contains the empty string, so the search makes sense only for a real key. The
    // shutdown just above has written the file that is read here.
    if (!c.key.empty()) {
      EXPECT_THAT(readText(h.path()), Not(HasSubstr(c.key)));
      for (const auto& e : events) EXPECT_THAT(e.payload.dump(), Not(HasSubstr(c.key)));
      for (const auto& l : cap.logLines()) EXPECT_THAT(l, Not(HasSubstr(c.key)));
    }
  }
}

TEST(APIKeys, StoreErrorsReadAsNoKey) {
  Harness h;
  h.store->put("google", "AIza-present");
  h.store->put("runway", "rw-present");
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_EQ(svc.GetAPIKeyStatus(), (rv::APIKeyStatus{true, true}));
  // The keys stay in the store and only access to them fails, so the "no key" answers below come
  // from the errors and not from missing entries.
  h.store->failExists = rv::Error("bus gone", rv::ErrorCode::Unavailable);
  h.store->failGet = rv::Error("bus gone", rv::ErrorCode::Unavailable);
  EXPECT_FALSE(svc.HasAPIKey());
  EXPECT_FALSE(svc.HasRunwayAPIKey());
  EXPECT_EQ(svc.googleAPIKey(), "");
  EXPECT_EQ(svc.runwayAPIKey(), "");
  Capture cap;
  svc.RequestAPIKeyStatus();
  auto events = cap.takeEvents();
  // A plain request sends the status alone, without the saved notice that follows a change.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "preferences:api-key-status");
  EXPECT_EQ(events[0].payload, (rv::Json{{"google", false}, {"runway", false}}));
}

TEST(APIKeys, EventsBeforeTheWindowIsReadyAreDropped) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  std::vector<std::string> seen;
  // The callback captures nothing and reaches the local vector through this static pointer.
  static std::vector<std::string>* sink = nullptr;
  sink = &seen;
  rv::setEventSink(nullptr);  // the gate closed
  rv::setEventSink([](std::string_view name, const rv::Json&) { sink->emplace_back(name); });
  ASSERT_TRUE(svc.SetAPIKey("AIza-early").has_value());
  // Removes the callback before the vector it writes to goes out of scope.
  rv::setEventSink(nullptr);
  // Installing a callback was not enough to receive the events: they were dropped, not queued for
  // later. The key itself was stored all the same.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(svc.HasAPIKey());
}

// --- migration ----------------------------------------------------------------------

TEST(MigrateSecrets, LegacyKeysMoveIntoTheStoreAndLeaveTheFile) {
  // The file and the store before a start and the store after it; rewritten tells whether the
  // start had to change the file.
  struct Case {
    const char* name;
    rv::Json file;
    std::map<std::string, std::string> storedBefore;
    std::map<std::string, std::string> storedAfter;
    bool rewritten;
  };
  // A key already in the store is not overwritten by the legacy one, yet the legacy copy still
  // leaves the file. A file without legacy keys is not touched.
  const Case cases[] = {
      {"google only", {{"googleApiKey", "AIza-legacy"}, {"defaultQuality", "low"}}, {}, {{"google", "AIza-legacy"}},
       true},
      {"both", {{"googleApiKey", "AIza-legacy"}, {"runwayApiKey", "rw-legacy"}}, {},
       {{"google", "AIza-legacy"}, {"runway", "rw-legacy"}}, true},
      {"the stored key wins", {{"googleApiKey", "AIza-legacy"}}, {{"google", "AIza-stored"}},
       {{"google", "AIza-stored"}}, true},
      {"nothing to move", {{"defaultQuality", "low"}}, {{"runway", "rw-stored"}}, {{"runway", "rw-stored"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string original = c.file.dump(2);
    writeText(h.path(), original);
    for (const auto& [k, v] : c.storedBefore) h.store->put(k, v);
    auto& svc = h.make();
    Capture cap;
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    EXPECT_EQ(h.store->values(), c.storedAfter);
    std::string text = readText(h.path());
    if (c.rewritten) {
      // "ApiKey" is part of both legacy field names and "legacy" of both values, so two searches
      // cover either provider.
      EXPECT_THAT(text, Not(HasSubstr("ApiKey")));
      EXPECT_THAT(text, Not(HasSubstr("legacy")));
      // The rewrite must keep the other settings. The files that name no quality expect the
      // default "high".
      EXPECT_EQ(rv::Json::parse(text)["defaultQuality"], c.file.value("defaultQuality", "high"));
    } else {
      EXPECT_EQ(text, original);
      // Without legacy keys the keyring is not even asked at start.
      EXPECT_TRUE(h.store->calls().empty());
    }
    // Comes after the check that the store was not called, because this question itself goes to
    // the store.
    EXPECT_EQ(svc.HasAPIKey(), c.storedAfter.contains("google"));
    EXPECT_EQ(svc.GetPreferences().googleApiKey, "");
    for (const auto& l : cap.logLines()) EXPECT_THAT(l, Not(HasSubstr("legacy")));
  }
}

// An error of kind Io stops the start, in contrast to Unavailable in the next test. The message
// names the step and then repeats the store's own text.
TEST(MigrateSecrets, AStoreThatRefusesFailsTheStart) {
  Harness h;
  writeText(h.path(), R"({"googleApiKey":"AIza-legacy"})");
  h.store->failSet = rv::Error("permission denied by the keyring", rv::ErrorCode::Io);
  auto& svc = h.make();
  auto r = svc.ServiceStartup(rv::Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "migrate google API key: permission denied by the keyring");
  EXPECT_THAT(readText(h.path()), HasSubstr("AIza-legacy"));  // nothing lost
}

// With a store of kind Unavailable the start succeeds and the key waits in the file. It is not
// offered as a usable key meanwhile: HasAPIKey says no and the record shows an empty field.
TEST(MigrateSecrets, AnUnreachableStoreKeepsTheLegacyKeyForALaterStart) {
  Harness h;
  writeText(h.path(), R"({"googleApiKey":"AIza-legacy","defaultQuality":"low"})");
  h.store->failExists = rv::Error(std::string(rv::kNoCredentialStoreMessage), rv::ErrorCode::Unavailable);
  {
    auto& svc = h.make();
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    EXPECT_FALSE(svc.HasAPIKey());
    EXPECT_EQ(svc.GetPreferences().googleApiKey, "");
    // Other changes keep it in the file until it can be moved.
    rv::Preferences p = svc.GetPreferences();
    // The record handed out lacks the waiting key, so saving it back must not be taken as a wish
    // to delete that key. The service has to carry it along itself.
    p.defaultQuality = "medium";
    ASSERT_TRUE(svc.SavePreferences(p).has_value());
    ASSERT_TRUE(svc.ServiceShutdown().has_value());
    EXPECT_THAT(readText(h.path()), HasSubstr("AIza-legacy"));
  }
  // The store can be reached again, so the next start finishes the move.
  h.store->failExists.reset();
  auto& later = h.make();
  ASSERT_TRUE(later.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_EQ(h.store->values(), (std::map<std::string, std::string>{{"google", "AIza-legacy"}}));
  EXPECT_THAT(readText(h.path()), Not(HasSubstr("AIza-legacy")));
  // The value saved while the key was waiting survives the move; the first file had "low".
  EXPECT_EQ(later.GetPreferences().defaultQuality, "medium");
}

// Once a new key is stored, the waiting one is obsolete. The file is rewritten within SetAPIKey,
// as no shutdown takes place before it is read.
TEST(MigrateSecrets, SettingAKeyRetiresAWaitingLegacyCopy) {
  Harness h;
  writeText(h.path(), R"({"googleApiKey":"AIza-legacy"})");
  h.store->failExists = rv::Error(std::string(rv::kNoCredentialStoreMessage), rv::ErrorCode::Unavailable);
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  // Only the start was meant to find the store unreachable; from here on it works again.
  h.store->failExists.reset();
  ASSERT_TRUE(svc.SetAPIKey("AIza-new").has_value());
  EXPECT_THAT(readText(h.path()), Not(HasSubstr("AIza-legacy")));
  EXPECT_EQ(svc.googleAPIKey(), "AIza-new");
}

// --- the bridge ------------------------------------------------------------------------

TEST(PreferencesBridge, MethodsAreBoundAndKeysNeverTravel) {
  // Calls go through the registry by service name, method name and a JSON array of arguments, the
  // way the bridge carries them.
  Harness h;
  h.store->put("google", "AIza-in-store");
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  rv::ServiceRegistry reg;
  reg.add(svc);
  using Kind = rv::CallOutcome::Kind;
  for (const char* m : {"GetPreferences", "GetVersion", "HasAPIKey", "HasRunwayAPIKey", "GetAPIKeyStatus",
                        "RequestAPIKeyStatus", "GetOmniSettings"})
    EXPECT_EQ(reg.call("PreferencesService", m, rv::Json::array()).kind, Kind::Result) << m;
  // Both getters exist in C++ but are not bound, so asking for them gives the same outcome as a
  // name that does not exist. Binding them would hand the stored keys to the page.
  for (const char* m : {"googleAPIKey", "runwayAPIKey"})
    EXPECT_EQ(reg.call("PreferencesService", m, rv::Json::array()).kind, Kind::UnknownMethod) << m;

  auto status = reg.call("PreferencesService", "GetAPIKeyStatus", rv::Json::array());
  EXPECT_EQ(status.result, (rv::Json{{"google", true}, {"runway", false}}));

  auto saved = reg.call("PreferencesService", "SavePreferences",
                        rv::Json::parse(R"([{"defaultQuality":"low","googleApiKey":"AIza-from-page"}])"));
  EXPECT_EQ(saved.kind, Kind::Result);
  auto got = reg.call("PreferencesService", "GetPreferences", rv::Json::array());
  EXPECT_EQ(got.result["defaultQuality"], "low");
  // Fields missing from the argument take their defaults, so a partial record does not fail but
  // resets what it leaves out.
  EXPECT_DOUBLE_EQ(got.result["defaultVolume"].get<double>(), 1.1);
  EXPECT_FALSE(got.result.contains("googleApiKey"));
  // The prefix is shared by the stored key and the one sent by the page, so neither may be in the
  // file.
  EXPECT_THAT(readText(h.path()), Not(HasSubstr("AIza")));

  // A value of the wrong type is rejected while the arguments are converted, which gives a
  // different outcome kind from a completed call.
  auto bad = reg.call("PreferencesService", "SavePreferences", rv::Json::parse(R"([{"windowWidth":"wide"}])"));
  EXPECT_EQ(bad.kind, Kind::BadArguments);
  auto omni = reg.call("PreferencesService", "SetOmniSettings",
                       rv::Json::parse(R"([{"defaultAspectRatio":"","defaultDuration":0,"avatarEnabled":false,
                                            "avatarRefImagePath":"","avatarRefAudioPath":""}])"));
  EXPECT_EQ(omni.kind, Kind::Result);
  // The empty ratio and the zero duration were accepted as sent; the read through the bridge
  // returns them normalised.
  EXPECT_EQ(reg.call("PreferencesService", "GetOmniSettings", rv::Json::array()).result,
            (rv::Json{{"defaultAspectRatio", "9:16"},
                      {"defaultDuration", 10},
                      {"avatarEnabled", false},
                      {"avatarRefImagePath", ""},
                      {"avatarRefAudioPath", ""}}));
}

}  // namespace

// Fields the file does not have keep their defaults: -1 for the window's x position, an empty
// output folder and loudness "off". Their absence is no parse error, so the values that are
// present are kept.
TEST(PreferencesFile, AFileFromAnEarlierVersionLoadsAndKeepsItsValues) {
  Harness h;
  // Written before the window place, the output folder and the loudness were kept.
  writeText(h.dir.file("preferences.json"), R"({
  "lastExportDir": "/home/u/Exports",
  "defaultQuality": "medium",
  "defaultVolume": 0.8,
  "recentFiles": ["/home/u/a.png"],
  "windowWidth": 1400,
  "windowHeight": 900,
  "omniDefaultAspectRatio": "",
  "omniDefaultDuration": 0,
  "omniAvatarEnabled": false,
  "omniAvatarRefImagePath": "",
  "omniAvatarRefAudioPath": ""
})");
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  auto p = svc.GetPreferences();
  EXPECT_EQ(p.lastExportDir, "/home/u/Exports");
  EXPECT_EQ(p.defaultQuality, "medium");
  EXPECT_EQ(*p.recentFiles, std::vector<std::string>{"/home/u/a.png"});
  EXPECT_EQ(p.windowWidth, 1400);
  EXPECT_EQ(p.windowX, -1);
  EXPECT_EQ(p.defaultOutputDir, "");
  EXPECT_EQ(p.defaultLoudness, "off");
  // Reading the file afresh gives the same record as the one in memory, defaults for the absent
  // fields included.
  EXPECT_EQ(svc.readSaved(), p);
}

TEST(PreferencesFile, TheExportFolderAndTheWindowAreRemembered) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  // No export yet: the output folder, made on the way.
  rv::Preferences p = svc.GetPreferences();
  // Neither of the two folder levels exists yet. With no last export folder set, exportFolder
  // falls back to this path and creates it.
  p.defaultOutputDir = h.dir.file("Videos/Reelvane");
  ASSERT_TRUE(svc.SavePreferences(p));
  EXPECT_EQ(svc.exportFolder(), h.dir.file("Videos/Reelvane"));
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.file("Videos/Reelvane")));

  std::filesystem::create_directories(h.dir.file("exports"));
  // What is remembered is the folder of the given file, here "exports". The file itself is never
  // created, so the folder stays empty.
  svc.rememberExportLocation(h.dir.file("exports/beach-9x16.mp4"));
  // The arguments are width, height, x and y. Both remember calls must reach the disk by
  // themselves, since the file is read next without a shutdown.
  svc.rememberWindow(1280, 820, 40, 60);
  // What the next start reads.
  rv::Preferences saved = svc.readSaved();
  EXPECT_EQ(saved.lastExportDir, h.dir.file("exports"));
  EXPECT_EQ(std::vector<int64_t>({saved.windowWidth, saved.windowHeight, saved.windowX, saved.windowY}),
            std::vector<int64_t>({1280, 820, 40, 60}));
  EXPECT_EQ(svc.exportFolder(), h.dir.file("exports"));
  // A last folder that is gone falls back to the output folder.
  std::filesystem::remove(h.dir.file("exports"));
  EXPECT_EQ(svc.exportFolder(), h.dir.file("Videos/Reelvane"));
}

TEST(PreferencesFile, SaveDefaultsAreCheckedAsAWhole) {
  Harness h;
  auto& svc = h.make();
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  ASSERT_TRUE(svc.SetSaveDefaults(h.dir.file("Films"), "fast", "social"));
  EXPECT_EQ(svc.outputFolder(), h.dir.file("Films"));
  EXPECT_EQ(h.fileJson()["defaultQuality"], "fast");
  EXPECT_EQ(h.fileJson()["defaultLoudness"], "social");
  // Each row has a single fault: a relative folder, then an unknown quality, then an unknown
  // loudness. The other two values in the row are acceptable ones.
  struct Bad {
    std::string dir, quality, loudness;
  } bad[] = {{"Films", "fast", "off"}, {"", "best", "off"}, {"", "high", "loud"}};
  for (const auto& b : bad) {
    EXPECT_FALSE(svc.SetSaveDefaults(b.dir, b.quality, b.loudness)) << b.dir << b.quality << b.loudness;
  }
  // The last two rows carry an empty folder, which is valid by itself. It must not have been
  // applied when another value in the same call was refused.
  EXPECT_EQ(svc.GetPreferences().defaultOutputDir, h.dir.file("Films"));
  // An empty folder is a real choice: it clears the stored one, and outputFolder then answers with
  // the general default.
  ASSERT_TRUE(svc.SetSaveDefaults("", "high", "off"));
  EXPECT_EQ(svc.outputFolder(), rv::defaultOutputDir());
}
