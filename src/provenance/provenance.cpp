#include "provenance/provenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/datadir.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/threads.h"

namespace rv::provenance {

namespace fs = std::filesystem;

namespace {

// Large reads keep the per-call overhead negligible against SHA-256 itself.
constexpr size_t kBufferSize = 4 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now so the caller can see a close error.
  int closeNow() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

std::unique_ptr<char[]> bigBuffer() { return std::unique_ptr<char[]>(new char[kBufferSize]); }

Error sysError(std::string_view op, const std::string& path, int err) {
  return errnoError(fmt::format("{} {}", op, path), err);
}

// The last path element (Go's filepath.Base).
std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The containing folder (Go's filepath.Dir, without cleaning).
std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The extension including its dot: from the last '.' after the last '/'.
std::string extension(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string absoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Opens a file for reading without blocking on FIFOs and without following a
// link swapped in after the caller's inspection when noFollow is set; refuses
// anything that is not a regular file.
Result<int> openRegular(const std::string& path, bool noFollow, std::string_view notRegularMessage) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && noFollow) return fail(std::string(notRegularMessage));
    return fail(sysError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(notRegularMessage));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One pass over the source: each chunk is written by a helper thread while
// this thread hashes it, and the next chunk is read into the other buffer
// meanwhile, so a copy costs about as much as hashing alone.
Result<void> copyAndHash(int src, const std::string& source, int dst, const std::string& destination,
                         Sha256& hasher) {
  struct Writer {
    std::mutex mu;
    std::condition_variable cv;
    const char* data = nullptr;
    size_t len = 0;
    bool busy = false, quit = false;
    int err = 0;
  } w;
  std::thread writer([&w, dst] {
    runGuarded("the staging writer", [&] {
      std::unique_lock lock(w.mu);
      while (true) {
        w.cv.wait(lock, [&] { return w.busy || w.quit; });
        if (!w.busy) return;
        const char* data = w.data;
        size_t len = w.len;
        lock.unlock();
        int err = writeAll(dst, data, len) ? 0 : errno;
        lock.lock();
        if (err && !w.err) w.err = err;
        w.busy = false;
        w.cv.notify_all();
      }
    });
  });
  auto waitIdle = [&w] {
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return !w.busy; });
    return w.err;
  };
  auto stop = [&] {
    {
      std::lock_guard lock(w.mu);
      w.quit = true;
    }
    w.cv.notify_all();
    writer.join();
  };

  std::unique_ptr<char[]> bufs[2] = {bigBuffer(), bigBuffer()};
  for (int k = 0;; k ^= 1) {
    ssize_t n;
    do n = ::read(src, bufs[k].get(), kBufferSize);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      waitIdle();
      stop();
      return fail(sysError("read", source, err));
    }
    // The other buffer's write must finish before this one is handed over.
    if (int err = waitIdle()) {
      stop();
      return fail(sysError("write", destination, err));
    }
    if (n == 0) break;
    {
      std::lock_guard lock(w.mu);
      w.data = bufs[k].get();
      w.len = static_cast<size_t>(n);
      w.busy = true;
    }
    w.cv.notify_all();
    hasher.update(bufs[k].get(), static_cast<size_t>(n));
  }
  stop();
  return {};
}

