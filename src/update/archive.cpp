// The portable archive: a gzip-compressed tar (ustar, GNU or pax headers)
// with one top folder. The reader below accepts only what a portable
// package needs -- regular files and folders -- and refuses everything else
// by name, so no link, device or special bit can come out of it. The whole
// archive is read and checked first; only when every entry passed is it read
// again from the same descriptor and extracted, each entry compared with the
// one checked, and the compressed bytes of both passes must be identical.
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "core/scope_guard.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace rv::update {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxElementBytes = 255;
constexpr int64_t kMaxPaxBytes = 64 << 10;
// After the end-of-archive blocks only zero padding may follow, this much at most.
constexpr int64_t kMaxTrailingBytes = 1 << 20;

Error bad(std::string_view what) { return Error(fmt::format("unsafe portable archive: {}", what), ErrorCode::Invalid); }
Error badEntry(std::string_view what, std::string_view name) {
  return Error(fmt::format("unsafe portable archive: {}: {}", what, goQuote(sanitizeUtf8(utf8Prefix(name, 300)))),
               ErrorCode::Invalid);
}

// The decompressed stream of the archive, read from an open descriptor.
class GzipStream {
public:
  explicit GzipStream(int fd) : m_fd(fd) {}
  ~GzipStream() {
    if (m_init) inflateEnd(&m_zs);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  Result<void> open() {
    if (::lseek(m_fd, 0, SEEK_SET) != 0) return fail(errnoError("seek archive", errno));
    std::memset(&m_zs, 0, sizeof m_zs);
    if (inflateInit2(&m_zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start decompression");
    m_init = true;
    return {};
  }

  // Up to n bytes; 0 only at the end of the compressed stream.
  Result<size_t> read(char* out, size_t n) {
    size_t got = 0;
    while (got < n && !m_end) {
      if (m_zs.avail_in == 0) {
        ssize_t r;
        do r = ::read(m_fd, m_in.data(), m_in.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) return fail(errnoError("read archive", errno));
        if (r == 0) return fail(bad("the compressed stream is truncated"));
        m_hash.update(m_in.data(), static_cast<size_t>(r));
        m_zs.next_in = reinterpret_cast<Bytef*>(m_in.data());
        m_zs.avail_in = static_cast<uInt>(r);
      }
      m_zs.next_out = reinterpret_cast<Bytef*>(out + got);
      m_zs.avail_out = static_cast<uInt>(std::min<size_t>(n - got, 1u << 30));
      int rc = inflate(&m_zs, Z_NO_FLUSH);
      got = static_cast<size_t>(reinterpret_cast<char*>(m_zs.next_out) - out);
      if (rc == Z_STREAM_END) {
        m_end = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(bad("not a gzip stream or corrupt"));
    }
    return got;
  }

  Result<void> readExact(char* out, size_t n) {
    RV_TRY(size_t got, read(out, n));
    if (got != n) return fail(bad("the tar stream is truncated"));
    return {};
  }

  // Reads n bytes, handing each piece to sink (nothing when sink is empty).
  template <class Sink>
  Result<void> consume(int64_t n, Sink&& sink) {
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(m_buf.size())));
      RV_CHECK(readExact(m_buf.data(), want));
      RV_CHECK(sink(std::string_view(m_buf.data(), want)));
      n -= static_cast<int64_t>(want);
    }
    return {};
  }

  // The rest of the stream must be zero padding of bounded length, and the
  // compressed input must end with the gzip member.
  Result<void> finish() {
    int64_t trailing = 0;
    while (true) {
      RV_TRY(size_t got, read(m_buf.data(), m_buf.size()));
      if (got == 0) break;
      trailing += static_cast<int64_t>(got);
      if (trailing > kMaxTrailingBytes) return fail(bad("data after the end of the archive"));
      for (size_t i = 0; i < got; ++i)
        if (m_buf[i] != 0) return fail(bad("data after the end of the archive"));
    }
    if (m_zs.avail_in != 0) return fail(bad("data after the compressed stream"));
    char extra;
    ssize_t r;
    do r = ::read(m_fd, &extra, 1);
    while (r < 0 && errno == EINTR);
    if (r != 0) return fail(bad("data after the compressed stream"));
    return {};
  }

  std::string digest() { return m_hash.hexDigest(); }

private:
  int m_fd;
  z_stream m_zs{};
  bool m_init = false;
  bool m_end = false;
  std::array<char, 1 << 16> m_in{};
  std::array<char, 1 << 16> m_buf{};
  Sha256 m_hash;
};

enum class Kind { File, Dir };

struct Entry {
  std::string name;                 // as in the archive, without a trailing "/"
  std::vector<std::string> parts;   // its elements; parts[0] is the top folder
  Kind kind = Kind::File;
  int64_t size = 0;
  unsigned mode = 0;
  bool operator==(const Entry&) const = default;
};

// A NUL-terminated (or full) header field.
std::string field(const char* h, size_t off, size_t len) {
  const char* p = h + off;
  size_t n = 0;
  while (n < len && p[n] != '\0') ++n;
  return std::string(p, n);
}

// An octal number field: optional leading spaces, digits, then NUL or space.
std::optional<int64_t> octal(const char* h, size_t off, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(h + off);
  if (p[0] & 0x80) return std::nullopt;  // base-256: only for sizes far beyond the limits
  size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  int64_t v = 0;
  size_t digits = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < len; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  return v;
}

bool validChecksum(const char* h) {
  auto stored = octal(h, 148, 8);
  if (!stored) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

bool allZero(const char* h) {
  for (size_t i = 0; i < kBlock; ++i)
    if (h[i] != 0) return false;
  return true;
}

int64_t padded(int64_t n) { return (n + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) * static_cast<int64_t>(kBlock); }

// Splits and checks an entry name: relative, valid UTF-8 without control
// characters or backslashes, no empty, "." or ".." element, bounded lengths.
Result<std::vector<std::string>> checkName(std::string_view name) {
  if (name.empty()) return fail(bad("an entry without a name"));
  if (name.size() > kMaxPathBytes) return fail(badEntry("name too long", name));
  if (name.front() == '/') return fail(badEntry("absolute path", name));
  for (size_t i = 0; i < name.size();) {
    char32_t rune;
    size_t len = decodeUtf8Rune(name.substr(i), rune);
    if (len == 0) return fail(badEntry("name is not valid UTF-8", name));
    if (rune < 0x20 || rune == 0x7f || rune == '\\') return fail(badEntry("invalid character in name", name));
    i += len;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view el = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el == "..") return fail(badEntry("path climbs out with \"..\"", name));
    if (el.empty() || el == ".") return fail(badEntry("empty or \".\" path element", name));
    if (el.size() > kMaxElementBytes) return fail(badEntry("path element too long", name));
    parts.emplace_back(el);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Parses a pax extended header's records; only path and size are used,
// links and sparse files are refused, everything else is ignored.
Result<void> parsePax(std::string_view data, std::optional<std::string>& path, std::optional<int64_t>& size) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return fail(bad("malformed pax header"));
    // The length may never pass what is left, so it cannot overflow either.
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return fail(bad("malformed pax header"));
      len = len * 10 + static_cast<size_t>(data[i] - '0');
      if (len > data.size()) return fail(bad("malformed pax header"));
    }
    if (len <= sp + 1 || data[len - 1] != '\n') return fail(bad("malformed pax header"));
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return fail(bad("malformed pax header"));
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      if (value.empty() || value.size() > 18) return fail(bad("malformed pax size"));
      int64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return fail(bad("malformed pax size"));
        v = v * 10 + (c - '0');
      }
      size = v;
    } else if (key == "linkpath") {
      return fail(bad("link in pax header"));
    } else if (key.starts_with("GNU.sparse.")) {
      return fail(bad("sparse file"));
    }
    data.remove_prefix(len);
  }
  return {};
}

