// The Omni conversation store on real files: format and order, insert or
// replace, a corrupt file kept and backed up, changes made by someone else
// seen, appends from many threads, and a process killed while saving.

#include "google/omni_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/log.h"
#include "support/fixtures.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testsupport::readAll;
using rv::testsupport::TempDir;
using rv::testsupport::writeText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Masking with 07777 drops the file type bits and keeps the permission bits, so a regular file
// with st_mode 0100600 gives 0600. If stat fails, the expectation records it and the zeroed struct
// makes the result 0, which matches neither mode the tests look for.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The caller picks the creation time, so listing order does not depend on the clock. References
// and turns stay unset, which is different from an empty list: unset lists are stored as null.
OmniConversation conversation(const std::string& id, int64_t createdAt, const std::string& prompt = "p") {
  OmniConversation c;
  c.id = id;
  c.createdAt = createdAt;
  c.prompt = prompt;
  c.aspectRatio = "9:16";
  c.durationSec = 10;
  return c;
}

// GoogleTest builds a new fixture for each test, so no store carries over from one test to the
// next. The folder must be declared before the path, because members are initialized in
// declaration order and the path is derived from the folder.
struct OmniStore : ::testing::Test {
  TempDir tmp;
  std::string path = tmp.file("config/reelvane/omni-conversations.json");
};

TEST_F(OmniStore, MissingFileAndFolderThenTheFirstConversation) {
  // A store that does not exist yet loads as an empty list, not as an error, and loading must not
  // create the file.
  auto empty = omniLoadAll(path);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(fs::exists(path));

  auto made = getOrCreateOmniConversation(path, "a fox", {}, 10, "9:16", "blurry", true, "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_THAT(made->conversation.id, StartsWith("conv_"));
  // Prompts are private to the user, so the file is for its owner alone, and so is the folder
  // holding it.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(fs::path(path).parent_path().string()), 0700u);

  Json file = Json::parse(readAll(path));
  ASSERT_EQ(file.size(), 1u);
  // Keys in their order; lists never filled are null; the negative prompt and
  // the avatar flag are not stored.
  std::vector<std::string> keys;
  // The keys are collected into a vector, not a set, so the comparison below fails on a changed
  // order as well as on a missing or extra key.
  for (auto it = file[0].begin(); it != file[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "prompt", "aspectRatio", "durationSec", "references",
                                            "turns"}));
  EXPECT_TRUE(file[0]["turns"].is_null());
  EXPECT_TRUE(file[0]["references"].is_null());
  EXPECT_EQ(file[0]["prompt"], "a fox");
  // Searching the raw text finds the negative prompt under whatever key it might have been
  // written.
  EXPECT_THAT(readAll(path), ::testing::Not(HasSubstr("blurry")));
}

