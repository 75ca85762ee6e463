// The command line's pure parts: arguments, items, the job share, reading an
// item with relative paths and -o, and the progress texts.
#include <gtest/gtest.h>

#include <optional>

#include "cli/cli.h"
#include "support/fixtures.h"

namespace rv::cli {
namespace {

using testsupport::TempDir;
using testsupport::writeText;

// Runs the command line's functions without starting a render: each test passes in arguments or
// small request files and compares the returned values. parseOptions turns arguments into options,
// collectItems turns the inputs into a list of files, and loadItem turns one file into a request
// with its output place settled. jobShare, derivedDurationInFrames and the progress functions are
// checked with plain numbers. Tests that need files write them into their own TempDir, so no state
// passes from one test to another. Results are tested with ASSERT before they are read, since a
// failed one holds an error instead of a value.
TEST(CliOptions, ParsesCommandsAndSwitches) {
  auto o = parseOptions({"render", "a.json", "-o", "out/", "-j", "3", "--json", "b.json"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->command, Command::Render);
  EXPECT_EQ(o->inputs, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(o->output, "out/");
  EXPECT_EQ(o->jobs, 3);
  EXPECT_TRUE(o->json);

  // Covers the joined spellings, -j4 and --output=, and the bare --, after which even a word
  // starting with a dash is an input file.
  auto compact = parseOptions({"replace-audio", "-j4", "--output=x.mp4", "--", "-odd.json"});
  ASSERT_TRUE(compact) << compact.error().message();
  EXPECT_EQ(compact->command, Command::ReplaceAudio);
  EXPECT_EQ(compact->jobs, 4);
  EXPECT_EQ(compact->output, "x.mp4");
  EXPECT_EQ(compact->inputs, (std::vector<std::string>{"-odd.json"}));

  auto formats = parseOptions({"render", "--formats", "tiktok,youtube,,x", "a.json", "--formats=stories"});
  ASSERT_TRUE(formats) << formats.error().message();
  EXPECT_EQ(formats->formats, (std::vector<std::string>{"stories"}));  // the last one counts
  // The same list without a second --formats shows that the empty entry between the two commas is
  // dropped.
  EXPECT_EQ(parseOptions({"render", "--formats", "tiktok,youtube,,x", "a.json"})->formats,
            (std::vector<std::string>{"tiktok", "youtube", "x"}));

  // Help needs neither a command nor an input, and version needs no input, so both get past the
  // "no request files given" refusal.
  EXPECT_TRUE(parseOptions({"--help"})->help);
  EXPECT_TRUE(parseOptions({"image-video", "--version"})->version);
}

// The messages are compared word for word, so rewording one in the parser means changing it here
// too. The cases pin both ends of the -j range (0 and 65 fail), trailing letters after a number
// (2x), and a list that is empty once its blank entries are gone.
TEST(CliOptions, RefusesBadUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"render"}, "no request files given"},
      {{"paint", "a.json"}, "unknown command paint"},
      {{"render", "a.json", "-x"}, "unknown option -x"},
      {{"render", "a.json", "-j", "0"}, "-j needs a number from 1 to 64"},
      {{"render", "a.json", "-j", "65"}, "-j needs a number from 1 to 64"},
      {{"render", "a.json", "-j2x"}, "-j needs a number from 1 to 64"},
      {{"render", "a.json", "-o"}, "-o needs a value"},
      {{"render", "a.json", "--output="}, "--output= needs a path"},
      {{"render", "a.json", "--formats", ","}, "--formats needs a list of formats, such as tiktok,youtube,x"},
      {{"image-video", "a.json", "--formats", "x"}, "--formats is for render only"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
    EXPECT_TRUE(o.error().is(ErrorCode::Invalid));
  }
}

TEST(CliOptions, FoldersStandForTheirJsonFilesInNameOrder) {
  TempDir dir;
  // b.json is written before a.json so that the order of creation cannot pass for the name order.
  writeText(dir.path() / "batch/b.json", "{}");
  writeText(dir.path() / "batch/a.json", "{}");
  writeText(dir.path() / "batch/notes.txt", "x");
  writeText(dir.path() / "single.json", "{}");
  dir.sub("empty");
  // single.json sorts after batch yet is expected first: inputs keep the order given, and only the
  // files within a folder are sorted.
  auto items = collectItems({dir.file("single.json"), dir.file("batch")});
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(*items, (std::vector<std::string>{dir.file("single.json"), dir.file("batch/a.json"), dir.file("batch/b.json")}));
  // A folder without .json files is an error, not an empty list, so a mistyped folder does not end
  // as a run that did nothing.
  auto empty = collectItems({dir.file("empty")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), dir.file("empty") + " has no .json files");
}

// With 0 requested, the jobs are cores / 4, at least 1 and at most the item count: 16 cores and 2
// items give min(4, 2) = 2. Threads are cores / jobs rounded down, at least 1: 16 / 3 gives 5, and
// 4 / 8 gives 1.
TEST(CliOptions, JobShare) {
  struct Case {
    int requested;
    size_t items;
    unsigned cores;
    // A thread count of 0 sets no limit and appears when there is a single job.
    int jobs, threads;
  } cases[] = {
      {0, 12, 16, 4, 4},  // automatic: a job per four processors, each with its share
      {0, 12, 2, 1, 0},   // one job: FFmpeg chooses its threads
      {0, 2, 16, 2, 8},   // never more jobs than items
      {3, 12, 16, 3, 5},
      {8, 12, 4, 8, 1},   // at least one thread each
      {0, 1, 0, 1, 0},    // unknown processor count
  };
  for (const auto& c : cases) {
    auto s = jobShare(c.requested, c.items, c.cores);
    EXPECT_EQ(s.jobs, c.jobs) << c.requested << " " << c.items << " " << c.cores;
    EXPECT_EQ(s.threadsPerJob, c.threads) << c.requested << " " << c.items << " " << c.cores;
  }
}

TEST(CliOptions, RelativePathsComeFromTheItemsFolder) {
  TempDir dir;
  writeText(dir.path() / "jobs/cap.json",
            R"({"templateId":"AnimatedCaption","assets":{"audioPath":"media/a.wav","videoPath":"/abs/v.mp4"}})");
  // The arguments after the file are the -o value, whether this is the only item, and the folder a
  // render goes to when -o is empty.
  auto item = loadItem(Command::Render, dir.file("jobs/cap.json"), "", true, "/window/out");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->request["assets"]["audioPath"], dir.file("jobs/media/a.wav"));
  EXPECT_EQ(item->request["assets"]["videoPath"], "/abs/v.mp4");
  EXPECT_EQ(item->outputDir, "/window/out");
  EXPECT_EQ(item->request["outputName"], "cap.mp4");  // the file's stem when no name is given

