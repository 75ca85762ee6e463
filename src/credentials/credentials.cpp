#include "credentials/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <c2pa.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/scope_guard.h"
#include "core/version.h"
#include "credentials/sdk.h"

namespace rv::credentials {
namespace {

// The label that ties an ingredient to its c2pa.placed action.
std::string ingredientLabel(size_t i) { return fmt::format("ingredient-{}", i + 1); }

// `m` has only the ingredients the SDK can describe; `all` every input.
Json manifestDefinition(const Manifest& m, const std::vector<Ingredient>& all) {
  const std::string agent = fmt::format("Reelvane {}", versionString());
  Json actions = Json::array();
  if (m.kind == Manifest::Kind::Generated) {
    actions.push_back({{"action", "c2pa.created"},
                       {"digitalSourceType", kTrainedAlgorithmicMedia},
                       {"softwareAgent", {{"name", m.agent.empty() ? agent : m.agent}}},
                       {"parameters", {{"operation", m.operation}, {"ai_origin", m.aiOrigin}}}});
  } else {
    Json sources = Json::array();
    for (const auto& in : all) sources.push_back({{"file", in.title}, {"sha256", in.sha256}});
    actions.push_back({{"action", "c2pa.created"},
                       {"digitalSourceType", m.ai ? kCompositeWithTrainedAlgorithmicMedia : kComposite},
                       {"softwareAgent", {{"name", agent}}},
                       {"parameters", {{"operation", m.operation}, {"ai_origin", m.aiOrigin}}}});
    for (size_t i = 0; i < m.ingredients.size(); ++i)
      actions.push_back(
          {{"action", "c2pa.placed"},
           {"softwareAgent", {{"name", agent}}},
           {"parameters",
            {{"ingredientIds", Json::array({ingredientLabel(i)})}, {"file", m.ingredients[i].title}, {"sha256", m.ingredients[i].sha256}}}});
    actions.push_back({{"action", "c2pa.transcoded"},
                       {"softwareAgent", {{"name", m.agent.empty() ? std::string("FFmpeg") : m.agent}}},
                       {"parameters", {{"operation", m.operation}, {"sources", sources}}}});
  }
  return Json{{"claim_generator_info", Json::array({{{"name", "Reelvane"}, {"version", std::string(versionString())}}})},
              {"title", m.title},
              {"assertions", Json::array({{{"label", "c2pa.actions"}, {"data", {{"actions", actions}}}}})}};
}

Result<int> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
  return fd;
}

std::mutex g_settingsMutex;
Settings g_settings;

bool isBmff(const std::string& mime) { return mime == "video/mp4" || mime == "video/quicktime" || mime == "audio/mp4"; }

// Reads exactly `len` bytes at `at`.
bool readAt(int fd, void* data, size_t len, off_t at) {
  auto* p = static_cast<unsigned char*>(data);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, len -= static_cast<size_t>(n), at += n;
  }
  return true;
}

// Writes all of data at `at`.
bool writeAt(int fd, const unsigned char* data, size_t len, off_t at) {
  return ::lseek(fd, at, SEEK_SET) == at && writeAll(fd, std::string_view(reinterpret_cast<const char*>(data), len));
}

// Whether a manifest can be appended to this ISO BMFF file as a last
// top-level box: its boxes run cleanly to the end of the file (no box "to the
// end of the file"), and none of them is a C2PA manifest store already.
bool appendable(int fd, off_t size) {
  static constexpr unsigned char kC2paUuid[16] = {0xd8, 0xfe, 0xc3, 0xd6, 0x1b, 0x0e, 0x48, 0x3c,
                                                  0x92, 0x97, 0x58, 0x28, 0x87, 0x7e, 0xc4, 0x81};
  off_t at = 0;
  int boxes = 0;
  while (at < size) {
    unsigned char h[16];
    if (size - at < 8 || !readAt(fd, h, 8, at)) return false;
    uint64_t len = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    off_t body = at + 8;
    if (len == 1) {
      if (size - at < 16 || !readAt(fd, h + 8, 8, at + 8)) return false;
      len = 0;
      for (int i = 8; i < 16; ++i) len = (len << 8) | h[i];
      body = at + 16;
    }
    if (len < static_cast<uint64_t>(body - at) || len > static_cast<uint64_t>(size - at)) return false;
    if (std::memcmp(h + 4, "uuid", 4) == 0) {
      unsigned char id[16];
      if (body + 16 > at + static_cast<off_t>(len) || !readAt(fd, id, 16, body)) return false;
      if (std::memcmp(id, kC2paUuid, 16) == 0) return false;
    }
    if (boxes == 0 && std::memcmp(h + 4, "ftyp", 4) != 0) return false;
    at += static_cast<off_t>(len), ++boxes;
  }
  return boxes > 0;
}