TEST_F(OmniStore, RoundTripOrderAndInsertOrReplace) {
  // The creation times are 100, 300 and 200 in save order, so the order in the file (a, b, c) and
  // the listing order (b, c, a) differ and a mix-up of the two shows.
  OmniConversation a = conversation("conv_1", 100, "first");
  a.references = std::vector<OmniReference>{{"image", "/pics/a.png", ""}, {"text", "", "a caption"}};
  // A multi-byte character, quotes and a newline have to survive JSON escaping in both directions.
  OmniConversation b = conversation("conv_2", 300, "second \xE2\x9C\x93 \"quoted\"\n");
  b.turns = std::vector<OmniConversationTurn>{{0, "make it red", "/v/0.mp4", 301}, {1, "slower", "/v/1.mp4", 302}};
  OmniConversation c = conversation("conv_3", 200, "third");
  for (const auto& conv : {a, b, c}) ASSERT_TRUE(omniSave(path, conv));

  auto listed = omniLoadAll(path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Listing sorts newest first: 300, 200, 100.
  EXPECT_EQ((*listed)[0], b);
  EXPECT_EQ((*listed)[1], c);
  EXPECT_EQ((*listed)[2], a);

  // The file keeps creation order, laid out as an indented array, and reads
  // back to the same records.
  std::string text = readAll(path);
  Json expected = Json::array({omniConversationToJson(a), omniConversationToJson(b), omniConversationToJson(c)});
  // Comparing the whole text pins key order, indentation and the absence of a trailing newline,
  // not just the decoded values.
  EXPECT_EQ(text, dumpJson(expected, 2));
  auto decoded = decodeOmniStore(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<OmniConversation>{a, b, c}));
  // Empty text fields of a reference are left out.
  EXPECT_EQ(expected[0]["references"][0], (Json{{"kind", "image"}, {"filePath", "/pics/a.png"}}));

  // Replacing keeps the position.
  OmniConversation a2 = a;
  // Only the prompt changes. The id is the same, so the save must replace the record at index 0
  // and leave the count at 3 instead of adding a fourth.
  a2.prompt = "first, renamed";
  ASSERT_TRUE(omniSave(path, a2));
  decoded = decodeOmniStore(readAll(path));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0], a2);

  auto got = getOmniConversation(path, "conv_2");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b);
  auto missing = getOmniConversation(path, "conv_9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "conversation conv_9 not found");

  // An existing id is returned as stored; the new request changes nothing.
  auto again = getOrCreateOmniConversation(path, "other", {{"video", "/x.mp4", ""}}, 4, "1:1", "", false, "conv_3");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  // The request differed from the stored record in prompt, references, duration and aspect ratio,
  // so equality here shows that none of them was written over it.
  EXPECT_EQ(again->conversation, c);

  // Deleting an unknown id succeeds and leaves the file as it was; deleting
  // every record leaves an empty array.
  std::string before = readAll(path);
  auto unknown = omniDelete(path, "conv_404");
  ASSERT_TRUE(unknown);
  // The result has two layers: the outer one tells whether the operation succeeded, the inner one
  // holds the removed record, or nothing when no record had that id.
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(readAll(path), before);
  for (const char* id : {"conv_1", "conv_2", "conv_3"}) {
    auto removed = omniDelete(path, id);
    ASSERT_TRUE(removed);
    ASSERT_TRUE(removed->has_value());
    EXPECT_EQ((*removed)->id, id);
  }
  EXPECT_EQ(readAll(path), "[]");
  // Unlike an unknown id, an empty id counts as a caller's mistake and gives an error.
  EXPECT_EQ(omniDelete(path, "").error().message(), "omniDelete: empty id");
}

TEST_F(OmniStore, AppendsAndTheirFailures) {
  auto made = getOrCreateOmniConversation(path, "p", {}, 10, "9:16", "", false, "");
  ASSERT_TRUE(made);
  const std::string id = made->conversation.id;
  for (int i = 0; i < 3; ++i) {
    auto turn = appendOmniTurn(path, id, "edit " + std::to_string(i), "/v/" + std::to_string(i) + ".mp4");
    ASSERT_TRUE(turn.saved) << turn.saved.error().message();
    // The index is the number of turns stored before the append, so the first turn gets 0.
    EXPECT_EQ(turn.index, i);
  }
  auto got = getOmniConversation(path, id);
  ASSERT_TRUE(got && got->turns);
  ASSERT_EQ(got->turns->size(), 3u);
  EXPECT_EQ((*got->turns)[2].prompt, "edit 2");
  EXPECT_EQ((*got->turns)[2].resultPath, "/v/2.mp4");
  EXPECT_GT((*got->turns)[2].createdAt, 0);

  // Deleted meanwhile: -1 and the id in the message.
  ASSERT_TRUE(omniDelete(path, id));
  auto late = appendOmniTurn(path, id, "too late", "/v/x.mp4");
  // An append must not bring a deleted conversation back; it reports failure through both the
  // index and the saved result.
  EXPECT_EQ(late.index, -1);
  ASSERT_FALSE(late.saved);
  EXPECT_EQ(late.saved.error().message(), "conversation " + id + " not found");
}

