#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/threads.h"

namespace rv::server {

namespace {

constexpr const char* kCookieName = "reelvane_session";
constexpr const char* kSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; frame-ancestors 'none'";
// Requests other than a bridge call or the ready hook carry no body worth reading.
constexpr size_t kSmallBodyLimit = 64 << 10;
// After a request body this large the freed memory goes back to the system
// instead of staying in the allocator's arenas.
constexpr size_t kTrimAfterBody = 1 << 20;
constexpr size_t kBodyPiece = 1 << 20;

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string cookieValue(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// A response about to be queued, with the headers every answer carries.
struct Reply {
  int status = 500;
  MHD_Response* response = nullptr;

  Reply() = default;
  Reply(int s, MHD_Response* r) : status(s), response(r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Security-Policy", kSecurityPolicy);
  }
  Reply(Reply&& o) noexcept : status(o.status), response(std::exchange(o.response, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    std::swap(status, o.status);
    std::swap(response, o.response);
    return *this;
  }
  ~Reply() {
    if (response) MHD_destroy_response(response);
  }
  Reply& header(const std::string& name, const std::string& value) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
    return *this;
  }
  MHD_Result queue(MHD_Connection* c) { return MHD_queue_response(c, static_cast<unsigned>(status), response); }
};

Reply bytesReply(int status, std::string_view body, std::string_view contentType) {
  Reply r(status, MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
  if (!contentType.empty()) r.header("Content-Type", std::string(contentType));
  return r;
}

Reply textReply(int status, std::string_view text) { return bytesReply(status, text, "text/plain; charset=utf-8"); }
Reply forbidden() { return textReply(403, "forbidden"); }
Reply jsonReply(int status, const Json& body) { return bytesReply(status, dumpJson(body), "application/json"); }

enum class Route { Call, Ready, Events, Media, Asset, NotAllowed };

// One open event stream: the bytes not yet sent, and a wake-up for the
// stream's connection thread, which waits for them.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable cv;
  std::string pending;
  size_t sent = 0;  // of pending
  bool closed = false;
  std::chrono::seconds keepAlive{15};
};

// One request on a connection, from its headers to its completion.
struct Exchange {
  Route route = Route::Asset;
  size_t bodyLimit = kSmallBodyLimit;
  std::vector<char> body;  // a vector: its reserve allocates exactly what is asked
  // A body without a declared length arrives in pieces of kBodyPiece and is
  // joined once complete: growing one buffer would need twice the limit.
  std::deque<std::vector<char>> pieces;
  size_t received = 0;
  size_t declared = 0;  // Content-Length, when sent

  void append(const char* data, size_t size) {
    if (declared) {
      if (body.capacity() == 0) body.reserve(declared);  // once the body starts to arrive
      body.insert(body.end(), data, data + size);
      return;
    }
    while (size > 0) {
      if (pieces.empty() || pieces.back().size() == kBodyPiece) pieces.emplace_back().reserve(kBodyPiece);
      size_t n = std::min(size, kBodyPiece - pieces.back().size());
      pieces.back().insert(pieces.back().end(), data, data + n);
      data += n;
      size -= n;
    }
  }
  void join() {
    if (pieces.empty()) return;
    body.reserve(body.size() + received);
    for (; !pieces.empty(); pieces.pop_front()) body.insert(body.end(), pieces.front().begin(), pieces.front().end());
  }
  std::function<void()> release;  // the media route's clean-up
};

// One open connection, from its accept to its close.
struct Connection {
  UniqueFd socket;  // our own duplicate of the socket, so cutting it off never hits a reused descriptor
  std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();
  bool waiting = true;   // for a request's headers
  bool session = false;  // it presented the session cookie (or exchanged the token)
  bool cut = false;      // shut down by us; the library closes it
};

// The uid owning the other end of a loopback TCP connection, as the kernel's
// socket diagnostics tell it; nothing when it does not say.
std::optional<uid_t> loopbackPeerUid(const sockaddr_in& peer, uint16_t localPort) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's socket: its end is the peer's address, its other end ours.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dport = htons(localPort);
  query.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
}

}  // namespace

struct Server::Impl {
  const ServiceRegistry& registry;
  AssetLookup assets;
  RouteHandler mediaRoute;
  std::function<void(const std::string&)> onReady;
  ServerOptions options;

