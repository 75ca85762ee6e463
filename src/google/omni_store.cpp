// The Omni conversation store (see omni_store.h).

#include "google/omni_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/datadir.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "google/internal.h"

namespace rv {

namespace {

namespace fs = std::filesystem;

// The error and log texts below spell this file name out literally, so a new name has to be
// changed there as well.
constexpr std::string_view kStoreName = "omni-conversations.json";

// --- decoding ---------------------------------------------------------------

// Field readers in the manner of a typed decoder: a missing key or null keeps
// the zero value, a value of another type is an error.
struct Decoder {
  // JSON path of the object being read, such as "[2]" or "[2].turns[0]", used in error texts.
  std::string where;

  Result<void> str(const Json& obj, const char* key, std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(key, *it, "string");
    out = it->get<std::string>();
    return {};
  }
  Result<void> integer(const Json& obj, const char* key, int64_t& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
      return {};
    }
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(INT64_MAX)) return typeError(key, *it, "int64");
      out = static_cast<int64_t>(v);
      return {};
    }
    // A floating-point number ends up here even when it is whole, so 5.0 is refused for an integer
    // field.
    return typeError(key, *it, "int64");
  }
  // With where "[2]", key "createdAt" and a string value, the text reads "json: cannot unmarshal
  // string into field [2].createdAt of type int64".
  Result<void> typeError(const char* key, const Json& v, const char* want) const {
    return failf("json: cannot unmarshal {} into field {}.{} of type {}", v.type_name(), where, key, want);
  }
};

Result<OmniReference> decodeReference(const Json& j, const std::string& where) {
  if (!j.is_object()) return failf("json: cannot unmarshal {} into {} of type OmniReference", j.type_name(), where);
  Decoder d{where};
  OmniReference r;
  RV_CHECK(d.str(j, "kind", r.kind));
  RV_CHECK(d.str(j, "filePath", r.filePath));
  RV_CHECK(d.str(j, "text", r.text));
  return r;
}

Result<OmniConversationTurn> decodeTurn(const Json& j, const std::string& where) {
  if (!j.is_object())
    return failf("json: cannot unmarshal {} into {} of type OmniConversationTurn", j.type_name(), where);
  Decoder d{where};
  OmniConversationTurn t;
  RV_CHECK(d.integer(j, "index", t.index));
  RV_CHECK(d.str(j, "prompt", t.prompt));
  RV_CHECK(d.str(j, "resultPath", t.resultPath));
  RV_CHECK(d.integer(j, "createdAt", t.createdAt));
  return t;
}

// Keeps absent and empty apart: a missing key or null leaves out unset, while [] sets it to an
// empty vector. omniConversationToJson writes the two back as null and [], so the difference
// survives a round trip.
template <class T, class F>
Result<void> decodeList(const Json& obj, const char* key, const std::string& where, F decodeOne,
                        std::optional<std::vector<T>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array())
    return failf("json: cannot unmarshal {} into field {}.{} of type array", it->type_name(), where, key);
  // Items are gathered locally and moved to out at the end, so one bad element fails the whole
  // list and leaves out untouched.
  std::vector<T> items;
  items.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    RV_TRY(T item, decodeOne((*it)[i], fmt::format("{}.{}[{}]", where, key, i)));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Keys not named here are ignored and do not reach the record, so they are gone once it is encoded
// again. A new field needs a line here and one in omniConversationToJson.
Result<OmniConversation> decodeConversation(const Json& j, size_t n) {
  std::string where = fmt::format("[{}]", n);
  if (!j.is_object())
    return failf("json: cannot unmarshal {} into {} of type OmniConversation", j.type_name(), where);
  Decoder d{where};
  OmniConversation c;
  RV_CHECK(d.str(j, "id", c.id));
  RV_CHECK(d.integer(j, "createdAt", c.createdAt));
  RV_CHECK(d.str(j, "prompt", c.prompt));
  RV_CHECK(d.str(j, "aspectRatio", c.aspectRatio));
  RV_CHECK(d.integer(j, "durationSec", c.durationSec));
  RV_CHECK(decodeList<OmniReference>(j, "references", where, decodeReference, c.references));
  RV_CHECK(decodeList<OmniConversationTurn>(j, "turns", where, decodeTurn, c.turns));
  return c;
}

