#include "fileaccess/manager.h"

namespace rv::fileaccess {

Release noRelease() {
  return [] {};
}

Result<std::unique_ptr<Manager>> Manager::New(const std::string& dataDir) {
  auto m = std::unique_ptr<Manager>(new Manager());
  m->m_dataDir = dataDir;
  return m;
}

Result<std::unique_ptr<Manager>> Manager::NewWithBackend(const std::string&, std::unique_ptr<Backend>,
                                                         const std::string&) {
  return fail("file access backend: not implemented yet");
}

Manager::~Manager() = default;

Result<void> Manager::RememberFile(const std::string&) { return {}; }
Result<void> Manager::RememberDirectory(const std::string&) { return {}; }
Result<void> Manager::EnsureFile(const std::string&) { return {}; }
Result<void> Manager::EnsureDirectory(const std::string&) { return {}; }
Result<void> Manager::RememberOutputFile(const std::string&) { return {}; }
Result<void> Manager::Forget(const std::string&) { return {}; }
Result<Release> Manager::Acquire(const std::vector<std::string>&) { return noRelease(); }

std::map<std::string, Entry> Manager::entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

}  // namespace rv::fileaccess
