// RunwayService: images, videos and refinements of the user's own videos from
// Runway's hosted models with the user's own key, every result saved under
// DataDir()/generated with its provenance receipt.
//
// Every generation follows one pattern: prepare the local inputs (an inline
// data: address, or an upload: POST /uploads, then a PUT of the file streamed
// from disk), submit a task, poll it, download the first output. Every call
// to the API goes through src/net with `Authorization: Bearer <key>` and
// `X-Runway-Version` as credential headers, so they reach only the API base
// (REELVANE_RUNWAY_API_BASE, else the public /v1 base); the upload target and
// the output addresses get no API header at all. Progress goes out as
// "runway:progress" {status, percent, done}.
//
// Operations: a generation's cancellable context exists from the start of the
// method (a child of the service's lifetime), so a cancel during an upload
// stops it and nothing is submitted; the job limit (300 s) starts at
// submission and covers submission, polling and download. The handle of the
// generation started last is kept with its task id; CancelGeneration ends it
// and asks Runway to cancel that task (a bounded request); a generation clears
// the handle on return only if it is still its own. ServiceShutdown does the
// same and refuses later generations.
//
// Threads: any bridge thread, several at once. One mutex guards the handle
// only; nothing is held while a request runs; events are emitted outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/service.h"
#include "fileaccess/manager.h"
#include "providers/providers.h"