// Signs an MP4 in place in one pass over its media: the SDK's placeholder of
// the final manifest's size goes at the end of the file as its last
// top-level box (nothing before it moves, so the sample offsets and a
// fast-start layout stay as they are), the SDK hashes the file (the box is
// left out of the hash by its type), and the signed manifest, of the same
// size, overwrites the placeholder. Any failure or a cancel cuts the file
// back to its own bytes.
Result<void> embedAppended(const std::string& path, const std::string& mime, C2paBuilder* builder, int fd,
                           off_t size, const Context& ctx) {
  ScopeGuard restore([&] {
    if (::ftruncate(fd, size) != 0) logf("[Credentials] could not cut {} back to {} bytes: {}", path, size, errno);
  });
  const unsigned char* placeholder = nullptr;
  int64_t reserved = c2pa_builder_placeholder(builder, mime.c_str(), &placeholder);
  sdk::Ptr<const unsigned char> placeholderBytes(placeholder);
  if (reserved <= 0) return fail(fmt::format("content credentials: sign {}: {}", path, sdk::lastError()));
  if (!writeAt(fd, placeholder, static_cast<size_t>(reserved), size))
    return fail(errnoError(fmt::format("write {}", path), errno));
  {
    RV_TRY(int in, openRead(path));
    sdk::Stream source(UniqueFd(in), ctx);
    if (c2pa_builder_update_hash_from_stream(builder, mime.c_str(), source.get()) != 0) {
      if (ctx.done()) return fail(*ctx.err());
      return fail(fmt::format("content credentials: hash {}: {}", path, sdk::lastError()));
    }
  }
  if (ctx.done()) return fail(*ctx.err());
  const unsigned char* manifest = nullptr;
  int64_t length = c2pa_builder_sign_embeddable(builder, mime.c_str(), &manifest);
  sdk::Ptr<const unsigned char> manifestBytes(manifest);
  if (length < 0) return fail(fmt::format("content credentials: sign {}: {}", path, sdk::lastError()));
  if (length != reserved)
    return fail(fmt::format("content credentials: sign {}: the manifest is {} bytes, not the {} reserved", path,
                            length, reserved));
  if (!writeAt(fd, manifest, static_cast<size_t>(length), size))
    return fail(errnoError(fmt::format("write {}", path), errno));
  restore.dismiss();
  return {};
}

}  // namespace

std::string signableMimeType(const std::string& path) {
  std::string mime = MediaMimeType(path);
  static const char* const kSignable[] = {"video/mp4", "video/quicktime", "image/png", "image/jpeg", "image/webp",
                                          "audio/mp4", "audio/mpeg", "audio/wav",  "audio/x-wav"};
  for (const char* s : kSignable)
    if (mime == s) return mime;
  return "";
}