  MHD_Daemon* daemon = nullptr;
  UniqueFd listenFd;
  int boundPort = 0;
  std::string sessionToken = randomHex(32);

  std::mutex subscribersMutex;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  bool stopping = false;

  // Every open connection; the watchdog cuts off those without the session
  // cookie that take too long over a request's headers, and a new
  // connection pushes out the oldest of them when they would leave too few
  // slots for the page's own.
  std::mutex connectionsMutex;
  std::condition_variable watchdogWake;
  std::list<Connection*> connections;
  size_t maxWithoutSession = 0;
  bool watchdogStop = false;
  std::thread watchdog;

  Impl(const ServiceRegistry& r, AssetLookup a, RouteHandler m, std::function<void(const std::string&)> ready,
       ServerOptions o)
      : registry(r), assets(std::move(a)), mediaRoute(std::move(m)), onReady(std::move(ready)), options(o) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", boundPort); }

  // ---- the session rules ----------------------------------------------------------

  struct HeaderCounts {
    int host = 0, origin = 0;
    std::string hostValue, originValue;
    std::vector<std::string> cookies;
  };

  static MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                                size_t valueSize) {
    auto* h = static_cast<HeaderCounts*>(cls);
    std::string_view k(key, keySize), v(value ? value : "", value ? valueSize : 0);
    if (equalsIgnoreCase(k, "host")) {
      ++h->host;
      h->hostValue = v;
    } else if (equalsIgnoreCase(k, "origin")) {
      ++h->origin;
      h->originValue = v;
    } else if (equalsIgnoreCase(k, "cookie")) {
      h->cookies.emplace_back(v);
    }
    return MHD_YES;
  }

