// A loopback HTTP or HTTPS server for tests that stand in for a remote
// machine: it listens on 127.0.0.1 only, records every request it receives
// (method, target with its query, headers, body), and stops when the object
// goes away. Handlers that must hang (a stalled reply) wait through stall(),
// which the destructor releases, so the server always stops. A derived fake
// whose handlers read its own members calls stop() in its destructor.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace rv::testsupport {

// A self-signed certificate for 127.0.0.1 and localhost, made by openssl.
struct TestCertificate {
  TempDir dir;
  std::string cert = dir.file("cert.pem");
  std::string key = dir.file("key.pem");
  TestCertificate() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + key + "' -out '" + cert +
                      "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::string body;
  httplib::Headers headers;
  const void* id = nullptr;  // while the request is being handled
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class LoopbackServer {
public:
  // Plain HTTP, or HTTPS with the given certificate.
  explicit LoopbackServer(const TestCertificate* tls = nullptr) {
    if (tls) m_server = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    else m_server = std::make_unique<httplib::Server>();
    m_scheme = tls ? "https" : "http";
    // Recorded on arrival (a handler that stalls is already seen); the body
    // is read after routing, so it is filled in once the handler has run.
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(m_mu);
      m_requests.push_back({req.method, req.path, req.target, "", req.headers, &req});
      m_cv.notify_all();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(m_mu);
      for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        if (it->id == &req) {
          it->body = req.body;
          it->id = nullptr;
          break;
        }
      }
    });
    m_server->set_keep_alive_max_count(1);
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register routes on server() first, then start().
  httplib::Server& server() { return *m_server; }
  void start() {
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Releases the stalls, stops the server and waits for its threads. A fake
  // whose handlers use its own members calls this first in its destructor:
  // the members die before this base would stop the handlers.
  void stop() {
    releaseStalls();
    if (m_thread.joinable()) {
      m_server->stop();
      m_thread.join();
    }
  }

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT"; with host "localhost" the same server under another name.
  std::string origin(const std::string& host = "127.0.0.1") const {
    return m_scheme + "://" + host + ":" + std::to_string(m_port);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
  }
  // Waits (bounded) until at least n requests have arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, bound, [&] { return m_requests.size() >= n; });
  }

  // For handlers: blocks until releaseStalls() or the bound; true when released.
  bool stall(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(m_mu);
    return m_cv.wait_for(lock, bound, [&] { return m_released; });
  }
  void releaseStalls() {
    std::lock_guard lock(m_mu);
    m_released = true;
    m_cv.notify_all();
  }
  // Makes later stalls block again after a release.
  void rearmStalls() {
    std::lock_guard lock(m_mu);
    m_released = false;
  }

private:
  std::unique_ptr<httplib::Server> m_server;
  std::string m_scheme;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  std::vector<RecordedRequest> m_requests;
  bool m_released = false;
};

}  // namespace rv::testsupport
