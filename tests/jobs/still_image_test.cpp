/*
 * Runs the still-image check over real files and the extension test over bare path strings. The
 * first test has /usr/bin/ffmpeg draw one good PNG and derives damaged files from its bytes; the
 * second creates no files.
 */
#include "jobs/still_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using rv::testsupport::TempDir;

TEST(StillImage, UndecodableImagesAreRefusedBeforeTheyCanHangARun) {
  TempDir dir;
  rv::testsupport::ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", dir.file("good.png")});
  std::string good = rv::testsupport::readAll(dir.file("good.png"));
  rv::testsupport::writeText(dir.file("truncated.png"), good.substr(0, good.size() / 3));
  // PNG bytes under a .jpg name, then 4000 filler bytes: neither the name nor a valid start is
  // enough to pass.
  rv::testsupport::writeText(dir.file("garbage.jpg"), good.substr(0, 64) + std::string(4000, '\x5a'));
  rv::testsupport::writeText(dir.file("empty.webp"), "");

  EXPECT_TRUE(rv::jobs::checkStillImage(rv::Context::background(), "/usr/bin/ffmpeg", dir.file("good.png")));
  for (const char* name : {"truncated.png", "garbage.jpg", "empty.webp", "missing.png"}) {
    auto r = rv::jobs::checkStillImage(rv::Context::background(), "/usr/bin/ffmpeg", dir.file(name));
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(std::string("cannot decode image ") + name + ": ")) << name;
    // FFmpeg's log prefixes hold a pointer, as in [png @ 0x...], which differs from run to run and
    // must stay out of the message.
    EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr(" @ 0x"))) << name;
    EXPECT_TRUE(r.error().is(rv::ErrorCode::Invalid));
  }
}

TEST(StillImage, ImageExtensions) {
  for (const char* p : {"/a/b.png", "x.JPG", "y.jpeg", "z.WebP"}) EXPECT_TRUE(rv::jobs::isStillImagePath(p)) << p;
  for (const char* p : {"/a/b.mp4", "png", "/a.png/b", "x.gif"}) EXPECT_FALSE(rv::jobs::isStillImagePath(p)) << p;
}