namespace rv {

class PreferencesService;

struct RunwayImageOpts {
  std::string model;      // empty: "gen4_image"
  std::string promptText;
  std::string ratio;      // "W:H"; empty: "1920:1080"
  int64_t seed = 0;       // sent only when > 0
  std::string referenceImagePath;
};
RV_JSON_RECORD(RunwayImageOpts, model, promptText, ratio, seed, referenceImagePath)

struct RunwayGenerateOpts {
  std::string model;      // empty: "gen4.5"
  std::string promptText;
  std::string imagePath;  // set: image to video
  std::string ratio;      // empty: "1280:720"
  int64_t duration = 0;   // seconds; < 1 is sent as 5, > 10 as 10
  int64_t seed = 0;
};
RV_JSON_RECORD(RunwayGenerateOpts, model, promptText, imagePath, ratio, duration, seed)

struct RunwayVideoRefineOpts {
  std::string videoPath;
  std::string promptText;
  std::string referenceImagePath;
  int64_t seed = 0;
};
RV_JSON_RECORD(RunwayVideoRefineOpts, videoPath, promptText, referenceImagePath, seed)

struct RunwayModel {
  std::string id;
  std::string name;
  int64_t creditsPerSec = 0;
  bool requiresImage = false;
  bool supportsTextOnly = false;
  std::vector<std::string> ratios;          // empty: sent as null
  std::vector<std::string> ratiosTextOnly;  // empty: sent as null
  int64_t maxDuration = 0;
};
void to_json(Json& j, const RunwayModel& m);

struct RunwayImageModel {
  std::string id;
  std::string name;
  int64_t creditsPerGen = 0;
  std::vector<std::string> ratios;
};
RV_JSON_RECORD(RunwayImageModel, id, name, creditsPerGen, ratios)

inline constexpr std::string_view kDefaultRunwayAPIBase = "https://api.dev.runwayml.com/v1";
inline constexpr std::string_view kRunwayAPIVersion = "2024-11-06";
inline constexpr std::string_view kRunwayOrigin = "reelvane-runway";

// Inline data: addresses up to these base64 lengths; larger inputs are uploaded.
inline constexpr int64_t kMaxInlineImageChars = 5 * 1024 * 1024;
inline constexpr int64_t kMaxInlineVideoChars = 12 * 1024 * 1024;
// Runway takes uploads up to 200 MB; a larger input is refused before anything is sent.
inline constexpr int64_t kMaxUploadBytes = 200 * 1000 * 1000;

struct RunwayServiceOptions {
  // Empty: REELVANE_RUNWAY_API_BASE when set, else kDefaultRunwayAPIBase.
  std::string apiBase;
  // Where results go; empty: DataDir()/generated.
  std::string outputRoot;
  // Zero: the build's (build::providerTimes(), 5 s and 300 s).
  std::chrono::milliseconds pollInterval{0};
  std::chrono::milliseconds jobLimit{0};
  // Each API request (the service's client limit).
  std::chrono::milliseconds requestTimeout{300'000};
  // The PUT of an upload, outside every generation limit (stalls end sooner).
  std::chrono::milliseconds uploadTimeout{3'600'000};
  // The task-cancel request of CancelGeneration and ServiceShutdown.
  std::chrono::milliseconds cancelTimeout{10'000};
  // Result downloads; an image is held in memory, a video streams to disk.
  size_t maxImageDownloadBytes = size_t{64} << 20;
  size_t maxVideoDownloadBytes = size_t{2} << 30;
  // Told the path of every saved result before the call returns it, so the
  // caller can let the web view preview it (the media allow-list).
  std::function<void(const std::string&)> allowOutput;
};

class RunwayService : public Service {
public:
  // Neither pointer is owned; both must outlive the service. `prefs` is the
  // source of the key; `fileAccess` may be null (acquire then grants nothing
  // and releases nothing).
  RunwayService(PreferencesService* prefs, fileaccess::Manager* fileAccess, RunwayServiceOptions options = {});
  ~RunwayService() override;

  std::string_view serviceName() const override { return "RunwayService"; }
  void bindMethods(MethodTable& table) override;
  Result<void> ServiceStartup(const Context& ctx) override;
  // CancelGeneration, then every later generation fails as cancelled.
  Result<void> ServiceShutdown() override;

  // --- bridge methods ---
  // Ends the generation started last and, when it has a task, asks Runway to
  // cancel it (bounded by cancelTimeout). Does nothing while idle.
  void CancelGeneration();
  // GET /organization with `key`: true for 200, false for 401/403.
  Result<bool> ValidateAPIKey(std::string key);
  Result<int64_t> GetCreditBalance();
  std::vector<RunwayModel> GetAvailableModels() const;
  std::vector<RunwayImageModel> GetAvailableImageModels() const;
  // Each blocks until the result is saved and returns its path.
  Result<std::string> GenerateImage(RunwayImageOpts opts);
  Result<std::string> GenerateVideo(RunwayGenerateOpts opts);
  Result<std::string> GenerateVideoRefinement(RunwayVideoRefineOpts opts);

  // --- shared by the flows ---
  // The Runway key, or "Runway API key not configured — set it in Settings".
  [[nodiscard]] Result<std::string> getAPIKey();
  // The file-access manager's Acquire, or a release that does nothing.
  [[nodiscard]] Result<fileaccess::Release> acquire(const std::vector<std::string>& paths);
  // A local file as an input address: "data:<type>;base64,..." when its
  // base64 text fits the inline limit, else uploaded (bound to ctx) and
  // referenced by its runway:// address.
  [[nodiscard]] Result<std::string> prepareImage(const Context& ctx, const std::string& key, const std::string& path);
  [[nodiscard]] Result<std::string> prepareVideo(const Context& ctx, const std::string& key, const std::string& path);
  // Polls until the task ends and returns the saved result's path.
  [[nodiscard]] Result<std::string> pollImageTask(const Context& ctx, const std::string& key, const std::string& id);
  [[nodiscard]] Result<std::string> pollTask(const Context& ctx, const std::string& key, const std::string& id);
  // The error text of a failed API answer; a 429 also sends the final
  // progress event "Rate limited — please wait".
  Error handleRunwayError(long status, std::string_view body);
  [[nodiscard]] Result<std::string> downloadImage(const Context& ctx, const std::string& address);
  [[nodiscard]] Result<std::string> downloadVideo(const Context& ctx, const std::string& address);

  const std::string& apiBase() const { return m_client.base(); }

private:
  using Generation = providers::Generation;
  enum class Flow { Image, Video, Refinement };
  enum class Media { Image, Video };

  Result<std::string> prepareMedia(const Context& ctx, const std::string& key, const std::string& path, Media media);
  Result<std::string> upload(const Context& ctx, const std::string& key, int fd, int64_t size,
                             const std::string& mimeType, const std::string& path, Media media);
  Result<std::string> submitTask(Generation& gen, const std::string& key, const std::string& endpoint,
                                 const Json& body, Flow flow, const std::function<void(const std::string&)>& submitted);
  Result<std::string> pollAs(const Context& ctx, const std::string& key, const std::string& id, Media media);
  // What the flows save goes through providers::saveGenerated with these.
  providers::Outputs outputs() const { return {m_options.outputRoot, m_options.allowOutput}; }
  void cancelTask(const std::string& key, const std::string& taskId);

  PreferencesService* m_prefs;
  fileaccess::Manager* m_fileAccess;
  RunwayServiceOptions m_options;
  providers::Client m_client;
  Context m_lifetime = Context::withCancel(Context::background());

  providers::GenerationSlot m_generation;  // with the task id once submitted
};

namespace runway {
// Media types by lower-cased extension: .jpg/.jpeg/.webp, else image/png;
// .avi/.mkv/.mov/.webm, else video/mp4.
std::string imageMimeType(std::string_view path);
std::string videoMimeType(std::string_view path);
// A task or upload id from a reply goes into addresses: [A-Za-z0-9_-]{1,128}.
bool validTaskId(std::string_view id);
}  // namespace runway

}  // namespace rv
