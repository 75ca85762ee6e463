// RunwayService: the key and the API headers, the generation handle and
// cancellation, media inputs (inline or uploaded), task polling, error
// mapping and the two account calls.

#include "runway/runway_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/events.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/utf8.h"
#include "core/version.h"
#include "prefs/preferences_service.h"
#include "runway/internal.h"

namespace rv {

namespace {

// Header values are sent as they are: a key with a line break would add
// headers of its own to every request.
bool sendableKey(std::string_view key) {
  // Refuses the bytes below 0x20 and 0x7f; bytes from 0x80 up pass. The unsigned char parameter
  // matters, since a signed char would make those high bytes negative and refuse them. An empty
  // key passes, so callers that need a key test for that separately.
  return std::none_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The reply to an upload request. Its values are checked in upload before any of them is used.
struct UploadAnswer {
  std::string id;
  // Where the file's bytes are sent with PUT.
  std::string uploadUrl;
  // May be empty, in which case the address is built from id. It is used for videos only.
  std::string runwayUri;
};
RV_JSON_RECORD(UploadAnswer, id, uploadUrl, runwayUri)

struct ErrorAnswer {
  // Empty when the reply was not readable JSON or had no such text; handleRunwayError then quotes
  // the raw body.
  std::string error;
  std::string code;
};
RV_JSON_RECORD(ErrorAnswer, error, code)

struct OrganizationAnswer {
  // Preferred over credits when it is above zero; see GetCreditBalance.
  int64_t creditBalance = 0;
  int64_t credits = 0;
};
RV_JSON_RECORD(OrganizationAnswer, creditBalance, credits)

// A runway:// address from an upload answer goes into a request body as it is.
bool validRunwayUri(std::string_view uri) {
  constexpr std::string_view scheme = "runway://";
  if (!uri.starts_with(scheme) || uri.size() == scheme.size() || uri.size() > 2048) return false;
  return std::all_of(uri.begin() + scheme.size(), uri.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '~';
  });
}

}  // namespace

namespace runway {

// Runway takes these types; every other file is sent as PNG or MP4.
std::string imageMimeType(std::string_view path) {
  return MediaMimeTypeAmong(path, {"image/jpeg", "image/webp"}, "image/png");
}

std::string videoMimeType(std::string_view path) {
  return MediaMimeTypeAmong(path, {"video/x-msvideo", "video/x-matroska", "video/quicktime", "video/webm"}, "video/mp4");
}

// Accepts 1 to 128 letters, digits, hyphens and underscores. The id is pasted into request paths,
// so a slash, dot, question mark or percent sign could lead to another address: "ab-12_c" passes,
// "../x" does not. Upload ids follow the same rule.
bool validTaskId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Needed because reading null into a string or number throws, so a reply with "failure": null
// would otherwise be lost as undecodable. Only top-level members are removed; a null inside a list
// such as output still fails to decode. A reply that is not an object is returned unchanged.
Json withoutNulls(Json doc) {
  if (doc.is_object())
    for (auto it = doc.begin(); it != doc.end();) it = it->is_null() ? doc.erase(it) : std::next(it);
  return doc;
}

}  // namespace runway

// The JSON library finds this function through the namespace of RunwayModel, so it has to stay in
// rv.
void to_json(Json& j, const RunwayModel& m) {
  j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["creditsPerSec"] = m.creditsPerSec;
  j["requiresImage"] = m.requiresImage;
  j["supportsTextOnly"] = m.supportsTextOnly;
  j["ratios"] = jsonListOrNull(m.ratios);
  j["ratiosTextOnly"] = jsonListOrNull(m.ratiosTextOnly);
  j["maxDuration"] = m.maxDuration;
}

RunwayService::RunwayService(PreferencesService* prefs, fileaccess::Manager* fileAccess, RunwayServiceOptions options)
    : m_prefs(prefs), m_fileAccess(fileAccess), m_options(std::move(options)),
      m_client(m_options.apiBase, "REELVANE_RUNWAY_API_BASE", kDefaultRunwayAPIBase, [](const std::string& key) {
        // The key and version as credential headers: they go to the API
        // base's origin only.
        return std::vector<net::Header>{{"Authorization", "Bearer " + key},
                                        {"X-Runway-Version", std::string(kRunwayAPIVersion)}};
      }) {
  // A zero or negative interval or limit in the options means unset and takes the build's value; a
  // positive one is kept.
  const build::ProviderTimes times = build::providerTimes();
  if (m_options.pollInterval.count() <= 0) m_options.pollInterval = times.runwayPoll;
  if (m_options.jobLimit.count() <= 0) m_options.jobLimit = times.runwayJobLimit;
}

// Ends whatever still runs under the lifetime context. It sends no cancel request to the provider;
// ServiceShutdown does that through CancelGeneration.
RunwayService::~RunwayService() { m_lifetime.cancel(); }

// The strings are the names the methods are registered under. Renaming a method in C++ does not
// change them, so both must be kept in step by hand.
void RunwayService::bindMethods(MethodTable& t) {
  t.add("CancelGeneration", this, &RunwayService::CancelGeneration);
  t.add("ValidateAPIKey", this, &RunwayService::ValidateAPIKey);
  t.add("GetCreditBalance", this, &RunwayService::GetCreditBalance);
  t.add("GetAvailableModels", this, &RunwayService::GetAvailableModels);
  t.add("GetAvailableImageModels", this, &RunwayService::GetAvailableImageModels);
  t.add("GenerateImage", this, &RunwayService::GenerateImage);
  t.add("GenerateVideo", this, &RunwayService::GenerateVideo);
  t.add("GenerateVideoRefinement", this, &RunwayService::GenerateVideoRefinement);
}

Result<void> RunwayService::ServiceStartup(const Context&) {
  logf("[Runway] API base: {}", net::redactURL(m_client.base()));
  return {};
}

// The running generation is ended first, together with its request to the provider. Ending the
// lifetime then stops the account calls, which run directly under it.
Result<void> RunwayService::ServiceShutdown() {
  CancelGeneration();
  m_lifetime.cancel();
  return {};
}

// Stops the local work first and then asks the provider to drop the task. That second request is
// made on the calling thread, so the call can last up to the cancel timeout.
void RunwayService::CancelGeneration() {
  auto running = m_generation.cancel();
  // There is nothing to tell the provider when no generation runs, or when one is still preparing
  // or uploading and has no task id yet.
  if (!running || running->task.empty()) return;
  // The key is read directly instead of through getAPIKey, because this method has no way to
  // return an error. Without a usable key the local cancel still stands.
  std::string key = m_prefs ? m_prefs->runwayAPIKey() : std::string();
  if (key.empty() || !sendableKey(key)) return;
  cancelTask(key, running->task);
}

// Best effort: the outcome is only logged, and the local generation has ended whatever happens
// here.
void RunwayService::cancelTask(const std::string& key, const std::string& taskId) {
  // Outside the generation's context, which has just ended, and outside the
  // service's lifetime, so that it still goes out at shutdown.
  net::Request req = m_client.request("POST", fmt::format("{}/tasks/{}/cancel", m_client.base(), taskId), key, nullptr,
                                        runway::kMaxReplyBytes);
  req.timeout = m_options.cancelTimeout;
  // Connecting may not take longer than the whole request is allowed: a 10 second connect limit
  // with a 5 second cancel timeout becomes 5.
  req.connectTimeout = std::min(req.connectTimeout, m_options.cancelTimeout);
  auto res = net::perform(Context::background(), req);
  if (res) logf("[Runway] Task {} cancel requested", taskId);
  else logf("[Runway] Failed to cancel task {}: {}", taskId, res.error().message());
}

// Reads the preferences anew on each call, so a changed key applies from the next call on. A
// running flow keeps the copy it started with. Missing preferences count as a missing key.
Result<std::string> RunwayService::getAPIKey() {
  std::string key = m_prefs ? m_prefs->runwayAPIKey() : std::string();
  if (key.empty()) return fail("Runway API key not configured — set it in Settings", ErrorCode::Unavailable);
  if (!sendableKey(key))
    return fail("Runway API key contains characters that cannot be sent — update it in Settings", ErrorCode::Invalid);
  return key;
}

// Without a manager there is nothing to acquire, and the caller gets a release object all the
// same, so prepareMedia has one path for both cases.
Result<fileaccess::Release> RunwayService::acquire(const std::vector<std::string>& paths) {
  if (!m_fileAccess) return fileaccess::noRelease();
  return m_fileAccess->Acquire(paths);
}

// Tests the key passed in, not the stored one, so it can be tried before it is saved. False means
// the key was refused; an error means the question could not be answered, for instance because the
// network failed.
Result<bool> RunwayService::ValidateAPIKey(std::string key) {
  if (!sendableKey(key)) return false;
  net::Request req = m_client.request("GET", m_client.base() + "/organization", key, nullptr, runway::kMaxReplyBytes);
  req.timeout = m_options.requestTimeout;
  // Runs under the service lifetime, so cancelling a generation leaves it alone while shutdown
  // ends it.
  auto res = net::perform(m_lifetime, req);
  if (!res) return fail(res.error().wrap("network error"));
  if (res->status == 200) return true;
  if (res->status == 401 || res->status == 403) return false;
  return failf("unexpected status {}", res->status);
}

Result<int64_t> RunwayService::GetCreditBalance() {
  RV_TRY(std::string key, getAPIKey());
  net::Request req = m_client.request("GET", m_client.base() + "/organization", key, nullptr, runway::kMaxReplyBytes);
  req.timeout = m_options.requestTimeout;
  auto res = net::perform(m_lifetime, req);
  if (!res) return fail(res.error().wrap("failed to query organization"));
  if (res->status != 200) return failf("API error ({}): {}", res->status, runway::providerText(res->body));
  auto org = runway::decodeReply<OrganizationAnswer>(res->body);
  if (!org) return fail(fmt::format("failed to parse response: {}", org.error().message()));
  // Takes creditBalance when it is positive and credits otherwise: 40 and 0 give 40, 0 and 250
  // give 250, and 0 and 0 give 0.
  return org->creditBalance > 0 ? org->creditBalance : org->credits;
}

// Turns a refused reply into the error shown to the user, for both submission and polling.
Error RunwayService::handleRunwayError(long status, std::string_view body) {
  // A body that does not decode, such as an HTML page from a proxy, gives an empty answer and so
  // takes the next line, which quotes the body. The switch below is reached only with an error
  // text from the provider.
  ErrorAnswer answer = runway::decodeReply<ErrorAnswer>(body).value_or(ErrorAnswer{});
  if (answer.error.empty()) return Error(fmt::format("API error (HTTP {}): {}", status, runway::providerText(body)));
  std::string message = runway::providerText(answer.error);
  switch (status) {
    case 401: return Error("invalid API key — update it in Settings");
    case 403: return Error(fmt::format("forbidden: {}", message));
    case 422: return Error(fmt::format("invalid request: {}", message), ErrorCode::Invalid);
    // A rate limit ends the flow: neither submission nor polling retries it. The progress event
    // therefore carries the done flag.
    case 429:
      runway::emitProgress("Rate limited — please wait", 0, true);
      return Error(fmt::format("rate limited: {}", message));
    default: return Error(fmt::format("API error ({}): {}", status, message));
  }
}

Result<std::string> RunwayService::prepareImage(const Context& ctx, const std::string& key, const std::string& path) {
  return prepareMedia(ctx, key, path, Media::Image);
}

Result<std::string> RunwayService::prepareVideo(const Context& ctx, const std::string& key, const std::string& path) {
  return prepareMedia(ctx, key, path, Media::Video);
}

Result<std::string> RunwayService::prepareMedia(const Context& ctx, const std::string& key, const std::string& path,
                                                Media media) {
  const bool video = media == Media::Video;
  const std::string readFailure = video ? "failed to read video" : "failed to read image";
  // Access to the path is held until this function returns, which covers the upload as well, since
  // upload reads the file while it runs.
  RV_TRY(auto release, acquire({path}));
  fileaccess::ScopedRelease scoped(std::move(release));

  // Non-blocking, so that a FIFO in place of the file cannot hang the call.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.fd;
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno).wrap(readFailure));
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(errnoError(fmt::format("stat {}", path), errno).wrap(readFailure));
  // Directories, FIFOs and devices stop here; the size below has a useful meaning only for a
  // regular file.
  if (!S_ISREG(st.st_mode)) return fail(Error(fmt::format("{} is not a regular file", path), ErrorCode::Invalid).wrap(readFailure));

  const int64_t size = st.st_size;
  const std::string mimeType = video ? runway::videoMimeType(path) : runway::imageMimeType(path);
  // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give (10 + 2) / 3 = 4
  // groups, so 16 characters. The short prefix of the data: address is not counted.
  const int64_t encodedChars = (size + 2) / 3 * 4;
  // The size decides before anything is read: a file too large to send inline
  // streams from disk, one too large for the provider is refused at once.
  if (encodedChars > (video ? kMaxInlineVideoChars : kMaxInlineImageChars)) {
    // This limit is in raw bytes, while the inline limit above is in encoded characters. The
    // message divides by 1000 twice, so it speaks of decimal megabytes.
    if (size > kMaxUploadBytes)
      return fail(fmt::format("{} is too large to upload ({} bytes; Runway accepts at most {} MB) — choose a smaller file",
                              video ? "video" : "image", size, kMaxUploadBytes / 1000 / 1000),
                  ErrorCode::Invalid);
    return upload(ctx, key, fd, size, mimeType, path, media);
  }

  std::string data(static_cast<size_t>(size), '\0');
  // pread may return less than asked, so the loop goes on from off until size bytes are in. Bytes
  // added to the file after the fstat are not read.
  for (int64_t off = 0; off < size;) {
    ssize_t n = ::pread(fd, data.data() + off, static_cast<size_t>(size - off), off);
    // EAGAIN can be reported because the file was opened non-blocking; like an interrupted call,
    // it is simply tried again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(errnoError(fmt::format("read {}", path), errno).wrap(readFailure));
    // The end of the file before size bytes means it was shortened meanwhile. Without this test
    // the loop would never finish.
    if (n == 0) return fail(Error(fmt::format("{} changed while it was read", path), ErrorCode::Io).wrap(readFailure));
    off += n;
  }
  return fmt::format("data:{};base64,{}", mimeType, base64Encode(data));
}

