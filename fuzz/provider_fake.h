// A scripted stand-in for a remote provider, for the reply-parser targets: a
// loopback HTTP server (127.0.0.1 only, stopped with the process) that answers
// each request with the next reply of the current script, whatever was asked.
//
// A script is the fuzz input: its first line names the flow the target runs,
// then replies follow, each introduced by a line "=== STATUS" (a number; 200
// when it is not one) and ending where the next begins. In replies "${BASE}"
// stands for this server's address as the API base ("http://127.0.0.1:PORT")
// and "${OTHER}" for the same server under another host name
// ("http://localhost:PORT"), which must never receive a key. When the script
// is used up every request gets 404 with a provider-style error, which ends
// every flow.
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"

namespace rv::fuzz {

struct Script {
  std::string flow;
  std::deque<std::pair<int, std::string>> replies;
};

inline Script parseScript(std::string_view input, std::string_view base, std::string_view other) {
  Script s;
  size_t eol = input.find('\n');
  s.flow = std::string(input.substr(0, eol));
  if (!s.flow.empty() && s.flow.back() == '\r') s.flow.pop_back();
  if (eol == std::string_view::npos) return s;
  std::string rest = substitute(substitute(input.substr(eol + 1), "${BASE}", base), "${OTHER}", other);
  std::string_view r = rest;
  auto marker = [](std::string_view at) { return at.starts_with("=== "); };
  // Text before the first marker is ignored.
  size_t pos = marker(r) ? 0 : r.find("\n=== ");
  while (pos != std::string_view::npos) {
    if (r[pos] == '\n') ++pos;
    size_t lineEnd = r.find('\n', pos);
    std::string_view head = r.substr(pos + 4, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - pos - 4);
    int status = 200;
    if (!head.empty() && head.size() <= 3 && head.find_first_not_of("0123456789") == std::string_view::npos)
      status = std::stoi(std::string(head));
    if (status < 100 || status > 599) status = 200;
    if (lineEnd == std::string_view::npos) {
      s.replies.emplace_back(status, "");
      break;
    }
    size_t next = r.find("\n=== ", lineEnd);
    std::string_view body = r.substr(lineEnd + 1, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 1);
    s.replies.emplace_back(status, std::string(body));
    pos = next;
  }
  return s;
}

class ScriptedServer {
public:
  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mu);
      std::string host = req.get_header_value("Host");
      if (!m_key.empty() && host != m_apiHost) {
        for (const auto& [name, value] : req.headers)
          if (value.find(m_key) != std::string::npos) broken("the key went to another host in " + name);
        if (req.target.find(m_key) != std::string::npos) broken("the key went to another host in the address");
      }
      if (!m_key.empty() && req.target.find(m_key) != std::string::npos) broken("the key in an address");
      ++m_requests;
      if (m_script.replies.empty()) {
        res.status = 404;
        res.set_content(R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
                        "application/json");
        return;
      }
      auto [status, body] = std::move(m_script.replies.front());
      m_script.replies.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    };
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_server.Put(".*", handler);
    m_server.Delete(".*", handler);
    m_server.set_keep_alive_max_count(100);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) broken("cannot listen on the loopback interface");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    m_apiHost = "127.0.0.1:" + std::to_string(m_port);
  }
  ~ScriptedServer() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::string base() const { return "http://" + m_apiHost; }
  std::string other() const { return "http://localhost:" + std::to_string(m_port); }
  // The key the flows send; it must reach the API host only.
  void setKey(std::string key) {
    std::lock_guard lock(m_mu);
    m_key = std::move(key);
  }
  // Parses the input, installs its replies and returns the flow's name.
  std::string load(std::string_view input) {
    Script s = parseScript(input, base(), other());
    std::lock_guard lock(m_mu);
    m_script = std::move(s);
    m_requests = 0;
    return m_script.flow;
  }

private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::string m_apiHost;
  std::mutex m_mu;
  Script m_script;
  std::string m_key;
  int m_requests = 0;
};

}  // namespace rv::fuzz
