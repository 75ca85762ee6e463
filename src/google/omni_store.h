// The Omni conversation store: every multi-turn video conversation (its
// opening prompt, format and references, and one turn per saved video) in one
// JSON file, omni-conversations.json in the data directory.
//
// The file is an indented JSON array in creation order; a list that was never
// filled is written as null. Every write replaces the whole file atomically
// (core/files.h: a complete temporary file with a unique name, fsync, rename,
// fsync of the folder), owner-only (0600; the folder 0700). A file that does
// not decode is never overwritten: listing fails, saving backs it up beside
// itself as ".corrupt.<createdAt>" and fails, deleting refuses.
//
// One process-wide lock (the store lock) covers every read and write of any
// store file, and appendOmniTurn holds it across its load, append and save,
// so two appends at once never lose a turn. The decoded file is kept in
// memory and used again while the file's identity (device, inode, size,
// modification and change times) is unchanged, so a list or an append does
// not parse the file again after the program's own saves.
//
// Threads: any thread; every function takes the lock itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace rv {

// One reference of a generation: a file ("image", "audio", "video") or a text.
struct OmniReference {
  std::string kind;      // "image", "audio", "video" or "text"
  std::string filePath;  // omitted from JSON when empty
  std::string text;      // omitted from JSON when empty
  bool operator==(const OmniReference&) const = default;
};

struct OmniConversationTurn {
  int64_t index = 0;  // position, from 0
  std::string prompt;
  std::string resultPath;
  int64_t createdAt = 0;  // seconds since the Unix epoch
  bool operator==(const OmniConversationTurn&) const = default;
};
RV_JSON_RECORD(OmniConversationTurn, index, prompt, resultPath, createdAt)

struct OmniConversation {
  std::string id;         // "conv_<nanoseconds>"
  int64_t createdAt = 0;  // seconds since the Unix epoch
  std::string prompt;
  std::string aspectRatio;
  int64_t durationSec = 0;
  std::optional<std::vector<OmniReference>> references;  // null when never filled
  std::optional<std::vector<OmniConversationTurn>> turns;
  bool operator==(const OmniConversation&) const = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const OmniReference& r) {
  j = BasicJson::object();
  j["kind"] = r.kind;
  if (!r.filePath.empty()) j["filePath"] = r.filePath;
  if (!r.text.empty()) j["text"] = r.text;
}
// From a bridge argument: missing keys stay empty; a wrong type throws
// nlohmann's type_error (reported by the bridge as a bad argument).
template <class BasicJson>
void from_json(const BasicJson& j, OmniReference& r) {
  r = {};
  if (auto it = j.find("kind"); it != j.end() && !it->is_null()) r.kind = it->template get<std::string>();
  if (auto it = j.find("filePath"); it != j.end() && !it->is_null()) r.filePath = it->template get<std::string>();
  if (auto it = j.find("text"); it != j.end() && !it->is_null()) r.text = it->template get<std::string>();
}

Json omniConversationToJson(const OmniConversation& c);
inline void to_json(Json& j, const OmniConversation& c) { j = omniConversationToJson(c); }

// The store's records newest first, shared: the same list is handed out again
// while the file is unchanged.
struct OmniConversationList {
  std::shared_ptr<const std::vector<OmniConversation>> items;
  size_t size() const { return items ? items->size() : 0; }
  const OmniConversation& operator[](size_t i) const { return (*items)[i]; }
};
inline void to_json(Json& j, const OmniConversationList& l) {
  j = Json::array();
  if (l.items)
    for (const auto& c : *l.items) j.push_back(omniConversationToJson(c));
}

// The data directory joined with "omni-conversations.json".
std::string omniStorePath();

// Decodes the text of a store file (pure; the records in file order). An
// empty text or `null` is an empty store.
[[nodiscard]] Result<std::vector<OmniConversation>> decodeOmniStore(std::string_view text);
// The file's text for these records: indented by two spaces, no trailing newline.
std::string encodeOmniStore(const std::vector<OmniConversation>& records);

// Every function below works on the store file at storePath.

// The records newest first (equal times in file order). Missing file: empty.
[[nodiscard]] Result<OmniConversationList> omniLoadAll(const std::string& storePath);
// Inserts conv, or replaces the record with its id in place.
[[nodiscard]] Result<void> omniSave(const std::string& storePath, const OmniConversation& conv);
// Removes the record with that id; returns it (nullopt when there was none).
[[nodiscard]] Result<std::optional<OmniConversation>> omniDelete(const std::string& storePath, const std::string& id);
[[nodiscard]] Result<OmniConversation> getOmniConversation(const std::string& storePath, const std::string& id);

struct OmniResolved {
  OmniConversation conversation;
  bool created = false;
};
// With a non-empty id: that stored record, unchanged. Otherwise a new record
// (id from the current time in nanoseconds, never the id of an earlier one
// made by this process), saved before it is returned. The negative prompt and
// the avatar flag are not stored.
[[nodiscard]] Result<OmniResolved> getOrCreateOmniConversation(const std::string& storePath, const std::string& prompt,
                                                               const std::vector<OmniReference>& refs,
                                                               int64_t durationSec, const std::string& aspectRatio,
                                                               const std::string& negativePrompt, bool avatar,
                                                               const std::string& id);

struct OmniAppendResult {
  int64_t index = -1;   // the new turn's index; -1 when the conversation was not found
  Result<void> saved;   // the failure, if any (the index is set even when saving failed)
};
// Loads, appends the turn and saves within one hold of the store lock.
OmniAppendResult appendOmniTurn(const std::string& storePath, const std::string& id, const std::string& prompt,
                                const std::string& resultPath);

}  // namespace rv
