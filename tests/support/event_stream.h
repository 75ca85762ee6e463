// An open /_bridge/events stream, read on a thread of its own. The
// constructor returns once the server's greeting (": connected") arrived, so
// every event broadcast afterwards reaches it; the destructor stops and joins
// the reader, so a failed assertion never leaves a joinable thread behind.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rv::testsupport {

class EventStream {
public:
  EventStream(int port, std::string cookie, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : m_client("127.0.0.1", port) {
    m_client.set_read_timeout(120, 0);
    m_reader = std::thread([this, cookie = std::move(cookie)] {
      m_client.Get("/_bridge/events", {{"Cookie", cookie}}, [this](const char* data, size_t len) {
        std::lock_guard lock(m_mutex);
        m_text.append(data, len);
        m_cv.notify_all();
        return !m_stopping.load();
      });
      std::lock_guard lock(m_mutex);
      m_ended = true;
      m_cv.notify_all();
    });
    m_connected = waitFor(": connected\n\n", timeout);
  }
  ~EventStream() { stop(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The greeting arrived within the constructor's time limit.
  bool connected() const { return m_connected; }

  // Waits until the text received so far contains `needle`; false when the
  // time runs out or the stream ended first.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_text.find(needle) != std::string::npos || m_ended; }) &&
           m_text.find(needle) != std::string::npos;
  }

  std::string text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

  void stop() {
    m_stopping = true;
    m_client.stop();
    if (m_reader.joinable()) m_reader.join();
  }

private:
  httplib::Client m_client;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_text;
  bool m_ended = false;
  bool m_connected = false;
  std::atomic<bool> m_stopping{false};
};

}  // namespace rv::testsupport
