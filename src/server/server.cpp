#include "server/server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/mime.h"

namespace rv::server {

namespace {

constexpr const char* kCookieName = "reelvane_session";
constexpr const char* kSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; frame-ancestors 'none'";

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain; charset=utf-8");
}

void jsonReply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

// One open event stream: the pending frames and a wake-up.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

}  // namespace

struct Server::Impl {
  const ServiceRegistry& registry;
  AssetLookup assets;
  RouteHandler mediaRoute;
  std::function<void(const std::string&)> onReady;
  ServerOptions options;

  httplib::Server http;
  std::thread listener;
  int boundPort = 0;
  std::string sessionToken = randomHex(32);

  std::mutex subscribersMutex;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  bool stopping = false;

  Impl(const ServiceRegistry& r, AssetLookup a, RouteHandler m, std::function<void(const std::string&)> ready,
       ServerOptions o)
      : registry(r), assets(std::move(a)), mediaRoute(std::move(m)), onReady(std::move(ready)), options(o) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", boundPort); }

  bool hostAllowed(const httplib::Request& req) const {
    if (req.headers.count("Host") != 1) return false;
    const std::string& host = req.headers.find("Host")->second;
    return host == fmt::format("127.0.0.1:{}", boundPort) || host == fmt::format("localhost:{}", boundPort);
  }

  bool originAllowed(const httplib::Request& req) const {
    auto n = req.headers.count("Origin");
    if (n == 0) return true;
    if (n > 1) return false;
    const std::string& o = req.headers.find("Origin")->second;
    return o == origin() || o == fmt::format("http://localhost:{}", boundPort);
  }

