/*
 * Checks how a software video encoder is picked and which ffmpeg arguments follow from the pick.
 * Two table tests feed selectVideoEncoder and softwareVideoEncoderArgs, whose results are compared
 * for given arguments alone. The other tests work through one chosen encoder name shared by the
 * whole process, which setChosenVideoEncoder or a detection run changes and videoEncoderArgs
 * reads, so they reset it before relying on it. Apart from one test that calls the probe directly,
 * the detection tests start a service, wait until it is ready, and only then read its status and
 * the chosen name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg/ffmpeg_service.h"
#include "test_support.h"

namespace rv {
namespace {

using rv::testing::putStandIn;
using rv::testing::StandIn;
using rv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ListingCase {
  const char* name;
  std::string listing;
  // Empty when the listing names no candidate.
  std::string want;
};

// Rank decides, not the order of the listing: libx264 beats libopenh264, which beats mpeg4. A name
// counts only when it is the whole second field, so for " V....D libx264rgb   libx264 RGB" the
// second field is libx264rgb, the libx264 in the third is ignored, and the result is empty.
TEST(SelectVideoEncoder, PicksTheBestCandidateNamedInTheSecondField) {
  // The legend rows have "=" as their second field, so they must not be mistaken for encoders.
  const std::string header =
      "Encoders:\n V..... = Video\n A..... = Audio\n ------\n";
  const ListingCase cases[] = {
      {"both h264 encoders, openh264 first", header +
                                                 " V....D libopenh264          OpenH264 H.264\n"
                                                 " V....D libx264              libx264 H.264\n",
       "libx264"},
      {"both h264 encoders, x264 first", header +
                                             " V....D libx264              libx264 H.264\n"
                                             " V....D libopenh264          OpenH264 H.264\n",
       "libx264"},
      {"openh264 and mpeg4", " V.S... mpeg4   MPEG-4 part 2\n V....D libopenh264  OpenH264\n", "libopenh264"},
      {"mpeg4 only", " V.S... mpeg4                MPEG-4 part 2\n", "mpeg4"},
      {"mpeg4 only in a description", " V....D h263  H.263 (like mpeg4 but older)\n V..... mpeg4x  not mpeg4\n", ""},
      {"libx264rgb is not libx264", " V....D libx264rgb   libx264 RGB\n", ""},
      {"name as first field only", "libx264\nmpeg4\n", ""},
      {"tabs and CRLF-free spacing", "\tV....D\tlibx264\tH.264\n", "libx264"},
      {"no trailing newline", " V....D libopenh264 OpenH264", "libopenh264"},
      {"empty", "", ""},
      {"case differs", " V....D LIBX264 upper\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(selectVideoEncoder(c.listing), c.want) << c.name;
}

struct ArgsCase {
  std::string encoder;
  std::string quality;
  // True for a still image source; it changes the arguments of libx264 alone.
  bool still;
  std::vector<std::string> want;
};

// Both inputs have a fallback. A quality other than the exact lower-case "fast" or "high" gives
// the medium row, so "High" with libx264 yields crf 23. An encoder other than libx264 and mpeg4
// gives the libopenh264 row, under that name and not the one passed in.
TEST(SoftwareVideoEncoderArgs, EveryRowOfTheTable) {
  using V = std::vector<std::string>;
  const V x264Fast{"-c:v", "libx264", "-crf", "28", "-preset", "fast", "-pix_fmt", "yuv420p"};
  const V x264High{"-c:v", "libx264", "-crf", "18", "-preset", "slow", "-pix_fmt", "yuv420p"};
  const V x264Mid{"-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt", "yuv420p"};
  const V mp4Fast{"-c:v", "mpeg4", "-q:v", "8", "-pix_fmt", "yuv420p"};
  const V mp4High{"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"};
  const V mp4Mid{"-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"};
  // The libopenh264 rows differ in bit rate only: 4M, 12M and 8M for fast, high and medium.
  const V oh264Fast{"-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", "4M", "-pix_fmt", "yuv420p"};
  const V oh264High{"-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", "12M", "-pix_fmt", "yuv420p"};
  const V oh264Mid{"-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", "8M", "-pix_fmt", "yuv420p"};
  // Takes its vector by value, so the shared base rows stay unchanged for the cases that follow.
  auto still = [](V v) {
    v.push_back("-tune");
    v.push_back("stillimage");
    return v;
  };

  const ArgsCase cases[] = {
      {"libx264", "fast", false, x264Fast},
      {"libx264", "high", false, x264High},
      {"libx264", "medium", false, x264Mid},
      {"libx264", "", false, x264Mid},
      {"libx264", "High", false, x264Mid},
      {"libx264", "FAST", false, x264Mid},
      {"libx264", "fast", true, still(x264Fast)},
      {"libx264", "high", true, still(x264High)},
      {"libx264", "medium", true, still(x264Mid)},
      {"mpeg4", "fast", false, mp4Fast},
      {"mpeg4", "high", false, mp4High},
      {"mpeg4", "medium", false, mp4Mid},
      {"mpeg4", "bogus", false, mp4Mid},
      {"mpeg4", "high", true, mp4High},
      {"libopenh264", "fast", false, oh264Fast},
      {"libopenh264", "high", false, oh264High},
      {"libopenh264", "medium", false, oh264Mid},
      {"libopenh264", "high", true, oh264High},
      {"h264_nvenc", "fast", false, oh264Fast},
      {"", "high", true, oh264High},
      {"libx264rgb", "", false, oh264Mid},
  };
  for (const auto& c : cases)
    EXPECT_THAT(softwareVideoEncoderArgs(c.encoder, c.quality, c.still), ElementsAreArray(c.want))
        << c.encoder << " / " << c.quality << " / still=" << c.still;
}

TEST(VideoEncoderArgs, FollowsTheChosenEncoderAndNeverClearsIt) {
  testsupport::resetChosenVideoEncoder();
  EXPECT_EQ(chosenVideoEncoder(), "");
  // With nothing chosen the arguments still name libopenh264, while chosenVideoEncoder stays
  // empty; the fallback is not stored.
  EXPECT_THAT(videoEncoderArgs("fast", false),
              ElementsAre("-c:v", "libopenh264", "-rc_mode", "quality", "-b:v", "4M", "-pix_fmt", "yuv420p"));

  setChosenVideoEncoder("libx264");
  EXPECT_THAT(videoEncoderArgs("high", true), ElementsAre("-c:v", "libx264", "-crf", "18", "-preset", "slow",
                                                          "-pix_fmt", "yuv420p", "-tune", "stillimage"));
  // An empty name is ignored, which lets a probe without a result keep an earlier choice.
  setChosenVideoEncoder("");
  EXPECT_EQ(chosenVideoEncoder(), "libx264");
  setChosenVideoEncoder("mpeg4");
  EXPECT_THAT(videoEncoderArgs("", false), ElementsAre("-c:v", "mpeg4", "-q:v", "4", "-pix_fmt", "yuv420p"));
  testsupport::resetChosenVideoEncoder();
}

// detectVideoEncoder against executable stand-ins, found through a real detection run.
struct ProbeCase {
  const char* name;
  // Without a value, the case starts from the reset state in which no encoder is chosen.
  std::optional<std::string> chosenBefore;
  StandIn standIn;
  // Stays empty after a failed first probe, even though the warning names libopenh264 as the
  // encoder in use.
  std::string wantChosen;
  std::string wantWarningPart;  // empty: no warning
};

TEST(DetectVideoEncoder, StandInsThatListFailOrHang) {
  const ProbeCase cases[] = {
      {"listing with both h264 encoders", std::nullopt, StandIn::Lists, "libx264", ""},
      {"listing replaces an earlier choice", "mpeg4", StandIn::Lists, "libx264", ""},
      {"only mpeg4", std::nullopt, StandIn::ListsOnlyMpeg4, "mpeg4", ""},
      {"fails, none chosen", std::nullopt, StandIn::Fails, "",
       "could not list encoders (exit status 3); using libopenh264"},
      {"fails, earlier choice kept", "mpeg4", StandIn::Fails, "mpeg4",
       "could not list encoders (exit status 3); using mpeg4"},
      {"hangs past the probe limit", std::nullopt, StandIn::Hangs, "",
       "could not list encoders (signal: killed); using libopenh264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::resetChosenVideoEncoder();
    if (c.chosenBefore) setChosenVideoEncoder(*c.chosenBefore);
    TempDir tmp;
    std::string pathDir = tmp.sub("path");
    putStandIn(pathDir, "ffmpeg", c.standIn);
    FFmpegServiceOptions opts;
    opts.executablePath = (tmp.path() / "app" / "reelvane").string();
    opts.localBinDir = tmp.sub("bin");
    opts.pathEnv = pathDir;
    opts.encoderProbeTimeout = std::chrono::milliseconds(300);
    FFmpegService svc(opts);
    ASSERT_TRUE(svc.ServiceStartup(Context::background()));
    ASSERT_TRUE(svc.WaitReady(Context::background()));

    FFmpegStatus st = svc.GetStatus();
    EXPECT_EQ(st.state, "ready");  // a failed probe never stops detection
    EXPECT_EQ(chosenVideoEncoder(), c.wantChosen);
    // ElementsAre compares strings for equality, so a case with a warning needs exactly one,
    // matching the full text.
    if (c.wantWarningPart.empty()) EXPECT_THAT(st.warnings, IsEmpty());
    else EXPECT_THAT(st.warnings, ElementsAre(c.wantWarningPart));
  }
  testsupport::resetChosenVideoEncoder();
}

TEST(DetectVideoEncoder, WithoutFFmpegDoesNothing) {
  testsupport::resetChosenVideoEncoder();
  TempDir tmp;
  FFmpegServiceOptions opts;
  opts.executablePath = "";
  opts.localBinDir = tmp.sub("bin");
  opts.pathEnv = "";
  FFmpegService svc(opts);
  // Called without a startup, so no ffmpeg path has been found; the probe then returns without a
  // choice and without a warning.
  svc.detectVideoEncoder(Context::background());
  EXPECT_EQ(chosenVideoEncoder(), "");
  EXPECT_THAT(svc.GetStatus().warnings, IsEmpty());
}

TEST(DetectVideoEncoder, DebianFFmpegOffersLibx264) {
  // A missing binary fails the test here instead of skipping it.
  ASSERT_TRUE(isExecutableFile("/usr/bin/ffmpeg")) << "Debian's ffmpeg is needed for this test";
  testsupport::resetChosenVideoEncoder();
  TempDir tmp;
  FFmpegServiceOptions opts;
  opts.executablePath = (tmp.path() / "app" / "reelvane").string();
  opts.localBinDir = tmp.sub("bin");
  opts.pathEnv = "/usr/bin";
  FFmpegService svc(opts);
  ASSERT_TRUE(svc.ServiceStartup(Context::background()));
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  EXPECT_EQ(svc.GetStatus().state, "ready");
  EXPECT_THAT(svc.GetStatus().warnings, IsEmpty());
  EXPECT_EQ(chosenVideoEncoder(), "libx264");
  EXPECT_THAT(videoEncoderArgs("medium", false), ::testing::Contains("libx264"));
  testsupport::resetChosenVideoEncoder();
}

}  // namespace
}  // namespace rv
