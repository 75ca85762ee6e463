// Omni: multi-turn video generation and editing with "gemini-omni-flash".
// A generation or an edit submits a long-running job, polls it within a
// budget of consecutive failures, takes the video inline or downloads it,
// saves it with its receipt in the private Omni folder and records the turn
// in the conversation store.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/utf8.h"
#include "google/genai_service.h"
#include "google/internal.h"
#include "prefs/preferences_service.h"
#include "provenance/provenance.h"

namespace rv {

namespace {

namespace fs = std::filesystem;

// Both paths are joined to the API base with a slash by submitOmniJob, so they carry no leading
// slash.
constexpr std::string_view kOmniGeneratePath = "models/gemini-omni-flash:predictLongRunning";
constexpr std::string_view kOmniEditPath = "models/gemini-omni-flash:editVideoLongRunning";
constexpr std::string_view kDeveloperDocs = "https://ai.google.dev/gemini-api/docs/models";
constexpr int kMaxImageReferences = 5;
// Handed to pollEvery as the limit for failed polls. Only steps returned as Step::failed are
// charged to it, which are transport errors and HTTP 5xx replies.
constexpr int kPollFailureBudget = 5;
// Measured on the raw file, before Base64. The value is 20971520 bytes, and a file of exactly that
// size is still accepted.
constexpr int64_t kMaxInlineReferenceBytes = 20 * 1024 * 1024;
constexpr int64_t kWarnInlineReferenceBytes = 5 * 1024 * 1024;
constexpr size_t kMaxDownloadErrorBody = 1024;

// The factor is 1/1048576, so the result is in binary megabytes: 5242880 bytes give 5.0. This
// matches the limits above, which are multiples of 1024 * 1024.
double megabytes(int64_t bytes) { return static_cast<double>(bytes) * 9.5367431640625e-7; }

// A reply body for a log line: valid UTF-8, at most `max` bytes, marked when cut.
std::string cutBody(std::string_view body, size_t max) {
  std::string text = genai::providerText(body, max);
  // The marker depends on the length of the raw body and is added after the cut, so a marked text
  // can exceed max by the 14 characters of the marker.
  if (body.size() > max) text += "...(truncated)";
  return text;
}

// The same text goes out as both "message" and "status". The "done" field is derived from the
// phase, so only the exact phase "done" marks the job as finished, whatever the percentage.
void emitOmniProgress(const std::string& id, std::string_view phase, std::string_view message, double percent) {
  Json payload = Json::object();
  payload["conversationId"] = id;
  payload["phase"] = phase;
  payload["percent"] = percent;
  payload["message"] = message;
  payload["status"] = message;
  payload["done"] = phase == "done";
  EmitToFrontend("omni:progress", payload);
}

void emitOmniError(const std::string& id, std::string_view message) {
  Json payload = Json::object();
  payload["conversationId"] = id;
  payload["message"] = message;
  EmitToFrontend("omni:error", payload);
}

// Announces the failure and hands it back for returning.
std::unexpected<Error> announce(const std::string& id, Error e) {
  // The message is sent before the error is moved into the return value. After the move its text
  // could no longer be relied on.
  emitOmniError(id, e.message());
  return std::unexpected(std::move(e));
}


}  // namespace

namespace genai {

// The declared kind picks the family and the path only chooses within it. A path that is not
// recognised gets the family's fallback: WAV for audio, PNG for images, MP4 for video. An image
// reference therefore never goes out with a video type, even if its path ends in .mp4.
std::string omniGuessMime(std::string_view kind, std::string_view path) {
  if (kind == "audio") {
    // An .aac file has always been sent as audio/mp4 (as .m4a is).
    std::string type = MediaMimeTypeAmong(path, {"audio/mpeg", "audio/ogg", "audio/aac", "audio/mp4"}, "audio/wav");
    return type == "audio/aac" ? "audio/mp4" : type;
  }
  if (kind == "image") return MediaMimeTypeAmong(path, {"image/gif", "image/jpeg", "image/webp"}, "image/png");
  if (kind == "video") return MediaMimeTypeAmong(path, {"video/quicktime", "video/webm"}, "video/mp4");
  return "application/octet-stream";
}

// Cheap checks made before a conversation is resolved or anything is read, stopping at the first
// bad reference. Size limits are not checked here but in omniReferencesToInlineParts.
Result<void> omniValidateReferences(const std::vector<OmniReference>& refs) {
  for (const auto& r : refs) {
    if (r.kind == "text") continue;
    if (r.filePath.empty()) return failf("{} reference has no file path", r.kind);
    struct stat st {};
    if (::stat(r.filePath.c_str(), &st) != 0) {
      // errno is copied at once, because later calls such as the string formatting may overwrite
      // it.
      int err = errno;
      if (err == ENOENT) return fail(fmt::format("{} reference does not exist: {}", r.kind, r.filePath), ErrorCode::NotFound);
      return fail(errnoError(fmt::format("stat {}", r.filePath), err)
                      .wrap(fmt::format("cannot access {} reference {}", r.kind, r.filePath)));
    }
    // The size says something about emptiness only for regular files, so a path of another sort
    // passes this check.
    if (S_ISREG(st.st_mode) && st.st_size == 0)
      return fail(fmt::format("{} reference is empty: {}", r.kind, r.filePath), ErrorCode::Invalid);
  }
  return {};
}

// Turns references into request parts in their given order, holding each file in memory as Base64.
// The first file that is too large or unreadable fails the whole conversion, while empty texts,
// unknown kinds and missing paths are left out. The result can thus hold fewer parts than there
// were references.
Result<Json> omniReferencesToInlineParts(const std::vector<OmniReference>& refs) {
  Json parts = Json::array();
  for (const auto& r : refs) {
    if (r.kind == "text") {
      if (!r.text.empty()) parts.push_back({{"text", r.text}});
      continue;
    }
    if (r.kind != "image" && r.kind != "audio" && r.kind != "video") {
      logf("[Omni] Skipping unknown reference kind: {}", goQuote(r.kind));
      continue;
    }
    // GenerateOmniVideo has already refused such a reference through omniValidateReferences. Edits
    // do not run that validation on the stored references, so here the entry is passed over.
    if (r.filePath.empty()) continue;
    auto tooLarge = [&](int64_t size) {
      return fail(fmt::format("{} reference {} is {:.1f} MB — exceeds the 20 MB inline limit; trim or compress before "
                              "uploading",
                              r.kind, baseName(r.filePath), megabytes(size)),
                  ErrorCode::Invalid);
    };
    // The size is known before anything is read, so a huge file is refused
    // without holding it in memory.
    struct stat st {};
    if (::stat(r.filePath.c_str(), &st) != 0)
      return fail(errnoError(fmt::format("open {}", r.filePath), errno)
                      .wrap(fmt::format("failed to read reference {}", r.filePath)));
    // Only a regular file has a meaningful size at this point. Anything else is measured after
    // reading, by the second check below.
    if (S_ISREG(st.st_mode) && st.st_size > kMaxInlineReferenceBytes) return tooLarge(st.st_size);
    auto data = readFile(r.filePath);
    if (!data) return fail(data.error().wrap(fmt::format("failed to read reference {}", r.filePath)));
    int64_t size = static_cast<int64_t>(data->size());
    if (size > kMaxInlineReferenceBytes) return tooLarge(size);  // it grew meanwhile
    // Only a warning: a file between 5 and 20 binary megabytes is still sent. Base64 adds a third,
    // so 15 MB on disk becomes about 20 MB in the request.
    if (size > kWarnInlineReferenceBytes)
      logf("[Omni] Warning: {} reference {} is {:.1f} MB; the API may reject very large inline payloads", r.kind,
           baseName(r.filePath), megabytes(size));
    // Only image, audio and video get this far, so omniGuessMime does not reach its generic
    // fallback type here.
    parts.push_back({{"inlineData", {{"mimeType", omniGuessMime(r.kind, r.filePath)}, {"data", base64Encode(*data)}}}});
  }
  return parts;
}

// The prompt is always the first part, even when it is empty because the request consists of
// references only. A prompt with two images gives three parts: text, image, image.
// appendAvatarReferences later adds to the same list, so it depends on the nesting built here.
Result<Json> buildOmniGenerateBody(const std::string& prompt, const std::vector<OmniReference>& refs,
                                   int64_t durationSec, const std::string& aspectRatio,
                                   const std::string& negativePrompt) {
  RV_TRY(Json inlineParts, omniReferencesToInlineParts(refs));
  Json parts = Json::array({{{"text", prompt}}});
  for (auto& p : inlineParts) parts.push_back(std::move(p));
  Json parameters = {{"aspectRatio", aspectRatio}, {"durationSeconds", durationSec}, {"personGeneration", "allow_adult"}};
  if (!negativePrompt.empty()) parameters["negativePrompt"] = negativePrompt;
  Json body = Json::object();
  body["instances"] = Json::array({{{"contents", Json::array({{{"role", "user"}, {"parts", std::move(parts)}}})}}});
  body["parameters"] = std::move(parameters);
  return body;
}

Result<Json> buildOmniEditBody(const std::string& instruction, const std::string& previous,
                               const OmniConversation& conv) {
  // The previous video is treated as an ordinary reference placed ahead of the stored ones. The
  // parts are therefore instruction, video, then references, and the video is subject to the same
  // inline size limit: one above it makes the edit fail before anything is submitted.
  std::vector<OmniReference> refs = {{"video", previous, ""}};
  if (conv.references) refs.insert(refs.end(), conv.references->begin(), conv.references->end());
  RV_TRY(Json inlineParts, omniReferencesToInlineParts(refs));
  Json parts = Json::array({{{"text", instruction}}});
  for (auto& p : inlineParts) parts.push_back(std::move(p));
  Json instance = Json::object();
  // Ties the edit to the stored conversation. The generate body has no such field.
  instance["conversationId"] = conv.id;
  instance["contents"] = Json::array({{{"role", "user"}, {"parts", std::move(parts)}}});
  Json body = Json::object();
  body["instances"] = Json::array({std::move(instance)});
  body["parameters"] = {
      {"aspectRatio", conv.aspectRatio}, {"durationSeconds", conv.durationSec}, {"personGeneration", "allow_adult"}};
  return body;
}

}  // namespace genai

// Collects the paths to acquire before files are opened. The avatar part mirrors the conditions in
// appendAvatarReferences; if that function starts reading another file, its path has to be added
// here too.
std::vector<std::string> GenAIService::omniAccessPaths(const std::vector<OmniReference>& refs, bool avatar) {
  std::vector<std::string> paths;
  for (const auto& r : refs)
    if (!r.filePath.empty()) paths.push_back(r.filePath);
  if (avatar && m_prefs) {
    OmniSettings s = m_prefs->GetOmniSettings();
    if (s.avatarEnabled) {
      if (!s.avatarRefImagePath.empty()) paths.push_back(s.avatarRefImagePath);
      if (!s.avatarRefAudioPath.empty()) paths.push_back(s.avatarRefAudioPath);
    }
  }
  return paths;
}

// Extends a body made by buildOmniGenerateBody in place, after the caller's own references. No
// avatar requested, no preferences, the avatar switched off or no files configured all count as
// success and leave the body unchanged.
Result<void> GenAIService::appendAvatarReferences(Json& body, bool avatar) {
  if (!avatar || !m_prefs) return {};
  OmniSettings s = m_prefs->GetOmniSettings();
  if (!s.avatarEnabled) return {};
  std::vector<OmniReference> refs;
  if (!s.avatarRefImagePath.empty()) refs.push_back({"image", s.avatarRefImagePath, ""});
  if (!s.avatarRefAudioPath.empty()) refs.push_back({"audio", s.avatarRefAudioPath, ""});
  if (refs.empty()) return {};
  RV_TRY(Json parts, genai::omniReferencesToInlineParts(refs));
  // A reference into the body, not a copy, so the parts and the flag below land in the request
  // itself. The conversion above runs first, so a file that cannot be read leaves the body
  // untouched.
  Json& content = body["instances"][0]["contents"][0];
  for (auto& p : parts) content["parts"].push_back(std::move(p));
  // Set only after at least one avatar file was attached.
  content["avatar"] = true;
  return {};
}

// Meant for a context that has already ended. It separates the time limit from a cancellation, and
// the code matters to callers: GenerateOmniVideo and EditOmniVideo leave Cancelled out of the log,
// but do log a Deadline.
Error GenAIService::omniEnded(const Context& ctx) const {
  auto err = ctx.err();
  if (err && err->is(ErrorCode::Deadline))
    return Error(fmt::format("Omni generation timed out after {}", goDuration(m_options.omniJobLimit)),
                 ErrorCode::Deadline);
  return Error("Omni generation cancelled", ErrorCode::Cancelled);
}

int64_t GenAIService::recordOmniTurn(const std::string& id, const std::string& prompt, const std::string& path,
                                     std::string_view what) {
  auto turn = appendOmniTurn(m_omniStorePath, id, prompt, path);
  // The video exists either way: a failure to record it is announced, and
  // the call still returns the video.
  if (!turn.saved) {
    logf("[Omni] Failed to persist {}: {}", what, turn.saved.error().message());
    emitOmniError(id, "Saved video, but failed to persist conversation history: " + turn.saved.error().message());
  }
  // Sent even if the history could not be stored, since the video file is there to be shown. The
  // turn is announced before the final "done" progress, so a listener knows the result path by the
  // time the job is reported as finished.
  EmitToFrontend("omni:turn-complete", Json{{"conversationId", id}, {"turnIndex", turn.index}, {"resultPath", path}});
  emitOmniProgress(id, "done", "Done", 100);
  return turn.index;
}

// Runs in a fixed order: check the request, acquire the files, validate them, resolve the
// conversation, build the body, run the job, record the turn. Failures before the conversation is
// resolved are announced under the id the caller asked for, or under an empty id when the key is
// missing; later ones use the resolved id.
Result<OmniGenerateResult> GenAIService::GenerateOmniVideo(OmniGenerateRequest req) {
  logf("[Omni] GenerateOmniVideo: promptLen={} refs={} aspect={} duration={} useAvatar={} conv={}", req.prompt.size(),
       req.references.size(), sanitizeUtf8(utf8Prefix(req.aspectRatio, 64)), req.durationSec, goBool(req.useAvatar),
       goQuote(req.conversationId));
  auto key = getAPIKey();
  if (!key) {
    logf("[Omni] API key error: {}", key.error().message());
    return announce("", key.error());
  }
  const std::string& asked = req.conversationId;
  if (req.prompt.empty() && req.references.empty())
    return announce(asked, Error("Omni requires either a prompt or at least one reference", ErrorCode::Invalid));
  // Any value outside 1 to 10 becomes 10, not the nearest bound: 0, -3 and 15 all turn into 10.
  if (req.durationSec < 1 || req.durationSec > 10) req.durationSec = 10;
  if (req.aspectRatio.empty()) req.aspectRatio = "9:16";
  // Counts only the references in the request. An avatar image is attached later and does not use
  // up one of the five places.
  auto images = std::count_if(req.references.begin(), req.references.end(),
                              [](const OmniReference& r) { return r.kind == "image"; });
  if (images > kMaxImageReferences)
    return announce(asked, Error(fmt::format("Omni accepts at most 5 image references (got {})", images),
                                 ErrorCode::Invalid));

  // Access comes before validation because validation already calls stat on the files. The release
  // object then holds the access until the function returns, which covers the reading of
  // references and avatar files.
  auto access = acquire(omniAccessPaths(req.references, req.useAvatar));
  if (!access) return announce(asked, access.error());
  fileaccess::ScopedRelease release(std::move(*access));

  if (auto valid = genai::omniValidateReferences(req.references); !valid) {
    logf("[Omni] Reference validation failed: {}", valid.error().message());
    return announce(asked, valid.error());
  }
  // Resolved only after the references have passed, so a request with a missing file does not get
  // as far as the conversation store. It has to happen before the job, as the progress events
  // below carry the resolved id.
  auto resolved = getOrCreateOmniConversation(m_omniStorePath, req.prompt, req.references, req.durationSec,
                                              req.aspectRatio, req.negativePrompt, req.useAvatar, asked);
  if (!resolved) {
    logf("[Omni] Failed to resolve conversation: {}", resolved.error().message());
    return announce(asked, resolved.error());
  }
  const std::string id = resolved->conversation.id;

  emitOmniProgress(id, "preparing", "Preparing references...", 5);
  auto body = genai::buildOmniGenerateBody(req.prompt, req.references, req.durationSec, req.aspectRatio,
                                           req.negativePrompt);
  if (!body) {
    logf("[Omni] Failed to build request body: {}", body.error().message());
    return announce(id, body.error());
  }
  // Must run before submission, because submitOmniJob serialises the body as it stands.
  if (auto avatar = appendAvatarReferences(*body, req.useAvatar); !avatar) {
    logf("[Omni] Failed to attach avatar references: {}", avatar.error().message());
    return announce(id, avatar.error());
  }

  emitOmniProgress(id, "submitting", "Submitting to Gemini Omni...", 10);
  auto video = submitOmniJob(*key, std::string(kOmniGeneratePath), *body, id);
  // The job is over, so the Base64 copies of the reference files can be dropped from memory.
  body->clear();
  if (!video) {
    // A cancellation is no failure worth logging, but it is still announced so that the frontend
    // hears that the job has ended.
    if (!video.error().is(ErrorCode::Cancelled))
      logf("[Omni] Generation failed for conversation {}: {}", id, video.error().message());
    return announce(id, video.error());
  }

  int64_t index = recordOmniTurn(id, req.prompt, video->path, "conversation turn");
  if (resolved->created)
    logf("[Omni] Created conversation {} with initial turn -> {}", id, video->path);
  else
    logf("[Omni] Appended turn {} to conversation {} -> {}", index, id, video->path);
  return OmniGenerateResult{id, index, video->path, video->mimeType};
}

// An edit works on the result of the newest turn and appends its own result as a further turn, so
// repeated edits build on each other. Duration, aspect ratio and references come from the stored
// conversation; the request adds only the instruction.
Result<OmniGenerateResult> GenAIService::EditOmniVideo(OmniEditTurn req) {
  logf("[Omni] EditOmniVideo: conv={} instructionLen={}", goQuote(req.conversationId), req.instruction.size());
  auto key = getAPIKey();
  if (!key) {
    logf("[Omni] API key error: {}", key.error().message());
    return announce(req.conversationId, key.error());
  }
  if (req.conversationId.empty())
    return announce("", Error("conversationId is required for edits", ErrorCode::Invalid));
  const std::string& id = req.conversationId;
  if (req.instruction.empty()) return announce(id, Error("edit instruction is required", ErrorCode::Invalid));

  auto conv = getOmniConversation(m_omniStorePath, id);
  if (!conv) {
    logf("[Omni] Failed to load conversation {}: {}", id, conv.error().message());
    return announce(id, conv.error());
  }
  // The stored references may be absent altogether, which counts as an empty list.
  auto access = acquire(omniAccessPaths(conv->references.value_or(std::vector<OmniReference>{}), true));
  if (!access) return announce(id, access.error());
  fileaccess::ScopedRelease release(std::move(*access));

  // Both a missing list and an empty one mean that nothing can be edited. The check also guards
  // the back() call below, which is undefined on an empty vector.
  if (!conv->turns || conv->turns->empty())
    return announce(id, Error("conversation has no prior turns to edit — generate an initial video first",
                              ErrorCode::Invalid));
  // With three turns this is the file of the third; earlier videos are not sent.
  const std::string previous = conv->turns->back().resultPath;
  struct stat st {};
  // Checked before the body is built so that a deleted video yields advice to start a new
  // conversation rather than a general read error.
  if (previous.empty() || ::stat(previous.c_str(), &st) != 0) {
    Error e(fmt::format("previous video for this conversation no longer exists on disk ({}) — start a new conversation",
                        previous),
            ErrorCode::NotFound);
    logf("[Omni] {}", e.message());
    return announce(id, e);
  }

  emitOmniProgress(id, "preparing", "Preparing edit...", 5);
  auto body = genai::buildOmniEditBody(req.instruction, previous, *conv);
  if (!body) {
    logf("[Omni] Failed to build edit body: {}", body.error().message());
    return announce(id, body.error());
  }
  emitOmniProgress(id, "submitting", "Submitting edit to Gemini Omni...", 10);
  auto video = submitOmniJob(*key, std::string(kOmniEditPath), *body, id);
  body->clear();
  if (!video) {
    if (!video.error().is(ErrorCode::Cancelled))
      logf("[Omni] Edit failed for conversation {}: {}", id, video.error().message());
    return announce(id, video.error());
  }

  // The instruction is stored as the prompt of the new turn. Its video becomes the starting point
  // of the next edit.
  int64_t index = recordOmniTurn(id, req.instruction, video->path, "edit turn");
  logf("[Omni] Appended edit turn {} to conversation {} -> {}", index, id, video->path);
  return OmniGenerateResult{id, index, video->path, video->mimeType};
}

Result<OmniConversationList> GenAIService::ListOmniConversations() { return omniLoadAll(m_omniStorePath); }

Result<void> GenAIService::DeleteOmniConversation(std::string id) {
  // The record is deleted first and its files afterwards. removeOmniVideos keeps each video that a
  // record in the store still names, so with the record still present it would keep precisely the
  // files it is meant to remove.
  RV_TRY(auto removed, omniDelete(m_omniStorePath, id));
  if (removed) removeOmniVideos(*removed);
  return {};
}

// Best effort: nothing is reported to the caller, and in doubt a file stays. A video is removed
// only if its path has the expected shape, no remaining record names it and neither the file nor
// its folder is a link.
void GenAIService::removeOmniVideos(const OmniConversation& removed) {
  if (!removed.turns || removed.turns->empty()) return;
  // Normalising is purely textual and resolves no links: "/a/./b" becomes "/a/b". Stored paths get
  // the same treatment below, so that two spellings of one path compare as equal.
  fs::path root = fs::path(m_omniDir).lexically_normal();
  struct stat rootSt {};
  // lstat does not follow links, so a root that is itself a link counts as no folder and nothing
  // is deleted.
  if (::lstat(root.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode)) return;
  // A video another record still names stays.
  std::set<std::string> kept;
  if (auto all = omniLoadAll(m_omniStorePath); all) {
    for (size_t i = 0; i < all->size(); ++i)
      if ((*all)[i].turns)
        for (const auto& t : *(*all)[i].turns) kept.insert(fs::path(t.resultPath).lexically_normal().string());
  } else {
    return;  // without the other records nothing is known to be unused
  }
  const std::string prefix = std::string(kOmniOrigin) + "-";
  for (const auto& t : *removed.turns) {
    // With the root /d/omni, a path /d/omni/x/v.mp4 has the folder /d/omni/x, whose parent is the
    // root. A file directly in /d/omni fails the test, because the parent of its folder is /d.
    fs::path video = fs::path(t.resultPath).lexically_normal();
    fs::path folder = video.parent_path();
    // Only <Omni folder>/<one output folder of ours>/<file>, never through a
    // link, whatever the record says.
    bool ours = video.is_absolute() && folder.parent_path() == root &&
                folder.filename().string().starts_with(prefix) && video.filename().string().ends_with(".mp4");
    if (!ours) {
      if (!t.resultPath.empty()) logf("[Omni] Leaving {}: not in the Omni folder", goQuote(t.resultPath));
      continue;
    }
    if (kept.contains(video.string())) continue;
    struct stat fst {}, vst {};
    if (::lstat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) continue;
    // A video that is already gone does not stop the cleanup: lstat fails, the condition is false,
    // and the receipt and the empty folder are still removed. Only an existing entry that is not a
    // regular file is left alone.
    if (::lstat(video.c_str(), &vst) == 0 && !S_ISREG(vst.st_mode)) continue;
    ::unlink(video.c_str());
    ::unlink((video.string() + ".provenance.json").c_str());
    ::rmdir(folder.c_str());  // only when nothing else is in it
  }
}

// Submits the job and stays with it to the end: after the operation name arrives, it hands over to
// pollOmniOperation and returns the saved video. The call therefore blocks for the whole job.
Result<GenAIService::OmniVideo> GenAIService::submitOmniJob(const std::string& key, const std::string& modelPath,
                                                            const Json& body, const std::string& id) {
  // The request is made without a body, which is then serialised by hand. That makes the payload
  // size available for the log line and lets the text be freed after sending.
  net::Request req = m_client.request("POST", m_client.base() + "/" + modelPath, key, nullptr, genai::kMaxPollReplyBytes);
  req.contentType = "application/json";
  req.body = dumpJson(body);
  logf("[Omni] POST {} (payload={} bytes, conv={})", modelPath, req.body.size(), id);
  // One operation spans submission, polling and download, so omniJobLimit bounds the job as a
  // whole and not a single request. It must stay alive until pollOmniOperation returns, because
  // the context reference belongs to it.
  Operation op(m_generation, m_lifetime, m_options.omniJobLimit);
  const Context& ctx = op.ctx();

  auto res = net::perform(ctx, req);
  // The request stays in scope during the polling, and its body may hold many megabytes of Base64.
  // clear() alone would keep the capacity, so shrink_to_fit() asks for the memory back.
  req.body.clear();
  req.body.shrink_to_fit();
  if (!res) {
    if (ctx.done()) return fail(omniEnded(ctx));
    return fail(res.error().wrap("Omni API request failed"));
  }
  if (res->status != 200) {
    logf("[Omni] Submit failed with HTTP {}: {}", res->status, cutBody(res->body, 500));
    return fail(handleAPIError(res->status, res->body));
  }
  auto reply = parseJson(res->body);
  if (!reply) {
    logf("[Omni] Failed to parse operation response body={}", goQuote(cutBody(res->body, 500)));
    return fail(reply.error().wrap("failed to parse Omni operation response"));
  }
  std::string name = genai::jsonString(*reply, "name");
  if (name.empty()) {
    logf("[Omni] Empty operation name in response: {}", cutBody(res->body, 500));
    return fail(fmt::format("Gemini Omni did not return an operation name — the gemini-omni-flash model may not yet be "
                            "available via the public API. Check status at {} and ensure your project has access",
                            kDeveloperDocs));
  }
  // The name becomes part of every poll address.
  if (!genai::validOperationName(name))
    return fail(fmt::format("invalid operation name returned: {}", goQuote(genai::providerText(name, 200))),
                ErrorCode::Invalid);
  logf("[Omni] Operation started: {}", name);
  emitOmniProgress(id, "generating", "Gemini Omni is generating your video...", 15);
  return pollOmniOperation(ctx, key, name, id);
}

// Each tick ends in one of three ways. Step::done carries the final result or a final error,
// Step::failed is charged to the failure budget, and Step::pending simply waits for the next tick.
// The tick that sees the finished job also fetches and saves the video, so a failed download is
// final and is not tried again.
Result<GenAIService::OmniVideo> GenAIService::pollOmniOperation(const Context& ctx, const std::string& key,
                                                                const std::string& name, const std::string& id) {
  using Step = providers::PollStep<OmniVideo>;
  const std::string url = m_client.base() + "/" + name;
  const auto interval = m_options.pollInterval;
  return providers::pollEvery<OmniVideo>(
      ctx, interval, kPollFailureBudget, [&] { return omniEnded(ctx); },
      [&](const providers::PollTick& tick) -> Step {
        // Computed from the tick number and not from a clock: with an interval of 10 seconds, tick
        // 3 shows 30s. Time spent in the requests themselves is not included.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(interval * tick.n).count();
        emitOmniProgress(id, "polling", fmt::format("Gemini Omni is generating your video... ({}s)", elapsed),
                         genai::pollPercent(tick.n));

        auto res = net::perform(ctx, m_client.request("GET", url, key, nullptr, genai::kMaxPollReplyBytes));
        const int f = tick.failures;
        if (!res) {
          // An ended context is final and must not be charged as a failed poll, otherwise a
          // cancellation would look like a network problem.
          if (ctx.done()) return Step::done(fail(omniEnded(ctx)));
          logf("[Omni] Poll error {}/{} (will retry): {}", f, kPollFailureBudget, res.error().message());
          return Step::failed(res.error().wrap(
              fmt::format("Omni polling failed {} times in a row, giving up. Last error", f)));
        }
        // Statuses below 500 other than 200 end the job at once, so 404 or 429 is final, while 503
        // goes to the retry branch below.
        if (res->status != 200 && res->status < 500) {
          logf("[Omni] Poll returned non-retriable HTTP {}: {}", res->status, cutBody(res->body, 500));
          return Step::done(fail(handleAPIError(res->status, res->body)));
        }
        if (res->status >= 500) {
          logf("[Omni] Server error during poll {}/{} (HTTP {}, retrying): {}", f, kPollFailureBudget, res->status,
               cutBody(res->body, 300));
          return Step::failed(Error(fmt::format("Omni server returned HTTP {} on {} consecutive polls", res->status, f)));
        }
        auto parsed = parseJson(res->body);
        if (!parsed) {
          logf("[Omni] Failed to parse poll response (retrying): {} body={}", parsed.error().message(),
               goQuote(cutBody(res->body, 500)));
          // An unreadable 200 reply counts as still running, not as a failure. Such replies do not
          // use up the budget here; the context's limit still ends the polling.
          return Step::pending();
        }
        // The references taken below point into this object, so it has to live until the end of
        // the tick. The raw reply stays available in res for the log lines.
        const Json status = std::move(*parsed);
        const Json& err = genai::jsonObject(status, "error");
        // An error is looked for before "done", so a job that finished with an error is reported
        // as failed. A missing error object and a code of 0 both mean no error.
        if (int64_t code = genai::jsonInt(err, "code"); code != 0) {
          std::string message = genai::providerText(genai::jsonString(err, "message"));
          std::string statusName = genai::providerText(genai::jsonString(err, "status"), 100);
          logf("[Omni] Operation reported error code={} status={} message={}", code, statusName, goQuote(message));
          return Step::done(failf("Omni generation failed: {} (code {}, {})", message, code, statusName));
        }
        // The type is tested before find(), as the reply might be valid JSON without being an
        // object. Only a real boolean true counts as finished; a missing field or the string
        // "true" means another round.
        auto doneField = status.is_object() ? status.find("done") : status.end();
        if (doneField == status.end() || !doneField->is_boolean() || !doneField->get<bool>()) {
          logf("[Omni] Poll {}: still generating...", tick.n);
          return Step::pending();
        }

        logf("[Omni] Operation completed after {} polls", tick.n);
        emitOmniProgress(id, "downloading", "Downloading generated video...", 95);
        const Json& samples = genai::jsonArray(genai::jsonObject(status, "response"), "generatedSamples");
        if (samples.empty()) {
          logf("[Omni] Done=true but no samples returned: body={}", goQuote(cutBody(res->body, 500)));
          return Step::done(fail("Omni completed but no video samples were returned (the prompt may have been blocked by safety "
                      "filters)"));
        }
        // Only the first sample is used, further ones are ignored. If it is not an object, both
        // sources below come out empty and the final error applies.
        const Json& video = genai::jsonObject(samples[0], "video");
        std::string mime = genai::providerText(genai::jsonString(video, "mimeType"), 100);
        if (mime.empty()) mime = "video/mp4";
        std::string inlineData = genai::jsonString(video, "bytesBase64Encoded");
        std::string uri = genai::jsonString(video, "uri");
        // Inline data takes precedence over an address, so a reply with both causes no download.
        // Inline data that cannot be decoded is a final error and does not fall back to the
        // address.
        if (!inlineData.empty()) {
          auto bytes = base64Decode(inlineData);
          if (!bytes) return Step::done(fail(bytes.error().wrap("failed to decode Omni video data")));
          if (bytes->empty()) return Step::done(fail("Omni completed but no video data was returned"));
          auto path = omniSaveVideo(*bytes);
          if (!path) return Step::done(fail(path.error()));
          return Step::done(OmniVideo{std::move(*path), std::move(mime)});
        }
        if (!uri.empty()) {
          logf("[Omni] Downloading video from URI: {}", net::redactURL(genai::providerText(uri, 2000)));
          auto path = downloadOmniVideo(ctx, uri, key);
          if (!path) return Step::done(fail(path.error()));
          return Step::done(OmniVideo{std::move(*path), std::move(mime)});
        }
        logf("[Omni] Done=true with empty sample: body={}", goQuote(cutBody(res->body, 500)));
        return Step::done(fail("Omni completed but no video data was returned"));
      });
}

// Makes sure the folder exists and returns its path. Both ways of saving a video call it first.
Result<std::string> GenAIService::omniFolder() {
  std::error_code ec;
  // The result is true only when a folder was newly created, so the owner-only mode is set then
  // and an existing folder keeps its permissions. The error code is looked at on the next line,
  // since false alone may just mean that the folder was there.
  if (fs::create_directories(m_omniDir, ec)) ::chmod(m_omniDir.c_str(), 0700);
  if (ec) return failf("failed to save Omni video: mkdir {}: {}", m_omniDir, ec.message());
  struct stat st {};
  // lstat makes a link in place of the folder count as no folder, even if it points to one.
  // removeOmniVideos applies the same rule before deleting.
  if (::lstat(m_omniDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failf("failed to save Omni video: {} is not a folder", m_omniDir);
  return m_omniDir;
}

Result<std::string> GenAIService::downloadOmniVideo(const Context& ctx, const std::string& address,
                                                    const std::string& key) {
  // The address comes from the provider's reply, so it is parsed and limited to http and https
  // before a request is made. The parsed parts also decide below whether the key goes along.
  auto parts = net::parseURL(address);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
    return fail(fmt::format("failed to create download request: unsupported video address {}",
                            goQuote(net::redactURL(genai::providerText(address, 500)))),
                ErrorCode::Invalid);
  net::Request req;
  req.url = address;
  // The key in its header, and only to Google's own API hosts.
  if (genai::keyAllowedFor(m_client.base(), *parts)) req.credentialHeaders = {{"x-goog-api-key", key}};
  req.maxBodyBytes = genai::kMaxVideoDownloadBytes;
  req.maxErrorBodyBytes = kMaxDownloadErrorBody;
  RV_TRY(std::string folder, omniFolder());

  // Lives outside the writer so that the byte count is still known for the log line after saving.
  int64_t received = 0;
  // Runs inside saveGenerated, which supplies the path to write to. The order of the checks
  // matters: file errors already carry their message and pass through unchanged, an ended context
  // becomes a timeout or cancellation, and the rest is reported as a failed download.
  auto writer = [&](const std::string& path) -> Result<void> {
    auto res = genai::streamToFile(ctx, req, path, 0600, "failed to save Omni video");
    if (!res) {
      if (res.error().is(ErrorCode::Io)) return fail(res.error());
      if (ctx.done()) return fail(omniEnded(ctx));
      return fail(res.error().wrap("failed to download Omni video"));
    }
    // Stricter than streamToFile, which writes the body of any 2xx reply to the file. Here a 206,
    // for example, is refused, so a partial video is not accepted as a result.
    if (res->status != 200) {
      logf("[Omni] Download failed HTTP {}: {}", res->status, cutBody(res->body, kMaxDownloadErrorBody));
      return failf("Omni video download failed with HTTP {}", res->status);
    }
    // A 200 reply without content would otherwise leave an empty video file behind a reported
    // success. pollOmniOperation makes the matching check for inline data.
    if (res->bodyBytes == 0) return fail("Omni video download returned empty body");
    received = res->bodyBytes;
    return {};
  };
  auto saved = providers::saveGenerated({folder, m_options.allowOutput}, kOmniOrigin,
                                        fmt::format("omni_{}.mp4", genai::unixMillis()), writer);
  if (!saved) return saved;
  logf("[Omni] Downloaded {} bytes from {}", received, net::redactURL(genai::providerText(address, 2000)));
  logf("[Omni] Video saved to {}", *saved);
  return saved;
}

// Counterpart of downloadOmniVideo for data that is already in memory, with the same folder, file
// name pattern and file mode. The lambda captures only a view, so the caller's buffer must stay
// alive until saveGenerated returns.
Result<std::string> GenAIService::omniSaveVideo(std::string_view bytes) {
  RV_TRY(std::string folder, omniFolder());
  auto saved = providers::saveGenerated(
      {folder, m_options.allowOutput}, kOmniOrigin, fmt::format("omni_{}.mp4", genai::unixMillis()),
      [bytes](const std::string& path) -> Result<void> {
        if (auto wrote = writeFileAtomic(path, bytes, 0600); !wrote)
          return fail(wrote.error().wrap("failed to save Omni video"));
        return {};
      });
  if (!saved) return saved;
  logf("[Omni] Video saved to {}", *saved);
  return saved;
}

}  // namespace rv
