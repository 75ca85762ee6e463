// Image generation: Imagen text-to-image, and Gemini image generation,
// editing and variations.

#include <algorithm>

#include "core/hash.h"
#include "core/log.h"
#include "core/mime.h"
#include "google/genai_service.h"
#include "google/internal.h"

namespace rv {

namespace {

// GenerateImage and generateWithGeminiImage compare the requested model with these ids by exact
// equality, and GetAvailableImageModels spells the same ids out as literals. An id changed in one
// place has to change in the others, or a listed model is routed to the fallback of another API.
constexpr std::string_view kGeminiFlashImage = "gemini-3.1-flash-image";
constexpr std::string_view kGeminiProImage = "gemini-3-pro-image";
constexpr std::string_view kImagenDefault = "imagen-4.0-generate-001";
constexpr std::string_view kVariationPrompt =
    "Generate a creative variation of this image, keeping the overall subject and style but changing details, "
    "composition, or perspective.";

// Exact match against the Imagen ids that may go into the request address. generateWithImagen
// replaces whatever fails this test with kImagenDefault, so a new Imagen model has to be added
// here as well as to the list offered by GetAvailableImageModels.
bool isImagenModel(std::string_view m) {
  return m == "imagen-4.0-generate-001" || m == "imagen-4.0-fast-generate-001" || m == "imagen-4.0-ultra-generate-001";
}

}  // namespace

namespace genai {

// The type comes from the path alone, the bytes are not looked at. A path that is recognised as
// neither JPEG nor WebP is declared as PNG.
std::string imageMimeFromPath(std::string_view path) {
  return MediaMimeTypeAmong(path, {"image/jpeg", "image/webp"}, "image/png");
}

}  // namespace genai

std::vector<ImageModel> GenAIService::GetAvailableImageModels() const {
  const std::vector<std::string> ratios = {"1:1", "16:9", "9:16", "4:3", "3:4"};
  return {
      {"gemini-3.1-flash-image", "Gemini 3.1 Flash Image",
       "Fast image generation and editing through Gemini generateContent.", 1, ratios, true, true},
      {"gemini-3-pro-image", "Gemini 3 Pro Image", "Higher-quality image generation through Gemini generateContent.", 1,
       ratios, false, false},
      {"imagen-4.0-generate-001", "Imagen 4 Standard",
       "High-quality text-to-image generation. Balanced speed and quality.", 4, ratios, false, false},
      {"imagen-4.0-ultra-generate-001", "Imagen 4 Ultra", "Highest-quality output. Slower and more expensive.", 1,
       ratios, false, false},
      {"imagen-4.0-fast-generate-001", "Imagen 4 Fast", "Fastest text-to-image. Lower quality, lower cost.", 4, ratios,
       false, false},
  };
}

// Routes by model id. An empty id means Gemini Flash, the two Gemini ids go to generateContent,
// and any other id goes to Imagen, where an unknown one such as "foo" ends up as kImagenDefault.
// The empty source path tells generateWithGeminiImage that there is no picture to send along.
Result<std::vector<GenAIResult>> GenAIService::GenerateImage(std::string prompt, ImageGenOpts opts) {
  if (prompt.empty()) return fail("prompt is required", ErrorCode::Invalid);
  if (opts.model.empty() || opts.model == kGeminiFlashImage || opts.model == kGeminiProImage) {
    std::string model = opts.model.empty() ? std::string(kGeminiFlashImage) : opts.model;
    return generateWithGeminiImage("", prompt, model, opts.aspectRatio, opts.negativePrompt, "generation");
  }
  return generateWithImagen(prompt, opts);
}

Result<std::vector<GenAIResult>> GenAIService::generateWithImagen(const std::string& prompt,
                                                                  const ImageGenOpts& opts) {
  RV_TRY(std::string key, getAPIKey());
  // Out-of-range counts are pulled to the nearest bound instead of being refused: 0 becomes 1 and
  // 10 becomes 4.
  int64_t count = std::clamp<int64_t>(opts.numResults, 1, 4);
  genai::emitProgress("Generating image...", 10);

  Json parameters = Json::object();
  parameters["sampleCount"] = count;
  parameters["aspectRatio"] = opts.aspectRatio.empty() ? std::string("1:1") : opts.aspectRatio;
  parameters["outputOptions"] = {{"mimeType", "image/" + (opts.outputFormat.empty() ? std::string("png") : opts.outputFormat)}};
  parameters["personGeneration"] = "allow_adult";
  // Left out entirely when empty, so the request carries no blank negative prompt. The Gemini flow
  // has no such parameter and folds the text into the prompt instead.
  if (!opts.negativePrompt.empty()) parameters["negativePrompt"] = opts.negativePrompt;
  Json body = Json::object();
  body["instances"] = Json::array({{{"prompt", prompt}}});
  body["parameters"] = parameters;

  std::string model = isImagenModel(opts.model) ? opts.model : std::string(kImagenDefault);
  // The operation has to outlive net::perform, since the request runs under its context. It is
  // created after the key and the body are ready, so a missing key fails before any operation
  // starts.
  Operation op(m_generation, m_lifetime, m_options.imageCallLimit);
  genai::emitProgress(fmt::format("Sending request to {}...", model), 20);
  net::Request req = m_client.request("POST", fmt::format("{}/models/{}:predict", m_client.base(), model), key, &body,
                                       genai::kMaxImageReplyBytes);
  auto res = net::perform(op.ctx(), req);
  if (!res) {
    // The context is asked first because an ended context also surfaces as a request error.
    // Without this check a cancelled call would be reported as an API failure.
    if (op.ctx().done()) return fail("image generation cancelled", ErrorCode::Cancelled);
    return fail(res.error().wrap("API request failed"));
  }
  genai::emitProgress("Processing response...", 70);
  if (res->status != 200) return fail(handleAPIError(res->status, res->body));

  auto parsed = parseJson(res->body);
  if (!parsed) return fail(fmt::format("failed to parse response: {}", genai::providerText(parsed.error().message())));
  const Json& reply = *parsed;
  const Json& predictions = genai::jsonArray(reply, "predictions");
  // jsonArray treats a missing or wrongly typed field as absent, so a 200 reply without usable
  // predictions lands here too.
  if (predictions.empty()) return fail("no images generated — the prompt may have been blocked by content policy");

  std::vector<GenAIResult> results;
  // One timestamp serves the whole batch, and the index j keeps the file names apart. A skipped
  // prediction leaves a gap: if image 0 cannot be decoded, the first file saved ends in _1.
  int64_t now = genai::unixMillis();
  for (size_t j = 0; j < predictions.size(); ++j) {
    const Json& p = predictions[j];
    auto bytes = base64Decode(genai::jsonString(p, "bytesBase64Encoded"));
    // One broken image does not spoil the batch. It is logged and skipped, and the check after the
    // loop catches the case where none is left.
    if (!bytes) {
      logf("[GenAI] Failed to decode image {}: {}", j, bytes.error().message());
      continue;
    }
    std::string mime = genai::jsonString(p, "mimeType");
    std::string ext = mime == "image/jpeg" || mime == "image/jpg" ? "jpg" : "png";
    auto saved = providers::saveGenerated(outputs(), kGenAIOrigin, fmt::format("imagen_{}_{}.{}", now, j, ext), *bytes);
    // A failed save ends the call, unlike a failed decode, which only drops the one image.
    if (!saved) return fail(saved.error().wrap(fmt::format("failed to save image {}", j)));
    results.push_back({*saved, mime});
  }
  // Every prediction failed to decode: nothing was saved, so this is no success.
  if (results.empty()) return fail("no images generated — none of the returned images could be decoded");
  genai::emitProgress("Done", 100, true);
  logf("[GenAI] Generated {} images via Imagen 3", results.size());
  return results;
}

Result<std::vector<GenAIResult>> GenAIService::generateWithGeminiImage(const std::string& sourcePath,
                                                                       std::string prompt, std::string model,
                                                                       const std::string& aspect,
                                                                       const std::string& negative,
                                                                       const std::string& mode) {
  // Declared outside the if block so that the access acquired for the source file lasts until the
  // function returns. readSourceImage relies on it, as it expects the path to be acquired already.
  fileaccess::ScopedRelease release;
  if (!sourcePath.empty()) {
    RV_TRY(auto r, acquire({sourcePath}));
    release = fileaccess::ScopedRelease(std::move(r));
  }
  RV_TRY(std::string key, getAPIKey());
  // The text is appended to the by-value copy of the prompt, so the caller's string stays as it
  // was. With "a cat" and "dogs" the model receives "a cat", a blank line and "Avoid: dogs".
  if (!negative.empty()) prompt += "\n\nAvoid: " + negative;

  Json parts = Json::array();
  // For edits and variations the picture becomes the first part and the prompt follows it. Plain
  // generation sends the text part alone.
  if (!sourcePath.empty()) {
    genai::emitProgress("Preparing image...", 10);
    RV_TRY(std::string data, genai::readSourceImage(sourcePath));
    parts.push_back({{"inlineData", {{"mimeType", genai::imageMimeFromPath(sourcePath)}, {"data", base64Encode(data)}}}});
  }
  parts.push_back({{"text", prompt}});
  Json generationConfig = {{"responseModalities", Json::array({"IMAGE"})}};
  // Without an aspect ratio the whole imageConfig object is omitted and the choice is left to the
  // provider, whereas the Imagen flow fills in "1:1".
  if (!aspect.empty()) generationConfig["imageConfig"] = {{"aspectRatio", aspect}};
  Json body = Json::object();
  body["contents"] = Json::array({{{"role", "user"}, {"parts", std::move(parts)}}});
  body["generationConfig"] = std::move(generationConfig);

  // The callers in this file already pass one of the two ids. The fallback keeps any other string
  // out of the request address.
  if (model != kGeminiProImage && model != kGeminiFlashImage) model = std::string(kGeminiFlashImage);
  Operation op(m_generation, m_lifetime, m_options.imageCallLimit);
  genai::emitProgress(fmt::format("Calling {} ({})...", model, mode), 30);
  net::Request req = m_client.request("POST", fmt::format("{}/models/{}:generateContent", m_client.base(), model), key,
                                       &body, genai::kMaxImageReplyBytes);
  auto res = net::perform(op.ctx(), req);
  if (!res) {
    if (op.ctx().done()) return fail(fmt::format("image {} cancelled", mode), ErrorCode::Cancelled);
    return fail(res.error().wrap("API request failed"));
  }
  genai::emitProgress("Processing response...", 70);
  if (res->status != 200) return fail(handleAPIError(res->status, res->body));
  return parseGeminiImageResponse(res->body, mode);
}

// Walks the parts of all candidates and flattens their images into one list. The mode only labels
// the file names and the log line. An explicit block reason is reported first, because it says
// more than the general message for an empty result.
Result<std::vector<GenAIResult>> GenAIService::parseGeminiImageResponse(std::string_view body,
                                                                        const std::string& mode) {
  auto parsed = parseJson(body);
  if (!parsed) return fail(fmt::format("failed to parse response: {}", genai::providerText(parsed.error().message())));
  const Json& reply = *parsed;
  std::string blockReason = genai::jsonString(genai::jsonObject(reply, "promptFeedback"), "blockReason");
  if (!blockReason.empty()) return fail(fmt::format("prompt blocked: {}", genai::providerText(blockReason)));

  std::vector<GenAIResult> results;
  for (const Json& candidate : genai::jsonArray(reply, "candidates")) {
    for (const Json& part : genai::jsonArray(genai::jsonObject(candidate, "content"), "parts")) {
      const Json& inline_ = genai::jsonObject(part, "inlineData");
      // Parts without inline data, such as text the model adds, are passed over without a log
      // line.
      if (inline_.empty()) continue;
      auto bytes = base64Decode(genai::jsonString(inline_, "data"));
      if (!bytes) {
        logf("[GenAI] Failed to decode candidate image: {}", bytes.error().message());
        continue;
      }
      std::string mime = genai::jsonString(inline_, "mimeType");
      std::string ext = mime == "image/jpeg" || mime == "image/jpg" ? "jpg" : mime == "image/webp" ? "webp" : "png";
      // The index is the number of images saved so far, so skipped parts leave no gap in the
      // numbering. It also keeps names distinct when two images are saved within the same
      // millisecond.
      auto saved = providers::saveGenerated(
          outputs(), kGenAIOrigin, fmt::format("gemini_{}_{}_{}.{}", mode, genai::unixMillis(), results.size(), ext), *bytes);
      if (!saved) return fail(saved.error().wrap("failed to save image"));
      results.push_back({*saved, mime});
    }
  }
  // Covers replies without candidates, replies with text only, and replies whose images all failed
  // to decode.
  if (results.empty()) return fail("no image returned — the prompt may have been blocked or the model declined");
  genai::emitProgress("Done", 100, true);
  logf("[GenAI] Gemini Flash Image returned {} images ({})", results.size(), mode);
  return results;
}

// A mask does not make the call fail: it is noted in the log and the edit goes ahead from the
// prompt. Unlike a variation, an edit has no default prompt, so an empty one is refused before any
// file is touched.
Result<std::vector<GenAIResult>> GenAIService::EditImage(std::string sourcePath, std::string prompt,
                                                         std::string maskPath, ImageEditOpts opts) {
  if (!maskPath.empty()) logLine("[GenAI] Note: maskPath ignored — Gemini Flash Image edits via prompt only");
  if (prompt.empty()) return fail("prompt is required for image editing", ErrorCode::Invalid);
  return generateWithGeminiImage(sourcePath, prompt, std::string(kGeminiFlashImage), opts.aspectRatio,
                                 opts.negativePrompt, "edit");
}

Result<std::vector<GenAIResult>> GenAIService::GenerateImageVariation(std::string sourcePath, std::string prompt,
                                                                      ImageGenOpts opts) {
  // A variation may come without instructions, in which case the stock prompt stands in. The
  // negative prompt is still appended to it later.
  if (prompt.empty()) prompt = std::string(kVariationPrompt);
  return generateWithGeminiImage(sourcePath, prompt, std::string(kGeminiFlashImage), opts.aspectRatio,
                                 opts.negativePrompt, "variation");
}

}  // namespace rv
