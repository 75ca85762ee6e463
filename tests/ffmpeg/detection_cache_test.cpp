// The detection cache: a second start with the same binaries takes the
// encoder from the cache without running `ffmpeg -encoders`; a changed
// binary, a Redetect, and a missing, corrupt or foreign cache probe again.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "ffmpeg/ffmpeg_service.h"
#include "support/video_encoder.h"
#include "test_support.h"

namespace rv {
namespace {

using rv::testing::putStandIn;
using rv::testing::readAll;
using rv::testing::StandIn;
using rv::testing::TempDir;
using rv::testing::writeFile;
namespace fs = std::filesystem;

// A stand-in ffmpeg that notes each encoder listing in `runs` (one line a run).
std::string countingFFmpeg(const fs::path& dir, const fs::path& runs, const std::string& encoder) {
  // The script adds its line on any start, whatever the arguments, so the count would also include
  // a start that asks for something else.
  std::string script = "#!/bin/sh\necho run >>'" + runs.string() + "'\necho ' V....D " + encoder +
                       "              an encoder'\n";
  writeFile(dir / "ffmpeg", script, 0755);
  return (dir / "ffmpeg").string();
}

size_t runsOf(const fs::path& runs) {
  std::string text = readAll(runs);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One detection run of a service over `pathDir`, with the cache in `cache`.
std::string detect(const TempDir& tmp, const std::string& pathDir, const std::string& cache, bool redetect = false) {
  // The chosen encoder is read through a free function and so outlives the service. Without this
  // reset a detection that chose nothing could hand back the result of the one before.
  testsupport::resetChosenVideoEncoder();
  FFmpegServiceOptions opts;
  // The tests that call this create neither app nor bin under tmp, which leaves pathDir as the
  // only folder with binaries to find.
  opts.executablePath = (tmp.path() / "app" / "reelvane").string();
  opts.localBinDir = (tmp.path() / "bin").string();
  opts.pathEnv = pathDir;
  opts.cacheFile = cache;
  FFmpegService svc(opts);
  EXPECT_TRUE(svc.ServiceStartup(Context::background()));
  EXPECT_TRUE(svc.WaitReady(Context::background()));
  // The start-up run has to finish first, because a Redetect during a run is ignored. The start
  // may use the cache; only the second run is forced to ask.
  if (redetect) {
    svc.Redetect();
    EXPECT_TRUE(svc.WaitReady(Context::background()));
  }
  // A failed encoder listing still ends in "ready": AFailedProbeIsNotRecorded passes here and gets
  // "" back as its encoder.
  EXPECT_EQ(svc.GetStatus().state, "ready");
  return chosenVideoEncoder();
}

TEST(DetectionCache, ReusedForTheSameBinariesProbedAgainWhenTheyChange) {
  TempDir tmp;
  fs::path dir = tmp.sub("path"), runs = tmp.path() / "runs";
  std::string cache = (tmp.path() / "cache" / "reelvane" / "ffmpeg-detection.json").string();
  std::string ffmpeg = countingFFmpeg(dir, runs, "libx264");
  putStandIn(dir, "ffprobe");

  EXPECT_EQ(detect(tmp, dir, cache), "libx264");
  EXPECT_EQ(runsOf(runs), 1u);
  ASSERT_TRUE(fs::exists(cache));
  // perms::all covers the nine read, write and execute bits, so the mask drops set-id and sticky
  // bits before comparing. The expected modes are 0600 for the file and 0700 for its folder.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(cache).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same binaries: the cache answers.
  EXPECT_EQ(detect(tmp, dir, cache), "libx264");
  EXPECT_EQ(runsOf(runs), 1u);

  // Redetect asks FFmpeg again.
  EXPECT_EQ(detect(tmp, dir, cache, true), "libx264");
  // detect() starts a service before it asks for the Redetect. The total goes from 1 to 2 and not
  // to 3, so that start still used the cache.
  EXPECT_EQ(runsOf(runs), 2u);

  // A new ffmpeg of the same size and modification time: its first MiB differs.
  struct stat before {};
  ASSERT_EQ(::stat(ffmpeg.c_str(), &before), 0);
  countingFFmpeg(dir, runs, "mpeg4  ");  // as long as "libx264"
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Rewriting the file moved its modification time. Putting the old times back to the nanosecond
  // leaves size and modification time as they were, so neither of them can explain the new probe.
  ASSERT_EQ(::utimensat(AT_FDCWD, ffmpeg.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(ffmpeg.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  // The name comes back without the two blanks that padded it. The new result is stored as well:
  // the count rises to 3 here and stays there on the next start.
  EXPECT_EQ(detect(tmp, dir, cache), "mpeg4");
  EXPECT_EQ(runsOf(runs), 3u);
  EXPECT_EQ(detect(tmp, dir, cache), "mpeg4");
  EXPECT_EQ(runsOf(runs), 3u);

  // A changed ffprobe counts too.
  writeFile(dir / "ffprobe", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(detect(tmp, dir, cache), "mpeg4");
  EXPECT_EQ(runsOf(runs), 4u);
  testsupport::resetChosenVideoEncoder();
}

TEST(DetectionCache, AFailedProbeIsNotRecorded) {
  TempDir tmp;
  std::string dir = tmp.sub("path");
  std::string cache = (tmp.path() / "cache.json").string();
  putStandIn(dir, "ffmpeg", StandIn::Fails);
  EXPECT_EQ(detect(tmp, dir, cache), "");
  // A stored failure would be taken as the answer on the next start; without a file that start
  // asks FFmpeg again.
  EXPECT_FALSE(fs::exists(cache));
}

TEST(DetectionCache, OnlyAWellFormedRecordOfTheseBinariesCounts) {
  TempDir tmp;
  std::string dir = tmp.sub("bin");
  std::string ffmpeg = putStandIn(dir, "ffmpeg"), ffprobe = putStandIn(dir, "ffprobe", StandIn::Fails);
  auto ffmpegId = binaryIdentity(ffmpeg), probeRead = binaryIdentity(ffprobe);
  ASSERT_TRUE(ffmpegId && probeRead);
  std::optional<BinaryIdentity> ffprobeId = *probeRead;
  EXPECT_EQ(ffmpegId->size, fs::file_size(ffmpeg));
  EXPECT_EQ(ffmpegId->headSha256.size(), 64u);
  EXPECT_NE(ffmpegId->headSha256, ffprobeId->headSha256);

  std::string good = (tmp.path() / "good.json").string();
  ASSERT_TRUE(storeVideoEncoder(good, *ffmpegId, *ffprobeId, "libx264"));
  // Proves that the unedited record matches. Without this hit, the misses below would say nothing
  // about the edits.
  EXPECT_EQ(cachedVideoEncoder(good, *ffmpegId, ffprobeId), "libx264");
  Json record = Json::parse(readAll(good));

  // Works on a copy of the good record, so the cases do not add up: each edited text differs from
  // a matching record in one field.
  auto edited = [&](auto change) {
    Json j = record;
    change(j);
    return j.dump();
  };
  BinaryIdentity moved = *ffmpegId;
  moved.path = dir + "/other-ffmpeg";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"format\": \"reelvane-ffmpeg-detection\", \"vers"},
      {"not an object", "[1, 2]"},
      {"empty", ""},
      {"another format", edited([](Json& j) { j["format"] = "something-else"; })},
      {"another version", edited([](Json& j) { j["version"] = 2; })},
      {"an encoder that is no candidate", edited([](Json& j) { j["videoEncoder"] = "-vf"; })},
      {"an encoder of the wrong type", edited([](Json& j) { j["videoEncoder"] = 7; })},
      {"another ffmpeg path", edited([&](Json& j) { j["ffmpeg"]["path"] = moved.path; })},
      {"another size", edited([](Json& j) { j["ffmpeg"]["size"] = 1; })},
      {"another time", edited([](Json& j) { j["ffmpeg"]["mtimeNs"] = 5; })},
      {"another head", edited([](Json& j) { j["ffmpeg"]["headSha256"] = std::string(64, '0'); })},
      {"a size of the wrong type", edited([](Json& j) { j["ffmpeg"]["size"] = "12"; })},
      {"no ffprobe recorded", edited([](Json& j) { j["ffprobe"] = nullptr; })},
      {"no ffmpeg", edited([](Json& j) { j.erase("ffmpeg"); })},
      {"nested too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) {
    std::string file = (tmp.path() / "bad.json").string();
    writeFile(file, c.text, 0600);
    EXPECT_EQ(cachedVideoEncoder(file, *ffmpegId, ffprobeId), "") << c.name;
  }
  // A record made without ffprobe matches only a start without one.
  std::string noProbe = (tmp.path() / "no-probe.json").string();
  ASSERT_TRUE(storeVideoEncoder(noProbe, *ffmpegId, std::nullopt, "mpeg4"));
  EXPECT_EQ(cachedVideoEncoder(noProbe, *ffmpegId, std::nullopt), "mpeg4");
  EXPECT_EQ(cachedVideoEncoder(noProbe, *ffmpegId, ffprobeId), "");
  // Missing, a folder, a huge file: nothing, without blocking or failing.
  EXPECT_EQ(cachedVideoEncoder((tmp.path() / "missing.json").string(), *ffmpegId, ffprobeId), "");
  EXPECT_EQ(cachedVideoEncoder(tmp.sub("folder"), *ffmpegId, ffprobeId), "");
  std::string huge = (tmp.path() / "huge.json").string();
  // Trailing spaces leave the JSON valid and the record matching, so the refusal can only come
  // from the file's length, more than 70000 bytes.
  writeFile(huge, readAll(good) + std::string(70000, ' '), 0600);
  EXPECT_EQ(cachedVideoEncoder(huge, *ffmpegId, ffprobeId), "");
  EXPECT_EQ(cachedVideoEncoder("", *ffmpegId, ffprobeId), "");
  // A folder name that is not UTF-8 is recorded (replaced), never matched.
  BinaryIdentity odd = *ffmpegId;
  // The byte 0xff occurs nowhere in valid UTF-8. The stored path therefore differs from the real
  // one, and a start from such a folder finds no match.
  odd.path = dir + "/bin-\xff/ffmpeg";
  std::string oddFile = (tmp.path() / "odd.json").string();
  ASSERT_TRUE(storeVideoEncoder(oddFile, odd, std::nullopt, "libx264"));
  EXPECT_EQ(cachedVideoEncoder(oddFile, odd, std::nullopt), "");
}

// A corrupt cache file is replaced by the next successful probe.
TEST(DetectionCache, ACorruptFileIsProbedOverAndReplaced) {
  TempDir tmp;
  fs::path dir = tmp.sub("path"), runs = tmp.path() / "runs";
  std::string cache = (tmp.path() / "cache.json").string();
  countingFFmpeg(dir, runs, "libopenh264");
  // The first start counts one run because this file cannot be parsed, and the second stays at one
  // because the first wrote a good record over it.
  writeFile(cache, "\x01\x02garbage", 0600);
  EXPECT_EQ(detect(tmp, dir, cache), "libopenh264");
  EXPECT_EQ(runsOf(runs), 1u);
  EXPECT_EQ(detect(tmp, dir, cache), "libopenh264");
  EXPECT_EQ(runsOf(runs), 1u);
  testsupport::resetChosenVideoEncoder();
}

TEST(DetectionCache, TheDefaultFileIsInTheUsersCacheFolder) {
  const char* was = std::getenv("XDG_CACHE_HOME");
  // setenv may overwrite or free the text getenv pointed to, so the value is copied first. Later
  // `was` only tells whether the variable was set at all.
  std::string saved = was ? was : "";
  ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
  EXPECT_EQ(defaultDetectionCacheFile(), "/somewhere/cache/reelvane/ffmpeg-detection.json");
  // A relative value is not a base directory.
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (!home.empty()) EXPECT_EQ(defaultDetectionCacheFile(), home + "/.cache/reelvane/ffmpeg-detection.json");
  if (was) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace rv
