// The three generation flows, the model catalogues, task submission and the
// downloads that store each result with its provenance receipt.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "provenance/provenance.h"
#include "runway/internal.h"
#include "runway/runway_service.h"

namespace rv {

namespace {

// The list is built once, on the first call, and the catalogue copies it into each model entry
// that names it.
const std::vector<std::string>& sixRatios() {
  static const std::vector<std::string> r = {"1280:720", "720:1280", "1104:832", "960:960", "832:1104", "1584:672"};
  return r;
}
// These two ratios are also written out in GenerateVideo, which falls back to 1280:720 for any
// other ratio in a text-only request. A change here needs the same change there.
const std::vector<std::string>& twoRatios() {
  static const std::vector<std::string> r = {"1280:720", "720:1280"};
  return r;
}

// What each flow calls itself in its messages.
struct FlowTexts {
  // The views point at string literals in submitTask's static table, so they stay valid for the
  // whole run.
  std::string_view submitting;
  std::string_view cancelled;
  std::string_view noTask;
};

}  // namespace

// Returns a fresh list on each call. GenerateVideo does not consult it: the two models that need a
// source image are named there again, so adding another such model means editing both places.
std::vector<RunwayModel> RunwayService::GetAvailableModels() const {
  // The two flags say whether a source image is required and whether text alone is enough. A model
  // that needs an image has an empty text-only ratio list, as with gen4_turbo.
  return {
      {"gen4.5", "Gen-4.5", 12, false, true, sixRatios(), twoRatios(), 10},
      {"gen4_turbo", "Gen-4 Turbo", 5, true, false, sixRatios(), {}, 10},
      {"gen3a_turbo", "Gen-3 Alpha Turbo", 5, true, false, sixRatios(), {}, 10},
      {"veo3", "Veo 3", 40, false, true, sixRatios(), twoRatios(), 10},
      {"veo3.1", "Veo 3.1", 40, false, true, sixRatios(), twoRatios(), 10},
      {"veo3.1_fast", "Veo 3.1 Fast", 15, false, true, sixRatios(), twoRatios(), 10},
  };
}

std::vector<RunwayImageModel> RunwayService::GetAvailableImageModels() const {
  // One shared list serves all three image models. It includes 1920:1080, the ratio GenerateImage
  // uses when the caller gives none.
  static const std::vector<std::string> ratios = {
      "1024:1024", "1080:1080", "1168:880", "1360:768", "1440:1080", "1080:1440", "1808:768", "1920:1080",
      "1080:1920", "2112:912",  "1280:720", "720:1280", "720:720",   "960:720",   "720:960",  "1680:720"};
  return {
      {"gen4_image", "Gen-4 Image", 8, ratios},
      {"gen4_image_turbo", "Gen-4 Image Turbo", 2, ratios},
      {"gemini_2.5_flash", "Gemini 2.5 Flash (via Runway)", 4, ratios},
  };
}

// Blocks until the image is saved or the flow fails, and returns what downloadImage returned. The
// key and the prompt are checked before the Generation is created, so a refused call returns
// without touching m_generation.
Result<std::string> RunwayService::GenerateImage(RunwayImageOpts opts) {
  RV_TRY(std::string key, getAPIKey());
  if (opts.promptText.empty()) return fail("prompt is required", ErrorCode::Invalid);
  // From here on a cancel reaches the flow, uploads included.
  Generation gen(m_generation, m_lifetime);
  runway::emitProgress("Preparing image request...", 5);

  std::string model = opts.model.empty() ? "gen4_image" : opts.model;
  Json body = Json::object();
  body["model"] = model;
  body["promptText"] = opts.promptText;
  body["ratio"] = opts.ratio.empty() ? "1920:1080" : opts.ratio;
  // A zero or negative seed means that none was chosen, so the field is left out of the request.
  if (opts.seed > 0) body["seed"] = opts.seed;
  if (!opts.referenceImagePath.empty()) {
    auto uri = prepareImage(gen.ctx(), key, opts.referenceImagePath);
    if (!uri) {
      // The context is asked before the error is passed on. Otherwise a cancel during an upload
      // would surface as a failed reference image instead of the Cancelled code.
      if (gen.ctx().done()) return fail("image generation cancelled", ErrorCode::Cancelled);
      return fail(uri.error().wrap("failed to prepare reference image"));
    }
    // The nested braces build an array holding one object, [{"uri": "..."}].
    body["referenceImages"] = Json::array({{{"uri", *uri}}});
  }
  // The callback runs inside submitTask, after the id has been accepted and before polling starts,
  // so capturing locals by reference is sound.
  return submitTask(gen, key, "/text_to_image", body, Flow::Image, [&](const std::string& id) {
    logf("[Runway] Image task submitted: {} (model={})", id, model);
    runway::emitProgress("Generating image...", 20);
  });
}

// The presence of a source image picks the endpoint, and with it the checks on model and ratio. As
// in the image flow, everything that can be refused from the options alone is refused before the
// Generation is created.
Result<std::string> RunwayService::GenerateVideo(RunwayGenerateOpts opts) {
  RV_TRY(std::string key, getAPIKey());
  if (opts.promptText.empty()) return fail("prompt is required", ErrorCode::Invalid);
  // Anything below 1 becomes 5 seconds and anything above 10 becomes 10: 0 gives 5, 7 stays 7, 30
  // gives 10.
  int64_t duration = opts.duration < 1 ? 5 : std::min<int64_t>(opts.duration, 10);
  std::string model = opts.model.empty() ? "gen4.5" : opts.model;
  std::string ratio = opts.ratio.empty() ? "1280:720" : opts.ratio;
  std::string endpoint = "/image_to_video";
  if (opts.imagePath.empty()) {
    endpoint = "/text_to_video";
    // The model has its default by now, so an empty option is tested as gen4.5 and passes.
    if (model == "gen4_turbo" || model == "gen3a_turbo")
      return failf("model {} requires a source image — switch to image-to-video mode or pick a different model", model);
    // A ratio such as 1104:832 is valid with an image but not for text alone, so it is replaced
    // rather than refused. With an image the ratio is sent as given.
    if (ratio != "1280:720" && ratio != "720:1280") ratio = "1280:720";
  }
  Generation gen(m_generation, m_lifetime);
  runway::emitProgress("Preparing request...", 5);

  Json body = Json::object();
  body["model"] = model;
  body["promptText"] = opts.promptText;
  body["ratio"] = ratio;
  body["duration"] = duration;
  if (opts.seed > 0) body["seed"] = opts.seed;
  if (!opts.imagePath.empty()) {
    auto uri = prepareImage(gen.ctx(), key, opts.imagePath);
    if (!uri) {
      if (gen.ctx().done()) return fail("video generation cancelled", ErrorCode::Cancelled);
      return fail(uri.error().wrap("failed to prepare image"));
    }
    body["promptImage"] = *uri;
  }
  return submitTask(gen, key, endpoint, body, Flow::Video, [&](const std::string& id) {
    logf("[Runway] Task submitted: {} (model={}, endpoint={})", id, model, endpoint);
    runway::emitProgress("Waiting in queue...", 10);
  });
}

// Changes an existing video according to a prompt, with an optional reference image. The model is
// fixed, and neither ratio nor duration is sent.
Result<std::string> RunwayService::GenerateVideoRefinement(RunwayVideoRefineOpts opts) {
  RV_TRY(std::string key, getAPIKey());
  if (opts.videoPath.empty()) return fail("video path is required", ErrorCode::Invalid);
  if (opts.promptText.empty()) return fail("prompt is required", ErrorCode::Invalid);
  Generation gen(m_generation, m_lifetime);
  runway::emitProgress("Preparing video...", 3);

  // The required video is prepared before the optional image, so a video that cannot be used ends
  // the flow before the image is opened.
  auto videoUri = prepareVideo(gen.ctx(), key, opts.videoPath);
  if (!videoUri) {
    if (gen.ctx().done()) return fail("video refinement cancelled", ErrorCode::Cancelled);
    return fail(videoUri.error().wrap("failed to prepare video"));
  }
  Json body = Json::object();
  body["model"] = "gen4_aleph";
  body["videoUri"] = *videoUri;
  body["promptText"] = opts.promptText;
  if (opts.seed > 0) body["seed"] = opts.seed;
  if (!opts.referenceImagePath.empty()) {
    auto uri = prepareImage(gen.ctx(), key, opts.referenceImagePath);
    if (!uri) {
      if (gen.ctx().done()) return fail("video refinement cancelled", ErrorCode::Cancelled);
      return fail(uri.error().wrap("failed to prepare reference image"));
    }
    // Here each reference also carries a type, unlike the referenceImages entries of the image
    // flow.
    body["references"] = Json::array({{{"type", "image"}, {"uri", *uri}}});
  }
  return submitTask(gen, key, "/video_to_video", body, Flow::Refinement, [&](const std::string& id) {
    logf("[Runway] Refinement task submitted: {} (gen4_aleph)", id);
    runway::emitProgress("Waiting in queue...", 10);
  });
}

// Posts the task, records its id, then polls and downloads, so the return value is the final
// result and not the task id. The callback lets each flow log and report progress in its own words
// once the id is known.
Result<std::string> RunwayService::submitTask(Generation& gen, const std::string& key, const std::string& endpoint,
                                              const Json& body, Flow flow,
                                              const std::function<void(const std::string&)>& submitted) {
  // The rows are picked by the numeric value of flow, so their order must match the order of the
  // Flow enumerators: image, video, refinement.
  static const FlowTexts kTexts[] = {
      {"Submitting image task...", "image generation cancelled",
       "no task ID returned — image generation may not be available"},
      {"Submitting generation task...", "video generation cancelled",
       "no task ID returned — generation may not be available"},
      {"Submitting refinement task...", "video refinement cancelled",
       "no task ID returned — refinement may not be available"},
  };
  const FlowTexts& texts = kTexts[static_cast<int>(flow)];
  runway::emitProgress(texts.submitting, 8);

  // The job limit starts here and covers submission, polling and download.
  Context job = Context::withTimeout(gen.ctx(), m_options.jobLimit);
  // Cancels the job context on every way out, so the time limit does not outlive the flow. It is
  // declared after job and therefore destroyed before it, which keeps the reference valid.
  struct EndJob {
    Context& ctx;
    ~EndJob() { ctx.cancel(); }
  } endJob{job};

  net::Request req = m_client.request("POST", m_client.base() + endpoint, key, &body, runway::kMaxReplyBytes);
  // This bounds the single request, while the job context bounds the whole flow.
  req.timeout = m_options.requestTimeout;
  auto res = net::perform(job, req);
  if (!res) {
    // The job context also ends when the job limit passes, so a limit reached during submission
    // gives this text too.
    if (job.done()) return fail(std::string(texts.cancelled), ErrorCode::Cancelled);
    return fail(res.error().wrap("API request failed"));
  }
  if (res->status != 200 && res->status != 201) return fail(handleRunwayError(res->status, res->body));

  auto decoded = runway::decodeReply<runway::TaskCreation>(res->body);
  if (!decoded) return fail(fmt::format("failed to parse task response: {}", decoded.error().message()));
  const runway::TaskCreation& created = *decoded;
  if (created.id.empty()) return fail(std::string(texts.noTask));
  // The id becomes part of every poll and of the cancel address.
  if (!runway::validTaskId(created.id))
    return fail(fmt::format("invalid task ID returned: {}", goQuote(runway::providerText(created.id))),
                ErrorCode::Invalid);
  // Stored before polling begins, because CancelGeneration reads the id from here to tell the
  // provider to stop. Until then a cancel can only end the local work.
  gen.setTask(created.id);
  submitted(created.id);
  // Refinement yields a video, so it shares the video path.
  return flow == Flow::Image ? pollImageTask(job, key, created.id) : pollTask(job, key, created.id);
}

namespace {

// An output address from a task reply: only what the client may fetch.
Result<void> checkOutputAddress(const std::string& address, std::string_view what) {
  // An address that does not parse, or has a scheme other than http or https, is refused before a
  // request is built. The error shows the address only in redacted form.
  auto parts = net::parseURL(address);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
    return fail(fmt::format("failed to create download request: unusable {} address {}", what,
                            goQuote(net::redactURL(runway::providerText(address)))),
                ErrorCode::Invalid);
  return {};
}

}  // namespace

// Holds the whole image in memory, up to maxImageDownloadBytes, and then hands the bytes to
// saveGenerated. Videos are streamed to disk instead.
Result<std::string> RunwayService::downloadImage(const Context& ctx, const std::string& address) {
  RV_CHECK(checkOutputAddress(address, "image"));
  // No API header: output addresses belong to a storage host.
  net::Request req;
  req.url = address;
  req.timeout = m_options.requestTimeout;
  req.maxBodyBytes = m_options.maxImageDownloadBytes;
  auto res = net::perform(ctx, req);
  if (!res) return fail(res.error().wrap("failed to download image"));
  if (res->status != 200) return failf("image download failed with status {}", res->status);
  if (res->body.empty()) return fail("failed to read image data: the download was empty");

  // The extension follows the Content-Type header and falls back to png. A substring search is
  // used so that parameters after the type do not matter: "image/jpeg; q=1" still gives jpg.
  std::string ext = "png";
  if (res->contentType.find("jpeg") != std::string::npos) ext = "jpg";
  else if (res->contentType.find("webp") != std::string::npos) ext = "webp";
  auto saved = providers::saveGenerated(outputs(), kRunwayOrigin, fmt::format("runway_image_{}.{}", providers::unixMillis(), ext),
                                        res->body);
  if (!saved) return fail(saved.error().wrap("failed to save image"));
  // Sent only after the save has succeeded, so a finished progress bar means the file exists.
  runway::emitProgress("Done", 100, true);
  logf("[Runway] Image saved to: {}", *saved);
  return saved;
}

// Runs the download inside the writer that saveGenerated calls with the path to fill, so the
// request is not sent until the output place is ready.
Result<std::string> RunwayService::downloadVideo(const Context& ctx, const std::string& address) {
  RV_CHECK(checkOutputAddress(address, "video"));
  net::Request req;
  req.url = address;
  req.timeout = m_options.requestTimeout;
  req.maxBodyBytes = m_options.maxVideoDownloadBytes;

  // Streamed into the new output folder; a failure removes the folder.
  bool downloadFailed = false;
  auto download = [&](const std::string& path) -> Result<void> {
    // O_EXCL makes the open fail if the path already exists, so an earlier result is never
    // overwritten.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const int fd = file.fd;
    if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno).wrap("failed to save video"));
    // The body goes straight to the descriptor, which is why the emptiness test below looks at
    // bodyBytes and not at body.
    req.sink = net::fileSink(fd);
    auto res = net::perform(ctx, req);
    if (!res) {
      // A disk failure is told from a network failure by this piece of the message. If the wording
      // of the sink's write error changes, disk failures will be reported as failed downloads.
      if (res.error().message().find("write download") != std::string::npos)
        return fail(res.error().wrap("failed to save video"));
      return fail(res.error().wrap("failed to download video"));
    }
    // The body may already have been written by now, even that of an error page. Returning a
    // failure is what keeps it from being stored as a video.
    if (res->status != 200) return failf("video download failed with status {}", res->status);
    if (res->bodyBytes == 0) return fail("failed to read video data: the download was empty");
    // Write errors that the system has held back appear here, while the result can still be
    // refused.
    if (::fsync(fd) != 0) return fail(errnoError("sync video", errno).wrap("failed to save video"));
    // Closed by hand because an error from close would be lost in the destructor.
    if (file.closeNow() != 0) return fail(errnoError("close video", errno).wrap("failed to save video"));
    return {};
  };
  // Remembers whether the failure came from the download itself or from the work saveGenerated
  // does around it.
  auto writer = [&](const std::string& path) -> Result<void> {
    auto r = download(path);
    downloadFailed = !r;
    return r;
  };
  const std::string name = fmt::format("runway_{}.mp4", providers::unixMillis());
  auto saved = providers::saveGenerated(outputs(), kRunwayOrigin, name, writer);
  if (!saved) {
    // Errors from download already say whether saving or downloading failed, so they get no second
    // prefix.
    if (downloadFailed) return saved;
    return fail(saved.error().wrap("failed to save video"));
  }
  runway::emitProgress("Done", 100, true);
  logf("[Runway] Video saved to: {}", *saved);
  return saved;
}

}  // namespace rv
