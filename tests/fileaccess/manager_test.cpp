/*
 * Tests the manager that stores access tokens for chosen files and folders, finds the entry
 * covering a path, and activates it on request. A fake backend issues numbered tokens and keeps
 * its records in shared state, so a test can script failures and still inspect open handles once
 * the manager owns the backend or is gone. Remembering or forgetting a path saves a JSON store,
 * and a failed save must leave the entries in memory as they were. Acquire returns a release
 * function, and the handles stay active until it is called. The ManagerTest fixture gives each
 * test its own directory tree.
 */
#include "fileaccess/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"

namespace fs = std::filesystem;
using namespace rv;
using namespace rv::fileaccess;
using ::testing::HasSubstr;

namespace {

// A backend whose tokens are "tok:<path>#<generation>"; it records every call
// so tests can see which folders were activated and which handles are open.
struct FakeBackend : Backend {
  struct State {
    // Counts attempts, failed ones included, and supplies the generation number in the next token.
    int creates = 0;
    int resolves = 0;
    std::vector<std::string> resolved;  // tokens in resolve order
    std::vector<int> stopped;           // handle ids in stop order
    std::set<int> active;
    int nextId = 1;
    std::optional<std::string> createError;
    std::string createEmptyFor;                    // path whose token comes back empty
    std::set<std::string> failResolve;             // token prefixes that fail
    std::set<std::string> noHandle;                // tokens that resolve without a handle
    std::map<std::string, std::string> movedTo;    // token -> new path
    std::map<std::string, std::string> refreshTo;  // token -> refreshed token
  };
  // Shared with the test, because the backend itself is moved into the manager.
  std::shared_ptr<State> s = std::make_shared<State>();

  Result<std::string> create(const std::string& path) override {
    ++s->creates;
    if (s->createError) return fail(*s->createError);
    if (path == s->createEmptyFor) return std::string();
    return "tok:" + path + "#" + std::to_string(s->creates);
  }
  Result<Resolved> resolve(const std::string& bookmark) override {
    ++s->resolves;
    s->resolved.push_back(bookmark);
    // Matching by prefix lets a test fail a path whatever its generation number.
    for (const auto& f : s->failResolve)
      if (bookmark.starts_with(f)) return fail("token expired");
    Resolved r;
    // Cuts the path out between "tok:" and "#". For "tok:/u/media#2" the "#" is at index 12, so 12
    // - 4 = 8 characters from index 4 give "/u/media".
    std::string path = bookmark.substr(4, bookmark.find('#') - 4);
    r.path = s->movedTo.contains(bookmark) ? s->movedTo[bookmark] : path;
    if (s->refreshTo.contains(bookmark)) r.bookmark = s->refreshTo[bookmark];
    if (!s->noHandle.contains(bookmark)) {
      // Ids rise from 1 in the order of activation, so the stop order can be compared with it. A
      // token without a handle uses up no id.
      int id = s->nextId++;
      s->active.insert(id);
      r.handle = std::make_shared<int>(id);
    }
    return r;
  }
  void stop(const Handle& h) override {
    int id = *static_cast<int*>(h.get());
    s->stopped.push_back(id);
    s->active.erase(id);
  }
};

class ManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's trees.
    root = fs::temp_directory_path() / ("rv-fileaccess-" + randomHex(6));
    // Only named here, not created, so a test can tell whether the manager wrote anything.
    data = root / "data";
    user = root / "user";
    fakeTmp = root / "systmp";
    fs::create_directories(user / "media" / "inner");
    fs::create_directories(user / "other");
    fs::create_directories(fakeTmp);
    touch(user / "media" / "a.mp4");
    touch(user / "media" / "b.mp4");
    touch(user / "media" / "inner" / "c.mp4");
    touch(user / "other" / "x.mp4");
  }
  void TearDown() override { fs::remove_all(root); }

  static void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

  std::unique_ptr<Manager> make(std::shared_ptr<FakeBackend::State>* state = nullptr) {
    auto b = std::make_unique<FakeBackend>();
    // The state has to be taken before the backend is moved away on the next line.
    if (state) *state = b->s;
    auto m = Manager::NewWithBackend(data.string(), std::move(b), fakeTmp.string());
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }
  std::string storeText() { return *readFile((data / "security-scoped-bookmarks.json").string()); }
  // Makes the next save fail: a non-empty folder where the store file goes.
  void breakStore() {
    // A regular file in this place would keep the directory of the same name from being created.
    fs::remove(data / "security-scoped-bookmarks.json");
    fs::create_directories(data / "security-scoped-bookmarks.json" / "blocker");
  }
  // Leaves no store file at all; the next successful save writes it afresh from memory.
  void unbreakStore() { fs::remove_all(data / "security-scoped-bookmarks.json"); }
  bool strayTempFiles() {
    if (!fs::exists(data)) return false;
    for (auto& e : fs::directory_iterator(data))
      // The atomic writer's temporary files are hidden names beside the store.
      if (e.path().filename().string().starts_with(".")) return true;
    return false;
  }
  std::string p(const fs::path& x) { return x.string(); }

  fs::path root, data, user, fakeTmp;
};

