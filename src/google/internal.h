// Shared by the GenAIService flows (conventions, images, Veo). Not public.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "google/genai_service.h"
#include "net/http_client.h"

namespace rv {

namespace genai {

// Image and poll replies are held in memory; a finished Veo poll may carry
// the video inline.
inline constexpr size_t kMaxImageReplyBytes = size_t{96} << 20;
inline constexpr size_t kMaxPollReplyBytes = size_t{160} << 20;
inline constexpr size_t kMaxVideoDownloadBytes = size_t{1} << 30;
// What is sent inline: the provider takes requests up to about 20 MB, and
// Base64 adds a third.
inline constexpr int64_t kMaxInlineImageBytes = 14 * 1000 * 1000;
using providers::providerText;
using providers::unixMillis;

// "genai:progress".
inline void emitProgress(std::string_view status, double percent, bool done = false) {
  providers::emitProgress("genai:progress", status, percent, done);
}

// Streams the 2xx body of `req` into a new file at `path` (created with
// `mode`, never over an existing file) and syncs it. The reply comes back
// whatever its status (a non-2xx body capped in Response::body). Failures of
// the file itself come back with ErrorCode::Io: writing wrapped as "failed to
// read video data", creating, syncing and closing as `savePrefix`; anything
// else is net's error as it is.
[[nodiscard]] Result<net::Response> streamToFile(const Context& ctx, net::Request req, const std::string& path,
                                                 unsigned mode, std::string_view savePrefix);

// Whether a download address from a reply may receive the key: only the API
// base's own origin (scheme, host and port).
bool keyAllowedFor(const std::string& apiBase, const net::URLParts& address);

// The source image's bytes: acquired already, size checked before reading.
[[nodiscard]] Result<std::string> readSourceImage(const std::string& path);

// Field readers that treat a value of another type as absent.
std::string jsonString(const Json& j, std::string_view key);
const Json& jsonObject(const Json& j, std::string_view key);
const Json& jsonArray(const Json& j, std::string_view key);
int64_t jsonInt(const Json& j, std::string_view key);

}  // namespace genai
}  // namespace rv
