/*
 * Keeps a persistent record of files and folders the user has selected, as opaque bookmarks from a
 * platform backend, and turns them back into access on demand. Paths are first cleaned to absolute
 * text, which is the key of each entry; paths under the data or temporary directory need no entry.
 * Remembering asks the backend for a bookmark and saves the store, while acquiring resolves the
 * stored bookmarks and hands back a release that stops them. Without a backend these operations
 * succeed and do nothing. One mutex guards the entries, and a change whose save fails is undone in
 * memory.
 */
#include "fileaccess/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "core/files.h"
#include "core/goformat.h"
#include "core/json.h"

namespace rv::fileaccess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreName = "security-scoped-bookmarks.json";

// Lexical cleaning of an absolute path: duplicate separators removed, "."
// dropped, ".." resolved against its parent ("/.." stays "/"), no trailing "/".
std::string cleanLexical(const std::string& abs) {
  // Works on text only, so symbolic links are not followed. "/a//b/./../c/" collects a and b,
  // drops b at "..", adds c and gives "/a/c".
  std::vector<std::string_view> parts;
  std::string_view rest(abs);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // At the root there is nothing to drop, so extra ".." elements vanish: "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string systemTempDir() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  if (ec) return "/tmp";
  return t.string();
}

// Wraps a release so that only its first call does anything; copies share
// the guard.
Release onceOnly(std::function<void()> fn) {
  // The flag and the function are shared, because a Release can be copied and the copies must
  // agree on whether it has run. The atomic exchange lets one caller through even when several
  // threads release at once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  return [done, body] {
    if (!done->exchange(true)) (*body)();
  };
}

}  // namespace

Release noRelease() {
  return [] {};
}

Result<std::string> cleanAbsolute(const std::string& path) {
  if (path.empty()) return fail("file access path is empty", ErrorCode::Invalid);
  if (path.front() == '/') return cleanLexical(path);
  std::error_code ec;
  // A relative path is fixed against the working directory of this moment: "../x" in "/home/u"
  // gives "/home/x". A later change of directory does not affect keys already stored.
  auto cwd = fs::current_path(ec);
  if (ec)
    return fail(Error(fmt::format("resolve file access path {}: {}", goQuote(path), ec.message()), ErrorCode::Io));
  return cleanLexical(cwd.string() + "/" + path);
}

// Both arguments are expected in cleaned form. The character after the root must be a separator,
// so "/data" covers "/data/x" but not "/database/x".
bool within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  // The root directory already ends in the separator, so the general test below, which looks for
  // another one after it, would reject "/x".
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Builds a manager without a backend: no store is loaded, and a data directory that cannot be made
// absolute is passed over instead of failing.
Result<std::unique_ptr<Manager>> Manager::New(const std::string& dataDir) {
  auto m = std::unique_ptr<Manager>(new Manager());
  if (!dataDir.empty()) {
    if (auto clean = cleanAbsolute(dataDir)) {
      m->m_dataDir = *clean;
      m->m_owned.push_back(*clean);
      m->m_path = *clean + "/" + kStoreName;
    }
  }
  if (auto tmp = cleanAbsolute(systemTempDir())) m->m_owned.push_back(*tmp);
  return m;
}

Result<std::unique_ptr<Manager>> Manager::NewWithBackend(const std::string& dataDir, std::unique_ptr<Backend> backend,
                                                         const std::string& tempDir) {
  // With a backend the store must have a place, so here a missing or unresolvable data directory
  // is an error.
  if (dataDir.empty()) return fail("file access data directory is empty", ErrorCode::Invalid);
  auto clean = cleanAbsolute(dataDir);
  if (!clean) return fail(clean.error().wrap("resolve file access data directory"));
  auto m = std::unique_ptr<Manager>(new Manager());
  m->m_dataDir = *clean;
  m->m_path = *clean + "/" + kStoreName;
  m->m_owned.push_back(*clean);
  // An empty tempDir stands for the system's temporary directory.
  if (auto tmp = cleanAbsolute(tempDir.empty() ? systemTempDir() : tempDir)) m->m_owned.push_back(*tmp);
  m->m_backend = std::move(backend);
  // A store that exists but cannot be read or parsed fails the construction, so a later save
  // cannot replace it with an empty one.
  RV_CHECK(m->load());
  return m;
}

Manager::~Manager() = default;