// Cleaning works on the text, so the paths need not exist. Going up from the root stays at the
// root, "..x" is an ordinary name, and a relative path is resolved against the current directory.
TEST(CleanAbsolute, CleansLexicallyAndRejectsEmpty) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../..", "/"}, {"/", "/"}, {"/a/..x", "/a/..x"},
  };
  for (const auto& c : cases) {
    auto r = cleanAbsolute(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto rel = cleanAbsolute("x/../y");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (fs::current_path() / "y").string());
  auto empty = cleanAbsolute("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "file access path is empty");
}

// The comparison goes element by element and respects case: "/a/bc" starts with the text "/a/b"
// but is a sibling, while "/a/b/..x" is a child with an odd name.
TEST(Within, FollowsPathElementsNotPrefixes) {
  struct Case {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b", "/a/b/c", true},  {"/a/b", "/a/b/..x", true},
      {"/a/b", "/a/bc", false},    {"/a/b", "/a", false},     {"/a/b", "/a/c/b", false},
      {"/", "/anything", true},    {"/a/b", "/A/B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST_F(ManagerTest, WithoutBackendEverythingSucceedsAndNothingIsStored) {
  auto m = Manager::New(p(data));
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->hasBackend());
  // A missing file, an empty path and a relative path are all accepted, since without a backend
  // there is nothing to activate.
  auto rel = (*m)->Acquire({p(root / "does-not-exist.mp4"), "", "relative/x"});
  ASSERT_TRUE(rel);
  (*rel)();
  (*rel)();
  EXPECT_TRUE((*m)->RememberFile(p(user / "media" / "a.mp4")));
  EXPECT_TRUE((*m)->RememberDirectory(p(user / "nope")));
  EXPECT_TRUE((*m)->EnsureFile(p(user / "media" / "a.mp4")));
  EXPECT_TRUE((*m)->EnsureDirectory(p(user / "media")));
  EXPECT_TRUE((*m)->RememberOutputFile(p(user / "new-output.mp4")));
  EXPECT_TRUE((*m)->Forget(p(user / "media" / "a.mp4")));
  EXPECT_FALSE(fs::exists(data)) << "no store file (nor its folder) is written";
  EXPECT_FALSE(fs::exists(user / "new-output.mp4"));
  EXPECT_TRUE((*m)->entries().empty());
  // The two roots are the data directory, listed first, and a second one for temporary files.
  ASSERT_EQ((*m)->ownedRoots().size(), 2u);
  EXPECT_EQ((*m)->ownedRoots()[0], p(data));
}

// Paths under the data directory or the temporary directory belong to the program itself. They
// bypass the backend both when remembered and when acquired, even if the file does not exist.
TEST_F(ManagerTest, OwnedRootsNeedNoToken) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  fs::create_directories(data);
  touch(data / "prefs.json");
  touch(fakeTmp / "drop.png");
  EXPECT_TRUE(m->RememberFile(p(data / "prefs.json")));
  EXPECT_TRUE(m->RememberFile(p(fakeTmp / "drop.png")));
  EXPECT_TRUE(m->RememberOutputFile(p(fakeTmp / "out.mp4")));
  EXPECT_EQ(s->creates, 0);
  auto rel = m->Acquire({p(data / "prefs.json"), p(fakeTmp / "drop.png"), p(fakeTmp / "missing")});
  ASSERT_TRUE(rel);
  (*rel)();
  EXPECT_EQ(s->resolves, 0);
  EXPECT_FALSE(fs::exists(data / "security-scoped-bookmarks.json"));
}

TEST_F(ManagerTest, FolderEntryCoversFilesAndIsActivatedOnce) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  ASSERT_TRUE(m->RememberDirectory(p(user / "media")));
  // Both files fall under the one folder entry, so it is resolved once, and the empty path is
  // skipped.
  auto rel = m->Acquire({p(user / "media" / "a.mp4"), p(user / "media" / "b.mp4"), ""});
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(s->resolves, 1);
  EXPECT_EQ(s->active.size(), 1u);
  (*rel)();
  (*rel)();  // only the first call has an effect
  // Copies share the record of having been released, so calling one after the original stops
  // nothing a second time.
  auto copy = *rel;
  copy();
  EXPECT_TRUE(s->active.empty());
  EXPECT_EQ(s->stopped.size(), 1u);

  // A single path without an entry fails the whole request, and the folder that does have one must
  // not stay active.
  auto outside = m->Acquire({p(user / "media" / "a.mp4"), p(user / "other" / "x.mp4")});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "access " + p(user / "other" / "x.mp4") + ": no persisted file access; select it again");
  EXPECT_TRUE(s->active.empty());
}

