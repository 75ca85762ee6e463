// fileaccess::Manager: durable permission to reach files and folders that the
// user picked outside the application's own directories.
//
// Every service that reads or writes a user file brackets the use with
// Acquire() and the returned Release, and records user choices with the
// remember operations. On platforms that grant such access only through
// opaque, storable tokens a Backend makes and re-activates them and the
// manager keeps them in `security-scoped-bookmarks.json` in the data
// directory. The Linux build installs no backend (Manager::New): every
// operation then succeeds at once, Acquire returns a release that does
// nothing, and the store file is neither read nor written.
//
// Threads: every method may be called from any thread. One mutex guards the
// entries and the store file; Acquire holds it for its whole run, the remember
// operations only around the lookup and the update-and-save (the backend's
// create() and the disk checks run without it). A Release may be called from
// any thread; only its first call has an effect.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace rv::fileaccess {

// Returned by Acquire: call it when the paths are no longer needed. Copies
// share one once-only guard, so calling it twice (or calling two copies) is
// harmless. A default-constructed (empty) Release must not be called; use
// noRelease() for a release that does nothing.
using Release = std::function<void()>;
Release noRelease();

// Calls a Release when it goes out of scope (unless dismissed).
class ScopedRelease {
public:
  ScopedRelease() = default;
  explicit ScopedRelease(Release r) : m_release(std::move(r)) {}
  ScopedRelease(ScopedRelease&& o) noexcept : m_release(std::move(o.m_release)) { o.m_release = nullptr; }
  ScopedRelease& operator=(ScopedRelease&& o) noexcept {
    if (this != &o) {
      reset();
      m_release = std::move(o.m_release);
      o.m_release = nullptr;
    }
    return *this;
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  ~ScopedRelease() { reset(); }
  void reset() {
    if (m_release) {
      auto r = std::move(m_release);
      m_release = nullptr;
      r();
    }
  }

private:
  Release m_release;
};

// The seam a platform fills. Calls come from the manager only, possibly from
// several threads, but never two resolve() calls at once.
class Backend {
public:
  // Opaque access handle of one activation; an empty pointer means "not activated".
  using Handle = std::shared_ptr<void>;

  struct Resolved {
    std::string path;      // the resource's current path
    std::string bookmark;  // refreshed token; empty or equal to the old one when unchanged
    Handle handle;         // started access; empty when the scope was not activated
  };

  virtual ~Backend() = default;
  // A durable token for a path the user has just chosen.
  virtual Result<std::string> create(const std::string& path) = 0;
  // Re-activates a stored token; a successful call with a handle starts access.
  virtual Result<Resolved> resolve(const std::string& bookmark) = 0;
  // Ends the access that resolve() started.
  virtual void stop(const Handle& handle) = 0;
};

struct Entry {
  std::string bookmark;
  bool directory = false;
};

class Manager {
public:
  // The configuration of this platform: no backend, so nothing is ever stored.
  // `dataDir` and the system temporary directory become the owned roots (an
  // empty or unresolvable dataDir only drops that root). Never fails today;
  // returns Result so that a platform with a backend can report load errors.
  [[nodiscard]] static Result<std::unique_ptr<Manager>> New(const std::string& dataDir);

  // The configuration with a platform backend: loads the store file from
  // `dataDir` ("file access data directory is empty", "read bookmark store:
  // ...", "parse bookmark store: ...", "unsupported bookmark store version N").
  // `tempDir` overrides the system temporary directory (tests); empty = system.
  [[nodiscard]] static Result<std::unique_ptr<Manager>> NewWithBackend(const std::string& dataDir,
                                                                       std::unique_ptr<Backend> backend,
                                                                       const std::string& tempDir = "");

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Record a user's choice, replacing any existing token for that path.
  [[nodiscard]] Result<void> RememberFile(const std::string& path);
  [[nodiscard]] Result<void> RememberDirectory(const std::string& path);
  // The same, but only when the path has no entry yet.
  [[nodiscard]] Result<void> EnsureFile(const std::string& path);
  [[nodiscard]] Result<void> EnsureDirectory(const std::string& path);
  // A save location the user chose; the file is created empty when missing.
  [[nodiscard]] Result<void> RememberOutputFile(const std::string& path);
  // Drops the entry of exactly that path; a path without an entry is no error.
  [[nodiscard]] Result<void> Forget(const std::string& path);

  // Starts access to every given path (empty strings are skipped) until the
  // returned Release is called. Without a backend it always succeeds.
  [[nodiscard]] Result<Release> Acquire(const std::vector<std::string>& paths);

  bool hasBackend() const { return m_backend != nullptr; }
  const std::string& storePath() const { return m_path; }
  const std::string& dataDir() const { return m_dataDir; }
  const std::vector<std::string>& ownedRoots() const { return m_owned; }
  // A copy of the remembered entries (keyed by absolute cleaned path).
  std::map<std::string, Entry> entries() const;

private:
  Manager() = default;
  Result<void> remember(const std::string& path, bool directory, bool replace);
  Result<void> saveLocked();
  bool isOwned(const std::string& cleaned) const;
  const std::pair<const std::string, Entry>* coveringLocked(const std::string& cleaned) const;
  Result<void> load();
  void stopAll(std::vector<Backend::Handle>& handles);

  mutable std::mutex m_mutex;
  std::string m_path;
  std::string m_dataDir;
  std::vector<std::string> m_owned;
  std::shared_ptr<Backend> m_backend;  // shared with outstanding releases
  std::map<std::string, Entry> m_entries;
};

// Path helpers with this platform's rules (exposed for tests and callers that
// need the same notion of "inside").
// An absolute, lexically cleaned form ("file access path is empty",
// "resolve file access path \"...\": ...").
[[nodiscard]] Result<std::string> cleanAbsolute(const std::string& path);
// True when `path` equals `root` or lies below it (both cleaned absolute).
bool within(const std::string& root, const std::string& path);

}  // namespace rv::fileaccess
