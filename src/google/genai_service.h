// GenAIService: images (Imagen, Gemini image models) and videos (Veo) from
// Google's Generative Language API with the user's own key, every result saved
// under DataDir()/generated with its provenance receipt.
//
// Every call to the provider goes through src/net with the key in the
// `x-goog-api-key` header (never in an address), to the API base from
// REELVANE_GOOGLE_API_BASE or the public v1beta base. Progress goes out as
// "genai:progress" {status, percent, done}; provider errors as "genai:error"
// {message, code} and as the call's error.
//
// Operations: each generation runs on its caller's bridge thread under a
// Context with its own limit (120 s for an image call, 300 s for a whole Veo
// job), a child of the service's lifetime. The cancel handle of the operation
// started last is kept; CancelGeneration ends it, an operation clears it on
// return only if it is still its own, and ServiceShutdown ends every running
// operation (the lifetime context) and refuses new ones.
//
// Threads: any bridge thread, several at once. One mutex guards the cancel
// handle only; nothing is held while a request runs; events are emitted
// outside it.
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
#include "google/omni_store.h"
#include "providers/providers.h"

namespace rv {

class PreferencesService;

// One generated image.
struct GenAIResult {
  std::string filePath;  // absolute path of the saved file
  std::string mimeType;  // as the provider reported it
};
RV_JSON_RECORD(GenAIResult, filePath, mimeType)

struct ImageGenOpts {
  std::string model;  // empty: "gemini-3.1-flash-image"
  std::string aspectRatio;
  int64_t numResults = 0;
  std::string negativePrompt;
  std::string outputFormat;  // "png", "jpeg", ...; empty: png
};
RV_JSON_RECORD(ImageGenOpts, model, aspectRatio, numResults, negativePrompt, outputFormat)
using ImageEditOpts = ImageGenOpts;

struct ImageModel {
  std::string id;
  std::string name;
  std::string description;
  int64_t maxResults = 0;
  std::vector<std::string> aspectRatios;
  bool supportsEdit = false;
  bool supportsImage = false;
};
RV_JSON_RECORD(ImageModel, id, name, description, maxResults, aspectRatios, supportsEdit, supportsImage)

struct VideoGenOpts {
  std::string aspectRatio;  // empty: not sent
  int64_t duration = 0;     // seconds; 0: not sent, else clamped into 4..8
  std::string model;        // id or alias; empty: "veo-3.1-generate-preview"
};
RV_JSON_RECORD(VideoGenOpts, aspectRatio, duration, model)

struct VideoModel {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> aspectRatios;
  std::vector<int64_t> durations;
};
RV_JSON_RECORD(VideoModel, id, name, description, aspectRatios, durations)

// A generation of the multi-turn video mode, from the front end.
struct OmniGenerateRequest {
  std::string prompt;
  std::vector<OmniReference> references;
  int64_t durationSec = 0;     // outside 1..10: 10
  std::string aspectRatio;     // empty: "9:16"
  std::string negativePrompt;  // not sent when empty
  bool useAvatar = false;
  std::string conversationId;  // empty: a new conversation
};
RV_JSON_RECORD(OmniGenerateRequest, prompt, references, durationSec, aspectRatio, negativePrompt, useAvatar,
               conversationId)

struct OmniEditTurn {
  std::string conversationId;
  std::string instruction;
};
RV_JSON_RECORD(OmniEditTurn, conversationId, instruction)

struct OmniGenerateResult {
  std::string conversationId;
  int64_t turnIndex = 0;
  std::string filePath;
  std::string mimeType;
};
RV_JSON_RECORD(OmniGenerateResult, conversationId, turnIndex, filePath, mimeType)

inline constexpr std::string_view kOmniOrigin = "Google Gemini Omni";

// The public v1beta base of the Generative Language API.
inline constexpr std::string_view kDefaultGoogleAPIBase = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGenAIOrigin = "reelvane-genai";

struct GenAIServiceOptions {
  // Empty: REELVANE_GOOGLE_API_BASE when set, else kDefaultGoogleAPIBase.
  std::string apiBase;
  // Where results go; empty: DataDir()/generated.
  std::string outputRoot;
  std::chrono::milliseconds imageCallLimit{120'000};
  std::chrono::milliseconds videoJobLimit{300'000};
  // Zero: the build's (build::providerTimes(), 5 s). Used by Veo and Omni
  // polls alike.
  std::chrono::milliseconds pollInterval{0};
  // A whole Omni job (submit, polls, download). Zero: the build's (300 s).
  std::chrono::milliseconds omniJobLimit{0};
  // The conversation store; empty: omniStorePath().
  std::string omniStorePath;
  // The private folder of the Omni videos; empty: DataDir()/omni.
  std::string omniDir;
  // Told the path of every saved result before the call returns it, so the
  // caller can let the web view preview it (the media allow-list).
  std::function<void(const std::string&)> allowOutput;
};

class GenAIService : public Service {
public:
  // Neither pointer is owned; both must outlive the service. `prefs` is the
  // source of the key; `fileAccess` may be null (acquire then always works).
  GenAIService(PreferencesService* prefs, fileaccess::Manager* fileAccess, GenAIServiceOptions options = {});
  ~GenAIService() override;

  std::string_view serviceName() const override { return "GenAIService"; }
  void bindMethods(MethodTable& table) override;
  Result<void> ServiceStartup(const Context& ctx) override;
  // Ends every running operation; later ones fail as cancelled.
  Result<void> ServiceShutdown() override;

  // --- bridge methods ---
  void CancelGeneration();
  Result<std::vector<GenAIResult>> GenerateImage(std::string prompt, ImageGenOpts opts);
  Result<std::vector<GenAIResult>> EditImage(std::string sourcePath, std::string prompt, std::string maskPath,
                                             ImageEditOpts opts);
  Result<std::vector<GenAIResult>> GenerateImageVariation(std::string sourcePath, std::string prompt,
                                                          ImageGenOpts opts);
  std::vector<ImageModel> GetAvailableImageModels() const;
  Result<std::string> GenerateVideoFromText(std::string prompt, VideoGenOpts opts);
  Result<std::string> GenerateVideoFromImage(std::string imagePath, std::string prompt, VideoGenOpts opts);
  std::vector<VideoModel> GetAvailableVideoModels() const;
  Result<OmniGenerateResult> GenerateOmniVideo(OmniGenerateRequest request);
  Result<OmniGenerateResult> EditOmniVideo(OmniEditTurn turn);
  Result<OmniConversationList> ListOmniConversations();
  // Removes the record, then the videos of its turns that lie in the Omni
  // folder and no other conversation names; nothing outside that folder.
  Result<void> DeleteOmniConversation(std::string id);

  // --- shared by the flows (and Omni later) ---
  // The Google key, or "Google API key not configured — set it in Settings".
  [[nodiscard]] Result<std::string> getAPIKey();
  // The file-access manager's Acquire, or a release that does nothing.
  [[nodiscard]] Result<fileaccess::Release> acquire(const std::vector<std::string>& paths);
  // Maps a provider failure to its text, emits "genai:error" and returns the error.
  Error handleAPIError(long status, std::string_view body);

  const std::string& apiBase() const { return m_client.base(); }

private:
  using Operation = providers::Generation;

  Result<std::vector<GenAIResult>> generateWithImagen(const std::string& prompt, const ImageGenOpts& opts);
  Result<std::vector<GenAIResult>> generateWithGeminiImage(const std::string& sourcePath, std::string prompt,
                                                           std::string model, const std::string& aspect,
                                                           const std::string& negative, const std::string& mode);
  Result<std::vector<GenAIResult>> parseGeminiImageResponse(std::string_view body, const std::string& mode);
  Result<std::string> submitVeoJob(const std::string& key, const std::string& model, const Json& body);
  Result<std::string> pollVeoOperation(const Context& ctx, const std::string& key, const std::string& operation);
  Result<std::string> downloadVeoVideo(const Context& ctx, const std::string& key, const std::string& uri);
  // What the flows save goes through providers::saveGenerated with these.
  providers::Outputs outputs() const { return {m_options.outputRoot, m_options.allowOutput}; }

  struct OmniVideo {
    std::string path;
    std::string mimeType;
  };
  std::vector<std::string> omniAccessPaths(const std::vector<OmniReference>& refs, bool avatar);
  Result<void> appendAvatarReferences(Json& body, bool avatar);
  Result<OmniVideo> submitOmniJob(const std::string& key, const std::string& modelPath, const Json& body,
                                  const std::string& id);
  Result<OmniVideo> pollOmniOperation(const Context& ctx, const std::string& key, const std::string& name,
                                      const std::string& id);
  Result<std::string> downloadOmniVideo(const Context& ctx, const std::string& address, const std::string& key);
  Result<std::string> omniSaveVideo(std::string_view bytes);
  Result<std::string> omniFolder();
  Error omniEnded(const Context& ctx) const;
  void removeOmniVideos(const OmniConversation& removed);
  // Appends the turn, emits "omni:turn-complete" and the "done" progress;
  // the turn's index (-1 when the conversation is gone).
  int64_t recordOmniTurn(const std::string& id, const std::string& prompt, const std::string& path,
                         std::string_view what);

  PreferencesService* m_prefs;
  fileaccess::Manager* m_fileAccess;
  GenAIServiceOptions m_options;
  providers::Client m_client;
  std::string m_omniStorePath;
  std::string m_omniDir;
  Context m_lifetime = Context::withCancel(Context::background());

  providers::GenerationSlot m_generation;
};

// Helpers of the flows, public for tests.
namespace genai {
// Veo model aliases ("veo-3" -> "veo-3.1-generate-preview", ...); other ids unchanged.
std::string resolveVeoModel(const std::string& model);
// "image/jpeg" for .jpg/.jpeg, "image/webp" for .webp, else "image/png" (by the one media-type table).
std::string imageMimeFromPath(std::string_view path);
// The poll percentage: min(95, 15 + n / 60 * 80).
double pollPercent(int poll);
// An operation name from a reply is only ever [A-Za-z0-9._/-], without ".."
// and without a leading '/'.
bool validOperationName(std::string_view name);

// The MIME type of a reference file by kind and extension (the one media-type
// table, narrowed to the types each kind is sent as).
std::string omniGuessMime(std::string_view kind, std::string_view path);
// Every non-text reference names an existing, non-empty file.
[[nodiscard]] Result<void> omniValidateReferences(const std::vector<OmniReference>& refs);
// The request parts of the references, in order: texts, and files inline
// (size checked before reading: at most 20 MiB each).
[[nodiscard]] Result<Json> omniReferencesToInlineParts(const std::vector<OmniReference>& refs);
[[nodiscard]] Result<Json> buildOmniGenerateBody(const std::string& prompt, const std::vector<OmniReference>& refs,
                                                 int64_t durationSec, const std::string& aspectRatio,
                                                 const std::string& negativePrompt);
[[nodiscard]] Result<Json> buildOmniEditBody(const std::string& instruction, const std::string& previous,
                                             const OmniConversation& conv);
}  // namespace genai

}  // namespace rv
