/*
 * Sends HTTP requests through libcurl, following redirects itself and ending early when the
 * caller's context ends. A call to perform validates the request, then loops: each turn builds a
 * fresh Hop, runs it in runHop, and either returns the response or works out the next address,
 * method and body. During a hop, libcurl calls back into onHeader, onBody, onRead and onProgress,
 * which share the Hop; they record why they stopped a transfer there, and runHop turns that into
 * the error the caller sees. The URL helpers go through libcurl's own parser, so scheme and origin
 * checks read an address the same way as the transfer does.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/goformat.h"
#include "core/utf8.h"
#include "core/version.h"

namespace rv::net {

namespace {

using Clock = std::chrono::steady_clock;

// Global set-up has to come before other libcurl use. The functions here that can be a caller's
// first contact with libcurl all start with this, and call_once makes concurrent first callers
// wait until it has finished.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The reason phrase for a status line that carried none (HTTP/2 has none).
std::string_view standardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Other 3xx codes, 304 among them, are ordinary replies here and go back to the caller.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", as Go's client names the method in its errors.
std::string methodWord(const std::string& method) {
  std::string m = lower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// Owns a libcurl URL handle. A copy would free the same handle twice, so keep it as a local. A
// part that is absent or cannot be read comes back from get as nullopt.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Shared between a transfer and the context's end callback, which may run on
// another thread after the transfer is gone: the callback only ever touches
// the multi handle under the mutex, and the transfer clears it before
// cleaning up.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// One hop: a single request to a single address.
struct Hop {
  // The request and context are borrowed from perform and must outlive the hop.
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  // Set only while runHop is working; onBody needs it to ask for the status and declared length.
  CURL* easy = nullptr;
  Response response;
  // Becomes true at the first body chunk, so it stays false for a reply without a body.
  bool headersDone = false;
  // True only for a 2xx reply to a request with a sink, so an error page never reaches the sink.
  bool toSink = false;
  bool discard = false;        // a redirect's body
  bool keepTruncated = false;  // a non-2xx body past its cap: stop reading, keep what we have
  // The reason a callback stopped the transfer. libcurl only learns that it was stopped, so
  // without this the caller would get a generic write or abort error.
  std::optional<Error> localError;
  Progress progress;
  int64_t uploaded = 0;  // bytes of a file body sent so far
  std::string location;  // where a 3xx reply points, resolved against the hop's address
  // Any byte moving either way counts as activity for the stall limit.
  Clock::time_point lastActivity = Clock::now();
  // The counters onProgress saw last; it compares against them to tell real movement from a mere
  // call.
  curl_off_t lastDown = 0, lastUp = 0;

  void resetForHeaders() {
    response.reason.clear();
    response.contentType.clear();
  }
};

// libcurl hands over one header line per call, not null-terminated, hence the length-bound view. A
// repeated Content-Type overwrites the earlier one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx reply may come first).
    hop->resetForHeaders();
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "Not Found". With
    // "HTTP/2 200 " only the line ending remains after the second space, so the reason is trimmed
    // to empty and runHop fills in the standard one.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
      reason.remove_suffix(1);
    // The reason phrase ends up in callers' errors: keep it short and valid UTF-8.
    hop->response.reason = sanitizeUtf8(utf8Prefix(reason, 200));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (lower(std::string(line.substr(0, colon))) == "content-type") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      hop->response.contentType = sanitizeUtf8(utf8Prefix(v, 200));
    }
  }
  // Any other count would make libcurl fail the transfer, so lines of no interest are acknowledged
  // in full too.
  return size * count;
}

Error capError(size_t cap) {
  return Error(fmt::format("response body exceeds the {}-byte limit", cap), ErrorCode::Invalid);
}

// The first chunk decides where the body goes: dropped for a redirect that may be followed, passed
// to the sink for a 2xx, or collected in the response. Returning less than the chunk's length
// makes libcurl stop with CURLE_WRITE_ERROR; runHop then looks at the hop to see whether that was
// a failure or a wanted cut.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const Request& req = *hop->req;
  size_t len = size * count;
  if (!hop->headersDone) {
    hop->headersDone = true;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &hop->response.status);
    curl_off_t total = -1;
    curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    // -1 means the server declared no length. Such a body passes the check below and is held to
    // the cap only by the running count.
    hop->progress.total = total < 0 ? -1 : static_cast<int64_t>(total);
    long st = hop->response.status;
    // With maxRedirects at 0 the 3xx reply is itself the result, so its body is kept.
    hop->discard = isRedirect(st) && req.maxRedirects > 0;
    hop->toSink = req.sink && st >= 200 && st < 300;
    // A declared length past the cap fails before anything is read.
    if (hop->toSink || !req.sink) {
      if (hop->progress.total > static_cast<int64_t>(req.maxBodyBytes) && !hop->discard) {
        hop->localError = capError(req.maxBodyBytes);
        return 0;
      }
    }
  }
  if (hop->ctx->done()) return 0;
  // Counted before the caps are checked, so both the caps and the progress given to the sink
  // include the current chunk.
  hop->progress.received += static_cast<int64_t>(len);
  hop->response.bodyBytes = hop->progress.received;

  if (hop->discard) {
    // Nobody reads a redirect's body; an endless one still ends the request.
    if (static_cast<size_t>(hop->progress.received) > req.maxErrorBodyBytes) {
      hop->localError = capError(req.maxErrorBodyBytes);
      return 0;
    }
    return len;
  }
  if (hop->toSink) {
    // A chunk that crosses the cap is withheld whole. With a cap of 100 and 80 bytes delivered, a
    // chunk of 30 makes 110 and fails, and the sink has seen 80. Those earlier bytes are not taken
    // back.
    if (static_cast<size_t>(hop->progress.received) > req.maxBodyBytes) {
      hop->localError = capError(req.maxBodyBytes);
      return 0;
    }
    if (auto r = req.sink(std::string_view(data, len), hop->progress); !r) {
      hop->localError = r.error();
      return 0;
    }
    return len;
  }
  if (req.sink) {
    // An error body while streaming: keep its start for the caller's message.
    size_t room = req.maxErrorBodyBytes - std::min(req.maxErrorBodyBytes, hop->response.body.size());
    // With a cap of 4096 and 4000 bytes held, room is 96: a chunk of 500 adds its first 96 bytes
    // and ends the transfer. keepTruncated tells runHop to treat that stop as success.
    hop->response.body.append(data, std::min(room, len));
    if (len > room) {
      hop->keepTruncated = true;
      return 0;
    }
    return len;
  }
  // Reached only without a sink. Here going past the cap is an error rather than a cut, so a
  // caller never takes a partial body for a whole one.
  if (static_cast<size_t>(hop->progress.received) > req.maxBodyBytes) {
    hop->localError = capError(req.maxBodyBytes);
    return 0;
  }
  hop->response.body.append(data, len);
  return len;
}

// Feeds a file body to libcurl from the offset in hop.uploaded.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const FileBody& file = *hop->req->bodyFile;
  if (hop->ctx->done()) return CURL_READFUNC_ABORT;
  // Never reads past the declared size, even if the file has grown. With size 10, 8 bytes sent and
  // a buffer of 16, it asks for 2; at 10 sent it asks for 0, and returning 0 tells libcurl the
  // body is complete.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * count), file.size - hop->uploaded));
  if (want == 0) return 0;
  while (true) {
    // pread leaves the descriptor's own position alone. A later hop that repeats the upload starts
    // again at offset 0, because its new Hop has uploaded at 0.
    ssize_t n = ::pread(file.fd, buffer, want, hop->uploaded);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hop->localError = errnoError("read request body", errno);
      return CURL_READFUNC_ABORT;
    }
    // The file is shorter than the size already announced as the content length, so the upload is
    // aborted rather than ended short.
    if (n == 0) {
      hop->localError = Error("read request body: the file ended early", ErrorCode::Io);
      return CURL_READFUNC_ABORT;
    }
    hop->uploaded += n;
    return static_cast<size_t>(n);
  }
}

// libcurl also calls this while nothing moves, so lastActivity is renewed only when a counter has
// changed. A non-zero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* hop = static_cast<Hop*>(user);
  if (down != hop->lastDown || up != hop->lastUp) {
    hop->lastDown = down;
    hop->lastUp = up;
    hop->lastActivity = Clock::now();
  }
  // Aborts a transfer that is inside libcurl when the context ends between
  // two turns of the wait loop.
  return hop->ctx->done() ? 1 : 0;
}

// https always passes. Plain http is refused under HttpsOnly, accepted for any host under
// HttpOrHttps, and otherwise accepted for loopback hosts only. perform applies this to the first
// address and again to each redirect target.
Result<void> checkScheme(const URLParts& u, Schemes schemes) {
  if (u.scheme == "https") return {};
  if (u.scheme == "http") {
    if (schemes == Schemes::HttpsOnly) return fail("plain http is not allowed here; use https", ErrorCode::Invalid);
    if (schemes == Schemes::HttpOrHttps || isLoopbackHost(u.host)) return {};
    return fail("plain http is only allowed to a loopback address; use https", ErrorCode::Invalid);
  }
  return fail(fmt::format("unsupported protocol scheme {}", goQuote(u.scheme)), ErrorCode::Invalid);
}

void applyTls(CURL* easy) {
  // libcurl is built with a fixed bundle path that would otherwise win over
  // the variables the curl tool and OpenSSL honour.
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle)
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
  else if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  // Independent of the choice above: a directory can be set alongside either bundle file. An empty
  // variable counts as unset in all three cases.
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

// Owns the header list. curl_slist_append copies the text, so temporaries can be passed to add,
// but CURLOPT_HTTPHEADER does not copy the list, which therefore has to live until the transfer is
// over.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Runs one hop to completion in a multi handle, so that the wait can be woken
// the moment the context ends.
Result<void> runHop(const Context& ctx, Hop& hop, const std::string& method, const std::string& url,
                    bool withBody, bool withCredentials, std::optional<Clock::time_point> until) {
  const Request& req = *hop.req;
  CURL* easy = curl_easy_init();
  if (!easy) return fail("failed to initialise the HTTP client");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easyGuard(easy, curl_easy_cleanup);
  hop.easy = easy;

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // perform follows redirects itself, so that each target gets the scheme check and a fresh
  // decision about credentials before anything is sent to it.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which is not workable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<size_t>(req.bufferSize, 1024, CURL_MAX_READ_SIZE)));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, fmt::format("Reelvane/{}", versionString()).c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (until) {
    // The deadline is shared by the whole redirect chain, so each hop gets only what is left. The
    // floor of 1 ms matters because libcurl reads 0 as no timeout at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left)));
  }
  applyTls(easy);

  if (withBody && req.bodyFile) {
    // UPLOAD makes it a PUT; the method word is set for anything else.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyFile->size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &hop);
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (withBody && !req.bodyFile) {
    // libcurl keeps this pointer without copying, so the request's body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain null bytes. For a method set
    // through CUSTOMREQUEST, this adds the body while the method word stays.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CurlSlist headers;
  headers.add("Expect:");  // no 100-continue round trip for larger bodies
  if (withBody && !req.contentType.empty()) headers.add("Content-Type: " + req.contentType);
  for (const auto& h : req.headers) headers.add(h.name + ": " + h.value);
  if (withCredentials)
    for (const auto& h : req.credentialHeaders) headers.add(h.name + ": " + h.value);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);

  CURLM* multi = curl_multi_init();
  if (!multi) return fail("failed to initialise the HTTP client");
  // Declared after easyGuard, so it is destroyed first: the multi handle goes before the easy
  // handle it worked on.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multiGuard(multi, curl_multi_cleanup);
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The callback holds its own shared reference, so a late call still finds a live Waker, with
  // multi cleared, after this function has returned.
  Context::Subscription sub = ctx.onDone([waker] { waker->wake(); });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool stalled = false;
  // The stall clock starts here, so time spent connecting counts towards the limit as well.
  hop.lastActivity = Clock::now();
  while (!ctx.done()) {
    int running = 0;
    // Does what can be done without blocking and runs the callbacks on this thread; the waiting
    // happens in curl_multi_poll at the end of the turn.
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (req.stallTimeout.count() > 0 && Clock::now() - hop.lastActivity > req.stallTimeout) {
      stalled = true;
      break;
    }
    // The wake-up above ends this wait early; the bound only keeps the loop
    // honest should a wake-up ever be missed.
    curl_multi_poll(multi, nullptr, 0, 250, nullptr);
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  // Read again here because onBody never runs for a reply without a body, such as a 204 or the
  // answer to a HEAD.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &hop.response.status);
  // With automatic following off, libcurl reports the address it would have gone to, already made
  // absolute. The string belongs to the easy handle, so it is copied before the handle is cleaned
  // up.
  if (char* location = nullptr; curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.location = location;
  hop.easy = nullptr;

  // The order of these checks picks the most telling cause. An ended context comes first, even if
  // the transfer had just finished; then a callback's own error; libcurl's code is consulted last,
  // as it would only say that a callback stopped the transfer.
  if (ctx.done()) return fail(*ctx.err());
  if (hop.localError) return fail(*hop.localError);
  if (stalled)
    return fail(fmt::format("no data moved for {}", goDuration(req.stallTimeout)), ErrorCode::Deadline);
  if (!finished) return fail("the HTTP client stopped unexpectedly");
  if (rc == CURLE_WRITE_ERROR && hop.keepTruncated) rc = CURLE_OK;
  // libcurl uses the same code for the connect timeout and the overall one. Only near the shared
  // deadline is it reported as the request's timeout; the 5 ms allow for libcurl's timer firing
  // slightly early. A connect timeout falls through and keeps libcurl's own text.
  if (rc == CURLE_OPERATION_TIMEDOUT && until && Clock::now() >= *until - std::chrono::milliseconds(5))
    return fail(fmt::format("request timed out after {}", goDuration(req.timeout)), ErrorCode::Deadline);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::Deadline : ErrorCode::Unavailable;
    return fail(detail, code);
  }
  if (hop.response.reason.empty()) hop.response.reason = std::string(standardReason(hop.response.status));
  return {};
}

}  // namespace

// Compares fields exactly, so it relies on parseURL having lowercased scheme and host and filled
// in the default port. That way https with no port matches https with port 443.
bool sameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Holds the descriptor by number and does not close it; it must stay open for as long as the sink
// is in use.
BodySink fileSink(int fd) {
  return [fd](std::string_view chunk, const Progress&) -> Result<void> {
    if (!writeAll(fd, chunk)) return fail(errnoError("write download", errno));
    return {};
  };
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  size_t i = 0;
  std::string first;
  // The bound includes h.size() so that a trailing dot yields one last empty part and is refused,
  // as is an empty host.
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    std::string part = h.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    // The length and digit tests run before stoi, which would otherwise throw on text or an
    // oversized number.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255)
      return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == "127";
}

bool hostWithinDomain(std::string_view host, std::string_view domain) {
  std::string h = lower(std::string(host)), d = lower(std::string(domain));
  if (d.empty()) return false;
  if (h == d) return true;
  // The character before the suffix must be a dot. For the domain "site.test", "cdn.site.test" has
  // one at index 3 and matches, while "mysite.test" has a "y" at index 1 and does not.
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

Result<URLParts> parseURL(std::string_view url) {
  initCurlOnce();
  CurlUrl u;
  std::string text(url);
  // Without a scheme, libcurl would guess one; an address here is always absolute.
  if (text.find("://") == std::string::npos || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail("invalid address", ErrorCode::Invalid);
  URLParts p;
  p.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  p.host = lower(u.get(CURLUPART_HOST).value_or(""));
  // Removes the brackets of an IPv6 literal, so "[::1]" is stored as "::1".
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  // The flag makes libcurl supply the scheme's default port when the address names none, which
  // sameOrigin depends on.
  if (auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)) p.port = std::atoi(port->c_str());
  p.path = u.get(CURLUPART_PATH).value_or("/");
  if (p.scheme.empty()) return fail("invalid address", ErrorCode::Invalid);
  return p;
}

// Prepares an address for error messages by dropping the user information, query and fragment.
// Setting a part to null removes it from the handle.
std::string redactURL(std::string_view url) {
  initCurlOnce();
  CurlUrl u;
  std::string text(url);
  if (text.find("://") != std::string::npos && curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
    if (auto s = u.get(CURLUPART_URL)) return *s;
  }
  size_t cut = text.find_first_of("?#");
  if (cut != std::string::npos) text.resize(cut);
  // A user name or password before the host.
  if (size_t scheme = text.find("://"); scheme != std::string::npos) {
    size_t hostStart = scheme + 3;
    size_t slash = text.find('/', hostStart);
    size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
  }
  return text;
}

Result<Response> perform(const Context& ctx, const Request& request) {
  initCurlOnce();
  // Taken from the original request, so an error after a redirect still names the caller's method
  // even if the hop was sent as a GET.
  const std::string verb = methodWord(request.method);
  auto wrapError = [&](const std::string& url, const Error& e) {
    return e.wrap(fmt::format("{} {}", verb, goQuote(redactURL(url))));
  };

  // A line break in a header (a pasted key, say) would start a header of its own.
  auto unsafe = [](const std::string& t) { return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
  // Both header lists are checked before any connection is made. A colon in a name is refused too,
  // as it would move the point where the name ends.
  for (const auto* list : {&request.headers, &request.credentialHeaders})
    for (const auto& h : *list)
      if (h.name.empty() || unsafe(h.name) || unsafe(h.value) || h.name.find(':') != std::string::npos)
        return fail(wrapError(request.url, Error(fmt::format("invalid header {}", goQuote(h.name)), ErrorCode::Invalid)));
  if (unsafe(request.contentType) || unsafe(request.method) || request.method.empty())
    return fail(wrapError(request.url, Error("invalid method or content type", ErrorCode::Invalid)));

  auto first = parseURL(request.url);
  if (!first) return fail(wrapError(request.url, first.error()));
  if (auto ok = checkScheme(*first, request.schemes); !ok) return fail(wrapError(request.url, ok.error()));
  if (ctx.done()) return fail(wrapError(request.url, *ctx.err()));

  std::optional<Clock::time_point> until;
  // Fixed once, before the loop, so redirects cannot extend the total time. A timeout of zero or
  // less means no overall deadline.
  if (request.timeout.count() > 0) until = Clock::now() + request.timeout;

  std::string url = request.url;
  std::string method = request.method;
  // A POST counts as having a body even when it is empty, so runHop sends its content type and
  // gives libcurl an explicit length of 0.
  bool withBody = !request.body.empty() || request.bodyFile || method == "POST";
  if (request.bodyFile && (request.bodyFile->fd < 0 || request.bodyFile->size < 0))
    return fail(wrapError(request.url, Error("invalid request body file", ErrorCode::Invalid)));
  URLParts current = *first;
  for (int redirects = 0;; ++redirects) {
    // A new Hop each time keeps the status, body, counters and upload offset of one reply from
    // leaking into the next.
    Hop hop;
    hop.req = &request;
    hop.ctx = &ctx;
    // Compared with the first address, not the previous one: a redirect from host a to host b
    // drops the credential headers, and one from b back to a sends them again. The ordinary
    // headers go to every hop.
    bool credentials = sameOrigin(current, *first);
    if (auto ran = runHop(ctx, hop, method, url, withBody, credentials, until); !ran)
      return fail(wrapError(url, ran.error()));
    hop.response.url = url;

    // A redirect without a usable target is returned as it stands, as is any 3xx when following is
    // turned off.
    if (!isRedirect(hop.response.status) || request.maxRedirects <= 0 || hop.location.empty())
      return std::move(hop.response);
    // With maxRedirects at 3, the replies seen at counts 0, 1 and 2 are followed and a redirect at
    // count 3 fails, so at most four requests are sent.
    if (redirects >= request.maxRedirects)
      return fail(wrapError(url, Error(fmt::format("stopped after {} redirects", request.maxRedirects))));

    auto next = parseURL(hop.location);
    if (!next) return fail(wrapError(url, Error("redirect to an invalid address", ErrorCode::Invalid)));
    if (auto ok = checkScheme(*next, request.schemes); !ok)
      return fail(wrapError(url, ok.error().wrap(fmt::format("redirect to {} refused", goQuote(redactURL(hop.location))))));
    long st = hop.response.status;
    // A 303 turns any method but HEAD into GET, while 301 and 302 do so only for POST. In the
    // other cases method and body are repeated, so a PUT answered with 302 or 307 is uploaded
    // again to the new address.
    if (st == 303 || ((st == 301 || st == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      withBody = false;
    }
    url = hop.location;
    // Must move together with url, since the next turn decides on credentials from current but
    // connects to url.
    current = *next;
  }
}

}  // namespace rv::net
