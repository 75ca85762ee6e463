// Fixtures every test suite uses: a temporary folder, whole-file reads and
// writes, and media files made by Debian's ffmpeg.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"

namespace rv::testsupport {

namespace fs = std::filesystem;

// The thread-sanitizer build runs the code several times slower. A bound on
// how promptly something ends (a cancel, a deadline, a stall limit) allows
// this many times its margin past the moment the end is due; the margins are
// kept well short of the stalls they guard against, so a bound still fails
// when nothing ends the wait.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The latest moment (from the start) by which something due at `due` must
// have ended: `due` plus the margin, scaled in the thread-sanitizer build.
template <class Due, class Margin>
constexpr auto promptBound(Due due, Margin margin) {
  return due + margin * kSanitizerSlowdown;
}

// A sparse file of `bytes`: copying it takes a while, though it costs no disk
// space until it is copied.
inline void makeSparseFile(const std::string& path, std::uintmax_t bytes) {
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, bytes);
}

// Waits (bounded) until the archive copy `name` of an export staged in
// outputDir (.reelvane-export-*/…/name) has bytes: the export is then busy
// copying its inputs.
inline bool waitForStagedCopy(const fs::path& outputDir, const std::string& name,
                              std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (fs::directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(".reelvane-export-")) continue;
      std::error_code walk;
      for (fs::recursive_directory_iterator f(it->path(), walk), fend; !walk && f != fend; f.increment(walk)) {
        std::error_code size;
        if (f->path().filename() == name && fs::file_size(f->path(), size) > 0 && !size) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A fresh folder under the system temporary directory, removed at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rv-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }
  // A path inside the folder (nothing is created).
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  // A sub-folder, created.
  std::string sub(const std::string& name) const {
    fs::create_directories(m_path / name);
    return (m_path / name).string();
  }

private:
  fs::path m_path;
};

inline std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes text to path (parents created) and sets its mode.
inline void writeText(const fs::path& path, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Runs Debian's ffmpeg to make a fixture; fails the test when it cannot.
inline void ffmpegMake(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = execCommand("/usr/bin/ffmpeg", all).run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exitCode, 0) << r->stderrText;
}

// A testsrc still image of w x h; the format follows the file name.
// A JPEG's bytes with an APP1 EXIF block, whose only tag is the orientation
// (1-8), put right after the start marker: a photo as a phone stores it.
inline std::string withExifOrientation(const std::string& jpeg, int orientation) {
  const std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                           static_cast<char>(orientation) + std::string(6, '\0');
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t length = payload.size() + 2;
  return jpeg.substr(0, 2) + "\xff\xe1" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xff) + payload +
         jpeg.substr(2);
}

inline void makeImage(const std::string& path, int w, int h) {
  ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
              path});
}

// framemd5 of every decoded frame of a media file (all streams), without the
// header comments; an error text when Debian's ffmpeg cannot read it.
inline std::string frameHashes(const std::string& path) {
  auto r = execCommand("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", path, "-f", "framemd5", "-"}).run();
  if (!r || r->exitCode != 0) return "ffmpeg failed: " + (r ? r->stderrText : r.error().message());
  std::string out;
  for (size_t start = 0; start < r->stdoutText.size();) {
    size_t end = r->stdoutText.find('\n', start);
    if (end == std::string::npos) end = r->stdoutText.size();
    if (r->stdoutText[start] != '#') out.append(r->stdoutText, start, end - start + 1);
    start = end + 1;
  }
  return out;
}

// True when Debian's ffprobe reads at least one stream from the file.
inline bool ffprobeDecodes(const std::string& path) {
  auto r = execCommand("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv", path}).run();
  return r && r->exitCode == 0 && !r->stdoutText.empty();
}

}  // namespace rv::testsupport