// --- encoding ---------------------------------------------------------------

// One record as it appears inside the indented array: every line indented
// one level. JSON strings never hold a raw newline, so every newline of the
// record's own text is a line break of the layout.
std::string encodeRecord(const OmniConversation& c) {
  std::string flat = dumpJson(omniConversationToJson(c), 2);
  std::string out;
  out.reserve(flat.size() + flat.size() / 8 + 2);
  out += "  ";
  for (char ch : flat) {
    out += ch;
    if (ch == '\n') out += "  ";
  }
  return out;
}

std::string joinRecords(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return "[]";
  // Four bytes cover the opening "[\n" and closing "\n]", and two per record cover the ",\n"
  // separator. With no separator before the first record this reserves two bytes more than needed.
  size_t total = 4;
  for (const auto& c : chunks) total += c.size() + 2;
  std::string out;
  out.reserve(total);
  out += "[\n";
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += ",\n";
    out += chunks[i];
  }
  out += "\n]";
  return out;
}

// --- the store lock and the decoded file ------------------------------------

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// What a store file held when it was last read or written by this process.
struct Loaded {
  FileStamp stamp;
  std::vector<OmniConversation> records;  // file order
  std::vector<std::string> chunks;        // encoded records; empty string = not encoded yet
  std::shared_ptr<const std::vector<OmniConversation>> newestFirst;  // made on demand
};

// Held over a whole read, change and write, so that two threads cannot both start from the same
// old content and lose one update. It is not recursive: saveLocked and findLocked expect the
// caller to hold it, while the public functions take it themselves. It does not hold off other
// processes.
std::mutex g_storeLock;
std::map<std::string, Loaded> g_loaded;  // by store path, under g_storeLock

// The current content of the store (under the lock). `missing` tells a file
// that does not exist; a decode failure comes back with ErrorCode::Invalid
// and, when `raw` is given, the file's bytes there.
struct Current {
  // Points into g_loaded, so it is valid while the lock is held and until the entry for this path
  // is erased.
  Loaded* loaded = nullptr;  // null when the file is missing
  bool missing = false;
};

// Serves the cached decode if the file's stamp is unchanged, otherwise reads and decodes anew. The
// cache entry is dropped before a re-read, so no failure leaves old content behind.
Result<Current> readCurrent(const std::string& path, std::string* raw = nullptr) {
  Current cur;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    g_loaded.erase(path);
    if (err == ENOENT) {
      cur.missing = true;
      return cur;
    }
    return fail(errnoError(fmt::format("stat {}", path), err));
  }
  // The stamp is taken before the bytes are read. If the file changes in between, the newer
  // content is stored under the older stamp, the next call sees a mismatch and reads again; a
  // stamp taken afterwards could hide the change.
  FileStamp stamp = stampOf(st);
  if (auto it = g_loaded.find(path); it != g_loaded.end() && it->second.stamp == stamp) {
    cur.loaded = &it->second;
    return cur;
  }
  g_loaded.erase(path);
  auto data = readFile(path);
  if (!data) {
    // The file can vanish between stat and the read; that counts as missing, just like ENOENT
    // above.
    if (data.error().is(ErrorCode::NotFound)) {
      cur.missing = true;
      return cur;
    }
    return fail(data.error());
  }
  auto records = decodeOmniStore(*data);
  if (!records) {
    if (raw) *raw = std::move(*data);
    // Whatever code the decoder gave, callers see Invalid, which is how they tell damaged content
    // from a failed read.
    return fail(Error(records.error().message(), ErrorCode::Invalid));
  }
  Loaded& l = g_loaded[path];
  l.stamp = stamp;
  // The chunks are sized before the records are moved away. They start empty, so the first write
  // after a load encodes all records and later writes reuse the texts.
  l.chunks.assign(records->size(), std::string());
  l.records = std::move(*records);
  cur.loaded = &l;
  return cur;
}

