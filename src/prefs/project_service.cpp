/*
 * Keeps one JSON document per editing screen on disk and hands its state back on request. Both
 * bridge methods first turn the caller's key into a table entry, then take the mutex and work on
 * the path built from that entry. Loading treats trouble with the file as an answer, not an error:
 * the state stays null and a notice tells the user why. Saving does report errors, and a null
 * state there means removal.
 */
#include "prefs/project_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/datadir.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"

namespace rv {

namespace {

struct Screen {
  std::string_view key;
  std::string_view label;  // as the tab names it
};
// Also the list of accepted keys: LoadProject and SaveProject build the file name from the
// matching entry, so an unlisted key never reaches the disk.
constexpr Screen kScreens[] = {
    {"image-to-video", "Image + Audio"},
    {"replace-audio", "Audio"},
    {"templates", "Templates"},
};

const Screen* findScreen(std::string_view key) {
  for (const auto& s : kScreens)
    if (s.key == key) return &s;
  return nullptr;
}

Result<const Screen*> screenOf(std::string_view key) {
  if (const Screen* s = findScreen(key)) return s;
  return fail(fmt::format("unknown project {}", goQuote(key)), ErrorCode::Invalid);
}

// Why a document is not one this program can open, or "" when it is.
std::string envelopeProblem(const std::optional<Json>& doc, std::string_view screen) {
  // The order matters, since each test relies on the ones before it. The version must be a JSON
  // integer of at least 1, so 0, "1" and 1.0 are all refused. A missing screen is accepted, but
  // one that is present must match.
  if (!doc) return "not JSON";
  if (!doc->is_object()) return "not a JSON object";
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_number_integer() || v->get<int64_t>() < 1) return "no valid version";
  auto s = doc->find("screen");
  if (s != doc->end() && (!s->is_string() || s->get<std::string>() != screen)) return "made for another screen";
  auto st = doc->find("state");
  if (st == doc->end() || !st->is_object()) return "no state object";
  return "";
}

}  // namespace

void to_json(Json& j, const ProjectLoad& p) { j = Json{{"state", p.state}, {"notice", p.notice}}; }

ProjectService::ProjectService(Options options) {
  std::string data = options.dataDir.empty() ? DataDir() : options.dataDir;
  m_dir = data + "/projects";
}

void ProjectService::bindMethods(MethodTable& t) {
  t.add("LoadProject", this, &ProjectService::LoadProject);
  t.add("SaveProject", this, &ProjectService::SaveProject);
}

std::string ProjectService::projectPath(std::string_view screen) const {
  return fmt::format("{}/{}.json", m_dir, screen);
}

Result<ProjectLoad> ProjectService::LoadProject(std::string key) {
  RV_TRY(const Screen* screen, screenOf(key));
  std::lock_guard lock(m_mutex);
  const std::string path = projectPath(screen->key);
  ProjectLoad out;
  out.state = nullptr;

  auto text = readFile(path);
  if (!text) {
    // No file simply means nothing was saved yet: null state, empty notice, no log line.
    if (text.error().is(ErrorCode::NotFound)) return out;
    logf("[Prefs] Could not read project {}: {}", path, text.error().message());
    out.notice = fmt::format("Your saved {} work could not be read, so the screen starts empty.", screen->label);
    return out;
  }
  std::optional<Json> doc;
  if (auto parsed = parseJson(*text, kMaxProjectBytes)) doc = std::move(*parsed);
  // The size is tested first, so an oversized file is reported as such whatever the parser made of
  // it. The limit is 1,048,576 bytes: a file of exactly that size passes, one byte more does not.
  std::string problem = text->size() > kMaxProjectBytes ? "too large" : envelopeProblem(doc, screen->key);
  if (!problem.empty()) {
    // The user's earlier work stays on disk for them; the screen starts empty.
    std::string aside = freeSiblingName(path, damagedTag());
    // With an error code the rename does not throw; the same code then picks the wording of both
    // the log line and the notice.
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    logf("[Prefs] Project {} is damaged ({}); {}", path, problem,
         ec ? fmt::format("could not move it aside: {}", ec.message()) : "moved it to " + aside);
    out.notice = ec ? fmt::format("Your saved {} work was damaged and could not be opened, so the screen starts empty.",
                                  screen->label)
                    : fmt::format("Your saved {} work was damaged and could not be opened, so the screen starts empty "
                                  "— the old file was kept as {}.",
                                  screen->label, baseName(aside));
    return out;
  }
  // An empty problem guarantees that the document, an integer version and a state object exist, so
  // these reads need no checks.
  const int64_t version = (*doc)["version"].get<int64_t>();
  out.state = std::move((*doc)["state"]);
  if (version > kProjectVersion) {
    // The next save writes this version's form; the newer one is kept for the newer program.
    std::string copy = freeSiblingName(path, fmt::format("v{}", version));
    // A copy, not a rename, so the document also stays at its usual path. For version 3 the tag is
    // "v3". If the copy fails the state is still opened, and the notice leaves out the kept file.
    auto kept = writeFileAtomic(copy, *text, 0600);
    if (!kept) logf("[Prefs] Could not keep a copy of project {}: {}", path, kept.error().message());
    out.notice = fmt::format(
        "Your {} work was saved by a newer version of Reelvane; what this version understands was opened{}.",
        screen->label, kept ? fmt::format(" — the original was kept as {}", baseName(copy)) : "");
  }
  return out;
}

Result<void> ProjectService::SaveProject(std::string key, Json state) {
  RV_TRY(const Screen* screen, screenOf(key));
  std::lock_guard lock(m_mutex);
  const std::string path = projectPath(screen->key);
  if (state.is_null()) {
    // A file that is already gone counts as removed, so clearing a screen twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(fmt::format("remove {}", path), errno));
    return {};
  }
  if (!state.is_object()) return fail("project state must be an object", ErrorCode::Invalid);
  Json doc{{"version", kProjectVersion}, {"screen", screen->key}, {"state", std::move(state)}};
  std::string text = dumpJson(doc, 2);
  // Measured on the encoded text, envelope included, because that is what LoadProject compares
  // with the same limit.
  if (text.size() > kMaxProjectBytes) return fail("project is too large to save", ErrorCode::Invalid);
  // An existing folder is the usual case and passes at once; other failures, such as a missing
  // parent, fall through to creating the whole path.
  if (::mkdir(m_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    RV_CHECK(makeDirectories(m_dir));
    ::chmod(m_dir.c_str(), 0700);
  }
  if (auto wrote = writeFileAtomic(path, text, 0600); !wrote) return fail(wrote.error().wrap("save project"));
  return {};
}

}  // namespace rv