Result<std::string> RunwayService::upload(const Context& ctx, const std::string& key, int fd, int64_t size,
                                          const std::string& mimeType, const std::string& path, Media media) {
  const bool video = media == Media::Video;
  Json body = Json::object();
  // The two kinds fill the same fields differently: a video sends the type "ephemeral" and its own
  // file name, an image sends its MIME type and a fixed name.
  if (video) {
    size_t slash = path.find_last_of('/');
    // Only the last path component is sent, so "/home/me/clip.mov" becomes "clip.mov" and the
    // local folders stay private.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    body["type"] = "ephemeral";
    body["filename"] = name.empty() ? "input.mp4" : name;
  } else {
    body["filename"] = "input.png";
    body["type"] = mimeType;
  }
  net::Request create = m_client.request("POST", m_client.base() + "/uploads", key, &body, runway::kMaxReplyBytes);
  create.timeout = m_options.requestTimeout;
  auto res = net::perform(ctx, create);
  if (!res) return fail(res.error().wrap("upload creation failed"));
  if (res->status != 200 && res->status != 201)
    return failf("upload creation failed ({}): {}", res->status, runway::providerText(res->body));
  auto decoded = runway::decodeReply<UploadAnswer>(res->body);
  if (!decoded) return fail(fmt::format("failed to parse upload response: {}", decoded.error().message()));
  const UploadAnswer& answer = *decoded;
  // The reply decides where the file goes and what the task refers to.
  if (!runway::validTaskId(answer.id))
    return fail(fmt::format("upload creation failed: invalid upload id {}", goQuote(runway::providerText(answer.id))),
                ErrorCode::Invalid);
  auto target = net::parseURL(answer.uploadUrl);
  if (!target || (target->scheme != "https" && target->scheme != "http"))
    return fail(fmt::format("upload creation failed: unusable upload address {}",
                            goQuote(net::redactURL(runway::providerText(answer.uploadUrl)))),
                ErrorCode::Invalid);
  // An empty address is allowed, because the id can stand in for it. For images the field is
  // ignored and therefore not checked.
  if (video && !answer.runwayUri.empty() && !validRunwayUri(answer.runwayUri))
    return fail(fmt::format("upload creation failed: invalid runway address {}",
                            goQuote(runway::providerText(answer.runwayUri))),
                ErrorCode::Invalid);

  // No API header: the upload target is another host.
  net::Request put;
  put.method = "PUT";
  put.url = answer.uploadUrl;
  put.contentType = mimeType;
  // The transfer reads from the descriptor, so a large file is never held in memory. The size is
  // the one taken by fstat in prepareMedia.
  put.bodyFile = net::FileBody{fd, size};
  // Moving a large file takes longer than an API call, so it has its own timeout. The job limit
  // does not apply yet, as it starts in submitTask.
  put.timeout = m_options.uploadTimeout;
  put.maxBodyBytes = runway::kMaxReplyBytes;
  auto sent = net::perform(ctx, put);
  if (!sent) return fail(sent.error().wrap("upload failed"));
  if (sent->status != 200 && sent->status != 204) return failf("upload failed with status {}", sent->status);

  logf("[Runway] {} uploaded: {}", video ? "Video" : "Image", answer.id);
  if (video && !answer.runwayUri.empty()) return answer.runwayUri;
  return fmt::format("runway://{}", answer.id);
}

