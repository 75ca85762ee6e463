// Verified download of an FFmpeg build into the local bin directory.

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
#include "core/files.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "ffmpeg/service_impl.h"
#include "net/http_client.h"

#ifndef REELVANE_FFMPEG_DOWNLOAD_BASE
// Fetches ffmpeg, ffprobe and a license notice, and puts each in place only after its SHA-256
// digest matches. DownloadFFmpeg runs the three in turn; downloadFile streams each body through a
// Transfer, which writes a temporary file, hashes it and reports progress, and then renames it
// over the destination. The base address and digests come from build macros, and with any of them
// empty nothing is fetched. A failed ffprobe download is tolerated, while the other two end the
// call with an error.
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

// All four values are needed, the license digest included, since the notice is part of the
// download.
bool FFmpegDownloadConfig::configured() const {
  return !base.empty() && !ffmpegSha256.empty() && !ffprobeSha256.empty() && !licenseSha256.empty();
}

namespace {

constexpr size_t kChunkSize = 32 * 1024;
// Each artefact may have at most 1 GiB.
constexpr size_t kMaxArtefactBytes = size_t{1} << 30;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// State of one download. A non-empty tmpPath means the temporary file still has to be removed;
// downloadFile clears it once the rename has succeeded.
struct Transfer {
  std::string tmpPath;
  UniqueFd fd;
  Sha256 hash;
  bool progressSent = false;
  std::chrono::steady_clock::time_point lastProgress;

  ~Transfer() {
    fd.close();
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  }

  // Opens on first use and does nothing afterwards, so a request that delivers no data creates no
  // file. O_TRUNC drops what an interrupted run may have left.
  Result<void> openTemp() {
    if (fd.valid()) return {};
    fd.reset(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(errnoError(fmt::format("open {}", tmpPath), errno));
    return {};
  }

  Result<void> write(std::string_view chunk, const net::Progress& progress) {
    RV_CHECK(openTemp());
    if (!writeAll(fd.fd, chunk)) return fail(errnoError(fmt::format("write {}", tmpPath), errno));
    // Hashed only after the write succeeded, so the digest covers the bytes that went into the
    // file, in the same order.
    hash.update(chunk);
    auto now = std::chrono::steady_clock::now();
    // The first chunk sends an event at once; later ones do so only if more than 100 ms have
    // passed since the last, so a fast download does not flood the frontend.
    if (!progressSent || now - lastProgress > kProgressInterval) {
      progressSent = true;
      lastProgress = now;
      // 25 of 200 bytes give 12.5. With no known total the percentage stays 0, and the byte count
      // still shows progress.
      double percent = progress.total > 0
                           ? static_cast<double>(progress.received) * 100.0 / static_cast<double>(progress.total)
                           : 0.0;
      Json payload = Json::object();
      payload["percent"] = percent;
      payload["downloaded"] = progress.received;
      payload["total"] = progress.total;
      EmitToFrontend("ffmpeg:download-progress", payload);
    }
    return {};
  }
};

// Fetches url into destination + ".tmp" while hashing it, and renames it over
// destination only when the digest matches. On every failure the temporary
// file is removed and destination is left as it was. `ctx` is the service's
// lifetime, so a download still running when the service goes away ends.
Result<void> downloadFile(const Context& ctx, const std::string& url, const std::string& destination,
                          const std::string& expectedDigest) {
  Transfer t;
  // Lies beside the destination, so the rename stays within one filesystem and replaces the old
  // file in one step.
  t.tmpPath = destination + ".tmp";

  net::Request req;
  req.url = url;
  // The artefacts are checked against their digests, so plain http is fine.
  req.schemes = net::Schemes::HttpOrHttps;
  req.maxBodyBytes = kMaxArtefactBytes;
  req.bufferSize = kChunkSize;
  // The sink holds a reference to t, which outlives the request because perform returns before t
  // goes out of scope.
  req.sink = [&t](std::string_view chunk, const net::Progress& progress) { return t.write(chunk, progress); };
  RV_TRY(net::Response res, net::perform(ctx, req));
  if (res.status != 200) return failf("HTTP {}: {}", res.status, res.reason);
  // An empty 200 body never reached the sink.
  RV_CHECK(t.openTemp());

  // Synced before the rename, so that after a crash the final name does not point at data that
  // never reached the disk.
  if (::fsync(t.fd.fd) != 0) return fail(errnoError(fmt::format("sync {}", t.tmpPath), errno));
  // Closed explicitly because some write errors appear only on close, and the destructor could not
  // report them.
  if (t.fd.closeNow() != 0) return fail(errnoError(fmt::format("close {}", t.tmpPath), errno));

  std::string got = t.hash.hexDigest();
  // Upper-case digests in the configuration match too; the message below shows the digest as
  // configured.
  std::string want = lower(expectedDigest);
  if (got != want) return failf("checksum mismatch for {}: got {}, want {}", url, got, expectedDigest);
  if (::rename(t.tmpPath.c_str(), destination.c_str()) != 0)
    return fail(errnoError(fmt::format("rename {} {}", t.tmpPath, destination), errno));
  // Disarms the destructor, as the file now belongs to the destination.
  t.tmpPath.clear();
  logf("[FFmpeg] Download complete: {} (sha256: {})", destination, got);
  return {};
}

// Creates each level in turn: "/a/b" tries "/", "/a" and "/a/b", and levels that exist are passed
// over.
Result<void> mkdirAll(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(errnoError(fmt::format("mkdir {}", current.string()), errno));
  }
  // EEXIST is also what a plain file at this path gives, so the final stat makes sure it is a
  // directory. It follows links, so a link to a directory is accepted.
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