// Copies the open source into destination (created or truncated, 0666 before
// the umask). With a hasher the copied bytes are hashed on the way: first a
// reflink (free on file systems that share extents) followed by one read of
// the copy, else a single read-hash-write pass, so the file is read once.
// Without a hasher the kernel copies (copy_file_range), falling back to
// read/write where that is unsupported.
Result<void> copyOpenFile(int src, const std::string& source, const std::string& destination, Sha256* hasher) {
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(sysError("open", destination, errno));

  bool done = false;
  if (::ioctl(out.fd, FICLONE, src) == 0) {
    if (hasher) {
      Fd copy(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
      if (copy.fd < 0) return fail(sysError("open", destination, errno));
      auto buf = bigBuffer();
      while (true) {
        ssize_t n = ::read(copy.fd, buf.get(), kBufferSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(sysError("read", destination, errno));
        }
        if (n == 0) break;
        hasher->update(buf.get(), static_cast<size_t>(n));
      }
    }
    done = true;
  }

  if (!done && !hasher) {
    bool fallback = false;
    while (true) {
      ssize_t n = ::copy_file_range(src, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
          fallback = true;
          break;
        }
        return fail(sysError("copy", source, errno));
      }
      if (n == 0) break;
    }
    if (fallback) {
      // Start again from the beginning with plain reads and writes.
      if (::lseek(src, 0, SEEK_SET) < 0 || ::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) < 0)
        return fail(sysError("copy", source, errno));
    } else {
      done = true;
    }
  }

  if (!done && !hasher) {
    auto buf = bigBuffer();
    while (true) {
      ssize_t n = ::read(src, buf.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", source, errno));
      }
      if (n == 0) break;
      if (!writeAll(out.fd, buf.get(), static_cast<size_t>(n))) return fail(sysError("write", destination, errno));
    }
    done = true;
  }
  if (!done) RV_CHECK(copyAndHash(src, source, out.fd, destination, *hasher));
  if (out.closeNow() != 0) return fail(sysError("close", destination, errno));
  return {};
}

Result<void> copyEvidence(const std::string& source, const std::string& destination, int depth) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) return fail(sysError("lstat", source, errno));
  if (S_ISDIR(st.st_mode)) {
    std::string absSource = absoluteClean(source);
    std::string absDest = absoluteClean(destination);
    if (absDest == absSource || absDest.starts_with(absSource == "/" ? "/" : absSource + "/"))
      return fail("provenance destination must be outside the source archive", ErrorCode::Invalid);
    // Archives nest one level per generation of exports; a depth this large
    // can only come from a crafted tree.
    if (depth > 256) return fail("provenance archive is nested too deeply", ErrorCode::Invalid);
    if (::mkdir(destination.c_str(), 0755) != 0) return fail(sysError("mkdir", destination, errno));
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(source.c_str());
      if (!d) return fail(sysError("open", source, errno));
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
      }
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(sysError("readdirent", source, err));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) RV_CHECK(copyEvidence(source + "/" + name, destination + "/" + name, depth + 1));
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    RV_TRY(int fd, openRegular(source, true, "provenance archive contains a non-regular file"));
    Fd in(fd);
    return copyOpenFile(in.fd, source, destination, nullptr);
  }
  return fail("provenance archive contains a non-regular file", ErrorCode::Invalid);
}

// `-i` positions whose value is a file (not directly after `-f lavfi`).
bool isGeneratedSource(const std::vector<std::string>& args, size_t i) {
  return i >= 2 && args[i - 2] == "-f" && args[i - 1] == "lavfi";
}

std::vector<size_t> fileInputIndexes(const std::vector<std::string>& args) {
  std::vector<size_t> out;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && !isGeneratedSource(args, i)) out.push_back(i + 1);
  return out;
}

std::mutex g_renameMutex;
RenameHook g_renameHook;

int doRename(const std::string& from, const std::string& to, bool noReplace) {
  {
    std::lock_guard lock(g_renameMutex);
    if (g_renameHook) {
      int r = g_renameHook(from, to);
      if (r != 0) return r;
    }
  }
  if (noReplace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system cannot refuse replacement itself; check just before.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return -1;
    }
  }
  return ::rename(from.c_str(), to.c_str());
}

std::string encodeReceipt(const MediaReceipt& receipt) {
  return dumpJson(receiptToJson(receipt), 2) + "\n";
}

}  // namespace

void setRenameHookForTesting(RenameHook hook) {
  std::lock_guard lock(g_renameMutex);
  g_renameHook = std::move(hook);
}

Json receiptToJson(const MediaReceipt& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["ai_origin"] = r.ai_origin;
  j["operation"] = r.operation;
  j["output_sha256"] = r.output_sha256;
  if (!r.sources.empty()) {
    Json sources = Json::array();
    for (const auto& s : r.sources) {
      Json one = Json::object();
      one["file"] = s.file;
      one["sha256"] = s.sha256;
      sources.push_back(std::move(one));
    }
    j["sources"] = std::move(sources);
  }
  j["credentials"] = r.credentials;
  return j;
}

