// A credential store in memory, for targets that build the preferences
// service (and the generation services that read keys from it) without a
// keyring.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "prefs/secret_store.h"

namespace rv::fuzz {

class MemorySecrets : public SecretStore {
public:
  Result<void> Delete(const std::string& n) override {
    std::lock_guard l(m_mu);
    m_values.erase(n);
    return {};
  }
  Result<bool> Exists(const std::string& n) override {
    std::lock_guard l(m_mu);
    return m_values.contains(n);
  }
  Result<std::string> Get(const std::string& n) override {
    std::lock_guard l(m_mu);
    auto it = m_values.find(n);
    if (it == m_values.end()) return fail("no entry", ErrorCode::NotFound);
    return it->second;
  }
  Result<void> Set(const std::string& n, const std::string& v) override {
    std::lock_guard l(m_mu);
    m_values[n] = v;
    return {};
  }

private:
  std::mutex m_mu;
  std::map<std::string, std::string> m_values;
};

}  // namespace rv::fuzz