// Writes the records (the cached chunks reused, `replaced` re-encoded) and
// updates the cache on success.
Result<void> writeStore(const std::string& path, std::vector<OmniConversation> records,
                        std::vector<std::string> chunks, size_t replaced) {
  if (replaced < chunks.size()) chunks[replaced] = encodeRecord(records[replaced]);
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].empty()) chunks[i] = encodeRecord(records[i]);
  std::string text = joinRecords(chunks);
  if (auto wrote = writeFileAtomic(path, text, 0600); !wrote) {
    // After a failed write the cache is dropped, so the next call goes by what is really on disk.
    g_loaded.erase(path);
    return fail(wrote.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The write itself succeeded, so this is not an error; without a stamp the content cannot be
    // cached and the next call reads the file.
    g_loaded.erase(path);
    return {};
  }
  Loaded& l = g_loaded[path];
  l.stamp = stampOf(st);
  l.records = std::move(records);
  l.chunks = std::move(chunks);
  // The sorted list describes the old records. Callers still holding it keep their snapshot
  // through the shared pointer.
  l.newestFirst.reset();
  return {};
}

// Creates the parent folders of path and gives mode 0700 to those that were absent; folders that
// already existed keep their permissions.
Result<void> ensureFolder(const std::string& path, const char* what) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::vector<fs::path> made;
  // Walks upwards and notes the absent folders before creating them, since afterwards new and old
  // could not be told apart. For /a/b/c/file with just /a present it notes /a/b/c and /a/b.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    made.push_back(p);
    // The root is its own parent, so without this check the loop could run forever there.
    if (p == p.parent_path()) break;
  }
  if (auto made = makeDirectories(dir.string()); !made) return fail(made.error().wrap(what));
  for (const auto& p : made) ::chmod(p.c_str(), 0700);
  return {};
}

// The locked body of omniSave.
Result<void> saveLocked(const std::string& path, const OmniConversation& conv) {
  if (conv.id.empty()) return fail("omniSave: conversation has no ID", ErrorCode::Invalid);
  RV_CHECK(ensureFolder(path, "omniSave: failed to create config dir"));

  std::string raw;
  auto cur = readCurrent(path, &raw);
  if (!cur) {
    // A store that cannot be read must stop the save: going on with an empty list would overwrite
    // the existing conversations with this single one.
    if (!cur.error().is(ErrorCode::Invalid)) return fail(cur.error().wrap("omniSave: failed to read existing store"));
    // Never replace a store that does not decode: keep a copy and stop.
    std::string backup = fmt::format("{}.corrupt.{}", path, conv.createdAt);
    if (auto copied = writeFileAtomic(backup, raw, 0600); copied)
      logf("[Omni] Backed up corrupt conversations file to {}", backup);
    else
      logf("[Omni] Failed to back up corrupt conversations file: {}", copied.error().message());
    return fail(fmt::format("omni-conversations.json is corrupt ({}); backed up to {}", cur.error().message(), backup),
                ErrorCode::Invalid);
  }

  // Work is done on copies, leaving the cache as it is until the write succeeds. For a missing
  // file both stay empty and the store begins with this one record.
  std::vector<OmniConversation> records;
  std::vector<std::string> chunks;
  if (cur->loaded) {
    records = cur->loaded->records;
    chunks = cur->loaded->chunks;
  }
  // The size stands for "not found". With three records and no match, at stays 3, and the
  // push_back below makes 3 the index of the new record, so at is valid for writeStore either way.
  size_t at = records.size();
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].id == conv.id) {
      at = i;
      break;
    }
  if (at == records.size()) {
    records.push_back(conv);
    // An empty chunk keeps the two vectors the same length; writeStore fills it in.
    chunks.emplace_back();
  } else {
    records[at] = conv;
  }
  if (auto wrote = writeStore(path, std::move(records), std::move(chunks), at); !wrote)
    return fail(wrote.error().wrap(wrote.error().message().starts_with("rename")
                                       ? "omniSave: failed to atomically replace store"
                                       : "omniSave: failed to write temp file"));
  return {};
}

