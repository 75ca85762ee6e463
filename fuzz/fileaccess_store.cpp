// The file-access store loader: security-scoped-bookmarks.json as a platform
// with a backend reads it at start (Manager::NewWithBackend), then every
// stored entry acquired and released through a backend that counts the accesses
// it started and was told to stop. Properties: loading never crashes and either fails with a message
// or yields entries; after every release no access stays active.
#include <memory>
#include <string>

#include "fileaccess/manager.h"
#include "fuzz_support.h"

namespace {

using namespace rv;

// Bookmarks of the form "bm:<path>"; anything else does not resolve.
class RecordingBackend : public fileaccess::Backend {
public:
  explicit RecordingBackend(int* active) : m_active(active) {}
  Result<std::string> create(const std::string& path) override { return "bm:" + path; }
  Result<Resolved> resolve(const std::string& bookmark) override {
    if (!bookmark.starts_with("bm:")) return fail("stale bookmark", ErrorCode::NotFound);
    ++*m_active;
    return Resolved{bookmark.substr(3), "", std::make_shared<int>(0)};
  }
  void stop(const Handle&) override { --*m_active; }

private:
  int* m_active;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::workDir() + "/fileaccess";
  static const bool made = [] {
    std::filesystem::create_directories(dir + "/data");
    std::filesystem::create_directories(dir + "/tmp");
    return true;
  }();
  (void)made;
  fuzz::writeWhole(dir + "/data/security-scoped-bookmarks.json", fuzz::text(data, size));

  int active = 0;
  {
    auto m = fileaccess::Manager::NewWithBackend(dir + "/data", std::make_unique<RecordingBackend>(&active),
                                                 dir + "/tmp");
    if (!m) {
      if (m.error().message().empty()) fuzz::broken("a refusal without a message");
      return 0;
    }
    for (const auto& [path, entry] : (*m)->entries()) {
      auto release = (*m)->Acquire({path});
      if (release) (*release)();
      if (active != 0) fuzz::broken("an access stayed active after its release");
    }
  }
  if (active != 0) fuzz::broken("an access outlived the manager");
  return 0;
}
