// Verified download of an FFmpeg build into the local bin directory.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/events.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "ffmpeg/service_impl.h"

#ifndef REELVANE_FFMPEG_DOWNLOAD_BASE
#define REELVANE_FFMPEG_DOWNLOAD_BASE ""
#endif
#ifndef REELVANE_FFMPEG_SHA256
#define REELVANE_FFMPEG_SHA256 ""
#endif
#ifndef REELVANE_FFPROBE_SHA256
#define REELVANE_FFPROBE_SHA256 ""
#endif
#ifndef REELVANE_FFMPEG_LICENSE_SHA256
#define REELVANE_FFMPEG_LICENSE_SHA256 ""
#endif

namespace rv {

namespace fs = std::filesystem;

FFmpegDownloadConfig FFmpegDownloadConfig::fromBuild() {
  return FFmpegDownloadConfig{REELVANE_FFMPEG_DOWNLOAD_BASE, REELVANE_FFMPEG_SHA256, REELVANE_FFPROBE_SHA256,
                              REELVANE_FFMPEG_LICENSE_SHA256};
}

bool FFmpegDownloadConfig::configured() const {
  return !base.empty() && !ffmpegSha256.empty() && !ffprobeSha256.empty() && !licenseSha256.empty();
}

namespace {

constexpr size_t kChunkSize = 32 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The reason phrase for a status line that carried none (HTTP/2 has none).
std::string_view statusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string tmpPath;
  int fd = -1;
  Sha256 hash;
  CURL* curl = nullptr;
  long status = 0;
  std::string reason;  // from the last status line seen (redirects send several)
  std::optional<Error> localError;
  bool rejectedStatus = false;
  curl_off_t downloaded = 0;
  bool progressSent = false;
  std::chrono::steady_clock::time_point lastProgress;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  }

  bool openTemp() {
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      localError = errnoError(fmt::format("open {}", tmpPath), errno);
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the reason is what follows the code.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
      reason.remove_suffix(1);
    t->reason = std::string(reason);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->fd < 0) {
    // The first body bytes: only a 200 answer gets a temporary file.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
      t->rejectedStatus = true;
      return 0;
    }
    if (!t->openTemp()) return 0;
  }
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::write(t->fd, data + off, len - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->localError = errnoError(fmt::format("write {}", t->tmpPath), errno);
      return 0;
    }
    off += static_cast<size_t>(n);
  }
  t->hash.update(data, len);
  t->downloaded += static_cast<curl_off_t>(len);

  auto now = std::chrono::steady_clock::now();
  if (!t->progressSent || now - t->lastProgress > kProgressInterval) {
    t->progressSent = true;
    t->lastProgress = now;
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (total < 0) total = -1;
    double percent = total > 0 ? static_cast<double>(t->downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    Json payload = Json::object();
    payload["percent"] = percent;
    payload["downloaded"] = static_cast<int64_t>(t->downloaded);
    payload["total"] = static_cast<int64_t>(total);
    EmitToFrontend("ffmpeg:download-progress", payload);
  }
  return len;
}

// Fetches url into destination + ".tmp" while hashing it, and renames it over
// destination only when the digest matches. On every failure the temporary
// file is removed and destination is left as it was.
Result<void> downloadFile(const std::string& url, const std::string& destination, const std::string& expectedDigest) {
  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("failed to initialise the HTTP client");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);

  Transfer t;
  t.curl = curl;
  t.tmpPath = destination + ".tmp";

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkSize));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Reelvane");
  // Proxies come from the environment by libcurl's own rules; the CA
  // variables are honoured here, as the curl tool does, because the library
  // is built with a fixed bundle path that would otherwise win.
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle)
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  else if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.localError) return fail(*t.localError);
  if (t.rejectedStatus || (rc == CURLE_OK && t.status != 200)) {
    std::string reason = t.reason.empty() ? std::string(statusText(t.status)) : t.reason;
    return failf("HTTP {}: {}", t.status, reason);
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return failf("Get {}: {}", goQuote(url), detail);
  }
  // An empty 200 body never reached the body callback.
  if (t.fd < 0 && !t.openTemp()) return fail(*t.localError);

  if (::fsync(t.fd) != 0) return fail(errnoError(fmt::format("sync {}", t.tmpPath), errno));
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) return fail(errnoError(fmt::format("close {}", t.tmpPath), errno));

  std::string got = t.hash.hexDigest();
  std::string want = lower(expectedDigest);
  if (got != want) return failf("checksum mismatch for {}: got {}, want {}", url, got, expectedDigest);
  if (::rename(t.tmpPath.c_str(), destination.c_str()) != 0)
    return fail(errnoError(fmt::format("rename {} {}", t.tmpPath, destination), errno));
  t.tmpPath.clear();
  logf("[FFmpeg] Download complete: {} (sha256: {})", destination, got);
  return {};
}

Result<void> mkdirAll(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(errnoError(fmt::format("mkdir {}", current.string()), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError(fmt::format("stat {}", dir.string()), errno));
  if (!S_ISDIR(st.st_mode)) return fail(errnoError(fmt::format("mkdir {}", dir.string()), ENOTDIR));
  return {};
}

}  // namespace

Result<void> FFmpegService::DownloadFFmpeg() {
  const FFmpegDownloadConfig& cfg = m_impl->download;
  // Without digests nothing can be checked, so nothing is fetched.
  if (!cfg.configured()) return fail(std::string(kNoVerifiedDownloadMessage), ErrorCode::Unavailable);

  const fs::path bin = m_impl->localBin;
  if (auto made = mkdirAll(bin); !made) return fail(made.error().wrap("failed to create bin directory"));

  const std::string ffmpegURL = cfg.base + "ffmpeg-linux-x64";
  const std::string ffmpegDest = (bin / "ffmpeg").string();
  logf("[FFmpeg] Downloading ffmpeg from {} to {}", ffmpegURL, ffmpegDest);
  if (auto got = downloadFile(ffmpegURL, ffmpegDest, cfg.ffmpegSha256); !got)
    return fail(got.error().wrap("failed to download ffmpeg"));
  if (::chmod(ffmpegDest.c_str(), 0755) != 0)
    return fail(errnoError(fmt::format("chmod {}", ffmpegDest), errno).wrap("failed to chmod ffmpeg"));
  {
    std::unique_lock lock(m_impl->mu);
    m_impl->ffmpegPath = ffmpegDest;
  }
  logf("[FFmpeg] Downloaded ffmpeg to {}", ffmpegDest);

  const std::string ffprobeDest = (bin / "ffprobe").string();
  if (downloadFile(cfg.base + "ffprobe-linux-x64", ffprobeDest, cfg.ffprobeSha256)) {
    ::chmod(ffprobeDest.c_str(), 0755);
    {
      std::unique_lock lock(m_impl->mu);
      m_impl->ffprobePath = ffprobeDest;
    }
    logf("[FFmpeg] Downloaded ffprobe to {}", ffprobeDest);
  }

  const std::string licenseDest = (bin / "FFMPEG-LICENSE.txt").string();
  if (auto got = downloadFile(cfg.base + "linux-x64.LICENSE", licenseDest, cfg.licenseSha256); !got)
    return fail(got.error().wrap("failed to download FFmpeg license notice"));
  return {};
}

}  // namespace rv
