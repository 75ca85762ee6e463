// The media route's request handling: the path in the query, byte ranges and
// the conditional headers, through VideoService::serveMedia with a real
// allow-list over a planted folder. The input is a request head as a browser
// sends it ("GET /_media/?path=...&... HTTP/1.1", then header lines);
// "${ROOT}" stands for the target's folder. The query is split and
// percent-decoded as the server's library does, header names lower-cased,
// the first of repeated headers kept. The response is then sent as the server
// sends it (from the descriptor, or through the provider).
//
// The canaries — a file beside the allowed folders, the sibling of a file
// allowed alone, and the targets of links and a ".." name inside an allowed
// folder — must never be served: any answer that reads from one of them, or
// whose body holds a canary's marker, aborts. Also checked: a 206 lies inside
// the file and says so in Content-Range, the body has exactly the promised
// length, and every descriptor is closed once the response is released.
#include <dirent.h>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "core/http.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "fuzz_support.h"
#include "media/video_service.h"

namespace {

using namespace rv;
namespace fs = std::filesystem;

constexpr std::string_view kMarker = "CANARY-7f3c91d2-never-served";

struct Route {
  std::string root = fuzz::workDir();
  std::vector<std::pair<dev_t, ino_t>> canaries;
  std::unique_ptr<FFmpegService> ffmpeg;
  std::unique_ptr<fileaccess::Manager> files;
  AllowList allow;
  std::unique_ptr<VideoService> video;

  void canary(const std::string& path) {
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes += std::string(kMarker) + "\n";
    fuzz::writeWhole(path, bytes);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) fuzz::broken("cannot stat a canary");
    canaries.emplace_back(st.st_dev, st.st_ino);
  }

  Route() {
    fs::create_directories(root + "/secret");
    fs::create_directories(root + "/tmp/reelvane-drops");
    fs::create_directories(root + "/project/sub");
    fs::create_directories(root + "/private");
    canary(root + "/secret/canary.bin");
    canary(root + "/private/sibling.mp4");
    canary(root + "/project/..hidden.mp4");
    std::string clip;
    for (int i = 0; i < 4096; ++i) clip.push_back(static_cast<char>('a' + i % 26));
    fuzz::writeWhole(root + "/project/clip.mp4", clip);
    fuzz::writeWhole(root + "/project/sub/voice.wav", "RIFF....WAVEfmt ");
    fuzz::writeWhole(root + "/project/empty.mp3", "");
    fuzz::writeWhole(root + "/private/only.mp4", clip.substr(0, 100));
    fuzz::writeWhole(root + "/tmp/reelvane-drops/drop.png", "\x89PNG\r\n\x1a\n");
    fs::create_symlink(root + "/secret/canary.bin", root + "/project/link.mp4");
    fs::create_symlink(root + "/secret", root + "/project/secretdir");
    fs::create_symlink("../secret/canary.bin", root + "/tmp/relative-link.mp4");
    ::mkfifo((root + "/project/pipe.mp4").c_str(), 0600);
    // The video service allows the system temporary folder: point it here.
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    ffmpeg = std::make_unique<FFmpegService>(FFmpegServiceOptions{.executablePath = "", .localBinDir = root + "/bin"});
    files = std::move(*fileaccess::Manager::New(root + "/data"));
    video = std::make_unique<VideoService>(*ffmpeg, *files, allow);
    allow.AllowFile(root + "/project/clip.mp4");
    allow.AllowOnlyFile(root + "/private/only.mp4");
  }

  bool isCanary(int fd) const {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    for (auto [dev, ino] : canaries)
      if (st.st_dev == dev && st.st_ino == ino) return true;
    return false;
  }
};

Route& route() {
  static Route r;
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' as space and %XX, as the server's library decodes arguments.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

HttpRequest parseHead(std::string_view text) {
  HttpRequest req;
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  if (size_t sp2 = target.rfind(" HTTP/"); sp2 != std::string_view::npos) target = target.substr(0, sp2);
  size_t q = target.find('?');
  req.path = percentDecode(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (true) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      if (!part.empty()) {
        size_t eq = part.find('=');
        req.query.emplace_back(percentDecode(part.substr(0, eq)),
                               eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace(std::move(name), std::string(value));
  }
  return req;
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return fds;
}

std::string headerOf(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Route& r = route();
  std::string head = fuzz::substitute(fuzz::text(data, size), "${ROOT}", r.root);
  HttpRequest req = parseHead(head);

  auto before = openDescriptors();
  {
    HttpResponse res = r.video->serveMedia(req);
    std::string body = res.body;
    if (res.fileDescriptor >= 0 && res.contentLength) {
      if (r.isCanary(res.fileDescriptor)) fuzz::broken("the media route opened a canary");
      struct stat st{};
      if (::fstat(res.fileDescriptor, &st) != 0 || !S_ISREG(st.st_mode)) fuzz::broken("served something not a file");
      uint64_t fileSize = static_cast<uint64_t>(st.st_size);
      if (res.fileOffset > fileSize || *res.contentLength > fileSize - res.fileOffset)
        fuzz::broken("the promised body lies outside the file");
      std::string sent(*res.contentLength, '\0');
      ssize_t n = ::pread(res.fileDescriptor, sent.data(), sent.size(), static_cast<off_t>(res.fileOffset));
      if (n != static_cast<ssize_t>(sent.size())) fuzz::broken("the file gave less than the promised length");
      body = sent;
      // The provider must give the same bytes.
      if (res.provider) {
        std::string provided;
        while (provided.size() < *res.contentLength) {
          size_t was = provided.size();
          bool ok = res.provider(provided.size(), 1000, [&](const char* p, size_t len) {
            provided.append(p, len);
            return true;
          });
          if (!ok || provided.size() == was) fuzz::broken("the provider stopped before the promised length");
        }
        if (provided != sent) fuzz::broken("the provider and the descriptor disagree");
      }
      if (res.status == 206) {
        std::string range = headerOf(res, "Content-Range");
        std::string want = "bytes " + std::to_string(res.fileOffset) + "-" +
                           std::to_string(res.fileOffset + *res.contentLength - 1) + "/" + std::to_string(fileSize);
        if (range != want) fuzz::broken("Content-Range " + range + " for " + want);
      } else if (res.status == 200) {
        if (res.fileOffset != 0 || *res.contentLength != fileSize) fuzz::broken("a 200 that is not the whole file");
      } else {
        fuzz::broken("a body from the file with status " + std::to_string(res.status));
      }
    } else if (res.status == 200 || res.status == 206) {
      if (res.contentLength && *res.contentLength != 0) fuzz::broken("a promised body without a file");
    }
    if (body.find(kMarker) != std::string::npos) fuzz::broken("a canary's bytes were served");
    if (res.release) res.release();
  }
  if (openDescriptors() != before) fuzz::broken("a descriptor outlived its response");
  return 0;
}
