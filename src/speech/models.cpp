/*
 * Provides speech models on demand from a fixed table of checkpoints on the hub. ensureModel
 * returns an existing file at once; otherwise it takes a lock for that model, fetches the pinned
 * files into a scratch directory, converts them there and renames the result into place. Because
 * the final name appears only at that last step, ensureModel and listModels take its existence as
 * proof that the model is installed. verifyModel does the costlier check, comparing the content
 * with the digest recorded at conversion.
 */
#include "speech/models.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "speech/convert.h"

namespace rv::speech {
namespace {

namespace fs = std::filesystem;

// bytes limits the download and feeds the progress total, so it has to change together with sha256
// when another revision is pinned.
struct HubFile {
  const char* name;
  const char* sha256;
  int64_t bytes;
};
// The file names are also the local names in the scratch directory, where convertCheckpoint looks
// for exactly these three.
struct Known {
  const char* name;
  const char* repository;
  HubFile files[3];
};

// The hub's files of each checkpoint (main revision), pinned.
constexpr Known kModels[] = {
    {"tiny", "openai/whisper-tiny",
     {{"config.json", "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98", 1983},
      {"vocab.json", "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9", 835550},
      {"model.safetensors", "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395", 151061672}}},
    {"base", "openai/whisper-base",
     {{"config.json", "a153c53883a6799b6f056b4a8d1a515c9926d03994682ba88a7616618d7da0c1", 1983},
      {"vocab.json", "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9", 835550},
      {"model.safetensors", "07cadb9f25677c8d50df603e66a98fbd842cce45047139baeb16e6219a1e807b", 290403936}}},
    {"small", "openai/whisper-small",
     {{"config.json", "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4", 1967},
      {"vocab.json", "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9", 835550},
      {"model.safetensors", "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b", 966995080}}},
};

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid; null
// means the name is unknown.
const Known* find(const std::string& name) {
  for (const auto& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

// The download size, not the size of the converted file. For tiny: 1983 + 835550 + 151061672 =
// 151899205.
int64_t totalBytes(const Known& m) {
  int64_t n = 0;
  for (const auto& f : m.files) n += f.bytes;
  return n;
}

// Streams one file of the hub to `destination`, hashing it; keeps it only
// when its digest is the pinned one.
Result<void> fetch(const Context& ctx, const Known& model, const HubFile& file, const std::string& destination,
                   int64_t before, int64_t total, const std::function<void(const DownloadProgress&)>& onProgress) {
  std::string tmp = destination + ".part";
  UniqueFd part(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const int fd = part.fd;
  if (fd < 0) return fail(errnoError("could not write into the models folder " + baseName(destination), errno));
  Sha256 hash;
  auto cleanup = [&] {
    part.close();
    ::unlink(tmp.c_str());
  };
  net::Request req;
  req.url = hubEndpoint() + "/" + model.repository + "/resolve/main/" + file.name;
  req.schemes = net::Schemes::HttpOrHttps;  // checked by digest
  req.maxBodyBytes = size_t(file.bytes) + 1;
  // Hashes the chunks as they are written, so the file need not be read again. Adding before makes
  // progress run over all three files: for tiny, model.safetensors starts at 1983 + 835550 =
  // 837533.
  req.sink = [&](std::string_view chunk, const net::Progress& p) -> Result<void> {
    if (!writeAll(fd, chunk)) return fail(errnoError("write " + tmp, errno));
    hash.update(chunk);
    if (onProgress) onProgress({before + p.received, total, "downloading"});
    return {};
  };
  auto res = net::perform(ctx, req);
  if (!res || res->status != 200) {
    cleanup();
    // A cancelled transfer ends up here as well, so the context is asked first and the user is
    // told "cancelled" instead of a download failure.
    if (ctx.done()) return fail("cancelled", ErrorCode::Cancelled);
    logf("speech: download of {} {}: {}", model.repository, file.name,
         res ? "HTTP " + std::to_string(res->status) : res.error().message());
    return fail(std::string("the ") + model.name + " model could not be downloaded from the Hugging Face hub",
                ErrorCode::Unavailable);
  }
  bool synced = ::fsync(fd) == 0;
  // A write error may surface only at close, so its result counts too. The sync has to come before
  // it, while fd is still open.
  bool closed = part.closeNow() == 0;
  std::string got = hash.hexDigest();
  if (!synced || !closed || got != file.sha256) {
    ::unlink(tmp.c_str());
    logf("speech: {} {}: sha256 {} (want {})", model.repository, file.name, got, file.sha256);
    return fail(std::string("the download of the ") + model.name + " model was damaged (" + file.name +
                    " does not match its checksum); try again",
                ErrorCode::Invalid);
  }
  // The destination name appears only after the digest has matched.
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(errnoError("could not write into the models folder", errno));
  }
  return {};
}

}  // namespace

std::string hubEndpoint() {
  // A variable that is set but empty counts as unset. Trailing slashes are dropped because fetch
  // adds its own.
  const char* endpoint = std::getenv("HF_ENDPOINT");
  std::string base = endpoint && *endpoint ? endpoint : "https://huggingface.co";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool knownModel(const std::string& name) { return find(name) != nullptr; }

// "tiny" gives "ggml-tiny.bin" in the folder. The name is not checked here; ensureModel looks it
// up in the table first.
std::string modelFile(const std::string& folder, const std::string& name) {
  return folder + "/ggml-" + name + ".bin";
}

std::vector<ModelEntry> listModels(const std::string& folder) {
  std::vector<ModelEntry> out;
  for (const auto& m : kModels) {
    std::string path = modelFile(folder, m.name);
    std::error_code ec;
    // Tests only that the file exists and does not hash it. With an error_code, a path that cannot
    // be examined counts as not installed instead of throwing.
    out.push_back({m.name, m.repository, totalBytes(m), fs::is_regular_file(path, ec), path});
  }
  return out;
}

Result<std::string> ensureModel(const std::string& name, const std::string& folder, const Context& ctx,
                                const std::function<void(const DownloadProgress&)>& onProgress) {
  const Known* model = find(name);
  if (!model) return fail("there is no speech model called \"" + name + "\"", ErrorCode::Invalid);
  std::string target = modelFile(folder, name);
  std::error_code ec;
  // The usual case, answered without taking the lock or touching the network.
  if (fs::is_regular_file(target, ec)) return target;
  if (auto made = makeDirectories(folder); !made)
    return fail("could not create the models folder " + folder, ErrorCode::Io);
  // One download per model at a time (two windows, parallel tests): the
  // second waits and then finds the file.
  UniqueFd lock(::open((folder + "/.lock-" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  const int lockFd = lock.fd;
  // Polls instead of blocking in flock, so a cancelled context is noticed within about 200 ms. The
  // lock goes when its descriptor is closed.
  while (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (ctx.waitFor(std::chrono::milliseconds(200))) return fail("cancelled", ErrorCode::Cancelled);
  }
  if (fs::is_regular_file(target, ec)) return target;
  // Made inside the models folder so that the final rename stays on one file system; rename cannot
  // move a file to another.
  auto work = makeTempDir(folder, ".download-" + name + "-");
  if (!work) return fail("could not write into the models folder " + folder, ErrorCode::Io);
  // Clears the scratch directory on each way out, after success too. Declared after lock, it is
  // destroyed first, so the directory is gone before a waiting caller gets its turn. The
  // error_code keeps the destructor from throwing.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } removeWork{*work};

  int64_t total = totalBytes(*model), before = 0;
  for (const auto& file : model->files) {
    RV_CHECK(fetch(ctx, *model, file, *work + "/" + file.name, before, total, onProgress));
    before += file.bytes;
  }
  // The byte counts are already full here; only the phase text tells that work goes on.
  if (onProgress) onProgress({total, total, "converting"});
  std::string converted = *work + "/model.bin";
  RV_CHECK(convertCheckpoint(*work, converted, ctx));
  RV_TRY(std::string digest, sha256File(converted, ctx));
  // Recorded before the model takes its final name. A stop in between leaves a digest without a
  // model, which the next run overwrites; the other order could leave a model with no digest to
  // compare.
  RV_CHECK(writeFileAtomic(target + ".sha256", digest + "\n", 0644));
  if (::rename(converted.c_str(), target.c_str()) != 0)
    return fail(errnoError("could not write into the models folder", errno));
  logf("speech: model {} ready at {} (sha256 {})", name, target, digest);
  return target;
}

Result<std::string> verifyModel(const std::string& path, const Context& ctx) {
  // The first four bytes are read in the machine's byte order, as the converter wrote them. This
  // turns away a wrong or very short file before the whole of it is hashed.
  std::ifstream in(path, std::ios::binary);
  uint32_t magic = 0;
  if (!in.read(reinterpret_cast<char*>(&magic), 4) || magic != 0x67676d6c)
    return fail("the model file " + path + " is not a speech model", ErrorCode::Invalid);
  RV_TRY(std::string digest, sha256File(path, ctx));
  auto recorded = readFile(path + ".sha256");
  // Without a record there is nothing to compare, and the computed digest is returned as it is.
  if (recorded) {
    // ensureModel ends the record with a newline, which must go before the comparison.
    std::string want(trimSpace(*recorded));
    if (want != digest) {
      std::string name = baseName(path);
      logf("speech: {} has sha256 {}, recorded {}", path, digest, want);
      return fail("the model file " + name + " is damaged: download the model again", ErrorCode::Invalid);
    }
  }
  return digest;
}

}  // namespace rv::speech