TEST_F(OmniStore, NewConversationsNeverShareAnId) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto made = getOrCreateOmniConversation(path, "p" + std::to_string(i), {}, 10, "9:16", "", false, "");
    ASSERT_TRUE(made);
    ids.insert(made->conversation.id);
  }
  // The set drops duplicates, so one repeated id would leave 199. The stored count below checks
  // the same from the file, where a repeated id would have replaced an earlier record.
  EXPECT_EQ(ids.size(), 200u);
  auto listed = omniLoadAll(path);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 200u);
}

TEST_F(OmniStore, ACorruptFileIsKeptBackedUpAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases fail at different depths: the parser, the top-level type, a field inside a turn, and
  // a string that never closes. The last one has balanced brackets 200000 levels deep, and must
  // come back as an error instead of exhausting the stack.
  const Case cases[] = {
      {"not JSON", "{ this is not json"},
      {"not an array", R"({"id":"conv_1"})"},
      {"a wrong type inside", R"([{"id":"conv_1","createdAt":1,"turns":[{"index":"zero"}]}])"},
      {"cut short", R"([{"id":"conv_1","createdAt":1,"prompt":"p)"},
      {"nested far too deeply", std::string(200000, '[') + std::string(200000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.text, 0600);
    auto listed = omniLoadAll(path);
    // Loading only reports the problem; the backup is looked for after an attempt to save.
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error().message(), StartsWith("omni-conversations.json is corrupt: "));

    auto made = getOrCreateOmniConversation(path, "new", {}, 10, "9:16", "", false, "");
    ASSERT_FALSE(made);
    const std::string& msg = made.error().message();
    EXPECT_THAT(msg, StartsWith("failed to persist conversation: omni-conversations.json is corrupt ("));
    size_t at = msg.find("; backed up to ");
    ASSERT_NE(at, std::string::npos) << msg;
    // The backup path is whatever follows the marker, up to the end of the message.
    std::string backup = msg.substr(at + std::string("; backed up to ").size());
    EXPECT_THAT(backup, StartsWith(path + ".corrupt."));
    // Named with the new conversation's creation second.
    int64_t second = std::stoll(backup.substr(path.size() + std::string(".corrupt.").size()));
    // Parsing stops at the first character that is not a digit, so only the number after
    // ".corrupt." counts. Five seconds of tolerance cover a slow run and a second that ticks over
    // in between.
    EXPECT_NEAR(static_cast<double>(second), static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(readAll(backup), c.text);
    EXPECT_EQ(modeOf(backup), 0600u);
    // The backup is a copy: the damaged file itself stays in place, byte for byte.
    EXPECT_EQ(readAll(path), c.text);

    auto removed = omniDelete(path, "conv_1");
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().message(), StartsWith("omni-conversations.json is corrupt, refusing to delete: "));
    auto turn = appendOmniTurn(path, "conv_1", "x", "/v.mp4");
    EXPECT_EQ(turn.index, -1);
    EXPECT_FALSE(turn.saved);
    EXPECT_EQ(readAll(path), c.text);
    // Backup names carry the second, and several cases can run within one second, so each backup
    // is removed before the next case makes its own.
    fs::remove(backup);
  }
  // Moving the file away recovers: a new store starts.
  fs::rename(path, path + ".moved");
  auto fresh = getOrCreateOmniConversation(path, "new", {}, 10, "9:16", "", false, "");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(omniLoadAll(path)->size(), 1u);
}