// Reads the archive's entries one by one (the data is left to the caller).
class TarReader {
public:
  TarReader(GzipStream& in, const ArchiveLimits& limits) : m_in(in), m_limits(limits) {}

  // The next entry, or nullopt at the end of the archive.
  Result<std::optional<Entry>> next() {
    std::optional<std::string> longName, paxPath;
    std::optional<int64_t> paxSize;
    bool sawPax = false;
    std::array<char, kBlock> h;
    while (true) {
      if (++m_headers > 3 * m_limits.maxEntries + 3) return fail(bad("too many entries"));
      RV_CHECK(m_in.readExact(h.data(), kBlock));
      if (allZero(h.data())) {
        if (longName || sawPax) return fail(bad("the archive ends inside an entry"));
        RV_CHECK(m_in.finish());
        return std::optional<Entry>();
      }
      if (!validChecksum(h.data())) return fail(bad("header checksum mismatch"));
      bool posix = std::memcmp(h.data() + 257, "ustar\0" "00", 8) == 0;
      bool gnu = std::memcmp(h.data() + 257, "ustar  \0", 8) == 0;
      if (!posix && !gnu) return fail(bad("not a ustar, pax or GNU tar header"));
      char type = h[156];
      auto size = octal(h.data(), 124, 12);
      if (!size) return fail(bad("malformed size field"));
      if (type == 'L') {  // GNU long name of the next entry
        if (longName || *size <= 0 || *size > static_cast<int64_t>(kMaxPathBytes) + 1) return fail(bad("malformed long name"));
        std::string data;
        RV_CHECK(m_in.consume(padded(*size), [&](std::string_view s) -> Result<void> {
          data.append(s);
          return {};
        }));
        data.resize(static_cast<size_t>(*size));
        if (auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
        longName = std::move(data);
        continue;
      }
      if (type == 'x') {  // pax extended header of the next entry
        if (sawPax || *size > kMaxPaxBytes) return fail(bad("malformed pax header"));
        std::string data;
        RV_CHECK(m_in.consume(padded(*size), [&](std::string_view s) -> Result<void> {
          data.append(s);
          return {};
        }));
        data.resize(static_cast<size_t>(*size));
        RV_CHECK(parsePax(data, paxPath, paxSize));
        sawPax = true;
        continue;
      }

      std::string name;
      if (paxPath) name = *paxPath;
      else if (longName) name = *longName;
      else {
        name = field(h.data(), 0, 100);
        if (posix) {
          std::string prefix = field(h.data(), 345, 155);
          if (!prefix.empty()) name = prefix + "/" + name;
        }
      }
      if (name.find('\0') != std::string::npos) return fail(bad("an entry name holds a NUL byte"));
      switch (type) {
        case '0': case '\0': case '5': break;
        case '1': return fail(badEntry("hard link", name));
        case '2': return fail(badEntry("symbolic link", name));
        case 'K': return fail(badEntry("link", name));
        case '3': case '4': return fail(badEntry("device", name));
        case '6': return fail(badEntry("named pipe", name));
        case 'S': return fail(badEntry("sparse file", name));
        case 'g': return fail(bad("global pax header"));
        default: return fail(badEntry(fmt::format("unsupported entry type {}", goQuote(std::string(1, type))), name));
      }
      if (!field(h.data(), 157, 100).empty()) return fail(badEntry("link target on a plain entry", name));
      auto mode = octal(h.data(), 100, 8);
      if (!mode) return fail(badEntry("malformed mode", name));
      if (*mode & 06000) return fail(badEntry("setuid or setgid bit", name));
      Entry e;
      e.kind = type == '5' ? Kind::Dir : Kind::File;
      e.size = paxSize.value_or(*size);
      e.mode = static_cast<unsigned>(*mode & 0777);
      if (e.kind == Kind::Dir) {
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (e.size != 0) return fail(badEntry("folder with data", name));
      } else if (!name.empty() && name.back() == '/') {
        return fail(badEntry("file name ends with \"/\"", name));
      }
      RV_TRY(e.parts, checkName(name));
      e.name = std::move(name);
      if (++m_entries > m_limits.maxEntries) return fail(bad(fmt::format("more than {} entries", m_limits.maxEntries)));
      if (e.kind == Kind::File) {
        if (e.size < 0 || e.size > m_limits.maxFileBytes) return fail(badEntry("file too large", e.name));
        m_total += e.size;
        if (m_total > m_limits.maxTotalBytes) return fail(bad("the files are larger than allowed together"));
      }
      return std::optional<Entry>(std::move(e));
    }
  }

private:
  GzipStream& m_in;
  const ArchiveLimits& m_limits;
  int64_t m_headers = 0;
  int64_t m_entries = 0;
  int64_t m_total = 0;
};

// The layout rules across entries: one top folder, nothing twice, nothing
// below a file.
class Layout {
public:
  Result<void> add(const Entry& e) {
    if (m_top.empty()) m_top = e.parts[0];
    if (e.parts[0] != m_top) return fail(badEntry("more than one top folder", e.name));
    if (e.parts.size() == 1 && e.kind != Kind::Dir) return fail(badEntry("file outside the top folder", e.name));
    std::string prefix;
    for (size_t i = 0; i + 1 < e.parts.size(); ++i) {
      prefix += (i ? "/" : "") + e.parts[i];
      auto it = m_seen.find(prefix);
      if (it != m_seen.end() && it->second == Seen::File) return fail(badEntry("entry below a file", e.name));
      if (it == m_seen.end()) m_seen.emplace(prefix, Seen::ImpliedDir);
    }
    auto [it, inserted] = m_seen.emplace(e.name, e.kind == Kind::Dir ? Seen::Dir : Seen::File);
    if (!inserted) {
      // A folder named after entries below it is fine, once.
      if (!(it->second == Seen::ImpliedDir && e.kind == Kind::Dir)) return fail(badEntry("duplicate entry", e.name));
      it->second = Seen::Dir;
    }
    return {};
  }
  const std::string& top() const { return m_top; }

private:
  enum class Seen { File, Dir, ImpliedDir };
  std::string m_top;
  std::map<std::string, Seen> m_seen;
};

std::string joinFrom(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

// Creates the folders of rel below root (root's descriptor) that are missing.
Result<void> makeParents(int root, const std::vector<std::string>& parts, size_t from, size_t to,
                         const std::string& destDir) {
  std::string rel;
  for (size_t i = from; i < to; ++i) {
    rel += (i > from ? "/" : "") + parts[i];
    if (::mkdirat(root, rel.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(errnoError("mkdir " + destDir + "/" + rel, errno));
  }
  return {};
}

void emptyFolder(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // removes links, never follows them
  }
}

}  // namespace

Result<std::string> extractPortableArchive(const Context& ctx, const std::string& archive, const std::string& destDir,
                                           const ArchiveLimits& limits) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return fail(errnoError("open " + archive, errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(errnoError("stat " + archive, errno));
  if (!S_ISREG(st.st_mode)) return failf("not a regular file: {}", archive);

  UniqueFd dest(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dest.fd < 0) return fail(errnoError("open " + destDir, errno));
  {
    std::error_code ec;
    if (fs::directory_iterator(destDir, ec) != fs::directory_iterator() || ec)
      return failf("extraction folder {} is not empty", destDir);
  }

  // Pass 1: every entry is checked; nothing is written.
  std::vector<Entry> checked;
  std::string firstDigest;
  {
    GzipStream in(fd.fd);
    RV_CHECK(in.open());
    TarReader reader(in, limits);
    Layout layout;
    while (true) {
      if (ctx.done()) return fail(*ctx.err());
      RV_TRY(std::optional<Entry> e, reader.next());
      if (!e) break;
      RV_CHECK(layout.add(*e));
      RV_CHECK(in.consume(padded(e->size), [&](std::string_view) -> Result<void> {
        if (ctx.done()) return fail(*ctx.err());
        return {};
      }));
      checked.push_back(std::move(*e));
    }
    if (checked.empty()) return fail(bad("the archive is empty"));
    firstDigest = in.digest();
  }

  // Pass 2: the same entries again, written below destDir. Any failure
  // empties destDir again.
  ScopeGuard undo([&] { emptyFolder(destDir); });
  GzipStream in(fd.fd);
  RV_CHECK(in.open());
  TarReader reader(in, limits);
  size_t index = 0;
  while (true) {
    if (ctx.done()) return fail(*ctx.err());
    RV_TRY(std::optional<Entry> e, reader.next());
    if (!e) break;
    if (index >= checked.size() || !(*e == checked[index])) return fail(bad("the archive changed while it was extracted"));
    ++index;
    std::string rel = joinFrom(e->parts, 1);
    if (e->kind == Kind::Dir) {
      if (!rel.empty()) {
        RV_CHECK(makeParents(dest.fd, e->parts, 1, e->parts.size(), destDir));
        if (::fchmodat(dest.fd, rel.c_str(), (e->mode & 0755) | 0700, 0) != 0)
          return fail(errnoError("chmod " + destDir + "/" + rel, errno));
      }
      continue;
    }
    RV_CHECK(makeParents(dest.fd, e->parts, 1, e->parts.size() - 1, destDir));
    std::string path = destDir + "/" + rel;
    UniqueFd out(::openat(dest.fd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(errnoError("create " + path, errno));
    int64_t left = e->size;
    RV_CHECK(in.consume(padded(e->size), [&](std::string_view s) -> Result<void> {
      if (ctx.done()) return fail(*ctx.err());
      size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(s.size())));
      for (size_t off = 0; off < take;) {
        ssize_t w = ::write(out.fd, s.data() + off, take - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errnoError("write " + path, errno));
        off += static_cast<size_t>(w);
      }
      left -= static_cast<int64_t>(take);
      return {};
    }));
    // As for folders: nobody but the owner may change what was installed.
    if (::fchmod(out.fd, e->mode & 0755) != 0) return fail(errnoError("chmod " + path, errno));
    if (out.closeNow() != 0) return fail(errnoError("close " + path, errno));
  }
  if (index != checked.size() || in.digest() != firstDigest) return fail(bad("the archive changed while it was extracted"));
  undo.dismiss();
  return destDir;
}

}  // namespace rv::update
