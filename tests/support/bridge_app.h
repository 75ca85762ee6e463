// The real `reelvane --headless` driven the way the front end drives it: an
// open event stream, the runtime-ready announcement, positional bridge calls,
// and a barrier that waits until the stream has caught up with every event
// emitted so far. For suites that test a service end to end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "integration/reelvane_process.h"
#include "support/fixtures.h"

namespace rv::testsupport {

class BridgeApp {
public:
  // extraEnv: "NAME=value" entries for the program's environment.
  explicit BridgeApp(std::vector<std::string> extraEnv = {}) : m_app(std::move(extraEnv)) {
    using namespace std::chrono_literals;
    m_reader = std::thread([this] {
      httplib::Client sse("127.0.0.1", m_app.port);
      sse.set_read_timeout(120, 0);
      sse.Get("/_bridge/events", {{"Cookie", m_app.cookie()}}, [this](const char* data, size_t len) {
        std::lock_guard lock(m_mu);
        m_stream.append(data, len);
        m_cv.notify_all();
        return !m_stop.load();
      });
    });
    // Announce readiness until the stream shows the FFmpeg status it releases.
    for (int i = 0; i < 100 && count("ffmpeg:status") == 0; ++i) {
      httplib::Client cli("127.0.0.1", m_app.port);
      cli.Post("/_bridge/ready", {{"Cookie", m_app.cookie()}}, R"({"window":"main"})", "application/json");
      std::unique_lock lock(m_mu);
      m_cv.wait_for(lock, 100ms, [&] { return countLocked("ffmpeg:status") > 0; });
    }
    EXPECT_GT(count("ffmpeg:status"), 0u) << "the event stream never opened";
  }
  ~BridgeApp() {
    m_stop = true;
    m_app.stop();
    m_reader.join();
  }
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;

  // One bridge call (each on its own connection, so calls may overlap);
  // {"result": ...} or {"error": ...}.
  Json call(const std::string& service, const std::string& method, Json args = Json::array()) {
    httplib::Client cli("127.0.0.1", m_app.port);
    cli.set_read_timeout(120, 0);
    Json body = {{"service", service}, {"method", method}, {"args", args}};
    auto r = cli.Post("/_bridge/call", {{"Cookie", m_app.cookie()}, {"X-Reelvane-Bridge", "1"}}, body.dump(),
                      "application/json");
    if (!r) return {{"error", "no answer"}};
    return Json::parse(r->body);
  }

  // Waits (bounded) until every event emitted so far has come through: the
  // stream keeps order, so a fresh key-status event arriving means the events
  // before it have arrived too.
  void sync() {
    size_t before = count("preferences:api-key-status");
    call("PreferencesService", "RequestAPIKeyStatus");
    std::unique_lock lock(m_mu);
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return countLocked("preferences:api-key-status") > before; });
  }

  // The payloads of the events of that name so far, in order.
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(m_mu);
    std::vector<Json> out;
    const std::string head = "event: " + name + "\ndata: ";
    for (size_t at = m_stream.find(head); at != std::string::npos; at = m_stream.find(head, at + 1)) {
      size_t start = at + head.size(), end = m_stream.find('\n', start);
      if (end == std::string::npos) break;
      out.push_back(Json::parse(m_stream.substr(start, end - start)));
    }
    return out;
  }
  // Everything the stream carried so far.
  std::string stream() {
    std::lock_guard lock(m_mu);
    return m_stream;
  }
  std::string log() { return readAll(m_app.dataDir() / "reelvane.log"); }
  rvtest::ReelvaneProcess& process() { return m_app; }

private:
  size_t count(const std::string& name) {
    std::lock_guard lock(m_mu);
    return countLocked(name);
  }
  size_t countLocked(const std::string& name) const {
    const std::string head = "event: " + name + "\n";
    size_t n = 0;
    for (size_t at = m_stream.find(head); at != std::string::npos; at = m_stream.find(head, at + 1)) ++n;
    return n;
  }

  rvtest::ReelvaneProcess m_app;
  std::thread m_reader;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::string m_stream;
  std::atomic<bool> m_stop{false};
};

}  // namespace rv::testsupport