TEST_F(OmniStore, ChangesMadeOutsideThisProcessAreSeen) {
  ASSERT_TRUE(omniSave(path, conversation("conv_1", 1)));
  ASSERT_EQ(omniLoadAll(path)->size(), 1u);
  // Another writer replaces the file, then rewrites it in place with the
  // same length.
  std::string two = encodeOmniStore({conversation("conv_1", 1), conversation("conv_2", 2)});
  writeText(path, two, 0600);
  auto listed = omniLoadAll(path);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  std::string renamed = two;
  // Both ids are six characters long, so the text keeps its length.
  renamed.replace(renamed.find("conv_2"), 6, "conv_X");
  {
    // Opening for both input and output does not truncate, so the same file is overwritten from
    // its start. Its size and inode stay the same, and a cache that compared only those would
    // still return conv_2. The enclosing block closes the stream, which flushes it before the next
    // read.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out << renamed;
  }
  auto got = getOmniConversation(path, "conv_X");
  ASSERT_TRUE(got) << got.error().message();
  // An append builds on what is on disk now.
  auto turn = appendOmniTurn(path, "conv_X", "t", "/v.mp4");
  ASSERT_TRUE(turn.saved);
  auto decoded = decodeOmniStore(readAll(path));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].id, "conv_X");
  // The conversation was written with null turns, so the append also had to create the list.
  EXPECT_EQ((*decoded)[1].turns->size(), 1u);
}

TEST_F(OmniStore, ConcurrentAppendsLoseNothing) {
  auto made = getOrCreateOmniConversation(path, "p", {}, 10, "9:16", "", false, "");
  ASSERT_TRUE(made);
  const std::string id = made->conversation.id;
  // A second conversation saved at the same time must not be lost either.
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  // Each thread writes only to its own inner vector, so no lock is needed; the vectors are read
  // after the threads are joined.
  std::vector<std::vector<int64_t>> indices(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto turn = appendOmniTurn(path, id, fmt::format("t{}-{}", t, i), fmt::format("/v/{}-{}.mp4", t, i));
        // A failed append adds no index, so it shows up later as a count below 8 * 15 = 120.
        if (turn.saved) indices[t].push_back(turn.index);
      }
    });
  std::thread creator([&] {
    for (int i = 0; i < 10; ++i) (void)getOrCreateOmniConversation(path, "other", {}, 10, "9:16", "", false, "");
  });
  for (auto& th : threads) th.join();
  creator.join();

  auto got = getOmniConversation(path, id);
  ASSERT_TRUE(got && got->turns);
  ASSERT_EQ(got->turns->size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> prompts;
  for (size_t i = 0; i < got->turns->size(); ++i) {
    // Indices must run 0 to 119 without a gap. Two appends that had read the same state would have
    // taken the same index or dropped one another's turn.
    EXPECT_EQ((*got->turns)[i].index, static_cast<int64_t>(i));
    prompts.insert((*got->turns)[i].prompt);
  }
  EXPECT_EQ(prompts.size(), static_cast<size_t>(kThreads * kEach));
  std::set<int64_t> returned;
  for (const auto& v : indices) returned.insert(v.begin(), v.end());
  EXPECT_EQ(returned.size(), static_cast<size_t>(kThreads * kEach));
  // The first conversation plus the ten from the creator thread; the creator's results are
  // ignored, so this count is what checks them.
  EXPECT_EQ(omniLoadAll(path)->size(), 11u);
}