Result<MediaReceipt> parseMediaReceipt(std::string_view text) {
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return fail("parse provenance receipt: not a JSON object", ErrorCode::Invalid);
    MediaReceipt r;
    r.version = 0;
    auto str = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) r.version = it->get<int>();
    str("ai_origin", r.ai_origin);
    str("operation", r.operation);
    str("output_sha256", r.output_sha256);
    str("credentials", r.credentials);
    if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
      for (const auto& s : *it) {
        MediaSource src;
        if (auto f = s.find("file"); f != s.end() && !f->is_null()) src.file = f->get<std::string>();
        if (auto h = s.find("sha256"); h != s.end() && !h->is_null()) src.sha256 = h->get<std::string>();
        r.sources.push_back(std::move(src));
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("parse provenance receipt: {}", e.what()), ErrorCode::Invalid);
  }
}

Result<std::string> mediaHash(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(sysError("open", path, errno));
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  auto buf = bigBuffer();
  while (true) {
    ssize_t n = ::read(in.fd, buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hexDigest();
}

Result<void> saveMediaReceipt(const std::string& mediaPath, const MediaReceipt& receipt) {
  RV_TRY(std::string hash, mediaHash(mediaPath));
  MediaReceipt copy = receipt;
  copy.output_sha256 = hash;
  return writeFileAtomic(mediaPath + ".provenance.json", encodeReceipt(copy), 0644);
}

Result<void> validateMediaOutput(const std::vector<std::string>& args) {
  if (args.empty()) return fail("missing media output", ErrorCode::Invalid);
  const std::string& output = args.back();
  std::string absOutput = absoluteClean(output);
  struct stat outSt{};
  bool outExists = ::stat(output.c_str(), &outSt) == 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i") continue;
    const std::string& input = args[i + 1];
    if (absoluteClean(input) == absOutput) return fail("export must not overwrite its input", ErrorCode::Invalid);
    struct stat inSt{};
    if (outExists && ::stat(input.c_str(), &inSt) == 0 && inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino)
      return fail("export must not overwrite its input", ErrorCode::Invalid);
  }
  return {};
}

Result<void> copyMediaEvidence(const std::string& source, const std::string& destination) {
  return copyEvidence(source, destination, 0);
}

Result<void> archiveMediaInputs(const std::vector<std::string>& stagedArgs, MediaReceipt& receipt) {
  receipt = MediaReceipt{};
  receipt.version = 1;
  receipt.ai_origin = std::string(kOriginUnknown);
  receipt.operation = std::string(kOperationFFmpeg);
  receipt.credentials = std::string(kCredentialsFFmpeg);
  if (stagedArgs.empty()) return fail("missing media output", ErrorCode::Invalid);

  const std::string archive = stagedArgs.back() + ".provenance";
  if (::mkdir(archive.c_str(), 0755) != 0) return fail(sysError("mkdir", archive, errno));

  for (size_t i = 0; i + 1 < stagedArgs.size(); ++i) {
    if (stagedArgs[i] != "-i") continue;
    // Generated sources (colour, test pattern) are not files: they are never
    // archived, so the n-th archived source always belongs to the n-th file
    // input, even if a file of the same name happens to exist.
    if (isGeneratedSource(stagedArgs, i)) continue;
    const std::string& input = stagedArgs[i + 1];

    struct stat st{};
    if (::stat(input.c_str(), &st) != 0) return fail(sysError("stat", input, errno).wrap("archive input"));
    if (!S_ISREG(st.st_mode)) return fail("provenance input is not a regular file", ErrorCode::Invalid);

    std::string name = fmt::format("source-{}{}", receipt.sources.size() + 1, extension(input));
    std::string copy = archive + "/" + name;
    RV_TRY(int fd, openRegular(input, false, "provenance input is not a regular file"));
    Fd in(fd);
    Sha256 hasher;
    RV_CHECK(copyOpenFile(in.fd, input, copy, &hasher));
    std::string hash = hasher.hexDigest();
    receipt.sources.push_back(MediaSource{name, hash});

    auto priorText = readFile(input + ".provenance.json");
    if (priorText) {
      RV_TRY(MediaReceipt prior, parseMediaReceipt(*priorText));
      if (prior.output_sha256 != hash)
        return fail(fmt::format("source changed since provenance was recorded: {}", baseName(input)),
                    ErrorCode::Invalid);
      if (!prior.ai_origin.empty() && prior.ai_origin != kOriginUnknown)
        receipt.ai_origin = std::string(kOriginIncludesAI);
      RV_CHECK(writeFileAtomic(copy + ".provenance.json", *priorText, 0644));
    } else if (!priorText.error().is(ErrorCode::NotFound)) {
      return fail(priorText.error());
    }

    struct stat ast{};
    std::string priorArchive = input + ".provenance";
    if (::lstat(priorArchive.c_str(), &ast) == 0) {
      RV_CHECK(copyMediaEvidence(priorArchive, copy + ".provenance"));
    } else if (errno != ENOENT) {
      return fail(sysError("lstat", priorArchive, errno));
    }
  }
  return {};
}

MediaExport::MediaExport(MediaExport&& o) noexcept
    : args(std::move(o.args)),
      output(std::move(o.output)),
      staging(std::move(o.staging)),
      release(std::move(o.release)),
      receipt(std::move(o.receipt)),
      m_closed(o.m_closed) {
  o.release = nullptr;
  o.staging.clear();
  o.m_closed = true;
}

MediaExport& MediaExport::operator=(MediaExport&& o) noexcept {
  if (this != &o) {
    close();
    args = std::move(o.args);
    output = std::move(o.output);
    staging = std::move(o.staging);
    release = std::move(o.release);
    receipt = std::move(o.receipt);
    m_closed = o.m_closed;
    o.release = nullptr;
    o.staging.clear();
    o.m_closed = true;
  }
  return *this;
}

MediaExport::~MediaExport() { close(); }

void MediaExport::close() {
  if (m_closed) return;
  m_closed = true;
  if (!staging.empty()) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  if (release) {
    auto r = std::move(release);
    release = nullptr;
    r();
  }
}

Result<void> MediaExport::checkDestination() const {
  for (const std::string& path : {output, output + ".provenance", output + ".provenance.json"}) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(sysError("lstat", path, errno));
    }
    if (path == output && S_ISREG(st.st_mode) && st.st_size == 0) continue;  // the save dialog's placeholder
    return fail(fmt::format("export destination already exists; choose a new filename: {}", path), ErrorCode::Exists);
  }
  return {};
}