Result<void> Manager::load() {
  auto text = readFile(m_path);
  if (!text) {
    // No store yet is the normal first start and leaves the entries empty.
    if (text.error().is(ErrorCode::NotFound)) return {};
    return fail(text.error().wrap("read bookmark store"));
  }
  auto parsed = parseJson(*text);
  if (!parsed) return fail(Error(fmt::format("parse bookmark store: {}", parsed.error().message()), ErrorCode::Invalid));
  const Json& doc = *parsed;
  try {
    // Thrown so that a wrong top-level type takes the same path as the library's own type errors,
    // caught below.
    if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "store is not an object", nullptr);
    int version = 0;
    if (auto v = doc.find("version"); v != doc.end()) version = checkedInteger<int>(*v);
    // A missing version counts as 0 and is refused as well. The number must match the one
    // saveLocked writes.
    if (version != 1) return fail(fmt::format("unsupported bookmark store version {}", version), ErrorCode::Invalid);
    if (auto it = doc.find("entries"); it != doc.end() && it->is_object()) {
      // Filled aside and moved in at the end, so an entry of the wrong type, which throws partway,
      // leaves no half-read map behind.
      std::map<std::string, Entry> entries;
      for (auto& [key, value] : it->items()) {
        Entry e;
        e.bookmark = value.value("bookmark", std::string());
        e.directory = value.value("directory", false);
        entries[key] = std::move(e);
      }
      m_entries = std::move(entries);
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(fmt::format("parse bookmark store: {}", e.what()), ErrorCode::Invalid));
  }
  // Tightens a store whose file mode was wider, for instance after it was copied; failing to do so
  // fails the load.
  if (::chmod(m_path.c_str(), 0600) != 0) return fail(errnoError("secure bookmark store", errno));
  return {};
}

// Expects a cleaned path. The owned roots are the data and temporary directories, set while the
// manager is built, so this needs no lock.
bool Manager::isOwned(const std::string& cleaned) const {
  for (const auto& root : m_owned)
    if (within(root, cleaned)) return true;
  return false;
}

// Returns a copy, so the caller can walk it without holding the lock.
std::map<std::string, Entry> Manager::entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

// The Remember calls ask for a new bookmark even when the path has one; the Ensure calls keep an
// existing entry and do nothing more.
Result<void> Manager::RememberFile(const std::string& path) { return remember(path, false, true); }
Result<void> Manager::RememberDirectory(const std::string& path) { return remember(path, true, true); }
Result<void> Manager::EnsureFile(const std::string& path) { return remember(path, false, false); }
Result<void> Manager::EnsureDirectory(const std::string& path) { return remember(path, true, false); }

Result<void> Manager::remember(const std::string& path, bool directory, bool replace) {
  if (!m_backend) return {};
  RV_TRY(std::string clean, cleanAbsolute(path));
  if (isOwned(clean)) return {};
  {
    std::lock_guard lock(m_mutex);
    if (m_entries.contains(clean) && !replace) return {};
  }
  if (directory) {
    struct stat st{};
    // Follows links, so a link to a directory is accepted. This runs before the backend is asked
    // for a bookmark.
    if (::stat(clean.c_str(), &st) != 0)
      return fail(errnoError(fmt::format("inspect selected directory {}", clean), errno));
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("selected directory {} is not a directory", clean), ErrorCode::Invalid);
  }
  // The backend may talk to the platform (slow); the lock is not held.
  auto token = m_backend->create(clean);
  if (!token) return fail(token.error().wrap(fmt::format("remember {}", clean)));
  // An empty bookmark is refused, as storing it would leave an entry with nothing to resolve.
  if (token->empty()) return fail(fmt::format("remember {}: bookmark creation returned no data", clean));

  std::lock_guard lock(m_mutex);
  // Looked up again because the map may have changed while the lock was released for the backend
  // call. Kept so that a failed save restores the old entry, or removes the new one if there was
  // none.
  std::optional<Entry> previous;
  if (auto it = m_entries.find(clean); it != m_entries.end()) previous = it->second;
  m_entries[clean] = Entry{*token, directory};
  if (auto saved = saveLocked(); !saved) {
    if (previous) m_entries[clean] = *previous;
    else m_entries.erase(clean);
    return saved;
  }
  return {};
}

Result<void> Manager::RememberOutputFile(const std::string& path) {
  if (!m_backend) return {};
  RV_TRY(std::string clean, cleanAbsolute(path));
  if (isOwned(clean)) return {};
  // Notes whether the file is ours, which decides if it may be deleted when remembering fails.
  bool created = false;
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errnoError(fmt::format("inspect selected output {}", clean), errno));
    // An output that does not exist yet is created empty, so that the backend is given an existing
    // file. O_EXCL makes this fail if another program creates the file after the check above, so
    // that file is never taken for ours.
    UniqueFd file(::open(clean.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid()) return fail(errnoError(fmt::format("create selected output {}", clean), errno));
    if (file.closeNow() != 0) {
      // Saved first, since unlink may overwrite errno.
      int err = errno;
      ::unlink(clean.c_str());
      return fail(errnoError(fmt::format("close selected output {}", clean), err));
    }
    created = true;
  }
  auto r = remember(clean, false, true);
  // An output that was there before the call is left alone, with its content.
  if (!r && created) ::unlink(clean.c_str());
  return r;
}

Result<void> Manager::Forget(const std::string& path) {
  if (!m_backend) return {};
  RV_TRY(std::string clean, cleanAbsolute(path));
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(clean);
  if (it == m_entries.end()) return {};
  // Copied before the erase, which invalidates the iterator, so that a failed save can put the
  // entry back.
  Entry previous = it->second;
  m_entries.erase(it);
  if (auto saved = saveLocked(); !saved) {
    m_entries[clean] = previous;
    return saved;
  }
  return {};
}