  static std::optional<std::string> header(MHD_Connection* c, const char* name) {
    const char* v = nullptr;
    size_t n = 0;
    if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, name, std::strlen(name), &v, &n) != MHD_YES || !v)
      return std::nullopt;
    return std::string(v, n);
  }

  static std::optional<std::string> queryValue(MHD_Connection* c, const char* name, bool* present = nullptr) {
    const char* v = nullptr;
    size_t n = 0;
    bool found = MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, name, std::strlen(name), &v, &n) == MHD_YES;
    if (present) *present = found;
    if (!found || !v) return std::nullopt;
    return std::string(v, n);
  }

  // Runs on the request's headers, before any body is read. A reply means the
  // request ends here.
  std::optional<Reply> guard(MHD_Connection* c, std::string_view url, std::string_view method) {
    HeaderCounts h;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &Impl::countHeader, &h);
    bool hostOk = h.host == 1 && (h.hostValue == fmt::format("127.0.0.1:{}", boundPort) ||
                                  h.hostValue == fmt::format("localhost:{}", boundPort));
    bool originOk = h.origin == 0 || (h.origin == 1 && (h.originValue == origin() ||
                                                        h.originValue == fmt::format("http://localhost:{}", boundPort)));
    if (!hostOk || !originOk) return forbidden();
    bool hasToken = false;
    auto token = queryValue(c, "token", &hasToken);
    // The token exchange: the only request accepted without the cookie.
    if (url == "/" && hasToken) {
      if (method != "GET" || !constantTimeEquals(token.value_or(""), sessionToken)) return forbidden();
      Reply r = textReply(303, "");
      r.header("Location", "/");
      r.header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, sessionToken));
      r.header("Cache-Control", "no-store");
      markSession(c);
      return r;
    }
    bool session = false;
    for (const auto& cookie : h.cookies)
      if (constantTimeEquals(cookieValue(cookie, kCookieName), sessionToken)) session = true;
    if (!session) return forbidden();
    markSession(c);
    return std::nullopt;
  }

  // ---- connections ------------------------------------------------------------------

  static Connection* connectionOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  void markSession(MHD_Connection* c) {
    if (auto* conn = connectionOf(c)) {
      std::lock_guard lock(connectionsMutex);
      conn->session = true;
    }
  }

  void setWaiting(MHD_Connection* c, bool waiting) {
    if (auto* conn = connectionOf(c)) {
      std::lock_guard lock(connectionsMutex);
      conn->waiting = waiting;
      conn->waitingSince = std::chrono::steady_clock::now();
    }
  }

  // Under connectionsMutex. The library sees the connection end and closes it.
  static void cut(Connection& conn) {
    if (conn.cut) return;
    conn.cut = true;
    if (conn.socket.valid()) ::shutdown(conn.socket.fd, SHUT_RDWR);
  }

  // Under connectionsMutex, for a new connection: beyond the share of
  // connections without the session, the oldest of them waiting for headers goes.
  void makeRoom() {
    size_t without = 0;
    Connection* oldest = nullptr;
    for (auto* conn : connections) {
      if (conn->session || conn->cut) continue;
      ++without;
      if (conn->waiting && (!oldest || conn->waitingSince < oldest->waitingSince)) oldest = conn;
    }
    if (without > maxWithoutSession && oldest) cut(*oldest);
  }

  void watch() {
    std::unique_lock lock(connectionsMutex);
    while (!watchdogStop) {
      watchdogWake.wait_for(lock, std::chrono::milliseconds(500));
      auto now = std::chrono::steady_clock::now();
      for (auto* conn : connections)
        if (!conn->session && conn->waiting && now - conn->waitingSince > options.headerTimeout) cut(*conn);
    }
  }

  // Connections from another local user never reach the server.
  static MHD_Result acceptPolicy(void* cls, const sockaddr* addr, socklen_t length) {
    auto* self = static_cast<Impl*>(cls);
    if (!addr || addr->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
    auto uid = loopbackPeerUid(*reinterpret_cast<const sockaddr_in*>(addr), static_cast<uint16_t>(self->boundPort));
    return uid && *uid != ::geteuid() ? MHD_NO : MHD_YES;
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    runGuarded("the HTTP server", [&] {
      if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto conn = std::make_unique<Connection>();
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
          conn->socket.reset(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
        std::lock_guard lock(self->connectionsMutex);
        self->connections.push_back(conn.get());
        *socketContext = conn.release();
        self->makeRoom();
      } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        std::unique_ptr<Connection> conn(static_cast<Connection*>(*socketContext));
        *socketContext = nullptr;
        if (!conn) return;
        {
          std::lock_guard lock(self->connectionsMutex);
          self->connections.remove(conn.get());
        }
        conn->socket.close();
      }
    });
  }

  // ---- routing ----------------------------------------------------------------------

  static Route routeFor(std::string_view url, std::string_view method) {
    if (url == "/_media" || url.starts_with("/_media/")) return Route::Media;
    if (url == "/_bridge/call") return method == "POST" ? Route::Call : Route::NotAllowed;
    if (url == "/_bridge/ready") return method == "POST" ? Route::Ready : Route::NotAllowed;
    if (url == "/_bridge/events") return method == "GET" ? Route::Events : Route::NotAllowed;
    if (url.starts_with("/_bridge/")) return Route::NotAllowed;
    return Route::Asset;
  }

  // The checks on a request's headers that come before its body: the session,
  // the bridge's own headers and the body's size and encoding.
  std::optional<Reply> admit(MHD_Connection* c, Exchange& ex, std::string_view url, std::string_view method) {
    if (auto refused = guard(c, url, method)) return refused;
    ex.route = routeFor(url, method);
    if (ex.route == Route::Call) {
      // A cross-origin page cannot send this header without a preflight, which is refused.
      if (header(c, "X-Reelvane-Bridge") != "1" ||
          !header(c, "Content-Type").value_or("").starts_with("application/json"))
        return forbidden();
    }
    if (ex.route == Route::Call || ex.route == Route::Ready) ex.bodyLimit = options.bodyLimit;
    // Bodies are read as sent: a compressed one could inflate past every limit.
    if (auto enc = header(c, "Content-Encoding"); enc && !equalsIgnoreCase(*enc, "identity"))
      return textReply(415, "unsupported content encoding");
    if (auto length = header(c, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec != std::errc() || p != length->data() + length->size()) return textReply(400, "invalid content length");
      if (n > ex.bodyLimit) return textReply(413, "request body too large");
      ex.declared = static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  // The access handler, on the connection's own thread: called on the headers,
  // for each piece of the body, and once more when the request is complete.
  MHD_Result onRequest(MHD_Connection* c, const char* urlText, const char* methodText, const char* upload,
                       size_t* uploadSize, void** state) {
    std::string_view url(urlText), method(methodText);
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) {
      ex = new Exchange;
      *state = ex;
      setWaiting(c, false);
      if (auto refused = admit(c, *ex, url, method)) return refused->queue(c);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      ex->received += *uploadSize;
      // A chunked body has no declared length: it ends the moment it passes
      // the limit, and the connection with it.
      if (ex->received > ex->bodyLimit) return MHD_NO;
      // Other routes read and drop what they were sent.
      if (ex->route == Route::Call || ex->route == Route::Ready) ex->append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    switch (ex->route) {
      case Route::Call:
      case Route::Ready: return answerBridge(c, *ex);
      case Route::Events: return openEvents(c);
      case Route::Media: return serveMedia(c, *ex, url, method);
      case Route::Asset: return serveAsset(c, url, method);
      case Route::NotAllowed: break;
    }
    return jsonReply(405, {{"error", "method not allowed"}}).queue(c);
  }

  // ---- the bridge -------------------------------------------------------------------

  Reply callReply(std::string_view text) {
    auto body = parseJson(text, options.bodyLimit);
    if (!body || !body->is_object() || !body->contains("service") || !(*body)["service"].is_string() ||
        !body->contains("method") || !(*body)["method"].is_string())
      return jsonReply(400, {{"error", "invalid bridge request: expected {\"service\", \"method\", \"args\"}"}});
    Json args = body->contains("args") ? std::move((*body)["args"]) : Json::array();
    if (args.is_null()) args = Json::array();
    auto service = (*body)["service"].get<std::string>();
    auto method = (*body)["method"].get<std::string>();
    CallOutcome out = registry.call(service, method, args);
    switch (out.kind) {
      case CallOutcome::Kind::Result: return jsonReply(200, {{"result", std::move(out.result)}});
      case CallOutcome::Kind::MethodError: return jsonReply(200, {{"error", out.message}});
      case CallOutcome::Kind::BadArguments: return jsonReply(400, {{"error", out.message}});
      case CallOutcome::Kind::UnknownMethod: return jsonReply(404, {{"error", out.message}});
    }
    return jsonReply(500, {{"error", "internal error"}});
  }

  Reply readyReply(std::string_view text) {
    auto body = parseJson(text, options.bodyLimit);
    std::string window = "main";
    if (body && body->is_object() && body->contains("window") && (*body)["window"].is_string())
      window = (*body)["window"];
    if (onReady) onReady(window);
    return jsonReply(200, {{"result", nullptr}});
  }

  // Runs the call on this connection's thread, for as long as the method runs.
  MHD_Result answerBridge(MHD_Connection* c, Exchange& ex) {
    ex.join();
    std::string_view text(ex.body.data(), ex.body.size());
    Reply reply = ex.route == Route::Call ? callReply(text) : readyReply(text);
    if (ex.body.size() >= kTrimAfterBody) {
      std::vector<char>().swap(ex.body);
      malloc_trim(0);
    }
    return reply.queue(c);
  }

  // ---- the event stream ---------------------------------------------------------------

  // Called on the stream's connection thread whenever it can send: waits for
  // frames, and sends a comment when none came for the keep-alive interval.
  static ssize_t readEvents(void* cls, uint64_t, char* buf, size_t max) {
    auto& sub = **static_cast<std::shared_ptr<Subscriber>*>(cls);
    std::unique_lock lock(sub.mutex);
    if (sub.sent == sub.pending.size()) {
      sub.pending.clear();
      sub.sent = 0;
      if (!sub.cv.wait_for(lock, sub.keepAlive, [&] { return sub.closed || !sub.pending.empty(); }))
        sub.pending = ": keep-alive\n\n";
      if (sub.pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;  // closed
    }
    size_t n = std::min(max, sub.pending.size() - sub.sent);
    std::memcpy(buf, sub.pending.data() + sub.sent, n);
    sub.sent += n;
    return static_cast<ssize_t>(n);
  }

  MHD_Result openEvents(MHD_Connection* c) {
    auto sub = std::make_shared<Subscriber>();
    sub->keepAlive = options.keepAliveInterval;
    sub->pending = ": connected\n\n";  // before any broadcast can reach it
    {
      std::lock_guard lock(subscribersMutex);
      if (stopping) return textReply(503, "").queue(c);
      // Streams whose connection has ended hold their last reference here.
      subscribers.remove_if([](const std::shared_ptr<Subscriber>& s) { return s.use_count() == 1; });
      subscribers.push_back(sub);
    }
    auto* handle = new std::shared_ptr<Subscriber>(sub);
    Reply r(200, MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 << 10, &Impl::readEvents, handle,
                                                   &Impl::closeEvents));
    r.header("Content-Type", "text/event-stream");
    r.header("Cache-Control", "no-store");
    return r.queue(c);
  }

  // The response's free callback: the stream's connection has ended.
  static void closeEvents(void* cls) {
    auto* handle = static_cast<std::shared_ptr<Subscriber>*>(cls);
    {
      std::lock_guard lock((*handle)->mutex);
      (*handle)->closed = true;
    }
    delete handle;
  }

  void broadcast(std::string_view name, const Json& payload) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", name, dumpJson(payload));
    std::lock_guard lock(subscribersMutex);
    for (auto& sub : subscribers) {
      std::lock_guard l(sub->mutex);
      if (sub->closed) continue;
      sub->pending += frame;
      sub->cv.notify_one();
    }
  }

  void closeStreams() {
    std::lock_guard lock(subscribersMutex);
    stopping = true;
    for (auto& sub : subscribers) {
      std::lock_guard l(sub->mutex);
      sub->closed = true;
      sub->cv.notify_one();
    }
  }

  // ---- media and assets ---------------------------------------------------------------

  static MHD_Result collectValue(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                                 size_t valueSize) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
        std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
  }

  static ssize_t readProvided(void* cls, uint64_t pos, char* buf, size_t max) {
    auto& provider = *static_cast<decltype(HttpResponse::provider)*>(cls);
    size_t filled = 0;
    bool ok = provider(pos, max, [&](const char* data, size_t size) {
      size = std::min(size, max - filled);
      std::memcpy(buf + filled, data, size);
      filled += size;
      return true;
    });
    if (!ok || filled == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return static_cast<ssize_t>(filled);
  }

  static void freeProvided(void* cls) { delete static_cast<decltype(HttpResponse::provider)*>(cls); }

  MHD_Result serveMedia(MHD_Connection* c, Exchange& ex, std::string_view url, std::string_view method) {
    if (!mediaRoute) return textReply(404, "not found").queue(c);
    HttpRequest req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &Impl::collectValue, &req.query);
    std::vector<std::pair<std::string, std::string>> headers;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &Impl::collectValue, &headers);
    for (auto& [k, v] : headers) req.headers.emplace(lowerCase(k), std::move(v));
    HttpResponse res = mediaRoute(req);
    ex.release = std::move(res.release);  // runs when the request completes

    MHD_Response* body = nullptr;
    uint64_t length = res.contentLength.value_or(0);
    if (res.fileDescriptor >= 0 && res.contentLength) {
      // The library sends straight from the file (sendfile) and closes its own copy.
      int copy = ::fcntl(res.fileDescriptor, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return textReply(500, "internal error").queue(c);
      body = MHD_create_response_from_fd_at_offset64(length, copy, res.fileOffset);
    } else if (res.provider && res.contentLength && length > 0) {
      auto* provider = new decltype(res.provider)(std::move(res.provider));
      body = MHD_create_response_from_callback(length, 256 << 10, &Impl::readProvided, provider,
                                               &Impl::freeProvided);
    } else {
      body = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!body) return textReply(500, "internal error").queue(c);
    Reply r(res.status, body);
    // 304 and 412 carry neither a body nor a type.
    if (!res.contentType.empty() && (res.status != 304 && res.status != 412)) r.header("Content-Type", res.contentType);
    for (const auto& [k, v] : res.headers) r.header(k, v);
    return r.queue(c);
  }

  MHD_Result serveAsset(MHD_Connection* c, std::string_view url, std::string_view method) {
    if (method != "GET" && method != "HEAD") return textReply(405, "method not allowed").queue(c);
    std::string path = url == "/" ? "index.html" : std::string(url.substr(1));
    auto data = assets ? assets(path) : std::nullopt;
    if (!data) return textReply(404, "not found").queue(c);
    // Assets are answered whole: a Range header is ignored, as HTTP allows.
    Reply r(200, MHD_create_response_from_buffer(data->size(), const_cast<char*>(data->data()),
                                                 MHD_RESPMEM_PERSISTENT));
    r.header("Content-Type", std::string(assetMimeType(path)));
    // Vite names everything under assets/ by content hash.
    r.header("Cache-Control", path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    return r.queue(c);
  }

  // ---- the library's callbacks ----------------------------------------------------------

  static MHD_Result accessHandler(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<Impl*>(cls);
    MHD_Result result = MHD_NO;  // an exception closes the connection
    runGuarded("the HTTP server", [&] { result = self->onRequest(c, url, method, upload, uploadSize, state); });
    return result;
  }

  static void completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
    // The next request's headers are timed from here.
    static_cast<Impl*>(cls)->setWaiting(c, true);
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) return;
    if (ex->release) runGuarded("the media route", ex->release);
    delete ex;
    *state = nullptr;
  }
};