Result<void> MediaExport::commit() {
  if (args.empty()) return fail("missing media output", ErrorCode::Invalid);
  const std::string staged = stagedOutput();
  if (auto saved = saveMediaReceipt(staged, receipt); !saved)
    return fail(saved.error().wrap("export evidence failed; destination unchanged"));
  RV_CHECK(checkDestination());

  struct stat st{};
  bool placeholder = ::lstat(output.c_str(), &st) == 0;
  struct Move {
    std::string from, to;
    bool noReplace;
    bool folder;
  };
  const Move moves[] = {
      {staged + ".provenance", output + ".provenance", true, true},
      {staged + ".provenance.json", output + ".provenance.json", true, false},
      // The media file goes last: a visible output always has its records.
      {staged, output, !placeholder, false},
  };
  std::vector<const Move*> moved;
  for (const auto& m : moves) {
    if (doRename(m.from, m.to, m.noReplace) != 0) {
      int err = errno;
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ec;
        if ((*it)->folder) fs::remove_all((*it)->to, ec);
        else fs::remove((*it)->to, ec);
      }
      return fail(errnoError(fmt::format("rename {} {}", m.from, m.to), err).wrap("publish export"));
    }
    moved.push_back(&m);
  }
  return {};
}

Result<MediaExport> prepareMediaExport(const std::vector<std::string>& args, fileaccess::Manager* access) {
  RV_CHECK(validateMediaOutput(args));
  const std::string& output = args.back();
  const std::string outputDir = dirName(output);
  const auto inputs = fileInputIndexes(args);

  std::vector<std::string> paths{outputDir};
  for (size_t idx : inputs) {
    paths.push_back(args[idx]);
    paths.push_back(args[idx] + ".provenance");
    paths.push_back(args[idx] + ".provenance.json");
  }

  MediaExport exp;
  exp.output = output;
  exp.release = fileaccess::noRelease();
  if (access) {
    auto rel = access->Acquire(paths);
    if (!rel)
      return fail(rel.error().wrap(
          "export requires access to input evidence and the output folder; an exact-file selection is "
          "insufficient (no output written)"));
    exp.release = std::move(*rel);
  }
  // From here on, a failure closes the export (release, staging removal).
  RV_CHECK(exp.checkDestination());

  std::string pattern = (outputDir == "/" ? std::string() : outputDir) + "/.reelvane-export-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    return fail(errnoError(fmt::format("mkdirtemp {}", pattern), errno)
                    .wrap("create export staging folder (no output written)"));
  exp.staging = buf.data();

  exp.args = args;
  exp.args.back() = exp.staging + "/" + baseName(output);

  if (auto archived = archiveMediaInputs(exp.args, exp.receipt); !archived)
    return fail(archived.error().wrap("export evidence failed; destination unchanged"));

  if (exp.receipt.sources.size() != inputs.size())
    return fail("export evidence failed; destination unchanged: archived inputs do not match the arguments");
  const std::string archive = exp.stagedOutput() + ".provenance";
  for (size_t n = 0; n < inputs.size(); ++n) exp.args[inputs[n]] = archive + "/" + exp.receipt.sources[n].file;
  return exp;
}

