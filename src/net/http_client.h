// The one outgoing HTTP client (libcurl behind this header). Every request the
// program makes to another machine goes through net::perform: the Google and
// Runway providers, the update feed and the FFmpeg download.
//
//   net::Request req;
//   req.method = "POST";
//   req.url = base + "/models/m:generateContent";
//   req.credentialHeaders = {{"x-goog-api-key", key}};
//   req.contentType = "application/json";
//   req.body = rv::dumpJson(body);
//   req.timeout = std::chrono::seconds(120);
//   RV_TRY(net::Response res, net::perform(ctx, req));
//   if (res.status != 200) ... res.body ...
//
// A large upload streams from an open file instead of `body`, in constant
// memory: req.method = "PUT"; req.bodyFile = net::FileBody{fd, size};
//
// What every request gets:
// - Bounded: `timeout` limits the whole request (all redirects included),
//   `connectTimeout` the connection, `stallTimeout` a transfer that moves no
//   bytes; the context's deadline applies too.
// - Cancellable at every stage (resolving, connecting, TLS, waiting for the
//   reply, reading it): the moment `ctx` ends the transfer is torn down and
//   perform returns an error with the context's code (Cancelled, Deadline).
// - Capped: a reply body larger than `maxBodyBytes` fails the request (checked
//   against Content-Length before reading, and while reading). With a `sink`
//   the body streams through it chunk by chunk in constant memory.
// - Schemes: https everywhere; plain http only to a loopback host (127.0.0.0/8,
//   ::1, localhost), or to any host with Schemes::HttpOrHttps (downloads that
//   are verified by digest). Checked on the first address and on every
//   redirect; nothing else (file://, ftp://, ...) is ever fetched.
// - Redirects are followed here, not by libcurl, so `credentialHeaders` (API
//   keys) go only to the first address's origin (scheme, host and port) and
//   are never forwarded to another one.
// - TLS trusts CURL_CA_BUNDLE or SSL_CERT_FILE (a bundle file) and
//   SSL_CERT_DIR (a hashed folder) when set, else the system's store; proxies
//   come from HTTPS_PROXY / https_proxy / NO_PROXY by libcurl's rules.
// - Errors read like Go's client: `Get "https://host/path": <cause>`. The
//   address in them is redactURL's (no query string, no user name or
//   password), so a key in a query never reaches an error or a log line.
//
// Threads: perform blocks its caller until the request ends; any number of
// threads may call it at once (each call has its own handles). Callbacks of
// the sink run on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace rv::net {

struct Header {
  std::string name;
  std::string value;
};

enum class Schemes {
  HttpsOrLoopbackHttp,  // the default: API calls
  HttpOrHttps,          // content verified by digest after download
  HttpsOnly,            // signed updates: never plain http, not even to a loopback host
};

// How much of the current reply's body has arrived; total is -1 when the
// server sent no length.
struct Progress {
  int64_t received = 0;
  int64_t total = -1;
};

// A request body read from an open file (not owned: the caller keeps it open
// for the call and closes it). Exactly `size` bytes from offset 0 are sent,
// read with pread in bufferSize chunks, again from the start when a 307/308
// redirect repeats the request; a file that ends early fails the request.
struct FileBody {
  int fd = -1;
  int64_t size = 0;
};

// Receives the body of a 2xx reply chunk by chunk; an error stops the
// transfer and perform returns that error as it is.
using BodySink = std::function<Result<void>(std::string_view chunk, const Progress& progress)>;

// A sink that writes every chunk to an open file (not owned), for a download
// streamed to disk; a write failure stops the transfer.
BodySink fileSink(int fd);

struct Request {
  std::string method = "GET";  // POST sends `body`; 301/302/303 turn it into a GET, 307/308 keep it
  std::string url;
  std::vector<Header> headers;            // sent to every address the request visits
  std::vector<Header> credentialHeaders;  // sent only to the first address's origin
  std::string contentType;                // with a body; empty = none
  std::string body;
  std::optional<FileBody> bodyFile;  // instead of `body`, for any method

  std::chrono::milliseconds timeout{0};  // whole request; 0 = bounded by ctx and the stall limit only
  std::chrono::milliseconds connectTimeout{30'000};
  // No byte moved either way for this long fails the request. It counts while
  // the server prepares its reply too, so a request whose server may think
  // for longer sets 0 (off) and relies on `timeout` or the context instead.
  std::chrono::milliseconds stallTimeout{60'000};
  int maxRedirects = 10;                           // 0 = a 3xx reply is returned as it is
  size_t maxBodyBytes = 32u << 20;
  // With a sink: how much of a non-2xx body is kept in Response::body (the
  // rest is not read).
  size_t maxErrorBodyBytes = 64u << 10;
  Schemes schemes = Schemes::HttpsOrLoopbackHttp;
  BodySink sink;  // null: the body is collected in Response::body
  size_t bufferSize = 64u << 10;
};

struct Response {
  long status = 0;
  std::string reason;       // the status line's reason phrase, or the standard one (HTTP/2 has none)
  std::string contentType;  // "" when absent
  std::string body;         // without a sink the whole body; with one only a non-2xx body (capped)
  std::string url;          // the final address after redirects (not redacted: do not log it)
  int64_t bodyBytes = 0;    // body bytes received from the final reply
};

// Runs one request, following redirects. Header names and values, the method
// and the content type must not contain CR, LF or NUL (refused, nothing sent). A reply of any status is a success;
// only transport failures, refused addresses, caps, time limits and the end
// of ctx are errors. Cancellation keeps ErrorCode::Cancelled, an ended
// deadline or `timeout` ErrorCode::Deadline, a cap ErrorCode::Invalid.
[[nodiscard]] Result<Response> perform(const Context& ctx, const Request& request);

// scheme://host[:port]/path of an address: no query, fragment or user
// information. Text that does not parse as an address is cut at '?' or '#'.
std::string redactURL(std::string_view url);

// The parts of an absolute address (lower-case scheme and host, IPv6 without
// brackets, port filled in from the scheme); error when it does not parse.
struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // with its leading '/'
};
[[nodiscard]] Result<URLParts> parseURL(std::string_view url);

// The same scheme, host and port (the default port filled in by parseURL).
bool sameOrigin(const URLParts& a, const URLParts& b);

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

// True when host is domain itself or a name inside it on a dot boundary
// ("a.googleapis.com" is inside "googleapis.com", "evilgoogleapis.com" is not).
bool hostWithinDomain(std::string_view host, std::string_view domain);

}  // namespace rv::net