// c.mp4 lies under both remembered folders, and the longer entry, inner, wins. The request names
// x.mp4 first, but "media/inner" sorts before "other/x.mp4", so inner gets handle 1 and x.mp4 gets
// handle 2.
TEST_F(ManagerTest, NestedFoldersUseTheLongestEntryAndActivateInSortedOrder) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  ASSERT_TRUE(m->RememberDirectory(p(user / "media" / "inner")));
  ASSERT_TRUE(m->RememberDirectory(p(user / "media")));
  ASSERT_TRUE(m->RememberFile(p(user / "other" / "x.mp4")));
  auto rel = m->Acquire({p(user / "other" / "x.mp4"), p(user / "media" / "inner" / "c.mp4")});
  ASSERT_TRUE(rel) << rel.error().message();
  ASSERT_EQ(s->resolved.size(), 2u);
  EXPECT_THAT(s->resolved[0], HasSubstr(p(user / "media" / "inner") + "#"));
  EXPECT_THAT(s->resolved[1], HasSubstr(p(user / "other" / "x.mp4") + "#"));
  (*rel)();
  EXPECT_EQ(s->stopped, (std::vector<int>{2, 1})) << "released in reverse order of activation";
}

TEST_F(ManagerTest, StoreFileFormatPermissionsAndReload) {
  {
    auto m = make();
    ASSERT_TRUE(m->RememberFile(p(user / "other" / "x.mp4")));
    ASSERT_TRUE(m->RememberDirectory(p(user / "media")));
  }
  // Entries are sorted by path, not by age: the folder comes first although its token is #2. The
  // comparison is exact, down to the indentation and the absence of a final newline.
  std::string want = "{\n  \"version\": 1,\n  \"entries\": {\n    \"" + p(user / "media") +
                     "\": {\n      \"bookmark\": \"tok:" + p(user / "media") +
                     "#2\",\n      \"directory\": true\n    },\n    \"" + p(user / "other" / "x.mp4") +
                     "\": {\n      \"bookmark\": \"tok:" + p(user / "other" / "x.mp4") +
                     "#1\",\n      \"directory\": false\n    }\n  }\n}";
  EXPECT_EQ(storeText(), want);
  struct stat st{};
  ASSERT_EQ(::stat((data / "security-scoped-bookmarks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(strayTempFiles());

  ::chmod((data / "security-scoped-bookmarks.json").c_str(), 0644);
  std::shared_ptr<FakeBackend::State> s;
  // A new manager with a fresh backend must get its entries from the file alone.
  auto again = make(&s);
  auto entries = again->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[p(user / "media")].directory);
  ASSERT_EQ(::stat((data / "security-scoped-bookmarks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "loading secures the store again";
  auto rel = again->Acquire({p(user / "media" / "b.mp4")});
  ASSERT_TRUE(rel);
  (*rel)();
}

// A number that does not fit must be refused before it is narrowed: 4294967297 is 2^32 + 1, which
// cut to 32 bits would become 1, the supported version. The unreadable case puts a directory where
// the store file belongs.
TEST_F(ManagerTest, LoadFailures) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"version 2", [&] { touch(data / "security-scoped-bookmarks.json", R"({"version":2,"entries":{}})"); },
       "unsupported bookmark store version 2"},
      {"garbage", [&] { touch(data / "security-scoped-bookmarks.json", "{not json"); }, "parse bookmark store: "},
      // Converted with undefined behaviour before (fuzz/crashes/fileaccess_store).
      {"version beyond int", [&] { touch(data / "security-scoped-bookmarks.json", R"({"version":5.5e29})"); },
       "parse bookmark store: "},
      {"version 2^32 + 1", [&] { touch(data / "security-scoped-bookmarks.json", R"({"version":4294967297})"); },
       "parse bookmark store: "},
      {"unreadable", [&] { fs::create_directories(data / "security-scoped-bookmarks.json"); },
       "read bookmark store: "},
  };
  for (const auto& c : cases) {
    // Wipes the store of the previous case, so each one meets only its own file.
    fs::remove_all(data);
    fs::create_directories(data);
    c.setup();
    auto m = Manager::NewWithBackend(p(data), std::make_unique<FakeBackend>(), p(fakeTmp));
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr(c.want)) << c.name;
  }
  auto empty = Manager::NewWithBackend("", std::make_unique<FakeBackend>(), p(fakeTmp));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "file access data directory is empty");
}