  writeText(dir.path() / "jobs/iv.json", R"({"imagePath":"i.png","audioPath":"../a.wav","outputPath":"o.mp4"})");
  auto iv = loadItem(Command::ImageVideo, dir.file("jobs/iv.json"), "", true, "");
  ASSERT_TRUE(iv) << iv.error().message();
  EXPECT_EQ(iv->request["imagePath"], dir.file("jobs/i.png"));
  // The .. is resolved away, so the path is jobs/../a.wav reduced to a.wav in the temporary
  // folder.
  EXPECT_EQ(iv->request["audioPath"], dir.file("a.wav"));
  // For the export commands outputPath also follows the request file's folder, whereas a render
  // gets a separate outputDir.
  EXPECT_EQ(iv->request["outputPath"], dir.file("jobs/o.mp4"));
}

TEST(CliOptions, OutputOptionIsAFileForOneItemAndAFolderForSeveral) {
  TempDir dir;
  writeText(dir.path() / "r.json", R"({"templateId":"TextOverlay","outputName":"given.mp4"})");
  writeText(dir.path() / "e.json", R"({"outputPath":"/x/given.mp4"})");
  writeText(dir.path() / "n.json", R"({})");

  // For a single render -o is split: its folder becomes outputDir and its last part replaces the
  // request's outputName.
  auto one = loadItem(Command::Render, dir.file("r.json"), dir.file("final/clip.mp4"), true, "/w");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->outputDir, dir.file("final"));
  EXPECT_EQ(one->request["outputName"], "clip.mp4");
  auto many = loadItem(Command::Render, dir.file("r.json"), dir.file("final"), false, "/w");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->outputDir, dir.file("final"));
  EXPECT_EQ(many->request["outputName"], "given.mp4");

  auto exportOne = loadItem(Command::ReplaceAudio, dir.file("e.json"), dir.file("o.mp4"), true, "");
  ASSERT_TRUE(exportOne);
  EXPECT_EQ(exportOne->request["outputPath"], dir.file("o.mp4"));
  // The trailing slash must not be doubled in the result. Only the last part of the request's own
  // outputPath, given.mp4, is kept, and its folder /x gives way to -o.
  auto exportMany = loadItem(Command::ReplaceAudio, dir.file("e.json"), dir.file("folder") + "/", false, "");
  ASSERT_TRUE(exportMany);
  EXPECT_EQ(exportMany->request["outputPath"], dir.file("folder/given.mp4"));
  // With no outputPath to take a name from, the request file's stem supplies it: n.json becomes
  // n.mp4.
  auto unnamed = loadItem(Command::ImageVideo, dir.file("n.json"), dir.file("folder"), false, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->request["outputPath"], dir.file("folder/n.mp4"));
}

