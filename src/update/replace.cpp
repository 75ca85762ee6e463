// replaceBundle and recoverInterruptedReplace: a portable installation
// replaced file by file, never with a moment in which a target has no file.
//
// The staging folder <install>/.vossel-update-XXXXXX (0700) holds
//   new/      the complete copy of the payload, checked against its receipt
//   old/      a hard link to every old file before it is replaced
//   journal   what has been done, appended and flushed before each change:
//               reelvane-replace-journal 1
//               exe N:<name>            version N:<version>
//               plan N:<rel>            one per file, in order
//               ready                   the staging copy is complete
//               mkdir N:<rel>           before a target folder is made
//               change B N:<rel>        before the rename; B: 1 = old file linked into old/
//               installed N:<rel>       after the rename
//               complete
// A file is installed exactly when its new/ copy is gone (the rename moved
// it), so the journal plus the staging folder always tell where each file
// stands. A leftover staging folder is finished when every planned file is
// installed and rolled back otherwise; one without "ready" never touched the
// installation and is removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "update/install.h"
#include "update/install_internal.h"
#include "update/receipt.h"

namespace fs = std::filesystem;

namespace rv::update {

namespace {

using detail::replaceStep;

constexpr std::string_view kJournalMagic = "reelvane-replace-journal 1";
constexpr const char* kJournalName = "journal";

Result<void> syncFd(int fd, const std::string& what) {
  if (::fsync(fd) != 0) return fail(errnoError("sync " + what, errno));
  return {};
}

std::vector<std::string> splitRel(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string dirOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string leafOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool plainRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (const std::string& p : splitRel(std::string(rel)))
    if (p.empty() || p == "." || p == "..") return false;
  return true;
}

// ---- the journal -------------------------------------------------------------

std::string record(std::string_view keyword, std::string_view value) {
  return fmt::format("{} {}:{}\n", keyword, value.size(), value);
}

struct Change {
  std::string rel;
  bool backedUp = false;
  bool installed = false;
};

struct JournalState {
  std::string exe, version;
  std::vector<std::string> plan;
  bool ready = false;
  bool complete = false;
  std::vector<std::string> mkdirs;
  std::vector<Change> changes;
};

// Reads records up to the first incomplete one (a write cut short by a
// crash). A complete record that makes no sense is damage: an error.
Result<JournalState> parseJournal(std::string_view text) {
  JournalState j;
  if (!text.starts_with(std::string(kJournalMagic) + "\n")) return j;  // the header itself never got written
  text.remove_prefix(kJournalMagic.size() + 1);
  auto damaged = [] { return fail("the update journal is damaged"); };
  while (!text.empty()) {
    size_t end = text.find_first_of(" \n");
    if (end == std::string_view::npos) break;  // cut short
    std::string_view keyword = text.substr(0, end);
    if (text[end] == '\n') {
      if (keyword == "ready" && !j.ready) j.ready = true;
      else if (keyword == "complete" && j.ready) j.complete = true;
      else return damaged();
      text.remove_prefix(end + 1);
      continue;
    }
    std::string_view rest = text.substr(end + 1);
    std::optional<bool> flag;
    if (keyword == "change") {
      if (rest.size() < 2) break;
      if ((rest[0] != '0' && rest[0] != '1') || rest[1] != ' ') return damaged();
      flag = rest[0] == '1';
      rest.remove_prefix(2);
    }
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      if (rest.size() > 20) return damaged();
      break;
    }
    size_t len = 0;
    if (colon == 0 || colon > 12) return damaged();
    for (char c : rest.substr(0, colon)) {
      if (c < '0' || c > '9') return damaged();
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (rest.size() < colon + 1 + len + 1) break;  // cut short
    if (rest[colon + 1 + len] != '\n') return damaged();
    std::string value(rest.substr(colon + 1, len));
    text = rest.substr(colon + 1 + len + 1);
    if (keyword == "exe" && !j.ready) j.exe = value;
    else if (keyword == "version" && !j.ready) j.version = value;
    else if (keyword == "plan" && !j.ready && plainRel(value)) j.plan.push_back(value);
    else if (keyword == "mkdir" && j.ready && plainRel(value)) j.mkdirs.push_back(value);
    else if (keyword == "change" && j.ready && plainRel(value)) j.changes.push_back({value, *flag, false});
    else if (keyword == "installed" && j.ready) continue;
    else return damaged();
  }
  return j;
}

class Journal {
public:
  Result<void> create(const std::string& path) {
    m_path = path;
    m_fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (m_fd.get() < 0) return fail(errnoError("create " + path, errno));
    return {};
  }
  Result<void> append(std::string_view text, bool sync) {
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(m_fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("write " + m_path, errno));
      off += static_cast<size_t>(n);
    }
    if (sync && ::fdatasync(m_fd.get()) != 0) return fail(errnoError("sync " + m_path, errno));
    return {};
  }
  void close() { m_fd.reset(); }

private:
  std::string m_path;
  UniqueFd m_fd;
};

// ---- the installation folder ---------------------------------------------------

// The folder that holds rel, reached from the installation folder one real
// folder at a time (never through a link). With create, missing folders are
// made (0755), each announced to beforeMkdir first.
Result<UniqueFd> openParent(int installFd, const std::string& installDir, const std::string& rel, bool create,
                      const std::function<Result<void>(const std::string&)>& beforeMkdir = {}) {
  UniqueFd cur(::openat(installFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fail(errnoError("open " + installDir, errno));
  std::vector<std::string> parts = splitRel(rel);
  std::string sofar;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    sofar += (i ? "/" : "") + parts[i];
    std::string path = installDir + "/" + sofar;
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (beforeMkdir) RV_CHECK(beforeMkdir(sofar));
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return fail(errnoError("mkdir " + path, errno));
      fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return failf("unsafe install directory: {}", path);
      return fail(errnoError("open " + path, errno));
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

Result<UniqueFd> openStagedDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoError("open " + dir, errno));
  return fd;
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts one changed file back: the old file renamed over the new one (no gap
// there either), or the new file removed when there was none. Running it
// again after it has run is harmless.
Result<void> undoChange(int installFd, const std::string& installDir, const std::string& staging, const Change& c,
                        const ReplaceStepHook& step) {
  if (!c.installed) return {};
  std::string target = installDir + "/" + c.rel;
  auto parent = openParent(installFd, installDir, c.rel, false);
  if (c.backedUp) {
    std::string old = staging + "/old/" + c.rel;
    if (!existsNoFollow(old)) return {};  // already put back
    if (!parent) return fail(parent.error());
    RV_CHECK(replaceStep(step, "restore " + c.rel));
    RV_TRY(UniqueFd oldDir, openStagedDir(staging + "/old" + (dirOf(c.rel).empty() ? "" : "/" + dirOf(c.rel))));
    if (::renameat(oldDir.get(), leafOf(c.rel).c_str(), parent->get(), leafOf(c.rel).c_str()) != 0)
      return fail(errnoError("restore " + target, errno));
    return syncFd(parent->get(), installDir + "/" + dirOf(c.rel));
  }
  if (!parent) {
    if (parent.error().is(ErrorCode::NotFound)) return {};
    return fail(parent.error());
  }
  RV_CHECK(replaceStep(step, "remove " + c.rel));
  if (::unlinkat(parent->get(), leafOf(c.rel).c_str(), 0) != 0 && errno != ENOENT)
    return fail(errnoError("remove " + target, errno));
  return syncFd(parent->get(), installDir + "/" + dirOf(c.rel));
}

// Undoes changes (newest first), then removes the folders the update made.
// Carries on past a failure; the first failure is returned.
Result<void> rollBack(int installFd, const std::string& installDir, const std::string& staging,
                      const std::vector<Change>& changes, const std::vector<std::string>& mkdirs,
                      const ReplaceStepHook& step) {
  std::optional<Error> first;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto r = undoChange(installFd, installDir, staging, *it, step);
    if (!r && !first) first = r.error();
  }
  if (!first) {
    for (auto it = mkdirs.rbegin(); it != mkdirs.rend(); ++it) {
      if (auto r = replaceStep(step, "rmdir " + *it); !r) {
        first = r.error();
        break;
      }
      // Only an empty folder goes; what a user put there stays.
      if (::unlinkat(installFd, it->c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
          errno != EEXIST && errno != ENOTDIR) {
        first = errnoError("remove " + installDir + "/" + *it, errno);
        break;
      }
    }
  }
  if (first) return fail(*first);
  return {};
}

// Removes a staging folder whose work is over: the journal first, so that a
// removal cut short leaves nothing that could be acted on again.
Result<void> discardStaging(const std::string& staging) {
  std::string journal = staging + "/" + kJournalName;
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return fail(errnoError("remove " + journal, errno));
  RV_CHECK(detail::syncDir(staging));
  std::error_code ec;
  fs::remove_all(staging, ec);  // removes links, never follows them
  if (ec) return failf("remove {}: {}", staging, ec.message());
  return {};
}

// Every file of the staged tree must be listed in its receipt.
Result<void> checkStagedReceipt(const std::string& newDir, std::string_view exeName, std::string_view version,
                                const std::vector<std::string>& files) {
  auto prefix = [](const Error& e) { return e.wrap("staged update does not match its receipt"); };
  if (auto r = verifyInstalledReceipt(newDir, exeName, version); !r) return fail(prefix(r.error()));
  auto text = readFile(newDir + "/" + std::string(kReceiptFileName));
  if (!text) return fail(prefix(text.error()));
  auto receipt = parseJson(std::string_view(*text).substr(0, kReceiptMaxBytes));
  if (!receipt || !receipt->is_object() || !receipt->contains("files") || !(*receipt)["files"].is_object())
    return fail(prefix(Error("unreadable receipt")));
  const Json& listed = (*receipt)["files"];
  for (const std::string& rel : files) {
    if (rel == kReceiptFileName) continue;
    if (!listed.contains(rel)) return fail(prefix(Error(fmt::format("unlisted file {}", rel))));
  }
  return {};
}

}  // namespace

Result<void> replaceBundle(const std::string& payload, const std::string& installDir, std::string_view exeName,
                           std::string_view version, const ReplaceStepHook& step) {
  UniqueFd installFd(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (installFd.get() < 0) return fail(errnoError("open " + installDir, errno));
  // An earlier update that was cut short is finished or undone first: what
  // this one keeps as "old" must be a whole version, not a mix.
  RV_CHECK(recoverInterruptedReplace(installDir, step));
  RV_TRY(std::string staging, makeTempDir(installDir, kStagingPrefix));
  bool keepStaging = false;
  struct Remover {
    const std::string& dir;
    bool& keep;
    ~Remover() {
      if (keep) return;
      if (auto r = discardStaging(dir); !r) logf("[Updater] {}", r.error().message());
    }
  } remover{staging, keepStaging};

  // 1. The complete payload into new/.
  const std::string newDir = staging + "/new";
  if (::mkdir(newDir.c_str(), 0755) != 0) return fail(errnoError("mkdir " + newDir, errno));
  if (::mkdir((staging + "/old").c_str(), 0700) != 0) return fail(errnoError("mkdir " + staging + "/old", errno));
  std::vector<std::string> files, folders;
  RV_CHECK(detail::walkTree(payload, [&](const std::string& rel, const struct stat& st) -> Result<void> {
    std::string path = payload + "/" + rel;
    if (S_ISLNK(st.st_mode)) return fail("symbolic link in update", ErrorCode::Invalid);
    if (rel.find('/') == std::string::npos && rel.starts_with(kStagingPrefix))
      return fail(fmt::format("unsupported portable update entry: {}", path), ErrorCode::Invalid);
    if (S_ISDIR(st.st_mode)) {
      RV_CHECK(replaceStep(step, "stage " + rel));
      if (::mkdir((newDir + "/" + rel).c_str(), 0755) != 0) return fail(errnoError("mkdir " + newDir + "/" + rel, errno));
      folders.push_back(rel);
      return {};
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("unsupported portable update entry: {}", path), ErrorCode::Invalid);
    RV_CHECK(replaceStep(step, "copy " + rel));
    RV_CHECK(copyRegular(path, newDir + "/" + rel));
    files.push_back(rel);
    return {};
  }));
  RV_CHECK(detail::syncDir(newDir));
  for (const std::string& f : folders) RV_CHECK(detail::syncDir(newDir + "/" + f));

  // 2. What will be installed is what the receipt describes.
  RV_CHECK(replaceStep(step, "verify"));
  RV_CHECK(checkStagedReceipt(newDir, exeName, version, files));

  // 3. The plan, durable before anything in the installation changes.
  RV_CHECK(replaceStep(step, "journal plan"));
  Journal journal;
  RV_CHECK(journal.create(staging + "/" + kJournalName));
  std::string plan = std::string(kJournalMagic) + "\n" + record("exe", exeName) + record("version", version);
  for (const std::string& f : files) plan += record("plan", f);
  plan += "ready\n";
  RV_CHECK(journal.append(plan, true));
  RV_CHECK(detail::syncDir(staging));

  // 4. File by file.
  std::vector<Change> changes;
  std::vector<std::string> made;
  auto install = [&](const std::string& rel) -> Result<void> {
    const std::string target = installDir + "/" + rel;
    const std::string leaf = leafOf(rel);
    RV_TRY(UniqueFd parent, openParent(installFd.get(), installDir, rel, true, [&](const std::string& dir) -> Result<void> {
      RV_CHECK(replaceStep(step, "mkdir " + dir));
      RV_CHECK(journal.append(record("mkdir", dir), true));
      made.push_back(dir);
      return {};
    }));
    struct stat st {};
    bool exists = true;
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(errnoError("stat " + target, errno));
      exists = false;
    }
    if (exists && !S_ISREG(st.st_mode)) return failf("refusing to overwrite non-file: {}", target);
    if (exists) {
      RV_CHECK(replaceStep(step, "link " + rel));
      std::string oldDir = staging + "/old" + (dirOf(rel).empty() ? "" : "/" + dirOf(rel));
      RV_CHECK(makeDirectories(oldDir));
      RV_TRY(UniqueFd old, openStagedDir(oldDir));
      if (::linkat(parent.get(), leaf.c_str(), old.get(), leaf.c_str(), 0) != 0)
        return fail(errnoError("keep " + target, errno));
      RV_CHECK(syncFd(old.get(), oldDir));
    }
    RV_CHECK(replaceStep(step, "journal change " + rel));
    RV_CHECK(journal.append(fmt::format("change {} {}:{}\n", exists ? 1 : 0, rel.size(), rel), true));
    changes.push_back({rel, exists, false});
    RV_CHECK(replaceStep(step, "rename " + rel));
    std::string stagedDir = newDir + (dirOf(rel).empty() ? "" : "/" + dirOf(rel));
    RV_TRY(UniqueFd staged, openStagedDir(stagedDir));
    if (::renameat(staged.get(), leaf.c_str(), parent.get(), leaf.c_str()) != 0)
      return fail(errnoError("rename " + target, errno));
    changes.back().installed = true;
    RV_CHECK(replaceStep(step, "sync " + rel));
    RV_CHECK(syncFd(parent.get(), installDir + (dirOf(rel).empty() ? "" : "/" + dirOf(rel))));
    return journal.append(record("installed", rel), false);
  };
  std::optional<Error> failure;
  for (const std::string& rel : files) {
    if (auto r = install(rel); !r) {
      failure = r.error();
      break;
    }
  }
  if (!failure) {
    if (auto r = replaceStep(step, "journal complete"); !r) failure = r.error();
    else if (auto c = journal.append("complete\n", true); !c) failure = c.error();
  }
  if (failure) {
    journal.close();
    if (auto r = rollBack(installFd.get(), installDir, staging, changes, made, step); !r) {
      keepStaging = true;
      return fail(Error(fmt::format("{}; rollback failed: {}; backup retained at {}", failure->message(),
                                    r.error().message(), staging),
                        failure->code()));
    }
    return fail(*failure);
  }
  journal.close();
  // Everything is in place; a clean-up cut short here is finished at the next start.
  if (auto r = replaceStep(step, "cleanup"); !r) keepStaging = true;
  return {};
}

namespace {

Result<void> recoverOne(int installFd, const std::string& installDir, const std::string& staging,
                        const ReplaceStepHook& step) {
  std::string journalPath = staging + "/" + kJournalName;
  auto text = readFile(journalPath);
  if (!text && !text.error().is(ErrorCode::NotFound)) return fail(text.error());
  JournalState j;
  if (text) {
    auto parsed = parseJournal(*text);
    if (!parsed) return failf("interrupted update in {}: {}; backup retained at {}", installDir, parsed.error().message(), staging);
    j = std::move(*parsed);
  }
  if (!j.ready) {
    // Nothing in the installation was touched yet (or the clean-up was cut short).
    return discardStaging(staging);
  }
  std::set<std::string> changed;
  for (Change& c : j.changes) {
    c.installed = !existsNoFollow(staging + "/new/" + c.rel);
    if (c.installed) changed.insert(c.rel);
  }
  bool everything = changed.size() == std::set<std::string>(j.plan.begin(), j.plan.end()).size() &&
                    std::all_of(j.plan.begin(), j.plan.end(), [&](const std::string& p) { return changed.contains(p); });
  if (everything) {
    logf("[Updater] finishing the interrupted update to {} in {}", j.version, installDir);
    RV_CHECK(replaceStep(step, "finish"));
    return discardStaging(staging);
  }
  logf("[Updater] rolling back the interrupted update to {} in {} ({} of {} files were replaced)", j.version, installDir,
       changed.size(), j.plan.size());
  if (auto r = rollBack(installFd, installDir, staging, j.changes, j.mkdirs, step); !r)
    return failf("interrupted update in {} could not be rolled back: {}; backup retained at {}", installDir,
                 r.error().message(), staging);
  return discardStaging(staging);
}

}  // namespace

Result<void> recoverInterruptedReplace(const std::string& installDir, const ReplaceStepHook& step) {
  UniqueFd installFd(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (installFd.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(errnoError("open " + installDir, errno));
  }
  std::vector<std::string> stagings;
  {
    std::error_code ec;
    for (auto it = fs::directory_iterator(installDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with(kStagingPrefix)) continue;
      struct stat st {};
      // Only a real folder of ours; a link or another user's folder is left alone.
      if (::fstatat(installFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      stagings.push_back(installDir + "/" + name);
    }
    if (ec) return failf("read {}: {}", installDir, ec.message());
  }
  std::sort(stagings.begin(), stagings.end());
  std::optional<Error> first;
  for (const std::string& s : stagings) {
    auto r = recoverOne(installFd.get(), installDir, s, step);
    if (!r) {
      logf("[Updater] {}", r.error().message());
      if (!first) first = r.error();
    }
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace rv::update
