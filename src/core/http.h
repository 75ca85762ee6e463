// Plain request and response records for routes that services implement (the
// media route). The server converts to and from its HTTP library; services never
// see the library's types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // decoded path, e.g. "/_media/"
  // Decoded query parameters in order; a name may appear more than once.
  std::vector<std::pair<std::string, std::string>> query;
  // Header names in lower case.
  std::map<std::string, std::string> headers;

  std::optional<std::string> queryValue(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
  std::optional<std::string> header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;  // used when there is no provider
  std::string contentType = "text/plain; charset=utf-8";
  // A streamed body of contentLength bytes: the server calls the provider with
  // successive (offset, length) windows and a sink; the provider writes at most
  // length bytes through the sink and returns false on failure. Offsets count
  // from the first byte of the body, not of the file.
  std::optional<uint64_t> contentLength;
  std::function<bool(uint64_t offset, uint64_t length,
                     const std::function<bool(const char* data, size_t size)>& sink)>
      provider;
  // Instead of a provider: contentLength bytes from fileOffset of this open
  // file, which the server may send without copying (sendfile). The route keeps
  // owning the descriptor; it stays open until release runs. -1: none.
  int fileDescriptor = -1;
  uint64_t fileOffset = 0;
  // Called once when the server has finished with the response (closes files).
  std::function<void()> release;
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace rv