TEST(CliOptions, UnreadableItemsAreBadRequests) {
  TempDir dir;
  writeText(dir.path() / "broken.json", "{\"templateId\": ");
  writeText(dir.path() / "list.json", "[1, 2]");
  writeText(dir.path() / "odd name.json", R"({"templateId":"TextOverlay"})");
  // Three different failures, cut-off JSON, valid JSON that is not an object, and a file that does
  // not exist, must all carry the same error code.
  for (const char* name : {"broken.json", "list.json", "missing.json"}) {
    auto item = loadItem(Command::Render, dir.file(name), "", true, "/w");
    ASSERT_FALSE(item) << name;
    EXPECT_TRUE(item.error().is(ErrorCode::Invalid)) << name;
  }
  EXPECT_EQ(loadItem(Command::Render, dir.file("list.json"), "", true, "/w").error().message(),
            "parse request: not a JSON object");
  // Any file name is a name for the output; a stem that cannot be one
  // leaves the window's default name.
  auto odd = loadItem(Command::Render, dir.file("odd name.json"), "", true, "/w");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->request["outputName"], "odd name.mp4");
  // The stem holds a control character, so no outputName is set, yet the item still loads. The hex
  // escape ends at the dot; a hex digit right after it would be read as part of the escape.
  writeText(dir.path() / "bell\x07.json", R"({"templateId":"TextOverlay"})");
  auto bell = loadItem(Command::Render, dir.file("bell\x07.json"), "", true, "/w");
  ASSERT_TRUE(bell);
  EXPECT_FALSE(bell->request.contains("outputName"));
}