// The caller holds the lock and must keep it while using the result, which points into the map. An
// exact entry wins; otherwise the deepest remembered folder does: with "/m" and "/m/a" stored,
// "/m/a/x.mov" is covered by "/m/a".
const std::pair<const std::string, Entry>* Manager::coveringLocked(const std::string& cleaned) const {
  if (auto it = m_entries.find(cleaned); it != m_entries.end()) return &*it;
  const std::pair<const std::string, Entry>* best = nullptr;
  for (const auto& kv : m_entries) {
    if (!kv.second.directory || !within(kv.first, cleaned)) continue;
    if (!best || kv.first.size() > best->first.size()) best = &kv;
  }
  return best;
}

// Stops in reverse order of activation and empties the list, so a second call would do nothing.
void Manager::stopAll(std::vector<Backend::Handle>& handles) {
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) m_backend->stop(*it);
  handles.clear();
}

Result<Release> Manager::Acquire(const std::vector<std::string>& paths) {
  if (!m_backend) return noRelease();
  // Held to the end, backend calls included, because the loops below keep references into the
  // entries.
  std::lock_guard lock(m_mutex);

  // Several paths under one remembered folder need one activation.
  std::set<std::string> keys;
  // Every path is checked before anything is activated, so a path without an entry fails here with
  // nothing to undo.
  for (const auto& p : paths) {
    if (p.empty()) continue;
    RV_TRY(std::string clean, cleanAbsolute(p));
    if (isOwned(clean)) continue;
    auto cover = coveringLocked(clean);
    if (!cover)
      return fail(fmt::format("access {}: no persisted file access; select it again", clean), ErrorCode::Unavailable);
    keys.insert(cover->first);
  }

  std::vector<Backend::Handle> handles;
  std::vector<std::pair<std::string, Entry>> refreshed;  // key and the entry before the refresh
  for (const auto& key : keys) {
    Entry& entry = m_entries.at(key);
    auto resolved = m_backend->resolve(entry.bookmark);
    if (!resolved) {
      stopAll(handles);
      return fail(resolved.error().wrap(fmt::format("access {}", key)));
    }
    if (!resolved->handle) {
      stopAll(handles);
      return fail(fmt::format("access {}: security scope was not activated", key));
    }
    // Stored before the path checks, so that a failure in them stops this handle along with the
    // earlier ones.
    handles.push_back(resolved->handle);
    auto now = cleanAbsolute(resolved->path);
    if (!now) {
      stopAll(handles);
      return fail(now.error().wrap(fmt::format("access {}: resolve bookmark path", key)));
    }
    // A bookmark may lead to a resource that has moved. The caller would still open the old path,
    // so this is an error and not a silent redirect.
    if (*now != key) {
      stopAll(handles);
      return fail(fmt::format("access {}: resource moved to {}; select it again", key, *now), ErrorCode::NotFound);
    }
    // The backend may return a renewed bookmark; an empty or unchanged one needs no save. The old
    // entry is kept in case the save below fails.
    if (!resolved->bookmark.empty() && resolved->bookmark != entry.bookmark) {
      refreshed.emplace_back(key, entry);
      entry.bookmark = resolved->bookmark;
    }
  }

  if (!refreshed.empty()) {
    if (auto saved = saveLocked(); !saved) {
      for (auto& [key, old] : refreshed) m_entries[key] = old;
      stopAll(handles);
      return fail(saved.error());
    }
  }

  // Reached when every path was empty or owned.
  if (handles.empty()) return noRelease();
  // The release holds its own reference to the backend and never touches the manager, so it still
  // works after the manager is destroyed or the entry is forgotten.
  auto backend = m_backend;
  return onceOnly([backend, handles = std::move(handles)] {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) backend->stop(*it);
  });
}

// The caller holds the lock and undoes its own change to the entries on failure.
Result<void> Manager::saveLocked() {
  fs::path store(m_path);
  fs::path dir = store.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (auto made = makeDirectories(dir.string()); !made)
      return fail(made.error().wrap("create bookmark store directory"));
    ::chmod(dir.c_str(), 0700);
  }

  // The text is complete before the file is touched, so an encoding error leaves the old store as
  // it was.
  std::string text;
  try {
    Json entries = Json::object();
    for (const auto& [key, e] : m_entries) {  // std::map: sorted keys
      Json member = Json::object();
      member["bookmark"] = e.bookmark;
      member["directory"] = e.directory;
      entries[key] = std::move(member);
    }
    Json doc = Json::object();
    doc["version"] = 1;
    doc["entries"] = std::move(entries);
    text = dumpJson(doc, 2);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("encode bookmark store: {}", e.what()));
  }

  // The one atomic writer: temporary file beside the store, fsync, rename,
  // fsync of the folder; on failure the store is untouched.
  if (auto wrote = writeFileAtomic(m_path, text, 0600); !wrote)
    return fail(wrote.error().wrap("replace bookmark store"));
  return {};
}

}  // namespace rv::fileaccess
