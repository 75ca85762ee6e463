// The media route (/_media/?path=...): streams allowed local files to the web
// view with static-file semantics (ranges, HEAD, Last-Modified). The server
// has already checked the session, Host and Origin.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/files.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"

namespace rv {

namespace {

constexpr size_t kChunk = 256 << 10;

HttpResponse textResponse(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.body = std::string(message) + "\n";
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, independent of the process locale (GTK sets one).
std::string httpDate(time_t t) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads "Sun, 06 Nov 1994 08:49:37 GMT", the form every browser echoes back.
std::optional<time_t> parseHttpDate(std::string_view s) {
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    if (ec != std::errc() || p != s.data() + pos + len) return std::nullopt;
    return v;
  };
  auto day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (!day || !year || !hh || !mm || !ss || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':')
    return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) month = i;
  if (month < 0 || *day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  struct tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  return timegm(&tm);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeError { None, Invalid, NoOverlap };

// RFC 9110 byte ranges against a file of `size` bytes.
RangeError parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeError::Invalid;
  header.remove_prefix(prefix.size());
  bool noOverlap = false;
  for (bool more = true; more;) {
    size_t comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) header.remove_prefix(comma + 1);
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trim(part.substr(0, dash));
      std::string_view last = trim(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // Suffix range: the last N bytes.
        auto n = parseUint(last);
        if (!n) return RangeError::Invalid;
        uint64_t count = std::min(*n, size);
        if (count == 0) {
          noOverlap = true;
        } else {
          r.start = size - count;
          r.length = count;
          out.push_back(r);
        }
      } else {
        auto start = parseUint(first);
        if (!start) return RangeError::Invalid;
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          r.start = *start;
          r.length = size - *start;
          out.push_back(r);
        } else {
          auto end = parseUint(last);
          if (!end || *start > *end) return RangeError::Invalid;
          uint64_t e = std::min(*end, size - 1);
          r.start = *start;
          r.length = e - *start + 1;
          out.push_back(r);
        }
      }
    }
  }
  if (out.empty()) return noOverlap ? RangeError::NoOverlap : RangeError::Invalid;
  return RangeError::None;
}

// One served file: the descriptor the response streams from and the file
// access held for it. Closed by the response's release, or at the latest when
// the last copy of the response goes away.
struct OpenMedia {
  std::atomic<int> fd{-1};
  fileaccess::Release access;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    UniqueFd(fd.exchange(-1)).close();
    if (access) access();
  }
  ~OpenMedia() { close(); }
};

}  // namespace

HttpResponse VideoService::serveMedia(const HttpRequest& request) {
  auto path = request.queryValue("path");
  if (!path || path->empty()) return textResponse(400, "missing path");

  auto resolved = m_allow.allowedPath(*path);
  if (!resolved) return textResponse(403, "forbidden");
  auto access = m_files.Acquire({*path});
  if (!access) return textResponse(403, "forbidden");
  auto media = std::make_shared<OpenMedia>();
  media->access = std::move(*access);

  // One open, and every answer comes from that descriptor. O_NONBLOCK keeps a
  // FIFO from stalling the worker. The allow-list checked the path with its
  // links resolved; opening it with no link allowed in any component means a
  // folder swapped for a link since that check fails here instead of leading
  // outside the list.
  int fd = openWithoutLinks(*resolved, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return textResponse(404, "not found");
  media->fd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return textResponse(404, "not found");
  if (S_ISDIR(st.st_mode)) return textResponse(400, "is a directory");
  if (!S_ISREG(st.st_mode)) return textResponse(404, "not found");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtim.tv_sec;  // HTTP dates have whole seconds

  HttpResponse res;
  res.status = 200;
  // Unknown types go out as opaque bytes, never sniffed into something the
  // page would run.
  res.contentType = MediaMimeType(*path);
  res.headers.emplace_back("Accept-Ranges", "bytes");
  res.headers.emplace_back("Cache-Control", "no-store");
  if (mtime > 0) res.headers.emplace_back("Last-Modified", httpDate(mtime));

  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (auto ius = request.header("if-unmodified-since"); ius && !request.header("if-match") && mtime > 0) {
    if (auto t = parseHttpDate(*ius); t && mtime > *t) {
      res.status = 412;
      res.contentType.clear();
      return res;
    }
  }
  if (getOrHead && mtime > 0) {
    bool notModified = false;
    if (auto inm = request.header("if-none-match")) {
      notModified = trim(*inm) == "*";  // no entity tags here, so only "*" matches
    } else if (auto ims = request.header("if-modified-since")) {
      if (auto t = parseHttpDate(*ims); t && mtime <= *t) notModified = true;
    }
    if (notModified) {
      res.status = 304;
      res.contentType.clear();
      return res;
    }
  }

  uint64_t start = 0, length = size;
  auto range = request.header("range");
  // An empty file has no byte to range over; it is answered whole (200, no
  // body), as static file servers do for the bytes=0- a media element sends.
  if (size == 0) range.reset();
  if (range && getOrHead) {
    if (auto ifRange = request.header("if-range")) {
      auto t = parseHttpDate(trim(*ifRange));
      if (!t || *t != mtime) range.reset();  // the client's copy is stale: send everything
    }
  }
  if (range && getOrHead) {
    std::vector<ByteRange> ranges;
    RangeError err = parseRanges(*range, size, ranges);
    switch (err) {
      case RangeError::Invalid:
      case RangeError::NoOverlap: {
        auto r = textResponse(416, err == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return r;
      }
      case RangeError::None:
        // Several ranges are answered with the whole file, which HTTP allows.
        if (ranges.size() == 1) {
          start = ranges[0].start;
          length = ranges[0].length;
          res.status = 206;
          res.headers.emplace_back("Content-Range",
                                   fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
        }
        break;
    }
  }

  res.contentLength = length;
  res.provider = [media, start, length](uint64_t offset, uint64_t want,
                                        const std::function<bool(const char*, size_t)>& sink) -> bool {
    int f = media->fd.load();
    if (f < 0 || offset >= length) return false;
    want = std::min<uint64_t>({want, length - offset, kChunk});
    // One buffer per server worker, kept between responses: a fresh chunk-sized
    // allocation per response is an mmap, dozens of page faults and an munmap.
    thread_local std::vector<char> buffer;
    if (buffer.size() < want) buffer.resize(kChunk);
    uint64_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(f, buffer.data() + done, want - done, static_cast<off_t>(start + offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;  // the file shrank: the promised length cannot be met
      done += static_cast<uint64_t>(n);
    }
    return sink(buffer.data(), want);
  };
  // The server may send straight from the file instead of calling the provider.
  res.fileDescriptor = fd;
  res.fileOffset = start;
  res.release = [media] { media->close(); };
  return res;
}

}  // namespace rv
