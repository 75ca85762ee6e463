// The detection cache: the encoder the probe chose, recorded for the exact
// ffmpeg and ffprobe binaries it was chosen for, so that a start with the
// same binaries skips `ffmpeg -encoders`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/datadir.h"
#include "core/files.h"
#include "core/hash.h"
#include "ffmpeg/ffmpeg_service.h"

namespace rv {

namespace {

namespace fs = std::filesystem;

// Keeps one JSON record that ties an encoder name to the identities of ffmpeg and ffprobe.
// binaryIdentity describes a binary by path, size, modification time and a hash of its start;
// storeVideoEncoder writes those with the name, and cachedVideoEncoder gives the name back only
// while they all still match. A doubtful or unreadable record is a miss, not an error, and the
// caller then probes again. An empty file name turns both reading and writing off.
constexpr std::string_view kCacheFormat = "reelvane-ffmpeg-detection";
// A record with another version is a miss, so raise this when the layout or meaning of the record
// changes.
constexpr int kCacheVersion = 1;
// Hashing at most 1 MiB keeps a start quick; a change further in shows only through size or
// modification time.
constexpr size_t kHeadBytes = 1 << 20;
// A real record is a few hundred bytes.
constexpr size_t kMaxCacheBytes = 64 * 1024;

// The keys here must stay the same as those identityFrom looks up.
Json identityJson(const BinaryIdentity& id) {
  return {{"path", id.path}, {"size", id.size}, {"mtimeNs", id.mtimeNs}, {"headSha256", id.headSha256}};
}

std::optional<BinaryIdentity> identityFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto path = j.find("path"), size = j.find("size"), mtime = j.find("mtimeNs"), head = j.find("headSha256");
  // The types are checked first because get would throw on a wrong one. A size must not be
  // negative, while a modification time before 1970 may be.
  if (path == j.end() || !path->is_string() || size == j.end() || !size->is_number_unsigned() || mtime == j.end() ||
      !mtime->is_number_integer() || head == j.end() || !head->is_string())
    return std::nullopt;
  return BinaryIdentity{path->get<std::string>(), size->get<uint64_t>(), mtime->get<int64_t>(), head->get<std::string>()};
}

}  // namespace

Result<BinaryIdentity> binaryIdentity(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(errnoError("open " + path, errno));
  struct stat st {};
  // Asks the open descriptor and not the path, so size, time and hash all describe the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return fail(errnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path);
  Sha256 hash;
  std::string buffer(64 * 1024, '\0');
  size_t left = kHeadBytes;
  while (left > 0) {
    // Limiting the request to what is left stops the hash at exactly 1 MiB, which is 16 full
    // reads; short reads just take more rounds.
    ssize_t n = ::read(fd.fd, buffer.data(), std::min(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read " + path, errno));
    // A file smaller than the limit is hashed whole.
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  // Seconds are widened before they are multiplied: 2 s and 5 ns become 2000000005.
  return BinaryIdentity{path, static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, hash.hexDigest()};
}

std::string defaultDetectionCacheFile() {
  std::string dir = CacheDir();
  return dir.empty() ? std::string() : dir + "/ffmpeg-detection.json";
}

std::string cachedVideoEncoder(const std::string& cacheFile, const BinaryIdentity& ffmpeg,
                               const std::optional<BinaryIdentity>& ffprobe) {
  if (cacheFile.empty()) return {};
  auto text = readFile(cacheFile, kMaxCacheBytes);
  if (!text || text->size() > kMaxCacheBytes) return {};
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return {};
  auto format = j->find("format"), version = j->find("version"), encoder = j->find("videoEncoder");
  if (format == j->end() || *format != kCacheFormat || version == j->end() || *version != kCacheVersion ||
      encoder == j->end() || !encoder->is_string())
    return {};
  auto recordedFFmpeg = j->find("ffmpeg"), recordedProbe = j->find("ffprobe");
  // A malformed identity reads as nullopt, which never equals a real one, so it is a miss too.
  if (recordedFFmpeg == j->end() || identityFrom(*recordedFFmpeg) != ffmpeg || recordedProbe == j->end()) return {};
  // A record made without ffprobe holds null and matches only while there is still none; once
  // ffprobe appears or disappears, the probe runs again.
  if (ffprobe ? identityFrom(*recordedProbe) != *ffprobe : !recordedProbe->is_null()) return {};
  // Only a name the probe itself could have chosen goes into FFmpeg's arguments.
  std::string name = encoder->get<std::string>();
  if (std::ranges::find(kVideoEncoderCandidates, name) == std::end(kVideoEncoderCandidates)) return {};
  return name;
}

Result<void> storeVideoEncoder(const std::string& cacheFile, const BinaryIdentity& ffmpeg,
                               const std::optional<BinaryIdentity>& ffprobe, std::string_view encoder) {
  // Having no cache location is not a failure; there is just nothing to store.
  if (cacheFile.empty()) return {};
  std::error_code ec;
  fs::path folder = fs::path(cacheFile).parent_path();
  // The outer folders get default permissions. The last one is made separately so that it is open
  // to its owner alone, and one that exists already is kept as it is.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(errnoError("create " + folder.parent_path().string(), ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("create " + folder.string(), errno));
  Json record = {{"format", kCacheFormat},
                 {"version", kCacheVersion},
                 {"ffmpeg", identityJson(ffmpeg)},
                 {"ffprobe", ffprobe ? identityJson(*ffprobe) : Json(nullptr)},
                 {"videoEncoder", encoder}};
  // A path that is not UTF-8 is written with replacement characters: such a
  // record never matches, so those binaries are probed every time.
  return writeFileAtomic(cacheFile, record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0600);
}

}  // namespace rv
