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
#include <cstring>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/datadir.h"
#include "credentials/credentials.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/threads.h"

namespace rv::provenance {

namespace fs = std::filesystem;

namespace {

// Large reads keep the per-call overhead negligible against SHA-256 itself.
constexpr size_t kBufferSize = 4 << 20;

std::unique_ptr<char[]> bigBuffer() { return std::unique_ptr<char[]>(new char[kBufferSize]); }

Error sysError(std::string_view op, const std::string& path, int err) {
  return errnoError(fmt::format("{} {}", op, path), err);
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

// Opens a file for reading without blocking on FIFOs and without following a
// link swapped in after the caller's inspection when noFollow is set; refuses
// anything that is not a regular file.
Result<int> openRegular(const std::string& path, bool noFollow, std::string_view notRegularMessage) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd file(::open(path.c_str(), flags));
  const int fd = file.fd;
  if (fd < 0) {
    if (errno == ELOOP && noFollow) return fail(std::string(notRegularMessage));
    return fail(sysError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(notRegularMessage));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file.release();
}

// One pass over the source: each chunk is written by a helper thread while
// this thread hashes it, and the next chunk is read into the other buffer
// meanwhile, so a copy costs about as much as hashing alone.
Result<void> copyAndHash(const Context& ctx, int src, const std::string& source, int dst,
                         const std::string& destination, Sha256& hasher) {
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
        int err = writeAll(dst, std::string_view(data, len)) ? 0 : errno;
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
    if (ctx.done()) {
      waitIdle();
      stop();
      return fail(*ctx.err());
    }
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
Result<void> copyOpenFile(const Context& ctx, int src, const std::string& source, const std::string& destination,
                          Sha256* hasher) {
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(sysError("open", destination, errno));

  bool done = false;
  if (::ioctl(out.fd, FICLONE, src) == 0) {
    if (hasher) {
      UniqueFd copy(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
      if (copy.fd < 0) return fail(sysError("open", destination, errno));
      auto buf = bigBuffer();
      while (true) {
        if (ctx.done()) return fail(*ctx.err());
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
      if (ctx.done()) return fail(*ctx.err());
      // Chunks small enough that a cancel is seen within a fraction of a second.
      ssize_t n = ::copy_file_range(src, nullptr, out.fd, nullptr, 64 << 20, 0);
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
      if (ctx.done()) return fail(*ctx.err());
      ssize_t n = ::read(src, buf.get(), kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", source, errno));
      }
      if (n == 0) break;
      if (!writeAll(out.fd, std::string_view(buf.get(), static_cast<size_t>(n)))) return fail(sysError("write", destination, errno));
    }
    done = true;
  }
  if (!done) RV_CHECK(copyAndHash(ctx, src, source, out.fd, destination, *hasher));
  // Published by a rename later: the copy must be on disk before that.
  if (::fsync(out.fd) != 0) return fail(sysError("sync", destination, errno));
  if (out.closeNow() != 0) return fail(sysError("close", destination, errno));
  return {};
}

Result<void> copyEvidence(const Context& ctx, const std::string& source, const std::string& destination, int depth) {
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
    for (const auto& name : names)
      RV_CHECK(copyEvidence(ctx, source + "/" + name, destination + "/" + name, depth + 1));
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    RV_TRY(int fd, openRegular(source, true, "provenance archive contains a non-regular file"));
    UniqueFd in(fd);
    return copyOpenFile(ctx, in.fd, source, destination, nullptr);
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

int doRename(const RenameHook& before, const std::string& from, const std::string& to, bool noReplace) {
  if (before) {
    if (int r = before(from, to); r != 0) return r;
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
  if (!r.sound.is_null()) j["sound"] = r.sound;
  return j;
}

Result<MediaReceipt> parseMediaReceipt(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(fmt::format("parse provenance receipt: {}", parsed.error().message()), ErrorCode::Invalid);
  try {
    const Json& j = *parsed;
    if (!j.is_object()) return fail("parse provenance receipt: not a JSON object", ErrorCode::Invalid);
    MediaReceipt r;
    r.version = 0;
    auto str = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) r.version = checkedInteger<int>(*it);
    str("ai_origin", r.ai_origin);
    str("operation", r.operation);
    str("output_sha256", r.output_sha256);
    str("credentials", r.credentials);
    if (auto it = j.find("sound"); it != j.end() && it->is_object()) r.sound = *it;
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

Result<std::string> mediaHash(const std::string& path, const Context& ctx) { return sha256File(path, ctx); }

Result<void> saveMediaReceipt(const std::string& mediaPath, const MediaReceipt& receipt, const Context& ctx) {
  RV_TRY(std::string hash, mediaHash(mediaPath, ctx));
  MediaReceipt copy = receipt;
  copy.output_sha256 = hash;
  return writeFileAtomic(mediaPath + ".provenance.json", encodeReceipt(copy), 0644);
}

std::vector<ExportInput> exportInputsOf(const std::vector<std::string>& args) {
  std::vector<ExportInput> out;
  for (size_t idx : fileInputIndexes(args)) {
    ExportInput in{args[idx], ExportInput::Kind::File};
    // "-f concat -safe 0 -i list": the format is among the options given
    // since the previous input.
    for (size_t k = idx - 1; k >= 2 && args[k - 1] != "-i"; --k)
      if (args[k - 1] == "-f" && args[k] == "concat") in.kind = ExportInput::Kind::ConcatList;
    out.push_back(std::move(in));
  }
  return out;
}

Result<void> validateExportOutput(const std::vector<std::string>& inputs, const std::string& output) {
  if (output.empty()) return fail("missing media output", ErrorCode::Invalid);
  std::string absOutput = absoluteClean(output);
  struct stat outSt{};
  bool outExists = ::stat(output.c_str(), &outSt) == 0;
  for (const auto& input : inputs) {
    if (absoluteClean(input) == absOutput) return fail("export must not overwrite its input", ErrorCode::Invalid);
    struct stat inSt{};
    if (outExists && ::stat(input.c_str(), &inSt) == 0 && inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino)
      return fail("export must not overwrite its input", ErrorCode::Invalid);
  }
  return {};
}

Result<void> validateMediaOutput(const std::vector<std::string>& args) {
  if (args.empty()) return fail("missing media output", ErrorCode::Invalid);
  std::vector<std::string> inputs;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") inputs.push_back(args[i + 1]);
  return validateExportOutput(inputs, args.back());
}

Result<void> copyMediaEvidence(const std::string& source, const std::string& destination, const Context& ctx) {
  return copyEvidence(ctx, source, destination, 0);
}

std::string concatQuoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::vector<ConcatEntry> concatListEntries(std::string_view text) {
  std::vector<ConcatEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const size_t lineStart = pos;
    pos = end + 1;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.substr(i, 4) != "file" || i + 4 >= line.size() || (line[i + 4] != ' ' && line[i + 4] != '\t')) continue;
    i += 4;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The directive's one argument, as FFmpeg tokenises it: single quotes keep
    // everything literal, a backslash outside them escapes the next byte.
    std::string value;
    size_t j = i;
    for (; j < line.size(); ++j) {
      char c = line[j];
      if (c == '\'') {
        size_t close = line.find('\'', j + 1);
        if (close == std::string_view::npos) close = line.size();
        value.append(line.substr(j + 1, close - j - 1));
        j = close;
      } else if (c == '\\' && j + 1 < line.size()) {
        value.push_back(line[++j]);
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '#') {
        break;
      } else {
        value.push_back(c);
      }
    }
    if (!value.empty()) out.push_back(ConcatEntry{lineStart, end - lineStart, std::move(value)});
  }
  return out;
}

namespace {

// A concat list larger than this is not one the application wrote.
constexpr size_t kMaxConcatList = 16 << 20;

struct Archiver {
  const Context& ctx;
  const std::string& archive;
  MediaReceipt& receipt;

  // Copies and hashes one input into the archive as source-N<ext>, with its
  // own receipt and archive beside the copy; returns the copy's path.
  Result<std::string> file(const std::string& input) {
    struct stat st{};
    if (::stat(input.c_str(), &st) != 0) return fail(sysError("stat", input, errno).wrap("archive input"));
    if (!S_ISREG(st.st_mode)) return fail("provenance input is not a regular file", ErrorCode::Invalid);

    std::string name = fmt::format("source-{}{}", receipt.sources.size() + 1, extension(input));
    std::string copy = archive + "/" + name;
    RV_TRY(int fd, openRegular(input, false, "provenance input is not a regular file"));
    UniqueFd in(fd);
    Sha256 hasher;
    RV_CHECK(copyOpenFile(ctx, in.fd, input, copy, &hasher));
    std::string hash = hasher.hexDigest();
    receipt.sources.push_back(MediaSource{name, hash});
    RV_CHECK(carryRecords(input, copy, hash));
    return copy;
  }

  // An ffconcat list: the list itself is archived rewritten, each file it
  // names replaced by that file's archived copy (named relative to the
  // archive, so the published archive still plays), and the files are
  // archived after every other input.
  Result<std::string> concatList(const std::string& input, std::vector<std::function<Result<void>()>>& later) {
    RV_TRY(std::string text, readFile(input));
    if (text.size() > kMaxConcatList) return fail("provenance concat list is too large", ErrorCode::Invalid);
    std::string name = fmt::format("source-{}{}", receipt.sources.size() + 1, extension(input));
    std::string copy = archive + "/" + name;
    const size_t index = receipt.sources.size();
    receipt.sources.push_back(MediaSource{name, ""});
    later.push_back([this, input, copy, index, text = std::move(text)]() -> Result<void> {
      const std::string listDir = dirName(input);
      std::string rewritten;
      size_t at = 0;
      for (const auto& entry : concatListEntries(text)) {
        std::string named = entry.path.starts_with('/') ? entry.path : listDir + "/" + entry.path;
        RV_TRY(std::string archived, file(named));
        rewritten.append(text, at, entry.offset - at);
        rewritten += "file " + concatQuoted(baseName(archived));
        at = entry.offset + entry.length;
      }
      rewritten.append(text, at, std::string::npos);
      RV_CHECK(writeFileAtomic(copy, rewritten, 0644));
      receipt.sources[index].sha256 = sha256Hex(rewritten);
      return {};
    });
    return copy;
  }

  Result<void> carryRecords(const std::string& input, const std::string& copy, const std::string& hash) {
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
      RV_CHECK(copyEvidence(ctx, priorArchive, copy + ".provenance", 0));
    } else if (errno != ENOENT) {
      return fail(sysError("lstat", priorArchive, errno));
    }
    return {};
  }
};

}  // namespace

Result<std::vector<std::string>> archiveExportInputs(const std::vector<ExportInput>& inputs,
                                                     const std::string& stagedOutput, MediaReceipt& receipt,
                                                     const Context& ctx) {
  receipt = MediaReceipt{};
  receipt.version = 1;
  receipt.ai_origin = std::string(kOriginUnknown);
  receipt.operation = std::string(kOperationFFmpeg);
  receipt.credentials = std::string(kCredentialsFFmpeg);
  if (stagedOutput.empty()) return fail("missing media output", ErrorCode::Invalid);

  const std::string archive = stagedOutput + ".provenance";
  if (::mkdir(archive.c_str(), 0755) != 0) return fail(sysError("mkdir", archive, errno));

  // The n-th source belongs to the n-th input; files named by a concat list
  // follow all of them.
  Archiver archiver{ctx, archive, receipt};
  std::vector<std::function<Result<void>()>> later;
  std::vector<std::string> archived;
  for (const auto& input : inputs) {
    if (ctx.done()) return fail(*ctx.err());
    if (input.kind == ExportInput::Kind::ConcatList) {
      RV_TRY(auto copy, archiver.concatList(input.path, later));
      archived.push_back(std::move(copy));
    } else {
      RV_TRY(auto copy, archiver.file(input.path));
      archived.push_back(std::move(copy));
    }
  }
  for (auto& step : later) RV_CHECK(step());
  return archived;
}

Result<void> archiveMediaInputs(const std::vector<std::string>& stagedArgs, MediaReceipt& receipt) {
  if (stagedArgs.empty()) return fail("missing media output", ErrorCode::Invalid);
  // Generated sources (colour, test pattern) are not files: they are never
  // archived, so the n-th archived source always belongs to the n-th file
  // input, even if a file of the same name happens to exist.
  RV_TRY(auto archived, archiveExportInputs(exportInputsOf(stagedArgs), stagedArgs.back(), receipt,
                                            Context::background()));
  (void)archived;
  return {};
}

// ---- staging records ---------------------------------------------------------
//
// Every export's staging folder has a record in DataDir()/staging while it
// exists: a symbolic link to the folder, named after the process that owns
// it (its pid and the start time the kernel gives it, so a reused pid is
// told apart). A process killed outright leaves its folder and record; the
// next start removes both.

namespace {

std::string stagingRecordDir() {
  std::string dir = DataDir();
  return dir.empty() ? std::string() : dir + "/staging";
}

// "PID-STARTTIME" of a live process, "" when there is none.
std::string processStamp(pid_t pid) {
  std::string stat;
  if (auto text = readFile(fmt::format("/proc/{}/stat", pid), 4096)) stat = *text;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // After the command's closing parenthesis, the fields from the state
  // (field 3) on, one space before each; the start time is field 22.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::string_view start;
  size_t pos = 0;
  for (int field = 3; field <= 22; ++field) {
    if (pos >= rest.size() || rest[pos] != ' ') return {};
    size_t end = rest.find(' ', pos + 1);
    if (end == std::string_view::npos) end = rest.size();
    start = rest.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return fmt::format("{}-{}", pid, start);
}

// This process's stamp, read once.
const std::string& ownStamp() {
  static const std::string stamp = processStamp(::getpid());
  return stamp;
}

// The record of a new staging folder ("" without a data directory). A
// record that cannot be made fails the export: a folder nobody could clean
// up after a kill must not be started.
Result<std::string> recordStaging(const std::string& staging) {
  std::string dir = stagingRecordDir();
  if (dir.empty()) return std::string();
  if (ownStamp().empty()) return fail("cannot tell this process's start time", ErrorCode::Io);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    RV_CHECK(makeDirectories(DataDir()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + dir, errno));
  }
  std::string record = dir + "/" + ownStamp() + "-" + baseName(staging);
  if (::symlink(staging.c_str(), record.c_str()) != 0) return fail(errnoError("record " + staging, errno));
  return record;
}

}  // namespace

void removeAbandonedStaging() {
  std::string dir = stagingRecordDir();
  if (dir.empty()) return;
  struct stat ds {};
  if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::geteuid()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // PID-STARTTIME-.reelvane-export-XXXXXX
    size_t first = name.find('-');
    size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    if (second == std::string::npos) continue;
    int pid = std::atoi(name.substr(0, first).c_str());
    if (pid > 0 && processStamp(pid) == name.substr(0, second)) continue;  // its owner still runs
    char target[4096];
    ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string folder(target, static_cast<size_t>(n));
      struct stat st {};
      // Only a real staging folder of ours, never what a link leads to.
      if (folder.starts_with('/') && baseName(folder).starts_with(".reelvane-export-") &&
          ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        std::error_code rmEc;
        fs::remove_all(folder, rmEc);
        if (!rmEc) logf("[App] Removed the staging folder {} of an export that did not finish", folder);
      }
    }
    ::unlink(entry.path().c_str());
  }
}

MediaExport::MediaExport(MediaExport&& o) noexcept
    : args(std::move(o.args)),
      inputs(std::move(o.inputs)),
      staged(std::move(o.staged)),
      output(std::move(o.output)),
      staging(std::move(o.staging)),
      stagingRecord(std::move(o.stagingRecord)),
      release(std::move(o.release)),
      receipt(std::move(o.receipt)),
      overwrite(o.overwrite),
      beforeRename(std::move(o.beforeRename)),
      m_closed(o.m_closed),
      m_keepStaging(o.m_keepStaging) {
  o.release = nullptr;
  o.staging.clear();
  o.stagingRecord.clear();
  o.m_closed = true;
}

MediaExport& MediaExport::operator=(MediaExport&& o) noexcept {
  if (this != &o) {
    close();
    args = std::move(o.args);
    inputs = std::move(o.inputs);
    staged = std::move(o.staged);
    output = std::move(o.output);
    staging = std::move(o.staging);
    stagingRecord = std::move(o.stagingRecord);
    release = std::move(o.release);
    receipt = std::move(o.receipt);
    overwrite = o.overwrite;
    beforeRename = std::move(o.beforeRename);
    m_closed = o.m_closed;
    m_keepStaging = o.m_keepStaging;
    o.release = nullptr;
    o.staging.clear();
    o.stagingRecord.clear();
    o.m_closed = true;
  }
  return *this;
}

MediaExport::~MediaExport() { close(); }

void MediaExport::close() {
  if (m_closed) return;
  m_closed = true;
  if (!staging.empty() && !m_keepStaging) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  if (!stagingRecord.empty()) ::unlink(stagingRecord.c_str());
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
    // Replacing is for what an earlier export left there: the archive a
    // folder, the others files; a link or anything else stays untouched.
    const bool folder = path == output + ".provenance";
    if (overwrite == Overwrite::Yes && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) continue;
    return fail(fmt::format("export destination already exists; choose a new filename: {}", path), ErrorCode::Exists);
  }
  return {};
}

namespace {
// The manifest of an export: its receipt's texts and the archived inputs.
credentials::Manifest exportManifest(const std::string& staged, const std::string& output, const MediaReceipt& r) {
  credentials::Manifest m;
  m.kind = credentials::Manifest::Kind::Export;
  m.title = baseName(output);
  m.ai = !r.ai_origin.empty() && r.ai_origin != kOriginUnknown;
  m.aiOrigin = r.ai_origin;
  m.operation = r.operation;
  m.agent = "FFmpeg";
  for (const auto& src : r.sources) m.ingredients.push_back({staged + ".provenance/" + src.file, src.file, src.sha256});
  return m;
}
}  // namespace

Result<void> MediaExport::commit(const Context& ctx) {
  if (staged.empty()) return fail("missing media output", ErrorCode::Invalid);
  // The signed manifest goes into the staged file before the receipt hashes
  // it (the receipt's hash is of the published bytes), and before the sync,
  // which then covers the signed copy.
  if (auto signedOk = credentials::embedConfigured(staged, exportManifest(staged, output, receipt), ctx); !signedOk) {
    if (ctx.done()) return fail(*ctx.err());
    return fail(signedOk.error().wrap("export evidence failed; destination unchanged"));
  }
  // Neither FFmpeg nor the signing syncs what it writes; the file must be on disk before a
  // rename makes it the output.
  {
    UniqueFd media(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (media.fd < 0 || ::fsync(media.fd) != 0)
      return fail(sysError("sync", staged, errno).wrap("export evidence failed; destination unchanged"));
  }
  if (auto saved = saveMediaReceipt(staged, receipt, ctx); !saved) {
    if (ctx.done()) return fail(*ctx.err());
    return fail(saved.error().wrap("export evidence failed; destination unchanged"));
  }
  RV_CHECK(checkDestination());

  struct Move {
    std::string from, to;
    bool noReplace;
    bool folder;
  };
  // A confirmed replace first moves the old output, receipt and archive into
  // the staging folder: they are removed with it once the new ones are in
  // place, and put back if the new ones cannot be.
  std::vector<Move> asideMoves;
  if (overwrite == Overwrite::Yes) {
    const std::string aside = staging + "/.replaced";
    if (::mkdir(aside.c_str(), 0700) != 0) return fail(sysError("mkdir", aside, errno).wrap("publish export"));
    for (const auto& [suffix, folder] : {std::pair{"", false}, {".provenance", true}, {".provenance.json", false}}) {
      const std::string old = output + suffix;
      struct stat st{};
      if (::lstat(old.c_str(), &st) != 0) continue;
      if (!folder && suffix[0] == '\0' && S_ISREG(st.st_mode) && st.st_size == 0) continue;  // the placeholder
      asideMoves.push_back({old, aside + "/old" + suffix, true, folder});
    }
  }
  auto putBack = [&](size_t count) {
    for (size_t i = count; i-- > 0;) {
      if (doRename(beforeRename, asideMoves[i].to, asideMoves[i].from, true) == 0) continue;
      // The old file is never removed: the staging folder stays where it is.
      logf("[Video] Could not put back {}: {}; it stays in {}", asideMoves[i].from, std::strerror(errno), staging);
      m_keepStaging = true;
    }
  };
  for (size_t i = 0; i < asideMoves.size(); ++i) {
    if (doRename(beforeRename, asideMoves[i].from, asideMoves[i].to, true) != 0) {
      int err = errno;
      putBack(i);
      return fail(errnoError(fmt::format("rename {} {}", asideMoves[i].from, asideMoves[i].to), err).wrap("publish export"));
    }
  }

  struct stat st{};
  bool placeholder = ::lstat(output.c_str(), &st) == 0;
  const Move moves[] = {
      {staged + ".provenance", output + ".provenance", true, true},
      {staged + ".provenance.json", output + ".provenance.json", true, false},
      // The media file goes last: a visible output always has its records.
      {staged, output, !placeholder, false},
  };
  std::vector<const Move*> moved;
  for (const auto& m : moves) {
    if (doRename(beforeRename, m.from, m.to, m.noReplace) != 0) {
      int err = errno;
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ec;
        if ((*it)->folder) fs::remove_all((*it)->to, ec);
        else fs::remove((*it)->to, ec);
      }
      putBack(asideMoves.size());
      return fail(errnoError(fmt::format("rename {} {}", m.from, m.to), err).wrap("publish export"));
    }
    moved.push_back(&m);
  }
  // Everything is in place; a folder that cannot be synced may lose the
  // renames in a crash, which the caller must hear about.
  UniqueFd folder(::open(dirName(output).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || ::fsync(folder.fd) != 0)
    return fail(sysError("sync", dirName(output), errno).wrap("publish export"));
  return {};
}

Result<MediaExport> prepareExport(const std::vector<ExportInput>& inputs, const std::string& output,
                                  fileaccess::Manager* access, const Context& ctx, Overwrite overwrite) {
  std::vector<std::string> inputPaths;
  for (const auto& in : inputs) inputPaths.push_back(in.path);
  RV_CHECK(validateExportOutput(inputPaths, output));
  const std::string outputDir = dirName(output);

  std::vector<std::string> paths{outputDir};
  for (const auto& in : inputPaths) {
    paths.push_back(in);
    paths.push_back(in + ".provenance");
    paths.push_back(in + ".provenance.json");
  }

  MediaExport exp;
  exp.output = output;
  exp.overwrite = overwrite;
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
  if (ctx.done()) return fail(*ctx.err());

  auto staging = makeTempDir(outputDir, ".reelvane-export-");
  if (!staging) return fail(staging.error().wrap("create export staging folder (no output written)"));
  exp.staging = *staging;
  auto record = recordStaging(exp.staging);
  if (!record) return fail(record.error().wrap("create export staging folder (no output written)"));
  exp.stagingRecord = *record;
  exp.staged = exp.staging + "/" + baseName(output);

  auto archived = archiveExportInputs(inputs, exp.staged, exp.receipt, ctx);
  if (!archived) {
    if (ctx.done()) return fail(*ctx.err());
    return fail(archived.error().wrap("export evidence failed; destination unchanged"));
  }
  exp.inputs = std::move(*archived);
  return exp;
}

Result<MediaExport> prepareMediaExport(const std::vector<std::string>& args, fileaccess::Manager* access,
                                       const Context& ctx) {
  RV_CHECK(validateMediaOutput(args));
  RV_TRY(auto exp, prepareExport(exportInputsOf(args), args.back(), access, ctx));
  exp.args = args;
  exp.args.back() = exp.staged;
  const auto positions = fileInputIndexes(args);
  for (size_t n = 0; n < positions.size(); ++n) exp.args[positions[n]] = exp.inputs[n];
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
  auto made = makeTempDir(root, originLabel + "-");
  if (!made) return fail(made.error().wrap("create output directory"));
  std::string folder = *made;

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
  credentials::Manifest manifest;
  manifest.kind = credentials::Manifest::Kind::Generated;
  manifest.title = baseName(path);
  manifest.ai = true;
  manifest.aiOrigin = originLabel;
  manifest.operation = r.operation;
  manifest.agent = originLabel;
  manifest.keepExisting = true;
  if (auto signedOk = credentials::embedConfigured(path, manifest); !signedOk) {
    fs::remove_all(folder, ec);
    return fail(signedOk.error().wrap("provider output could not be signed"));
  }
  {
    UniqueFd saved(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (saved.fd < 0 || ::fsync(saved.fd) != 0) {
      const int err = errno;
      fs::remove_all(folder, ec);
      return fail(sysError("sync", path, err).wrap("provider output could not be saved"));
    }
  }
  if (auto saved = saveMediaReceipt(path, r); !saved)
    return fail(saved.error().wrap("provider output saved but provenance failed"));
  return path;
}

OutputCheck checkOutput(const std::string& path, const Context& ctx) {
  OutputCheck out;
  out.path = path;
  auto verdict = credentials::verify(path, ctx);
  if (!verdict) {
    out.credentials.status = credentials::Verdict::Status::Invalid;
    out.credentials.summary = "The file cannot be read.";
    out.credentials.problems.push_back(verdict.error().message());
    return out;
  }
  out.credentials = std::move(*verdict);

  const std::string receiptPath = path + ".provenance.json";
  struct stat st{};
  if (::stat(receiptPath.c_str(), &st) != 0) {
    out.receipt = "none";
    return out;
  }
  auto text = readFile(receiptPath, 1 << 20);
  auto receipt = text ? parseMediaReceipt(*text) : Result<MediaReceipt>(std::unexpected(text.error()));
  if (!receipt) {
    out.receipt = "invalid";
    out.receiptProblem = "the receipt cannot be read";
    return out;
  }
  auto hash = mediaHash(path, ctx);
  if (!hash) {
    out.receipt = "invalid";
    out.receiptProblem = hash.error().message();
  } else if (*hash != receipt->output_sha256) {
    out.receipt = "invalid";
    out.receiptProblem = "the file's hash does not match its receipt: it was changed after it was made";
  } else {
    out.receipt = "valid";
    const bool receiptAI = !receipt->ai_origin.empty() && receipt->ai_origin != kOriginUnknown;
    if (out.credentials.status == credentials::Verdict::Status::Valid && receiptAI != out.credentials.ai) {
      out.receipt = "invalid";
      out.receiptProblem = "the receipt and the content credentials disagree about AI involvement";
    }
  }
  return out;
}

Json outputCheckToJson(const OutputCheck& v) {
  Json j{{"file", v.path}};
  j["credentials"] = credentials::verdictToJson(v.credentials);
  j["receipt"] = {{"status", v.receipt}, {"problem", v.receiptProblem}};
  return j;
}

}  // namespace rv::provenance