  bool hasSession(const httplib::Request& req) const {
    auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
      if (constantTimeEquals(cookieValue(it->second, kCookieName), sessionToken)) return true;
    }
    return false;
  }

  // Runs before routing (and before the body is read): the session rules.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", kSecurityPolicy);
    if (!hostAllowed(req) || !originAllowed(req)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The token exchange: the only request accepted without the cookie.
    if (req.path == "/" && req.has_param("token")) {
      if (req.method == "GET" && constantTimeEquals(req.get_param_value("token"), sessionToken)) {
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, sessionToken));
        res.set_header("Cache-Control", "no-store");
      } else {
        forbid(res);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!hasSession(req)) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Everything that is not a bridge endpoint: the media route or the assets.
  void handleOther(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/_media" || req.path.starts_with("/_media/")) handleMedia(req, res);
    else if (req.path.starts_with("/_bridge/")) jsonReply(res, 405, {{"error", "method not allowed"}});
    else handleAsset(req, res);
  }

  void routes() {
    http.Post("/_bridge/call", [this](const httplib::Request& req, httplib::Response& res) { handleCall(req, res); });
    http.Post("/_bridge/ready", [this](const httplib::Request& req, httplib::Response& res) { handleReady(req, res); });
    http.Get("/_bridge/events", [this](const httplib::Request& req, httplib::Response& res) { handleEvents(req, res); });
    auto other = [this](const httplib::Request& req, httplib::Response& res) { handleOther(req, res); };
    http.Get(".*", other);
    http.Post(".*", other);
    http.Put(".*", other);
    http.Patch(".*", other);
    http.Delete(".*", other);
    http.Options(".*", other);
  }

  void handleCall(const httplib::Request& req, httplib::Response& res) {
    // A cross-origin page cannot send this header without a preflight, which is refused.
    if (req.get_header_value("X-Reelvane-Bridge") != "1" ||
        !req.get_header_value("Content-Type").starts_with("application/json")) {
      forbid(res);
      return;
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("service") || !body["service"].is_string() ||
        !body.contains("method") || !body["method"].is_string()) {
      jsonReply(res, 400, {{"error", "invalid bridge request: expected {\"service\", \"method\", \"args\"}"}});
      return;
    }
    Json args = body.contains("args") ? body["args"] : Json::array();
    if (args.is_null()) args = Json::array();
    auto service = body["service"].get<std::string>();
    auto method = body["method"].get<std::string>();
    CallOutcome out = registry.call(service, method, args);
    switch (out.kind) {
      case CallOutcome::Kind::Result: jsonReply(res, 200, {{"result", out.result}}); break;
      case CallOutcome::Kind::MethodError: jsonReply(res, 200, {{"error", out.message}}); break;
      case CallOutcome::Kind::BadArguments: jsonReply(res, 400, {{"error", out.message}}); break;
      case CallOutcome::Kind::UnknownMethod: jsonReply(res, 404, {{"error", out.message}}); break;
    }
  }

  void handleReady(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    std::string window = "main";
    if (body.is_object() && body.contains("window") && body["window"].is_string()) window = body["window"];
    if (onReady) onReady(window);
    jsonReply(res, 200, {{"result", nullptr}});
  }

  void handleEvents(const httplib::Request& req, httplib::Response& res) {
    // The library routes HEAD to GET handlers; a HEAD must not open a stream.
    if (req.method != "GET") {
      jsonReply(res, 405, {{"error", "method not allowed"}});
      return;
    }
    auto sub = std::make_shared<Subscriber>();
    sub->frames.push_back(": connected\n\n");  // before any broadcast can reach it
    {
      std::lock_guard lock(subscribersMutex);
      if (stopping) {
        res.status = 503;
        return;
      }
      subscribers.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    auto keepAlive = options.keepAliveInterval;
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, keepAlive](size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(sub->mutex);
            if (!sub->cv.wait_for(lock, keepAlive, [&] { return sub->closed || !sub->frames.empty(); })) {
              lock.unlock();
              return sink.write(": keep-alive\n\n", 14);
            }
            if (sub->closed) {
              lock.unlock();
              sink.done();
              return true;
            }
            batch.swap(sub->frames);
          }
          for (const auto& frame : batch)
            if (!sink.write(frame.data(), frame.size())) return false;
          return true;
        },
        [this, sub](bool) {
          std::lock_guard lock(subscribersMutex);
          subscribers.remove(sub);
        });
  }

  void handleMedia(const httplib::Request& req, httplib::Response& res) {
    if (!mediaRoute) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    HttpRequest mreq;
    mreq.method = req.method;
    mreq.path = req.path;
    for (const auto& [k, v] : req.params) mreq.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      mreq.headers.emplace(lower, v);
    }
    HttpResponse mres = mediaRoute(mreq);
    // The route answers ranges itself; stop the library from applying them again.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = mres.status;
    for (const auto& [k, v] : mres.headers) res.set_header(k, v);
    if (mres.provider && mres.contentLength && *mres.contentLength > 0) {
      auto provider = std::move(mres.provider);
      auto release = std::move(mres.release);
      res.set_content_provider(
          *mres.contentLength, mres.contentType,
          [provider](size_t offset, size_t length, httplib::DataSink& sink) {
            return provider(offset, length, [&sink](const char* d, size_t n) { return sink.write(d, n); });
          },
          [release](bool) {
            if (release) release();
          });
    } else {
      if (mres.release) mres.release();
      // 304 and 412 carry neither a body nor a type.
      if (!mres.body.empty() || !mres.contentType.empty()) res.set_content(mres.body, mres.contentType);
    }
  }

  void handleAsset(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_content("method not allowed", "text/plain; charset=utf-8");
      return;
    }
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    auto data = assets ? assets(path) : std::nullopt;
    if (!data) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    // Vite names everything under assets/ by content hash.
    if (path.starts_with("assets/")) res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    else res.set_header("Cache-Control", "no-cache");
    res.status = 200;
    std::string_view bytes = *data;
    std::string type(assetMimeType(path));
    res.set_content_provider(
        bytes.size(), type,
        [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
        },
        nullptr);
  }

  void broadcast(std::string_view name, const Json& payload) {
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", name, dumpJson(payload));
    std::lock_guard lock(subscribersMutex);
    for (auto& sub : subscribers) {
      std::lock_guard l(sub->mutex);
      sub->frames.push_back(frame);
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
};

Server::Server(const ServiceRegistry& registry, AssetLookup assets, RouteHandler mediaRoute,
               std::function<void(const std::string&)> onRuntimeReady, ServerOptions options)
    : m_impl(std::make_unique<Impl>(registry, std::move(assets), std::move(mediaRoute), std::move(onRuntimeReady),
                                    options)) {}

Server::~Server() { stop(); }

Result<void> Server::start() {
  auto& http = m_impl->http;
  size_t workers = m_impl->options.workers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100000);
  http.set_keep_alive_timeout(30);
  http.set_payload_max_length(512ull * 1024 * 1024);
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return m_impl->guard(req, res); });
  m_impl->routes();
  int port = m_impl->options.port;
  if (port == 0) port = http.bind_to_any_port("127.0.0.1");
  else if (!http.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) return fail(fmt::format("cannot listen on 127.0.0.1:{}", m_impl->options.port));
  m_impl->boundPort = port;
  m_impl->listener = std::thread([this] { m_impl->http.listen_after_bind(); });
  return {};
}

void Server::stop() {
  if (!m_impl) return;
  m_impl->closeStreams();
  m_impl->http.stop();
  if (m_impl->listener.joinable()) m_impl->listener.join();
}

int Server::port() const { return m_impl->boundPort; }
const std::string& Server::token() const { return m_impl->sessionToken; }
std::string Server::origin() const { return m_impl->origin(); }

void Server::broadcast(std::string_view name, const Json& payload) { m_impl->broadcast(name, payload); }

}  // namespace rv::server
