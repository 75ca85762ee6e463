// `reelvane transcribe` as a user runs it: its own HOME, the tiny model's
// file given with --model, the captions read back by the project's parser.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>

#include "core/process.h"
#include "speech_fixtures.h"
#include "templates/subtitles.h"

namespace rv::testsupport {
namespace {

struct Run {
  int code;
  std::string err;
};

// The first processor this test may use: the command runs on that one alone
// (the recogniser starts a thread per processor it may use, and its threads
// wait for each other by spinning, while ctest runs other tests beside it).
std::string oneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) return std::to_string(i);
  return "0";
}

Run transcribeCommand(const TempDir& home, std::vector<std::string> args) {
  const char* binary = std::getenv("REELVANE_BINARY");
  args.insert(args.begin(), {"-c", oneProcessor(), binary ? binary : "reelvane", "transcribe"});
  Command cmd = execCommand("/usr/bin/taskset", args);
  cmd.extraEnv = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + home.sub("config"),
                  "XDG_DATA_HOME=" + home.sub("data"), "XDG_CACHE_HOME=" + home.sub("cache"),
                  "TMPDIR=" + home.sub("tmp")};
  auto r = cmd.run();
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, r->stderrText};
}

TEST(TranscribeCommand, WritesCaptionsThatReadBackWithTheSpokenWords) {
  ASSERT_FALSE(tinyModel().empty());
  TempDir dir, home;
  auto truth = speak(dir, "good morning everyone and welcome back", dir.file("s.raw"), 1.0);
  ffmpegMake({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", dir.file("s.raw"), dir.file("talk.m4a")});
  for (const char* out : {"talk.srt", "talk.vtt"}) {
    auto r = transcribeCommand(home, {dir.file("talk.m4a"), "--model", tinyModel(), "--language", "en", "-o", dir.file(out)});
    ASSERT_EQ(r.code, 0) << r.err;
    auto cues = templates::readSubtitleFile(dir.file(out));
    ASSERT_TRUE(cues.has_value()) << cues.error().message();
    ASSERT_FALSE(cues->empty());
    std::string said;
    for (auto& c : *cues)
      for (auto& w : c.words) said += normalWord(w.text) + " ";
    EXPECT_NE(said.find("morning"), std::string::npos) << said;
    EXPECT_NEAR(cues->front().start, truth.front().start, 0.4) << out;
  }
  // The whole transcript as JSON.
  auto r = transcribeCommand(home, {dir.file("talk.m4a"), "--model", tinyModel(), "-o", dir.file("t.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = parseJson(readAll(dir.file("t.json")));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["language"], "en");
  EXPECT_FALSE((*j)["words"].empty());
  EXPECT_EQ((*j)["modelSha256"].get<std::string>().size(), 64u);
}

TEST(TranscribeCommand, BadRequestsExitWithTwoAndASentence) {
  TempDir dir, home;
  writeText(dir.file("x.wav"), "not audio");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{dir.file("missing.wav")}, "missing.wav could not be found"},
      {{dir.file("x.wav"), "--language", "zz"}, "the language \"zz\" is not one the model knows"},
      {{dir.file("x.wav"), "-o", dir.file("x.txt")}, "-o must name a .srt, .vtt or .json file"},
      {{dir.file("x.wav"), "--model", "huge"}, "there is no speech model called \"huge\""},
      {{}, "no file to transcribe given"},
  };
  for (auto& c : cases) {
    auto r = transcribeCommand(home, c.args);
    EXPECT_EQ(r.code, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace rv::testsupport