// Returns a copy, so the caller may change it without touching the cache. A missing file and an
// unknown id both give NotFound. The caller holds g_storeLock.
Result<OmniConversation> findLocked(const std::string& path, const std::string& id) {
  auto cur = readCurrent(path);
  if (!cur) {
    if (cur.error().is(ErrorCode::Invalid)) return fail(cur.error().wrap("omni-conversations.json is corrupt"));
    return fail(cur.error().wrap("failed to read omni-conversations.json"));
  }
  if (cur->loaded)
    for (const auto& c : cur->loaded->records)
      if (c.id == id) return c;
  return fail(fmt::format("conversation {} not found", id), ErrorCode::NotFound);
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Json omniConversationToJson(const OmniConversation& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["createdAt"] = c.createdAt;
  j["prompt"] = c.prompt;
  j["aspectRatio"] = c.aspectRatio;
  j["durationSec"] = c.durationSec;
  j["references"] = c.references ? Json(*c.references) : Json(nullptr);
  j["turns"] = c.turns ? Json(*c.turns) : Json(nullptr);
  return j;
}

std::string omniStorePath() { return (fs::path(DataDir()) / kStoreName).string(); }

// Empty text and a JSON null both count as a store with no conversations. One undecodable record
// fails the whole decode, so a partial list is never returned and cannot be saved over the full
// one.
Result<std::vector<OmniConversation>> decodeOmniStore(std::string_view text) {
  if (text.empty()) return std::vector<OmniConversation>{};
  RV_TRY(Json doc, parseJson(text));
  if (doc.is_null()) return std::vector<OmniConversation>{};
  if (!doc.is_array())
    return fail(fmt::format("json: cannot unmarshal {} into a list of conversations", doc.type_name()),
                ErrorCode::Invalid);
  std::vector<OmniConversation> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    auto c = decodeConversation(doc[i], i);
    if (!c) return fail(Error(c.error().message(), ErrorCode::Invalid));
    out.push_back(std::move(*c));
  }
  return out;
}

// Encodes without the cache but through the same two helpers as writeStore, so equal records give
// the same text on both paths.
std::string encodeOmniStore(const std::vector<OmniConversation>& records) {
  std::vector<std::string> chunks;
  chunks.reserve(records.size());
  for (const auto& r : records) chunks.push_back(encodeRecord(r));
  return joinRecords(chunks);
}

Result<OmniConversationList> omniLoadAll(const std::string& path) {
  std::lock_guard lock(g_storeLock);
  auto cur = readCurrent(path);
  if (!cur) {
    if (cur.error().is(ErrorCode::Invalid)) {
      logf("[Omni] Failed to decode {}: {}", path, cur.error().message());
      return fail(cur.error().wrap("omni-conversations.json is corrupt"));
    }
    return fail(cur.error().wrap("failed to read omni-conversations.json"));
  }
  // A missing file yields an empty list behind a non-null pointer, not an error.
  if (!cur->loaded) return OmniConversationList{std::make_shared<const std::vector<OmniConversation>>()};
  Loaded& l = *cur->loaded;
  if (!l.newestFirst) {
    // Sorts a copy, because l.records must stay in file order to match l.chunks. The result is
    // kept and shared by later calls until the store changes.
    auto sorted = std::make_shared<std::vector<OmniConversation>>(l.records);
    // createdAt of new conversations is in whole seconds, so ties are possible; the stable sort
    // leaves those in file order.
    std::stable_sort(sorted->begin(), sorted->end(),
                     [](const OmniConversation& a, const OmniConversation& b) { return a.createdAt > b.createdAt; });
    l.newestFirst = std::move(sorted);
  }
  return OmniConversationList{l.newestFirst};
}

Result<void> omniSave(const std::string& path, const OmniConversation& conv) {
  std::lock_guard lock(g_storeLock);
  return saveLocked(path, conv);
}

// Returns the removed conversation, or an empty optional if the file or the id is not there,
// neither of which is an error. Nothing is written in those cases.
Result<std::optional<OmniConversation>> omniDelete(const std::string& path, const std::string& id) {
  if (id.empty()) return fail("omniDelete: empty id", ErrorCode::Invalid);
  std::lock_guard lock(g_storeLock);
  auto cur = readCurrent(path);
  if (!cur) {
    if (cur.error().is(ErrorCode::Invalid))
      return fail(cur.error().wrap("omni-conversations.json is corrupt, refusing to delete"));
    return fail(cur.error().wrap("omniDelete: failed to read store"));
  }
  if (cur->missing) {
    logf("[Omni] Delete requested but no store file exists at {}", path);
    return std::optional<OmniConversation>{};
  }
  if (!cur->loaded) return std::optional<OmniConversation>{};
  std::vector<OmniConversation> records;
  std::vector<std::string> chunks;
  std::optional<OmniConversation> removed;
  const Loaded& l = *cur->loaded;
  for (size_t i = 0; i < l.records.size(); ++i) {
    if (l.records[i].id == id) {
      // If several records share the id, all of them are dropped and the first is returned.
      if (!removed) removed = l.records[i];
      continue;
    }
    records.push_back(l.records[i]);
    chunks.push_back(l.chunks[i]);
  }
  if (!removed) {
    logf("[Omni] Delete: conversation {} not found", goQuote(id));
    return removed;
  }
  // No surviving record changed, so SIZE_MAX marks none as stale and existing chunks are reused.
  // Deleting the last record leaves a file holding "[]".
  if (auto wrote = writeStore(path, std::move(records), std::move(chunks), SIZE_MAX); !wrote)
    return fail(wrote.error().wrap(wrote.error().message().starts_with("rename") ? "omniDelete: rename failed"
                                                                                 : "omniDelete: write temp failed"));
  logf("[Omni] Deleted conversation {}", goQuote(id));
  return removed;
}

