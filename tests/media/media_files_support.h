// Fixtures for the allow-list, media-route and file-method tests: a private
// folder tree outside every allowed folder, a VideoService whose "system
// temporary directory" is a folder of that tree (TMPDIR), and a helper that
// calls the media route and drains its streamed body the way the server does.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/http.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"

namespace rv::mediafiles {

namespace fs = std::filesystem;

inline void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int openFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A canary file outside every allowed folder, planted once for the whole
// suite: no answer of the media route, in any test, may contain its token.
struct SuiteCanary {
  fs::path file;
  std::string token;
};
inline const SuiteCanary& suiteCanary() {
  // Never destroyed: the exit handler that removes the file still reads it.
  static const SuiteCanary* canary = [] {
    auto* c = new SuiteCanary;
    c->token = "SUITE-CANARY-" + randomHex(16);
    fs::path dir = fs::temp_directory_path() / ("rv-suite-canary-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    c->file = dir / "secret.mp4";
    writeText(c->file, c->token);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(suiteCanary().file.parent_path(), ec);
    });
    return c;
  }();
  return *canary;
}

struct Served {
  int status = 0;
  std::string body;
  std::string contentType;
  std::optional<uint64_t> contentLength;
  std::map<std::string, std::string> headers;
  int providerCalls = 0;
  bool providerFailed = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Calls serveMedia and drains the provider fully (HEAD included, so a
// provider that would leak bytes on HEAD is still read), then releases.
inline Served serve(VideoService& video, const std::optional<std::string>& path, const std::string& method = "GET",
                    const std::map<std::string, std::string>& headers = {}) {
  HttpRequest req;
  req.method = method;
  req.path = "/_media/";
  if (path) req.query.emplace_back("path", *path);
  req.headers = headers;
  HttpResponse res = video.serveMedia(req);
  Served out;
  out.status = res.status;
  out.contentType = res.contentType;
  out.contentLength = res.contentLength;
  for (const auto& [k, v] : res.headers) out.headers[k] = v;
  out.body = res.body;
  if (res.provider && res.contentLength) {
    out.body.clear();
    uint64_t offset = 0;
    const uint64_t total = *res.contentLength;
    while (offset < total) {
      size_t before = out.body.size();
      ++out.providerCalls;
      bool ok = res.provider(offset, total - offset, [&](const char* d, size_t n) {
        out.body.append(d, n);
        return true;
      });
      size_t got = out.body.size() - before;
      if (!ok || got == 0 || got > total - offset) {
        out.providerFailed = true;
        break;
      }
      offset += got;
    }
  }
  if (res.release) res.release();
  EXPECT_EQ(out.body.find(suiteCanary().token), std::string::npos) << "the suite canary leaked through " << path.value_or("");
  for (const auto& [k, v] : out.headers) EXPECT_EQ(v.find(suiteCanary().token), std::string::npos);
  return out;
}

// A tree under the real temporary directory, while the service under test
// sees <root>/systmp as the system temporary directory.
class MediaFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    suiteCanary();  // planted before the first request of the suite
    std::string tmpl = (fs::temp_directory_path() / "rv-media-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = fs::canonical(tmpl);
    systmp = root / "systmp";
    fs::create_directories(systmp);
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", systmp.c_str(), 1);
    auto m = fileaccess::Manager::New((root / "data").string());
    ASSERT_TRUE(m);
    files = std::move(*m);
    ffmpeg = std::make_unique<FFmpegService>();
    video = std::make_unique<VideoService>(*ffmpeg, *files, allow);
  }
  void TearDown() override {
    video.reset();
    ffmpeg.reset();
    files.reset();
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root, systmp;
  std::optional<std::string> oldTmp;
  AllowList allow;
  std::unique_ptr<fileaccess::Manager> files;
  std::unique_ptr<FFmpegService> ffmpeg;
  std::unique_ptr<VideoService> video;
};

}  // namespace rv::mediafiles