// A process killed at a random moment while it appends turns: the store
// always decodes and holds every turn whose append had returned.
TEST_F(OmniStore, KilledDuringSavesNoCommittedTurnIsLost) {
  // Other conversations make each write span many pages.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(omniSave(path, conversation(fmt::format("conv_other{}", i), i, std::string(4000, 'a' + i % 26))));
  // Created after the 40 others, this conversation is the last record in the file, which the check
  // after each kill relies on.
  auto made = getOrCreateOmniConversation(path, "killed", {}, 10, "9:16", "", false, "");
  ASSERT_TRUE(made);
  const std::string id = made->conversation.id;

  // Kills land anywhere within a few appends' time, however fast this build is.
  int64_t committed = -1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto turn = appendOmniTurn(path, id, "turn-" + std::to_string(i), "/v/" + std::to_string(i) + ".mp4");
    ASSERT_TRUE(turn.saved);
    committed = turn.index;
  }
  auto perAppendUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 3;
  std::mt19937 rng(std::random_device{}());
  // The upper bound is four average appends but at least 20 ms: at 8000 us per append it is 32000
  // us, at 2000 us it stays 20000 us.
  std::uniform_int_distribution<int> delayUs(0, static_cast<int>(std::max<int64_t>(20000, perAppendUs * 4)));
  const int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      setLogObserver(nullptr);
      auto conv = getOmniConversation(path, id);
      // The child leaves through _exit, which skips exit handlers and does not flush stdio buffers
      // copied from the parent. Codes 3 to 6 tell which step failed.
      if (!conv) ::_exit(3);
      // -2 can be neither a turn index nor the -1 of a failed append. Waiting for it makes the
      // random delay start when the child is about to append, not while it is still starting.
      int64_t ready = -2;
      if (::write(fds[1], &ready, sizeof ready) != sizeof ready) ::_exit(4);
      for (;;) {
        // The prompt carries the index the turn should get, which lets the parent check the
        // contents after the kill.
        int64_t n = conv->turns ? static_cast<int64_t>(conv->turns->size()) : 0;
        auto turn = appendOmniTurn(path, id, "turn-" + std::to_string(n), "/v/" + std::to_string(n) + ".mp4");
        if (!turn.saved) ::_exit(5);
        // Reported only once the append has returned.
        if (::write(fds[1], &turn.index, sizeof turn.index) != sizeof turn.index) ::_exit(6);
        // Only the length of this local list matters: after index 7 it is resized to 8, so the
        // next prompt is "turn-8". The blank turns are never saved, as the append works from the
        // file.
        conv->turns.emplace().resize(static_cast<size_t>(turn.index + 1));
      }
    }
    ::close(fds[1]);
    int64_t value = 0;
    // The parent has closed its own write end, so a child that exits early gives end of file here
    // instead of an endless wait.
    ASSERT_EQ(::read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value)) << "child did not start";
    ASSERT_EQ(value, -2);
    // Every other round the kill lands after the child's first append has
    // returned, so killed processes with committed turns occur however slowly
    // this build starts its children.
    if (round % 2 == 1) {
      ASSERT_EQ(::read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value)) << "no append returned";
      committed = std::max(committed, value);
    }
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped, nothing can write to the pipe any more, so the read loop below
    // collects the indices still waiting in it and then stops at end of file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) committed = std::max(committed, value);
    ::close(fds[0]);

    std::string text = readAll(path);
    auto decoded = decodeOmniStore(text);
    ASSERT_TRUE(decoded) << "the store does not decode after a kill: " << decoded.error().message();
    // The 40 filler conversations plus the one receiving turns.
    ASSERT_EQ(decoded->size(), 41u);
    const OmniConversation& conv = decoded->back();
    ASSERT_EQ(conv.id, id);
    size_t have = conv.turns ? conv.turns->size() : 0;
    // More turns than reported are allowed, because the kill can land after a save but before its
    // index reaches the pipe. With 7 as the highest reported index, 8 turns are required and 9 are
    // fine.
    ASSERT_GE(static_cast<int64_t>(have), committed + 1) << "a committed turn is missing";
    // Each child continues from the stored count, so the prompts must stay in step with their
    // positions across all the rounds so far.
    for (size_t i = 0; i < have; ++i) ASSERT_EQ((*conv.turns)[i].prompt, "turn-" + std::to_string(i));
  }
  // The three timed appends already set this to 2, so only a child's report can raise it further.
  // Without this check, the rounds could pass with no child having saved anything.
  EXPECT_GT(committed, 2) << "no append in a killed process ever completed";
  // A killed save leaves its temporary file behind; nothing ever reads it.
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    if (e.path().filename().string().ends_with(".tmp")) fs::remove(e.path());
}

}  // namespace
}  // namespace rv