Result<OmniConversation> getOmniConversation(const std::string& path, const std::string& id) {
  std::lock_guard lock(g_storeLock);
  return findLocked(path, id);
}

Result<OmniResolved> getOrCreateOmniConversation(const std::string& path, const std::string& prompt,
                                                 const std::vector<OmniReference>& refs, int64_t durationSec,
                                                 const std::string& aspectRatio, const std::string& /*negativePrompt*/,
                                                 bool /*avatar*/, const std::string& id) {
  // A given id must exist: an unknown one is an error and does not create a conversation. The
  // other arguments are ignored on this path.
  if (!id.empty()) {
    RV_TRY(OmniConversation c, getOmniConversation(path, id));
    return OmniResolved{std::move(c), false};
  }
  // Ids are the creation time in nanoseconds; two made in the same tick (or
  // after the clock stepped back) would share an id and one would replace the
  // other, so every id this process hands out is later than the one before.
  static std::atomic<int64_t> last{0};
  int64_t ns = unixNanos();
  int64_t prev = last.load();
  while (true) {
    // If last is 100 and the clock also reads 100 or has gone back to 90, the id becomes 101; if
    // it reads 250, the id is 250.
    int64_t next = std::max(ns, prev + 1);
    // On failure the exchange reloads prev with the current value, so the next round computes a
    // new candidate from it.
    if (last.compare_exchange_weak(prev, next)) {
      ns = next;
      break;
    }
  }
  OmniConversation c;
  c.id = fmt::format("conv_{}", ns);
  // Whole seconds: 1700000000123456789 becomes 1700000000. The id keeps the full nanoseconds.
  c.createdAt = ns / 1'000'000'000;
  c.prompt = prompt;
  c.aspectRatio = aspectRatio;
  c.durationSec = durationSec;
  // Without references the field stays unset and is stored as null, not as [].
  if (!refs.empty()) c.references = refs;
  // omniSave takes g_storeLock itself, so the lock must not be held here.
  if (auto saved = omniSave(path, c); !saved) return fail(saved.error().wrap("failed to persist conversation"));
  return OmniResolved{std::move(c), true};
}

OmniAppendResult appendOmniTurn(const std::string& path, const std::string& id, const std::string& prompt,
                                const std::string& resultPath) {
  // One lock spans the lookup and the save, so two appends cannot get the same index. That is why
  // the Locked helpers are called here: getOmniConversation or omniSave would lock the mutex a
  // second time.
  std::lock_guard lock(g_storeLock);
  OmniAppendResult out;
  auto conv = findLocked(path, id);
  if (!conv) {
    out.saved = fail(conv.error());
    return out;
  }
  if (!conv->turns) conv->turns.emplace();
  OmniConversationTurn turn;
  // The size before the push is the zero-based index: with two turns present the new one gets 2.
  turn.index = static_cast<int64_t>(conv->turns->size());
  turn.prompt = prompt;
  turn.resultPath = resultPath;
  turn.createdAt = unixNanos() / 1'000'000'000;
  conv->turns->push_back(std::move(turn));
  // Set before the save, so the index is filled in even when saved holds an error; callers must
  // check saved to know whether the turn was stored.
  out.index = static_cast<int64_t>(conv->turns->size()) - 1;
  out.saved = saveLocked(path, *conv);
  return out;
}

}  // namespace rv
