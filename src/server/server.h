// The loopback HTTP server: the only way into the backend for the web view.
//
// It listens on 127.0.0.1 only and serves, behind the session checks, the
// embedded front end, the bridge (POST /_bridge/call), the event stream
// (GET /_bridge/events), the runtime-ready hook (POST /_bridge/ready) and the
// media route hook (/_media, /_media/...). Every connection has a thread of its
// own; a bridge call holds it for as long as the method runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/service.h"

namespace rv::server {

// A read-only file tree: path relative to its root ("index.html",
// "assets/app-1a2b.js") to bytes.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct ServerOptions {
  int port = 0;          // 0: any free port
  std::chrono::seconds keepAliveInterval{15};
  // Each connection has a thread of its own, which a bridge call holds while
  // it runs and an idle connection holds asleep; this cap bounds them.
  // Connections beyond it (or beyond what the descriptor limit allows) are
  // closed at once.
  size_t maxConnections = 2048;
  // Memory each connection may use for its request line, headers and buffers;
  // a request whose headers do not fit is refused (431).
  size_t connectionMemory = 64 << 10;
  // A connection that sends nothing for this long is closed (a running bridge
  // call and an open event stream do not count as idle).
  std::chrono::seconds idleTimeout{30};
  // A connection that has not presented the session cookie has this long for
  // a request's headers, from its accept or its previous request's end,
  // however it trickles them. Such connections also leave an eighth of the
  // cap to those that have: a new one beyond that pushes out the oldest.
  std::chrono::seconds headerTimeout{10};
  // Largest request body for the bridge, however it is sent (length, chunked).
  size_t bodyLimit = size_t{512} << 20;
};

class Server {
public:
  Server(const ServiceRegistry& registry, AssetLookup assets, RouteHandler mediaRoute,
         std::function<void(const std::string& window)> onRuntimeReady, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own.
  [[nodiscard]] Result<void> start();
  // Ends every event stream and stops serving; waits for the listener thread.
  void stop();

  int port() const;
  // 32 random bytes as hex, new at every start.
  const std::string& token() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"

  // Sends one event to every open event stream. Any thread.
  void broadcast(std::string_view name, const Json& payload);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rv::server
