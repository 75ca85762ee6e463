// GenAIService: the key, the API base, the cancel handle, progress and error
// events, and the mapping of provider failures to messages.

#include "google/genai_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "google/internal.h"
#include "prefs/preferences_service.h"
#include "provenance/provenance.h"

namespace rv {

namespace {

// Addresses inside this domain may receive the key (besides the API base's host).

// The host shown in the 403 message: where keys are managed.
constexpr std::string_view kDeveloperSiteHost = "aistudio.google.com";

}  // namespace

namespace genai {

// Streams the response body to a new file at path and succeeds only once the data has been synced
// and the descriptor closed. A reply outside 200..299 comes back as an ordinary result, so the
// caller must look at the status before using the file. No failure path here unlinks the file, so
// once it has been created it stays at path.
Result<net::Response> streamToFile(const Context& ctx, net::Request req, const std::string& path, unsigned mode,
                                   std::string_view savePrefix) {
  // O_EXCL makes the open fail when path already exists, so an earlier result is never
  // overwritten. The process umask can still narrow mode.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  const int fd = file.fd;
  if (fd < 0) return fail(Error(errnoError(fmt::format("open {}", path), errno).wrap(savePrefix).message(), ErrorCode::Io));
  bool wroteFailed = false;
  // The sink borrows fd and wroteFailed from this frame, so it must not run after this function
  // returns. Returning an error from it reports the failed write to net::perform, and the flag
  // records that the disk, not the network, was the cause.
  req.sink = [fd, &wroteFailed](std::string_view chunk, const net::Progress&) -> Result<void> {
    if (writeAll(fd, chunk)) return {};
    wroteFailed = true;
    return fail(Error(errnoError("write video", errno).wrap("failed to read video data").message(), ErrorCode::Io));
  };
  auto res = net::perform(ctx, req);
  if (!res || res->status < 200 || res->status > 299) {
    file.close();
    // Keeps the message but sets the code to Io, whatever code the transfer gave the failure.
    // Other transfer errors pass through unchanged.
    if (!res && wroteFailed) return fail(Error(res.error().message(), ErrorCode::Io));
    return res;
  }
  // A successful write may only have reached the page cache. Syncing before the close lets a late
  // disk error, such as a full volume, fail the call instead of leaving a damaged video reported
  // as saved.
  if (::fsync(fd) != 0) return fail(Error(errnoError("sync video", errno).wrap(savePrefix).message(), ErrorCode::Io));
  if (file.closeNow() != 0) return fail(Error(errnoError("close video", errno).wrap(savePrefix).message(), ErrorCode::Io));
  return res;
}

bool keyAllowedFor(const std::string& apiBase, const net::URLParts& address) {
  // The API's own origin only: its Files API serves the generated videos
  // there too. Another port of that host, or another host under
  // googleapis.com (storage hosts serve anyone's buckets), never sees it.
  auto base = net::parseURL(apiBase);
  // An API base that does not parse matches no address, so the key is withheld.
  return base && net::sameOrigin(*base, address);
}

// Checks the size twice: from stat, so that an oversized file is refused without loading it, and
// again on the bytes actually read.
Result<std::string> readSourceImage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(errnoError(fmt::format("open {}", path), errno).wrap("failed to read source image"));
  // st_size is only meaningful for a regular file. Anything else skips this test and is held to
  // the limit by the check after the read.
  if (S_ISREG(st.st_mode) && st.st_size > kMaxInlineImageBytes)
    return fail(fmt::format("source image is too large to send ({} bytes; the limit is {} MB) — choose a smaller image",
                            static_cast<int64_t>(st.st_size), kMaxInlineImageBytes / 1000 / 1000),
                ErrorCode::Invalid);
  auto data = readFile(path);
  if (!data) return fail(data.error().wrap("failed to read source image"));
  // The file may have grown between the check and the read.
  if (static_cast<int64_t>(data->size()) > kMaxInlineImageBytes)
    return fail("source image is too large to send — choose a smaller image", ErrorCode::Invalid);
  return data;
}


// A non-object, a missing key and a value of another type all give an empty string, so a malformed
// reply cannot make get() throw. Callers cannot tell these cases from a real empty string.
std::string jsonString(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Never fails, so lookups can be chained through absent levels. The reference points into j or at
// the shared static, so j must outlive it; binding the result of a temporary document would
// dangle.
const Json& jsonObject(const Json& j, std::string_view key) {
  static const Json empty = Json::object();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

const Json& jsonArray(const Json& j, std::string_view key) {
  static const Json empty = Json::array();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

// Returns 0 for a missing or non-numeric value, so 0 does not prove the field was there. Fractions
// are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t jsonInt(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // A provider's number beyond the range is held at its end (an error code
  // stays non-zero) rather than converted with undefined behaviour.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(it->get<uint64_t>());
  if (!it->is_number_float()) return it->get<int64_t>();
  double d = it->get<double>();
  // The bounds are 2^63 and -2^63. The upper test includes equality because 2^63 is one more than
  // INT64_MAX, while -2^63 is exactly INT64_MIN and converts as it is.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace genai

// m_client reads m_options.apiBase, so m_options must stay declared before m_client in the class:
// members are initialised in declaration order.
GenAIService::GenAIService(PreferencesService* prefs, fileaccess::Manager* fileAccess, GenAIServiceOptions options)
    : m_prefs(prefs), m_fileAccess(fileAccess), m_options(std::move(options)),
      m_client(m_options.apiBase, "REELVANE_GOOGLE_API_BASE", kDefaultGoogleAPIBase,
               [](const std::string& key) { return std::vector<net::Header>{{"x-goog-api-key", key}}; },
               // A generation may keep the connection silent for a minute or
               // more while the model works; every call is bounded by its
               // operation's context.
               net::Request{.stallTimeout = std::chrono::milliseconds(0)}) {
  const build::ProviderTimes times = build::providerTimes();
  // Negative values, like zero, select the build's default.
  if (m_options.pollInterval.count() <= 0) m_options.pollInterval = times.googlePoll;
  if (m_options.omniJobLimit.count() <= 0) m_options.omniJobLimit = times.omniJobLimit;
  // Both Omni locations are settled once here, so a later change to the data directory does not
  // move them for a running service.
  m_omniStorePath = m_options.omniStorePath.empty() ? omniStorePath() : m_options.omniStorePath;
  m_omniDir = m_options.omniDir.empty() ? DataDir() + "/omni" : m_options.omniDir;
}

// Covers a service destroyed without ServiceShutdown: contexts derived from m_lifetime are
// cancelled here too.
GenAIService::~GenAIService() { m_lifetime.cancel(); }

// Only methods listed here enter the table. getAPIKey is left out, so the key cannot be fetched
// through it.
void GenAIService::bindMethods(MethodTable& t) {
  t.add("CancelGeneration", this, &GenAIService::CancelGeneration);
  t.add("GenerateImage", this, &GenAIService::GenerateImage);
  t.add("EditImage", this, &GenAIService::EditImage);
  t.add("GenerateImageVariation", this, &GenAIService::GenerateImageVariation);
  t.add("GetAvailableImageModels", this, &GenAIService::GetAvailableImageModels);
  t.add("GenerateVideoFromText", this, &GenAIService::GenerateVideoFromText);
  t.add("GenerateVideoFromImage", this, &GenAIService::GenerateVideoFromImage);
  t.add("GetAvailableVideoModels", this, &GenAIService::GetAvailableVideoModels);
  t.add("GenerateOmniVideo", this, &GenAIService::GenerateOmniVideo);
  t.add("EditOmniVideo", this, &GenAIService::EditOmniVideo);
  t.add("ListOmniConversations", this, &GenAIService::ListOmniConversations);
  t.add("DeleteOmniConversation", this, &GenAIService::DeleteOmniConversation);
}

Result<void> GenAIService::ServiceStartup(const Context&) {
  // Only scheme, host and path: a base never carries a key, but a query would
  // not be logged either.
  logf("[GenAI] API base: {}", net::redactURL(m_client.base()));
  return {};
}

// CancelGeneration reaches just the operation started last. Cancelling m_lifetime ends the others,
// and since it is never renewed, later operations start out cancelled.
Result<void> GenAIService::ServiceShutdown() {
  CancelGeneration();
  m_lifetime.cancel();
  return {};
}

void GenAIService::CancelGeneration() { m_generation.cancel(); }

Result<std::string> GenAIService::getAPIKey() {
  // The key is read afresh on each call, so a change in Settings applies to the next operation. A
  // null m_prefs is treated like an empty key.
  std::string key = m_prefs ? m_prefs->googleAPIKey() : std::string();
  if (key.empty()) return fail("Google API key not configured — set it in Settings", ErrorCode::Unavailable);
  return key;
}

Result<fileaccess::Release> GenAIService::acquire(const std::vector<std::string>& paths) {
  // Hands out noRelease() rather than an empty Release, because callers invoke the result and
  // calling an empty std::function throws.
  if (!m_fileAccess) return fileaccess::noRelease();
  return m_fileAccess->Acquire(paths);
}

// Builds two texts from one failure: eventMessage for the user and returned for the caller's
// error. For 401, 403 and 429 the event gives fixed advice, and the provider's own words appear
// only in the returned error.
Error GenAIService::handleAPIError(long status, std::string_view body) {
  std::string providerMessage, statusName;
  bool structured = false;
  if (auto doc = parseJson(body)) {
    const Json& err = genai::jsonObject(*doc, "error");
    providerMessage = genai::providerText(genai::jsonString(err, "message"));
    statusName = genai::providerText(genai::jsonString(err, "status"), 100);
    // Valid JSON is not enough: without a non-empty error.message the reply is handled as raw text
    // below, even if it carries a status name.
    structured = !providerMessage.empty();
  }

  std::string eventMessage, code, returned;
  if (structured) {
    switch (status) {
      case 400:
        eventMessage = providerMessage;
        if (statusName == "INVALID_ARGUMENT") {
          code = "INVALID_ARGUMENT";
          returned = fmt::format("invalid request: {}", providerMessage);
        } else {
          code = "BAD_REQUEST";
          returned = fmt::format("bad request: {}", providerMessage);
        }
        break;
      case 401:
        eventMessage = "Invalid API key — update it in Settings";
        code = "UNAUTHORIZED";
        returned = fmt::format("unauthorized: {}", providerMessage);
        break;
      case 403:
        eventMessage = fmt::format("API key does not have access — check your key at {}", kDeveloperSiteHost);
        code = "FORBIDDEN";
        returned = fmt::format("forbidden: {}", providerMessage);
        break;
      case 404:
        eventMessage = fmt::format("Model not available: {}. The model may not have rolled out to your project yet.",
                                   providerMessage);
        code = "NOT_FOUND";
        returned = fmt::format(
            "model not available (HTTP 404): {} — the requested model may not yet be exposed via the public Gemini API",
            providerMessage);
        break;
      case 429:
        eventMessage = "Rate limited — please wait and try again";
        code = "RATE_LIMITED";
        returned = fmt::format("rate limited: {}", providerMessage);
        break;
      default:
        // For example, a 503 with status UNAVAILABLE and message "overloaded" gives code HTTP_503
        // and the error "API error (503, UNAVAILABLE): overloaded".
        eventMessage = providerMessage;
        code = fmt::format("HTTP_{}", status);
        returned = fmt::format("API error ({}, {}): {}", status, statusName, providerMessage);
        break;
    }
  } else {
    std::string text = genai::providerText(body, 500);
    // The suffix depends on the raw body's length: 500 bytes get none, 501 do.
    if (body.size() > 500) text += "...(truncated)";
    eventMessage = fmt::format("Unexpected error (HTTP {}): {}", status, text);
    code = fmt::format("HTTP_{}", status);
    returned = fmt::format("API error (HTTP {}): {}", status, text);
  }
  Json payload = Json::object();
  payload["message"] = eventMessage;
  payload["code"] = code;
  // Both branches end here, so each call emits exactly one event. A caller that emitted its own
  // for the same failure would show it twice.
  EmitToFrontend("genai:error", payload);
  // The short code, such as RATE_LIMITED, travels only in the event; the returned error carries
  // just the text.
  return Error(returned);
}

}  // namespace rv