Server::Server(const ServiceRegistry& registry, AssetLookup assets, RouteHandler mediaRoute,
               std::function<void(const std::string&)> onRuntimeReady, ServerOptions options)
    : m_impl(std::make_unique<Impl>(registry, std::move(assets), std::move(mediaRoute), std::move(onRuntimeReady),
                                    options)) {}

Server::~Server() { stop(); }

namespace {

// Descriptors for the connection cap plus the files, pipes and child
// processes the services open: the soft limit is often 1024.
size_t raiseDescriptorLimit(size_t wanted) {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < wanted) {
    rl.rlim_cur = std::min<rlim_t>(wanted, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

}  // namespace

Result<void> Server::start() {
  auto& impl = *m_impl;
  const auto& o = impl.options;
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = listener.fd;
  if (fd < 0) return fail(errnoError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", o.port));
  }
  impl.listenFd = std::move(listener);
  impl.boundPort = ntohs(addr.sin_port);

  // Two descriptors a connection: the library's and our duplicate.
  size_t descriptors = raiseDescriptorLimit(2 * o.maxConnections + 512);
  auto cap = static_cast<unsigned>(std::clamp<size_t>(descriptors > 512 ? (descriptors - 512) / 2 : descriptors / 4, 16,
                                                      o.maxConnections));
  impl.maxWithoutSession = cap - std::max<size_t>(cap / 8, 4);
  // A thread per connection: a bridge call may block its own connection's
  // thread for minutes, and an idle connection's thread sleeps in poll (poll,
  // not select: descriptors go past 1024). The cap bounds the threads.
  impl.daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, &Impl::acceptPolicy, &impl,
      &Impl::accessHandler, &impl,                                                  //
      MHD_OPTION_LISTEN_SOCKET, fd,                                                 //
      MHD_OPTION_CONNECTION_LIMIT, cap,                                             //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.connectionMemory,                      //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.idleTimeout.count()),  //
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,                                        //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, &impl,                         //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection, &impl,                 //
      MHD_OPTION_END);
  if (!impl.daemon) {
    impl.listenFd.close();
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", o.port));
  }
  impl.watchdogStop = false;
  impl.watchdog = std::thread([&impl] { runGuarded("the HTTP server's watchdog", [&] { impl.watch(); }); });
  return {};
}

void Server::stop() {
  if (!m_impl || !m_impl->daemon) return;
  auto& impl = *m_impl;
  // Streams end first; the library then waits for every connection thread,
  // including calls still running.
  impl.closeStreams();
  {
    std::lock_guard lock(impl.connectionsMutex);
    impl.watchdogStop = true;
  }
  impl.watchdogWake.notify_all();
  if (impl.watchdog.joinable()) impl.watchdog.join();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  impl.listenFd.close();
}

int Server::port() const { return m_impl->boundPort; }
const std::string& Server::token() const { return m_impl->sessionToken; }
std::string Server::origin() const { return m_impl->origin(); }

void Server::broadcast(std::string_view name, const Json& payload) { m_impl->broadcast(name, payload); }

}  // namespace rv::server
