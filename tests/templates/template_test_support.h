// Fixtures for the template tests: temporary folders, media made by Debian's
// ffmpeg, PNG reading, ffprobe queries and a recorder for the events that pass
// the runtime-ready gate.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "support/events.h"
#include "support/fixtures.h"
#include "core/json.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/raster.h"
#include "templates/template_service.h"

namespace rv::tpltest {

using rv::testsupport::EventRecorder;
using rv::testsupport::TempDir;
using rv::testsupport::readAll;
using rv::testsupport::writeText;
using rv::testsupport::ffmpegMake;
using rv::testsupport::makeImage;

namespace fs = std::filesystem;

// The length reaches ffmpeg as std::to_string text with six decimals, so 1.5 becomes
// duration=1.500000. No codec or container is named here, so the extension of `path` decides what
// is written.
inline void makeTone(const std::string& path, double seconds) {
  ffmpegMake({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), path});
}

inline void makeVideo(const std::string& path, int w, int h, double seconds, bool withAudio) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                       ":rate=25:duration=" + std::to_string(seconds)};
  // The tone is a second input with the same duration as the picture. Without it the file has no
  // audio stream at all, which is what VideoFacts::hasAudio tells apart.
  if (withAudio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=330:duration=" + std::to_string(seconds)});
  }
  // ffmpeg applies options to the next file named, so these must come before `path` and `path`
  // must stay last. yuv420p shares colour samples between 2x2 pixels, so pass even values for w
  // and h; -shortest ends the file with the shorter stream.
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-shortest", path});
  ffmpegMake(args);
}

// Reads a PNG as 8-bit RGBA (the test fails on anything else).
struct PngInfo {
  // Filled only for an 8-bit RGBA file. For another format colorType and bitDepth still say what
  // was found while the canvas stays default-constructed, so check those two before reading
  // pixels.
  templates::Canvas canvas;
  // PNG colour types start at 0 (grey), so -1 can only mean that the file could not be opened or
  // decoded.
  int colorType = -1;
  int bitDepth = 0;
};

inline PngInfo readPng(const std::string& path) {
  PngInfo out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a decoding error by jumping back here with a nonzero value. The reader and the
  // file are released, and a default PngInfo is returned instead of the half-filled `out`.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return PngInfo{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  int w = static_cast<int>(png_get_image_width(png, info));
  int h = static_cast<int>(png_get_image_height(png, info));
  out.colorType = png_get_color_type(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  if (out.colorType == PNG_COLOR_TYPE_RGB_ALPHA && out.bitDepth == 8) {
    out.canvas = templates::Canvas(w, h);
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    // The row pointers lead straight into the canvas, so libpng writes the pixels in place without
    // a copy. At 4 bytes per pixel and w = 10, row 3 starts at byte 120.
    for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = out.canvas.pixels.data() + static_cast<size_t>(y) * w * 4;
    png_read_image(png, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

// Rows and columns that hold any visible pixel (alpha > 0).
struct InkBox {
  // The bounds are inclusive, so the ink is maxX - minX + 1 pixels wide. The minimums start above
  // and the maximums below real coordinates, so the first visible pixel sets all four.
  int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
  bool empty() const { return maxX < 0; }
};

// Scans the rows from y0 up to but not including y1, and a negative y1 stands for the canvas
// height: 10 and 20 cover rows 10 to 19. The result stays in canvas coordinates, not relative to
// y0. The band is not clamped, so it must lie inside the canvas.
inline InkBox inkBox(const templates::Canvas& c, int y0 = 0, int y1 = -1) {
  InkBox b;
  if (y1 < 0) y1 = c.height;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < c.width; ++x)
      if (c.at(x, y).a > 0) {
        b.minX = std::min(b.minX, x), b.maxX = std::max(b.maxX, x);
        b.minY = std::min(b.minY, y), b.maxY = std::max(b.maxY, y);
      }
  return b;
}

// ffprobe's view of the first video stream: width, height, counted frames.
struct VideoFacts {
  int width = 0, height = 0;
  long frames = 0;
  bool hasAudio = false;
};

// A failed run or unreadable output gives the zero-filled VideoFacts, not a test failure.
// -count_frames makes ffprobe decode the file, so `frames` is a real count and not the number the
// container claims.
inline VideoFacts probeVideo(const std::string& path) {
  VideoFacts v;
  auto r = execCommand("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_streams", "-of", "json", path}).run();
  if (!r || r->exitCode != 0) return v;
  auto j = Json::parse(r->stdoutText, nullptr, false);
  if (j.is_discarded()) return v;
  for (const auto& s : j["streams"]) {
    // A width of 0 doubles as "no video stream seen yet", which keeps the first stream's values
    // when a file holds several.
    if (s.value("codec_type", "") == "video" && v.width == 0) {
      v.width = s.value("width", 0);
      v.height = s.value("height", 0);
      // ffprobe writes this count as a JSON string, hence the string default and the conversion.
      v.frames = std::stol(s.value("nb_read_frames", std::string("0")));
    }
    if (s.value("codec_type", "") == "audio") v.hasAudio = true;
  }
  return v;
}

// A TemplateService over a detected FFmpegService, a VideoService (the
// media probes) and a file-access manager, all in `dir`, renders going to
// dir/out; the drawings go to dir/tmp (TMPDIR) while the rig is started.
class TemplateRig {
public:
  // Call it once per rig: a second call would save the rig's own TMPDIR as the old one. A failed
  // ASSERT leaves only this function, so the test body runs on unless it checks HasFatalFailure.
  void start(const TempDir& dir) {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (old) m_oldTmp = old;
    fs::create_directories(dir.path() / "tmp");
    setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    // Set as soon as TMPDIR has changed, so the destructor puts it back even when a later ASSERT
    // ends the start early.
    m_started = true;
    FFmpegServiceOptions options;
    options.executablePath = "";
    options.localBinDir = dir.file("localbin");
    options.pathEnv = "/usr/bin";
    m_ffmpeg = std::make_unique<FFmpegService>(std::move(options));
    (void)m_ffmpeg->ServiceStartup(Context::background());
    // The start-up result above is dropped; readiness within 60 seconds is what counts.
    ASSERT_TRUE(m_ffmpeg->WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
    auto manager = fileaccess::Manager::New(dir.file("data"));
    ASSERT_TRUE(manager);
    m_files = std::move(*manager);
    m_video = std::make_unique<VideoService>(*m_ffmpeg, *m_files, m_allow);
    m_service = std::make_unique<TemplateService>(m_ffmpeg.get(), m_video->mediaProbe(), &m_allow, m_files.get(),
                                                  dir.file("out"));
    ASSERT_TRUE(m_service->ServiceStartup(Context::background()));
  }
  // The service goes first, while TMPDIR still names the rig's folder. The other members follow
  // after this body, in reverse order of declaration.
  ~TemplateRig() {
    m_service.reset();
    // Without this, a rig that was never started would unset a TMPDIR it had not touched.
    if (!m_started) return;
    if (m_oldTmp) setenv("TMPDIR", m_oldTmp->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // Valid only after start() has succeeded; before that the pointer is null.
  TemplateService& service() { return *m_service; }

private:
  bool m_started = false;
  std::optional<std::string> m_oldTmp;
  // The order matters: the video service is built on the three members above it and the template
  // service on all four, so reverse destruction removes the users before what they use.
  std::unique_ptr<FFmpegService> m_ffmpeg;
  std::unique_ptr<fileaccess::Manager> m_files;
  AllowList m_allow;
  std::unique_ptr<VideoService> m_video;
  std::unique_ptr<TemplateService> m_service;
};

}  // namespace rv::tpltest