Result<std::string> writeGeneratedOutput(const std::string& originLabel, const std::string& fileName,
                                         std::string_view data) {
  std::string dir = DataDir();
  if (dir.empty()) return fail("application data directory is unavailable", ErrorCode::Unavailable);
  return writeGeneratedOutputAt(dir + "/generated", originLabel, fileName, data);
}

Result<std::string> writeGeneratedOutputAt(const std::string& root, const std::string& originLabel,
                                           const std::string& fileName, std::string_view data) {
  return writeGeneratedOutputWithAt(root, originLabel, fileName,
                                    [data](const std::string& path) -> Result<void> {
                                      if (auto wrote = writeFileAtomic(path, data, 0644); !wrote)
                                        return fail(wrote.error().wrap("write output"));
                                      return {};
                                    });
}

Result<std::string> writeGeneratedOutputWith(const std::string& originLabel, const std::string& fileName,
                                             const GeneratedOutputWriter& write) {
  std::string dir = DataDir();
  if (dir.empty()) return fail("application data directory is unavailable", ErrorCode::Unavailable);
  return writeGeneratedOutputWithAt(dir + "/generated", originLabel, fileName, write);
}

Result<std::string> writeGeneratedOutputWithAt(const std::string& root, const std::string& originLabel,
                                               const std::string& fileName, const GeneratedOutputWriter& write) {
  std::error_code ec;
  if (fs::create_directories(root, ec)) ::chmod(root.c_str(), 0755);
  if (ec) return fail(Error(fmt::format("create generated output root: mkdir {}: {}", root, ec.message()), ErrorCode::Io));

  if (originLabel.find('/') != std::string::npos)
    return fail("create output directory: pattern contains path separator", ErrorCode::Invalid);
  std::string pattern = root + "/" + originLabel + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    return fail(errnoError(fmt::format("mkdirtemp {}", pattern), errno).wrap("create output directory"));
  std::string folder = buf.data();

  std::string path = folder + "/" + baseName(fileName);
  if (auto wrote = write(path); !wrote) {
    fs::remove_all(folder, ec);
    return fail(wrote.error());
  }

  MediaReceipt r;
  r.version = 1;
  r.ai_origin = originLabel;
  r.operation = std::string(kOperationProvider);
  r.credentials = std::string(kCredentialsProvider);
  if (auto saved = saveMediaReceipt(path, r); !saved)
    return fail(saved.error().wrap("provider output saved but provenance failed"));
  return path;
}

}  // namespace rv::provenance