Result<void> embed(const std::string& path, const Manifest& manifest, const Identity& identity, const Context& ctx) {
  const std::string mime = signableMimeType(path);
  if (mime.empty()) return fail(fmt::format("no content credentials for this kind of file: {}", path), ErrorCode::Invalid);
  RV_TRY(std::string alg, checkIdentity(identity));
  if (manifest.keepExisting) {
    RV_TRY(auto existing, verify(path, ctx));
    if (existing.status != Verdict::Status::None) {
      logf("[Credentials] {} keeps the content credentials it came with ({})", path, statusName(existing.status));
      return {};
    }
  }

  C2paSignerInfo info{alg.c_str(), identity.certificateChain.c_str(), identity.privateKey.c_str(), nullptr};
  C2paSigner* signer = c2pa_signer_from_info(&info);
  if (!signer) return fail("content credentials: signing key: " + sdk::lastError());
  sdk::Ptr<C2paContext> sdkContext = sdk::makeContext(signer);
  if (!sdkContext) return fail("content credentials: " + sdk::lastError());
  C2paBuilder* raw = c2pa_builder_from_context(sdkContext.get());
  if (!raw) return fail("content credentials: " + sdk::lastError());
  // Inputs the SDK cannot describe (a caption list, a font) are named in the
  // transcoded action's parameters only.
  Manifest described = manifest;
  std::erase_if(described.ingredients, [](const Ingredient& in) { return signableMimeType(in.path).empty(); });
  const std::string definition = manifestDefinition(described, manifest.ingredients).dump();
  raw = c2pa_builder_with_definition(raw, definition.c_str());
  if (!raw) return fail("content credentials: manifest: " + sdk::lastError());
  sdk::Ptr<C2paBuilder> builder(raw);

  for (size_t i = 0; i < described.ingredients.size(); ++i) {
    const Ingredient& in = described.ingredients[i];
    const std::string inMime = signableMimeType(in.path);
    RV_TRY(int fd, openRead(in.path));
    sdk::Stream source(UniqueFd(fd), ctx);
    Json ing{{"title", in.title}, {"relationship", "componentOf"}, {"label", ingredientLabel(i)}};
    if (!in.sha256.empty()) ing["hash"] = in.sha256;
    const std::string ingJson = ing.dump();
    if (c2pa_builder_add_ingredient_from_stream(builder.get(), ingJson.c_str(), inMime.c_str(), source.get()) != 0) {
      if (ctx.done()) return fail(*ctx.err());
      return fail(fmt::format("content credentials: ingredient {}: {}", in.title, sdk::lastError()));
    }
  }

  if (isBmff(mime)) {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return fail(errnoError(fmt::format("stat {}", path), errno));
    if (appendable(file.fd, st.st_size)) return embedAppended(path, mime, builder.get(), file.fd, st.st_size, ctx);
  }

  // Other files (pictures, an MP4 the SDK must lay out itself): the SDK
  // writes a signed copy, which replaces the file.
  const std::string signedPath = path + ".c2pa-" + randomHex(4);
  RV_TRY(int inFd, openRead(path));
  UniqueFd in(inFd);
  struct stat st{};
  ::fstat(in.get(), &st);
  UniqueFd out(::open(signedPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return fail(errnoError(fmt::format("create {}", signedPath), errno));
  ScopeGuard removeSigned([&] { ::unlink(signedPath.c_str()); });
  {
    sdk::Stream source(std::move(in), ctx);
    sdk::Stream dest(std::move(out), ctx);
    const unsigned char* bytes = nullptr;
    int64_t size = c2pa_builder_sign_context(builder.get(), mime.c_str(), source.get(), dest.get(), &bytes);
    if (bytes) c2pa_free(bytes);
    if (size < 0) {
      if (ctx.done()) return fail(*ctx.err());
      return fail(fmt::format("content credentials: sign {}: {}", path, sdk::lastError()));
    }
  }
  if (ctx.done()) return fail(*ctx.err());
  if (::rename(signedPath.c_str(), path.c_str()) != 0)
    return fail(errnoError(fmt::format("rename {} to {}", signedPath, path), errno));
  removeSigned.dismiss();
  return {};
}

void configure(Settings settings) {
  std::lock_guard lock(g_settingsMutex);
  g_settings = std::move(settings);
}

Result<void> embedConfigured(const std::string& path, const Manifest& manifest, const Context& ctx) {
  Settings s;
  {
    std::lock_guard lock(g_settingsMutex);
    s = g_settings;
  }
  if (!s.identity || (s.enabled && !s.enabled())) return {};
  if (signableMimeType(path).empty()) return {};
  auto id = s.identity();
  if (!id && (id.error().is(ErrorCode::Unavailable) || id.error().is(ErrorCode::Deadline))) {
    // No keyring on this desktop, or a locked one nobody unlocked in time:
    // the output keeps its receipt and goes unsigned rather than not at all.
    logf("[Credentials] Not signing {}: {}", path, id.error().message());
    return {};
  }
  if (!id) return fail(id.error().wrap("content credentials: signing identity"));
  return embed(path, manifest, *id, ctx);
}

}  // namespace rv::credentials