TEST_F(ManagerTest, RememberReplacesEnsureKeeps) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  auto a = p(user / "media" / "a.mp4");
  ASSERT_TRUE(m->RememberFile(a));
  // An entry exists, so Ensure keeps its token and the count of creates stays at 1.
  ASSERT_TRUE(m->EnsureFile(a));
  EXPECT_EQ(s->creates, 1);
  EXPECT_EQ(m->entries()[a].bookmark, "tok:" + a + "#1");
  // The path cleans to the same key as before, so the token is replaced and no second entry
  // appears.
  ASSERT_TRUE(m->RememberFile(user.string() + "/media/./inner/../a.mp4"));
  EXPECT_EQ(s->creates, 2);
  EXPECT_EQ(m->entries()[a].bookmark, "tok:" + a + "#2");
  EXPECT_EQ(m->entries().size(), 1u);
  // The file entry inside the folder does not count as an entry for the folder, so a third token
  // is created.
  ASSERT_TRUE(m->EnsureDirectory(p(user / "media")));
  EXPECT_EQ(s->creates, 3);
}

TEST_F(ManagerTest, RememberErrors) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  auto file = p(user / "media" / "a.mp4");
  auto missing = p(user / "missing");
  // The kind of the path is checked on disk before the backend is asked for a token.
  auto r1 = m->RememberDirectory(file);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "selected directory " + file + " is not a directory");
  auto r2 = m->RememberDirectory(missing);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "inspect selected directory " + missing + ": No such file or directory");
  s->createError = "user cancelled";
  auto r3 = m->RememberFile(file);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "remember " + file + ": user cancelled");
  // The fake checks createError first, so it has to be cleared for the empty token to be returned.
  s->createError.reset();
  s->createEmptyFor = file;
  auto r4 = m->RememberFile(file);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "remember " + file + ": bookmark creation returned no data");
  EXPECT_TRUE(m->entries().empty());
  auto r5 = m->RememberFile("");
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().message(), "file access path is empty");
}

TEST_F(ManagerTest, FailedSaveRollsBackRememberAndForget) {
  auto m = make();
  auto a = p(user / "media" / "a.mp4");
  auto b = p(user / "media" / "b.mp4");
  ASSERT_TRUE(m->RememberFile(a));
  // A copy taken while saving still works, against which the rolled-back state is compared.
  auto before = m->entries();
  breakStore();
  auto replaced = m->RememberFile(a);
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().message(), HasSubstr("replace bookmark store: "));
  auto added = m->RememberFile(b);
  ASSERT_FALSE(added);
  // Forget has to restore the entry too, or memory would differ from the store after a restart.
  auto forgot = m->Forget(a);
  ASSERT_FALSE(forgot);
  auto after = m->entries();
  ASSERT_EQ(after.size(), 1u) << "the new entry is removed again";
  EXPECT_EQ(after[a].bookmark, before[a].bookmark) << "the previous entry is put back";
  EXPECT_FALSE(strayTempFiles());
  unbreakStore();
  ASSERT_TRUE(m->Forget(a));
  EXPECT_TRUE(m->entries().empty());
  EXPECT_TRUE(m->Forget(a)) << "no entry is no error";
  // Forgetting the last entry still writes the store, now with an empty map, and does not delete
  // it.
  EXPECT_THAT(storeText(), HasSubstr("\"entries\": {}"));
}

TEST_F(ManagerTest, RememberOutputFileCreatesAPlaceholder) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  auto out = p(user / "other" / "export.mp4");
  // The output does not exist yet, so an empty file is created for the token to refer to.
  ASSERT_TRUE(m->RememberOutputFile(out));
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(m->entries().contains(out));

  s->createError = "denied";
  auto out2 = p(user / "other" / "export2.mp4");
  ASSERT_FALSE(m->RememberOutputFile(out2));
  EXPECT_FALSE(fs::exists(out2)) << "a placeholder this call created is removed on failure";
  // This file was there before the call, so a failure must leave both it and its content alone.
  touch(user / "other" / "existing.mp4", "keep");
  ASSERT_FALSE(m->RememberOutputFile(p(user / "other" / "existing.mp4")));
  EXPECT_EQ(*readFile(p(user / "other" / "existing.mp4")), "keep");
  // A missing parent directory is an error; it is not created along the way.
  auto bad = m->RememberOutputFile(p(user / "no-such-dir" / "x.mp4"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("create selected output "));
}

