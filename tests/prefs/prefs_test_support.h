// Shared fixtures of the preferences tests: a scratch data directory, an
// in-memory secret store, and capture of events and log lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "prefs/secret_store.h"

namespace rvtest {

// A fresh directory under the temporary directory, removed at the end.
class ScratchDir {
public:
  // mkdtemp fills in the trailing X characters inside tmpl's own buffer and returns a pointer to
  // it, so m_path takes a copy of the finished name before tmpl goes away.
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "reelvane-prefs-XXXXXX").string();
    m_path = ::mkdtemp(tmpl.data());
  }
  // The error_code form reports a failed removal instead of throwing; an exception leaving a
  // destructor would end the whole test process.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

// Throws when the write fails, so a test stops at its setup instead of going on without its
// fixture.
inline void writeText(const std::string& path, const std::string& text) {
  auto r = rv::writeFileAtomic(path, text, 0600);
  if (!r) throw std::runtime_error(r.error().message());
}

// A file that cannot be read gives an empty string, the same as an empty file, so comparing with
// "" does not prove that the file exists.
inline std::string readText(const std::string& path) {
  auto r = rv::readFile(path);
  return r ? *r : std::string();
}

// An in-memory store; each operation can be made to fail with a given error.
class FakeSecretStore : public rv::SecretStore {
public:
  // The call is recorded before the failure check, so calls() also shows operations that were made
  // to fail. Deleting an absent name succeeds.
  rv::Result<void> Delete(const std::string& name) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("Delete " + name);
    if (failDelete) return rv::fail(*failDelete);
    m_values.erase(name);
    return {};
  }
  rv::Result<bool> Exists(const std::string& name) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("Exists " + name);
    if (failExists) return rv::fail(*failExists);
    return m_values.contains(name);
  }
  // An absent name gives a NotFound error, which lets a test tell a missing secret from a store
  // that is broken through failGet.
  rv::Result<std::string> Get(const std::string& name) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("Get " + name);
    if (failGet) return rv::fail(*failGet);
    auto it = m_values.find(name);
    if (it == m_values.end()) return rv::fail("not found", rv::ErrorCode::NotFound);
    return it->second;
  }
  rv::Result<void> Set(const std::string& name, const std::string& value) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("Set " + name);
    if (failSet) return rv::fail(*failSet);
    m_values[name] = value;
    return {};
  }

  std::map<std::string, std::string> values() {
    std::lock_guard lock(m_mutex);
    return m_values;
  }
  // Seeds a value past the call log and failSet, so preparing a test does not show up in calls().
  void put(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_values[name] = value;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  // An operation keeps failing for as long as its error is set, and a failed Delete or Set leaves
  // the stored values as they were. Operations read these under the lock but a test assigns them
  // without it, so set them while no other thread uses the store.
  std::optional<rv::Error> failDelete, failExists, failGet, failSet;

private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_values;
  std::vector<std::string> m_calls;
};

// Forwards to another store (the real keyring) and counts the calls that
// reach it.
class CountingStore : public rv::SecretStore {
public:
  explicit CountingStore(std::shared_ptr<rv::SecretStore> inner) : m_inner(std::move(inner)) {}
  // The comma operator counts first and forwards second, so a call that the inner store fails is
  // counted too.
  rv::Result<void> Delete(const std::string& n) override { return ++calls, m_inner->Delete(n); }
  rv::Result<bool> Exists(const std::string& n) override { return ++calls, m_inner->Exists(n); }
  rv::Result<std::string> Get(const std::string& n) override { return ++calls, m_inner->Get(n); }
  rv::Result<void> Set(const std::string& n, const std::string& v) override { return ++calls, m_inner->Set(n, v); }
  std::atomic<int> calls{0};

private:
  std::shared_ptr<rv::SecretStore> m_inner;
};

struct Event {
  std::string name;
  rv::Json payload;
};

// Collects every delivered event and log line while alive (one at a time).
class Capture {
public:
  // The buffers are static and outlive each Capture, so what an earlier test left behind is
  // dropped before the sink is installed.
  Capture() {
    std::lock_guard lock(mutex());
    events().clear();
    lines().clear();
    rv::setEventSink([](std::string_view name, const rv::Json& payload) {
      std::lock_guard lock(mutex());
      events().push_back({std::string(name), payload});
    });
    rv::setRuntimeReady();
    rv::setLogObserver([](std::string_view line) {
      std::lock_guard lock(mutex());
      lines().emplace_back(line);
    });
  }
  ~Capture() {
    rv::setEventSink(nullptr);  // closes the gate too
    rv::setLogObserver(nullptr);
  }
  // Drains the buffer: a second call returns only what arrived since the first. The clear is
  // needed because a moved-from vector is valid but not guaranteed to be empty.
  std::vector<Event> takeEvents() {
    std::lock_guard lock(mutex());
    auto out = std::move(events());
    events().clear();
    return out;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex());
    return lines();
  }
  // Searches a copy, so the lock is not held while comparing. logLines takes the lock itself and
  // the mutex is not recursive, so a caller must not hold it.
  bool logged(std::string_view needle) {
    for (const auto& l : logLines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

private:
  // Being static, the mutex and both buffers can be reached from the sink lambdas, which capture
  // nothing. It also means two Captures alive together would share and clear the same buffers.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Event>& events() {
    static std::vector<Event> e;
    return e;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace rvtest