// Without durationInFrames a render lasts what the Templates screen derives
// from its content: the caption's words, the slideshow's pictures.
TEST(CliOptions, DefaultDurationFollowsTheContent) {
  // The text ends in a space, which must not count as a forty-first word.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "word ";
  Json five = Json::object();
  // The pictures are separate flat keys, images.0 to images.4, not one nested array.
  for (int i = 0; i < 5; ++i) five["images." + std::to_string(i)] = "/p/" + std::to_string(i) + ".png";
  // Captions take words x wordDuration + 30 frames at 30 fps, then scale to the request's fps: (40
  // x 12 + 30) x 2 = 1020 at 60 fps. Three words give 3 x 8 + 30 = 54, raised to 60. Slideshows
  // take pictures x seconds less one fade between neighbours: 5 x 2 - 4 x 0.5 = 8 s, or 240
  // frames. The defaults work out at 3 s and 0.6 s, so 5 x 3 - 4 x 0.6 = 12.6 s is 378. The blank
  // entry in the props list is not counted, leaving two pictures and 162.
  struct Case {
    std::string name;
    Json request;
    // nullopt means the content settles no length here, so none is derived.
    std::optional<int64_t> frames;
  } cases[] = {
      {"40 words at 8 frames", {{"templateId", "AnimatedCaption"}, {"props", {{"caption", forty}}}}, 350},
      {"3 words: at least 2 s", {{"templateId", "AnimatedCaption"}, {"props", {{"caption", "a b c"}}}}, 60},
      // Chinese counts its dictionary words, as the window and the renderer do: 5 x 20 + 30 frames.
      {"Chinese", {{"templateId", "AnimatedCaption"}, {"props", {{"caption", "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4eca\u5929\u5929\u6c14\u5f88\u597d\u3002"}, {"wordDuration", 20}}}}, 130},
      {"words at 12 frames, 60 fps", {{"templateId", "AnimatedCaption"}, {"fps", 60}, {"props", {{"caption", forty}, {"wordDuration", 12}}}}, 1020},
      {"a subtitle file decides", {{"templateId", "AnimatedCaption"}, {"assets", {{"subtitlePath", "/s.srt"}}}}, std::nullopt},
      // Over a video or a sound the render takes the media's length.
      {"a video decides", {{"templateId", "AnimatedCaption"}, {"props", {{"caption", forty}}}, {"assets", {{"videoPath", "/v.mp4"}}}}, std::nullopt},
      {"a sound decides", {{"templateId", "AnimatedCaption"}, {"props", {{"caption", "a b c"}}}, {"assets", {{"audioPath", "/a.m4a"}}}}, std::nullopt},
      {"5 pictures", {{"templateId", "KenBurnsSlideshow"}, {"assets", five}}, 378},
      {"5 pictures, 2 s each, 0.5 s fades",
       {{"compositionId", "KenBurnsSlideshow"}, {"assets", five}, {"props", {{"secondsPerImage", 2}, {"transitionDuration", 0.5}}}}, 240},
      {"a picture list in props", {{"templateId", "KenBurnsSlideshow"}, {"props", {{"images", {"/a.png", "", "/b.png"}}}}}, 162},
      {"no pictures: one", {{"templateId", "KenBurnsSlideshow"}}, 90},
      {"text overlay: its own", {{"templateId", "TextOverlay"}}, std::nullopt},
      {"waveform: its own", {{"templateId", "WaveformVisualizer"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(derivedDurationInFrames(c.request), c.frames) << c.name;

  TempDir dir;
  Json slideshow = {{"templateId", "KenBurnsSlideshow"}, {"assets", five}};
  writeText(dir.path() / "auto.json", slideshow.dump());
  // Set only after auto.json is written, so the two files differ in this one key. The given 45
  // must win over the derived 378.
  slideshow["durationInFrames"] = 45;
  writeText(dir.path() / "given.json", slideshow.dump());
  auto automatic = loadItem(Command::Render, dir.file("auto.json"), "", true, "/w");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->request["durationInFrames"], 378);
  auto given = loadItem(Command::Render, dir.file("given.json"), "", true, "/w");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->request["durationInFrames"], 45);
}

TEST(CliOptions, ProgressTexts) {
  EXPECT_EQ(formatClock(0), "0:00");
  EXPECT_EQ(formatClock(65.4), "1:05");
  EXPECT_EQ(formatClock(3723), "1:02:03");
  // A negative time is shown as zero.
  EXPECT_EQ(formatClock(-3), "0:00");
  // Nothing done yet gives no rate to estimate from, so the result is empty; progressBar shows
  // that as -:--.
  EXPECT_FALSE(remainingSeconds(0, 10));
  // A quarter done in 10 s means the other three quarters take 10 x 0.75 / 0.25 = 30 s.
  EXPECT_DOUBLE_EQ(*remainingSeconds(0.25, 10), 30);
  EXPECT_DOUBLE_EQ(*remainingSeconds(1, 10), 0);
  EXPECT_EQ(progressBar(0.5, 10, 10), "[#####-----]  50%  0:10 elapsed  0:10 left");
  EXPECT_EQ(progressBar(0, 0, 4), "[----]   0%  0:00 elapsed  -:-- left");
  // A fraction above 1 is held at 1, so the bar never outgrows its width of 4 and the percentage
  // stops at 100.
  EXPECT_EQ(progressBar(7, 1, 4), "[####] 100%  0:01 elapsed  0:00 left");
}

}  // namespace
}  // namespace rv::cli