Result<std::string> RunwayService::pollImageTask(const Context& ctx, const std::string& key, const std::string& id) {
  return pollAs(ctx, key, id, Media::Image);
}

Result<std::string> RunwayService::pollTask(const Context& ctx, const std::string& key, const std::string& id) {
  return pollAs(ctx, key, id, Media::Video);
}

// Asks for the task's status at each interval until it succeeds, fails or the context ends. On
// success it also downloads the result, so the returned string comes from downloadImage or
// downloadVideo.
Result<std::string> RunwayService::pollAs(const Context& ctx, const std::string& key, const std::string& id,
                                          Media media) {
  const bool video = media == Media::Video;
  const std::string_view word = video ? "video" : "image";
  // Takes the error code from the context when it has one, so that the code tells why the context
  // ended, and falls back to Cancelled.
  auto ended = [&](std::string_view text) {
    ErrorCode code = ctx.err() ? ctx.err()->code() : ErrorCode::Cancelled;
    return fail(Error(std::string(text), code));
  };
  const std::string url = fmt::format("{}/tasks/{}", m_client.base(), id);
  using Step = providers::PollStep<std::string>;
  // Failures are retried until the job limit ends the context.
  return providers::pollEvery<std::string>(
      ctx, m_options.pollInterval, 0,
      [&] { return ended(fmt::format("{} generation cancelled or timed out", word)).error(); },
      [&](const providers::PollTick& tick) -> Step {
        const int n = tick.n;

        net::Request req = m_client.request("GET", url, key, nullptr, runway::kMaxReplyBytes);
        req.timeout = m_options.requestTimeout;
        auto res = net::perform(ctx, req);
        if (!res) {
          // A failed request is final only if the context has ended; any other network failure is
          // left to the next poll.
          if (ctx.done()) return Step::done(ended(fmt::format("{} generation cancelled", word)));
          logf("[Runway] Poll error (retrying): {}", res.error().message());
          return Step::failed(res.error());
        }
        // Server errors are taken as passing and retried. Other statuses than 200, such as 404 or
        // 429, end the flow just below.
        if (res->status >= 500) {
          if (video) logf("[Runway] Server error during poll (retrying): {}", res->status);
          return Step::failed(Error(fmt::format("HTTP {}", res->status)));
        }
        if (res->status != 200) return Step::done(fail(handleRunwayError(res->status, res->body)));

        auto decoded = runway::decodeReply<runway::TaskStatus>(res->body);
        if (!decoded) {
          if (video) logf("[Runway] Failed to parse poll response: {}", decoded.error().message());
          // The task may well be running although this reply was unreadable, so polling goes on
          // instead of giving up on it.
          return Step::pending();
        }
        const runway::TaskStatus& task = *decoded;
        const std::string status = runway::providerText(task.status);
        if (status == "PENDING" || status == "THROTTLED") {
          runway::emitProgress("Waiting in queue...", video ? 10 : 15);
          if (video) logf("[Runway] Task {}: {} (poll {})", id, status, n);
        } else if (status == "RUNNING") {
          // The API reply carries no percentage here, so progress is made up from the poll count:
          // poll 5 shows 35, and from poll 60 on it stays at 90, so it never passes the download
          // step.
          runway::emitProgress(video ? "Generating video..." : "Generating image...", std::min(90, 30 + n));
          if (video) logf("[Runway] Task {}: RUNNING (poll {})", id, n);
        } else if (status == "SUCCEEDED") {
          if (video) logf("[Runway] Task {} completed after {} polls", id, n);
          else logf("[Runway] Image task {} completed after {} polls", id, n);
          runway::emitProgress(video ? "Downloading video..." : "Downloading image...", video ? 95 : 90);
          // This test must come before the download, since front() on an empty list is undefined.
          if (task.output.empty()) return Step::done(fail("task completed but no output URL returned"));
          // The download runs inside the poll step under the same context, so a cancel or the job
          // limit still ends it. Only the first output is fetched.
          return Step::done(video ? downloadVideo(ctx, task.output.front()) : downloadImage(ctx, task.output.front()));
        } else if (status == "FAILED") {
          runway::emitProgress("Failed", 0, true);
          // The provider's reason may be missing, and it is cleaned by providerText before it
          // enters the error.
          std::string why = task.failure.empty() ? "unknown error" : runway::providerText(task.failure);
          return Step::done(failf("{} generation failed: {}", word, why));
        } else if (video) {
          // A status not listed here is not taken as an end: polling continues until a known final
          // status or the job limit.
          logf("[Runway] Task {}: unknown status {} (poll {})", id, goQuote(status), n);
        }
        return Step::pending();
      });
}

}  // namespace rv