// "media" sorts before "other", so its handle is already active when "other" fails and has to be
// stopped. In the moved and bad path cases "other" has received a handle as well, and that one
// must be stopped too.
TEST_F(ManagerTest, ActivationFailuresStopEveryHandle) {
  auto media = p(user / "media");
  auto other = p(user / "other");
  struct Case {
    // Runs after both folders are remembered; "other" is the second, so its token ends in #2.
    std::string name;
    std::function<void(FakeBackend::State&)> arm;
    std::string want;
  } cases[] = {
      {"resolve fails", [&](FakeBackend::State& s) { s.failResolve.insert("tok:" + other); },
       "access " + other + ": token expired"},
      {"no handle", [&](FakeBackend::State& s) { s.noHandle.insert("tok:" + other + "#2"); },
       "access " + other + ": security scope was not activated"},
      {"moved", [&](FakeBackend::State& s) { s.movedTo["tok:" + other + "#2"] = user.string() + "/elsewhere/"; },
       "access " + other + ": resource moved to " + p(user / "elsewhere") + "; select it again"},
      {"bad path", [&](FakeBackend::State& s) { s.movedTo["tok:" + other + "#2"] = ""; },
       "access " + other + ": resolve bookmark path: file access path is empty"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<FakeBackend::State> s;
    // Without this the next manager would load the entries of the previous case.
    fs::remove_all(data);
    auto m = make(&s);
    ASSERT_TRUE(m->RememberDirectory(media));
    ASSERT_TRUE(m->RememberDirectory(other));
    c.arm(*s);
    auto rel = m->Acquire({p(user / "other" / "x.mp4"), p(user / "media" / "a.mp4")});
    ASSERT_FALSE(rel) << c.name;
    EXPECT_EQ(rel.error().message(), c.want) << c.name;
    EXPECT_TRUE(s->active.empty()) << c.name << ": no handle stays active";
    EXPECT_FALSE(s->stopped.empty()) << c.name;
  }
}

TEST_F(ManagerTest, RefreshedTokensAreSavedOrRolledBack) {
  std::shared_ptr<FakeBackend::State> s;
  auto m = make(&s);
  auto media = p(user / "media");
  auto other = p(user / "other");
  ASSERT_TRUE(m->RememberDirectory(media));
  ASSERT_TRUE(m->RememberDirectory(other));
  auto old = m->entries();

  // Resolving the old token of this folder now also hands back a new one, which the manager has to
  // save.
  s->refreshTo[old[media].bookmark] = "tok:" + media + "#fresh";
  s->refreshTo[old[other].bookmark] = old[other].bookmark;  // unchanged token: nothing to save
  breakStore();
  // The refreshed token cannot be saved, so the request fails although both folders were resolved,
  // and their handles are stopped.
  auto failed = m->Acquire({media + "/a.mp4", other + "/x.mp4"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("replace bookmark store: "));
  EXPECT_EQ(m->entries()[media].bookmark, old[media].bookmark) << "previous token kept in memory";
  EXPECT_TRUE(m->entries()[media].directory);
  EXPECT_TRUE(s->active.empty());
  EXPECT_FALSE(strayTempFiles());

  unbreakStore();
  // The rollback kept the old token, so resolving it offers the fresh one again, and this time the
  // save succeeds.
  auto ok = m->Acquire({media + "/a.mp4"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(m->entries()[media].bookmark, "tok:" + media + "#fresh");
  // The backend returns only a path, a token and a handle, so the flag has to be carried over from
  // the old entry.
  EXPECT_TRUE(m->entries()[media].directory) << "the folder flag stays";
  EXPECT_THAT(storeText(), HasSubstr("#fresh"));
  (*ok)();
  EXPECT_TRUE(s->active.empty());
}

// Destroying the manager does not end an access in progress: the handle is still active after the
// block, and the release function can still reach the backend to stop it.
TEST_F(ManagerTest, ReleaseOutlivesTheManager) {
  std::shared_ptr<FakeBackend::State> s;
  Release rel;
  {
    auto m = make(&s);
    ASSERT_TRUE(m->RememberDirectory(p(user / "media")));
    auto r = m->Acquire({p(user / "media" / "a.mp4")});
    ASSERT_TRUE(r);
    rel = *r;
  }
  EXPECT_EQ(s->active.size(), 1u);
  { ScopedRelease guard(rel); }
  EXPECT_TRUE(s->active.empty());
}

}  // namespace
