// Veo video generation: submit, poll the long-running operation, take the
// video inline from the last poll or download it, save it with its receipt.

#include <algorithm>
#include <cerrno>

#include "core/goformat.h"
#include "core/hash.h"
#include "core/log.h"
#include "google/genai_service.h"
#include "google/internal.h"
#include "provenance/provenance.h"

namespace rv {

namespace {

// A model id goes into the request path: only the characters ids are made of.
bool validModelId(std::string_view m) {
  // The emptiness test is needed because all_of is true for an empty range. A '/' fails the
  // character test below, so an accepted id stays one path segment; ".." needs its own test
  // because single dots are allowed.
  if (m.empty() || m.size() > 128 || m.find("..") != std::string_view::npos) return false;
  return std::all_of(m.begin(), m.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

// A field that is unset is left out of the object rather than sent as an empty text or a zero.
Json veoParameters(const VideoGenOpts& opts) {
  Json p = Json::object();
  if (!opts.aspectRatio.empty()) p["aspectRatio"] = opts.aspectRatio;
  // A duration is forced into 4 to 8 seconds instead of being refused: 2 becomes 4 and 10 becomes
  // 8, while 0 or a negative value sends no duration at all.
  if (opts.duration > 0) p["durationSeconds"] = std::clamp<int64_t>(opts.duration, 4, 8);
  return p;
}

}  // namespace

namespace genai {

// Matching is exact and case-sensitive. A name that is no alias comes back unchanged, so the
// result is not yet known to be a usable id; submitVeoJob checks that before building the address.
std::string resolveVeoModel(const std::string& model) {
  static const char* const kDefault[] = {"", "veo2", "veo3", "veo-2", "veo-3", "veo3.1", "veo-3.1",
                                         "veo-2.0-generate-001", "veo-3.0-generate-001"};
  for (const char* alias : kDefault)
    if (model == alias) return "veo-3.1-generate-preview";
  if (model == "veo3.1_fast" || model == "veo-3.1-fast") return "veo-3.1-fast-generate-preview";
  if (model == "veo3.1_lite" || model == "veo-3.1-lite") return "veo-3.1-lite-generate-preview";
  return model;
}

// Starts at 15, where submitVeoJob leaves the progress, and gains 80/60 of a point per poll: poll
// 30 gives 55 and poll 60 gives 95. The cap equals the figure shown for the download step, so a
// long job never makes the progress go backwards there.
double pollPercent(int poll) { return std::min(95.0, 15.0 + static_cast<double>(poll) / 60.0 * 80.0); }

// Slashes are allowed inside because the name is a path of several segments, but not in front,
// since pollVeoOperation puts its own '/' before it. Characters such as '?', '#', '%' and ':' fail
// the test, so a name cannot add a query, a fragment or an escape to the poll address.
bool validOperationName(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
  });
}

}  // namespace genai

// The Veo ids here are the ones resolveVeoModel gives for its aliases, and their durations lie
// inside the range veoParameters clamps to. Keep the three in step when a model is added or its
// limits change.
std::vector<VideoModel> GenAIService::GetAvailableVideoModels() const {
  return {
      {"gemini-omni-flash", "Gemini Omni Flash",
       "Multimodal video generation with conversational multi-turn editing. Accepts up to 5 image references + voice + "
       "video references. Replaces Veo.",
       {"16:9", "9:16", "1:1"}, {4, 6, 8, 10}},
      {"veo-3.1-generate-preview", "Veo 3.1", "Highest-quality Google video generation with native audio. Preview model.",
       {"16:9", "9:16"}, {4, 6, 8}},
      {"veo-3.1-fast-generate-preview", "Veo 3.1 Fast", "Faster Google video generation with native audio. Preview model.",
       {"16:9", "9:16"}, {4, 6, 8}},
      {"veo-3.1-lite-generate-preview", "Veo 3.1 Lite", "Lowest-cost Google video generation. Preview model.",
       {"16:9", "9:16"}, {4, 6, 8}},
  };
}

// Blocks until the whole job has ended: the returned text is the path of the saved video, not an
// operation name. A missing key ends the call before anything is sent.
Result<std::string> GenAIService::GenerateVideoFromText(std::string prompt, VideoGenOpts opts) {
  RV_TRY(std::string key, getAPIKey());
  Json body = Json::object();
  // The nested braces build an array holding one object, [{"prompt": ...}]; with one pair fewer
  // the shape of the request would change.
  body["instances"] = Json::array({{{"prompt", prompt}}});
  body["parameters"] = veoParameters(opts);
  return submitVeoJob(key, genai::resolveVeoModel(opts.model), body);
}

Result<std::string> GenAIService::GenerateVideoFromImage(std::string imagePath, std::string prompt, VideoGenOpts opts) {
  // Access to the image is acquired before the file is read, and the scoped release holds it until
  // this function returns, which includes the polling and the download.
  RV_TRY(auto r, acquire({imagePath}));
  fileaccess::ScopedRelease release(std::move(r));
  RV_TRY(std::string key, getAPIKey());
  RV_TRY(std::string data, genai::readSourceImage(imagePath));
  Json instance = Json::object();
  instance["prompt"] = prompt;
  // The MIME type is derived from the path alone, not from the bytes that were read.
  instance["image"] = {{"bytesBase64Encoded", base64Encode(data)}, {"mimeType", genai::imageMimeFromPath(imagePath)}};
  data.clear();
  Json body = Json::object();
  body["instances"] = Json::array({std::move(instance)});
  body["parameters"] = veoParameters(opts);
  return submitVeoJob(key, genai::resolveVeoModel(opts.model), body);
}

// Runs a job from submission to saved file in the calling thread. The submission is not repeated
// on failure, unlike the polls: a POST whose reply was lost may already have started a generation,
// and a second one could start another.
Result<std::string> GenAIService::submitVeoJob(const std::string& key, const std::string& model, const Json& body) {
  // Both callers pass a resolved name already. A resolved id maps to itself, so resolving again
  // changes nothing.
  std::string resolved = genai::resolveVeoModel(model);
  if (!validModelId(resolved))
    return fail(fmt::format("unknown video model: {}", goQuote(genai::providerText(resolved, 128))), ErrorCode::Invalid);
  genai::emitProgress("Submitting video generation request...", 5);
  // One operation spans the submission, every poll and the download, so the job limit counts for
  // all of them together. It must stay alive until pollVeoOperation returns, because ctx refers to
  // it.
  Operation op(m_generation, m_lifetime, m_options.videoJobLimit);
  const Context& ctx = op.ctx();

  net::Request req = m_client.request("POST", fmt::format("{}/models/{}:predictLongRunning", m_client.base(), resolved), key,
                                       &body, genai::kMaxPollReplyBytes);
  auto res = net::perform(ctx, req);
  if (!res) {
    // A cancelled context also shows up as a failed request, so it is tested first; otherwise a
    // cancellation would be reported as an API failure.
    if (ctx.done()) return fail("video generation cancelled", ErrorCode::Cancelled);
    return fail(res.error().wrap("API request failed"));
  }
  if (res->status != 200) return fail(handleAPIError(res->status, res->body));

  auto parsed = parseJson(res->body);
  if (!parsed)
    return fail(fmt::format("failed to parse operation response: {}", genai::providerText(parsed.error().message())));
  const std::string name = genai::jsonString(*parsed, "name");
  if (name.empty()) return fail("no operation name returned — video generation may not be available");
  // The name becomes part of every poll address.
  if (!genai::validOperationName(name))
    return fail(fmt::format("invalid operation name returned: {}", goQuote(genai::providerText(name, 200))),
                ErrorCode::Invalid);
  // Logged only after the check above, so the name holds nothing but the permitted characters.
  logf("[GenAI] Veo operation started: {}", name);
  genai::emitProgress("Video generation in progress...", 15);
  return pollVeoOperation(ctx, key, name);
}

// Each poll ends in one of three ways: done stops the loop with a path or a final error, while
// pending and failed both lead to another poll.
Result<std::string> GenAIService::pollVeoOperation(const Context& ctx, const std::string& key,
                                                   const std::string& operation) {
  using Step = providers::PollStep<std::string>;
  // The name is joined without escaping, which relies on submitVeoJob having passed it through
  // validOperationName.
  const std::string url = m_client.base() + "/" + operation;
  // Failures are retried until the job limit ends the context.
  return providers::pollEvery<std::string>(
      ctx, m_options.pollInterval, 0,
      [] { return Error("video generation cancelled or timed out", ErrorCode::Cancelled); },
      [&](const providers::PollTick& tick) -> Step {
        const int n = tick.n;
        genai::emitProgress("Generating video...", genai::pollPercent(n));

        auto res = net::perform(ctx, m_client.request("GET", url, key, nullptr, genai::kMaxPollReplyBytes));
        if (!res) {
          // Cancellation has to end the loop here, or it would be logged and treated as one more
          // network error to retry.
          if (ctx.done()) return Step::done(fail("video generation cancelled", ErrorCode::Cancelled));
          logf("[GenAI] Poll error (retrying): {}", res.error().message());
          return Step::failed(res.error());
        }
        // A 5xx status is taken as temporary. Any other status but 200, for example 404, ends the
        // job at the test below.
        if (res->status >= 500) {
          logf("[GenAI] Server error during poll (retrying): {}", res->status);
          return Step::failed(Error(fmt::format("HTTP {}", res->status)));
        }
        if (res->status != 200) return Step::done(fail(handleAPIError(res->status, res->body)));

        auto parsed = parseJson(res->body);
        // A 200 reply that cannot be parsed says nothing about the job itself, so it counts as
        // still running and the next poll asks again.
        if (!parsed) {
          logf("[GenAI] Failed to parse poll response: {}", genai::providerText(parsed.error().message()));
          return Step::pending();
        }
        const Json& status = *parsed;
        const Json& err = genai::jsonObject(status, "error");
        // The error is looked at before "done", so a failed operation ends with its own message
        // whatever its "done" field says. Code 0 counts as no error.
        if (int64_t code = genai::jsonInt(err, "code"); code != 0)
          return Step::done(fail(fmt::format("video generation failed: {} (code {})", genai::providerText(genai::jsonString(err, "message")),
                                  code)));
        // A reply that is not an object, or whose "done" is absent, not a boolean or false, means
        // another poll.
        auto doneField = status.is_object() ? status.find("done") : status.end();
        if (doneField == status.end() || !doneField->is_boolean() || !doneField->get<bool>()) {
          logf("[GenAI] Veo poll {}: still generating...", n);
          return Step::pending();
        }

        logf("[GenAI] Veo operation completed after {} polls", n);
        genai::emitProgress("Downloading generated video...", 95);
        const Json& response = genai::jsonObject(status, "response");
        const Json& videoResponse = genai::jsonObject(response, "generateVideoResponse");
        // The samples are accepted in two places: under generateVideoResponse, or directly under
        // response when the first is empty. The pointer leads into the parsed reply and must not
        // be kept beyond this callback.
        const Json* samples = &genai::jsonArray(videoResponse, "generatedSamples");
        if (samples->empty()) samples = &genai::jsonArray(response, "generatedSamples");
        if (samples->empty()) {
          std::vector<std::string> reasons;
          // Filter reasons are read only when there is no sample at all, so a reply with both a
          // sample and reasons still gives a video.
          for (const Json& r : genai::jsonArray(videoResponse, "raiMediaFilteredReasons"))
            if (r.is_string()) reasons.push_back(genai::providerText(r.get<std::string>()));
          if (!reasons.empty()) return Step::done(fail(fmt::format("video generation was filtered: {}", fmt::join(reasons, "; "))));
          return Step::done(fail("video generation completed but no samples were returned"));
        }
        // Only the first sample is used; inline data under either key is preferred to an address.
        const Json& video = genai::jsonObject((*samples)[0], "video");
        std::string inlineData = genai::jsonString(video, "encodedVideo");
        if (inlineData.empty()) inlineData = genai::jsonString(video, "bytesBase64Encoded");
        if (inlineData.empty()) {
          std::string uri = genai::jsonString(video, "uri");
          if (uri.empty()) return Step::done(fail("video generation completed but no video data was returned"));
          // The download runs inside this poll step, under the same context. Its failure is final:
          // done ends the loop, so the operation is not polled again for a new address.
          return Step::done(downloadVeoVideo(ctx, key, uri));
        }
        auto bytes = base64Decode(inlineData);
        if (!bytes) return Step::done(fail(bytes.error().wrap("failed to decode video data")));
        // Text that is not empty can still decode to no bytes, which would otherwise be saved as
        // an empty video.
        if (bytes->empty()) return Step::done(fail("video generation completed but no video data was returned"));
        auto saved = providers::saveGenerated(outputs(), kGenAIOrigin, fmt::format("veo_{}.mp4", genai::unixMillis()), *bytes);
        if (!saved) return Step::done(fail(saved.error().wrap("failed to save video")));
        genai::emitProgress("Done", 100, true);
        logf("[GenAI] Veo video saved to: {}", *saved);
        return Step::done(saved);
      });
}

// Streams the video into the output file instead of holding it in memory, by giving saveGenerated
// a function that fills a path where the inline case gives it the bytes.
Result<std::string> GenAIService::downloadVeoVideo(const Context& ctx, const std::string& key, const std::string& uri) {
  // The address comes from the provider's reply: it must be an address the
  // client may fetch at all, and the key goes only to Google's API hosts.
  auto parts = net::parseURL(uri);
  // Other schemes, such as gs:, are refused before any request. The message shows the address
  // shortened and redacted, since an address can carry a credential in its query.
  if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
    return fail(fmt::format("failed to create download request: unsupported video address {}",
                            goQuote(net::redactURL(genai::providerText(uri, 500)))),
                ErrorCode::Invalid);
  // This decides only whether the key header is sent; the download is attempted in both cases.
  bool trusted = genai::keyAllowedFor(m_client.base(), *parts);

  net::Request req;
  req.url = uri;
  if (trusted) req.credentialHeaders = {{"x-goog-api-key", key}};
  req.maxBodyBytes = genai::kMaxVideoDownloadBytes;

  auto writer = [&](const std::string& path) -> Result<void> {
    auto res = genai::streamToFile(ctx, req, path, 0644, "failed to save video");
    if (!res) {
      // A local write error is returned as it is and tested before cancellation, so a disk failure
      // is not reported as a failed or cancelled download.
      if (res.error().is(ErrorCode::Io)) return fail(res.error());
      if (ctx.done()) return fail("video generation cancelled", ErrorCode::Cancelled);
      return fail(res.error().wrap("failed to download video"));
    }
    // An HTTP error status still arrives as a completed transfer, so it needs its own test;
    // without it the body of an error reply could be kept as a video.
    if (res->status != 200) return failf("video download failed with status {}", res->status);
    // A 200 without a body is not a video.
    if (res->bodyBytes == 0) return fail("failed to read video data: the download was empty");
    return {};
  };

  const std::string name = fmt::format("veo_{}.mp4", genai::unixMillis());
  auto saved = providers::saveGenerated(outputs(), kGenAIOrigin, name, writer);
  if (!saved) return saved;
  genai::emitProgress("Done", 100, true);
  logf("[GenAI] Veo video saved to: {}", *saved);
  return saved;
}

}  // namespace rv