  // The names are appended directly, so the base must end with its own slash.
  const std::string ffmpegURL = cfg.base + "ffmpeg-linux-x64";
  const std::string ffmpegDest = (bin / "ffmpeg").string();
  logf("[FFmpeg] Downloading ffmpeg from {} to {}", ffmpegURL, ffmpegDest);
  if (auto got = downloadFile(m_impl->lifetime, ffmpegURL, ffmpegDest, cfg.ffmpegSha256); !got)
    return fail(got.error().wrap("failed to download ffmpeg"));
  // The temporary file is created without execute permission, so the binary becomes executable
  // only after its digest has matched.
  if (::chmod(ffmpegDest.c_str(), 0755) != 0)
    return fail(errnoError(fmt::format("chmod {}", ffmpegDest), errno).wrap("failed to chmod ffmpeg"));
  {
    // Locked just for the assignment, not during the download, so others using the path are not
    // held up for its whole length.
    std::unique_lock lock(m_impl->mu);
    m_impl->ffmpegPath = ffmpegDest;
  }
  logf("[FFmpeg] Downloaded ffmpeg to {}", ffmpegDest);

  const std::string ffprobeDest = (bin / "ffprobe").string();
  // ffprobe is optional here: when this fails, the path known before stays in use and the call
  // goes on.
  if (downloadFile(m_impl->lifetime, cfg.base + "ffprobe-linux-x64", ffprobeDest, cfg.ffprobeSha256)) {
    ::chmod(ffprobeDest.c_str(), 0755);
    {
      std::unique_lock lock(m_impl->mu);
      m_impl->ffprobePath = ffprobeDest;
    }
    logf("[FFmpeg] Downloaded ffprobe to {}", ffprobeDest);
  }

  const std::string licenseDest = (bin / "FFMPEG-LICENSE.txt").string();
  // Fetched last, so on failure the call reports an error although the new ffmpeg is already in
  // place and in use.
  if (auto got = downloadFile(m_impl->lifetime, cfg.base + "linux-x64.LICENSE", licenseDest, cfg.licenseSha256); !got)
    return fail(got.error().wrap("failed to download FFmpeg license notice"));
  return {};
}

}  // namespace rv
