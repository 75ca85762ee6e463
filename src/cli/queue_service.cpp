// The window's batch queue on the command line's runner.
#include "cli/queue_service.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/events.h"
#include "core/files.h"
#include "core/log.h"

namespace rv::cli {

namespace {
using Clock = std::chrono::steady_clock;

// save() writes this number, but load() does not compare against it: any integer version from 1 up
// is accepted.
constexpr int64_t kQueueVersion = 1;
// A kept queue is a list of requests; anything much larger is not one.
constexpr size_t kMaxQueueBytes = 16 << 20;

// load() counts an item with a state outside this set as unreadable, so a new state has to be
// added here too.
const std::set<std::string, std::less<>> kStates = {"queued", "running", "done", "failed", "cancelled", "interrupted"};

// What an item that was stopped by the end of the program says.
std::string interruptedText(std::string_view state) {
  // Any state but "queued" gets the second sentence, so callers pass the old state before they
  // overwrite it with "interrupted".
  return state == "queued" ? "Reelvane closed before this render started." : "Reelvane closed while this render was running.";
}

// Null stands for both a missing key and a value that is not a string. The pointer leads into j,
// so it holds only while j is alive and unchanged.
const std::string* stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
}  // namespace

// Entries sit behind unique_ptr in m_items, so their addresses stay the same while the map
// changes; submit() relies on that when it works on one outside the lock. One of path and request
// is filled, and an empty path means the request counts.
struct QueueService::Entry {
  QueueItem item;
  // How the item is read each time it runs: a request file, or a request.
  std::string path;
  Json request;
  Clock::time_point started{};
};

// Nothing is read or started here: load() runs at ServiceStartup and the runner is made with the
// first submitted item. The three services are held by reference and must outlive the queue.
QueueService::QueueService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow,
                           std::function<std::string()> outputFolder, int jobs, std::string storePath)
    : m_ffmpeg(ffmpeg),
      m_files(files),
      m_allow(allow),
      m_outputFolder(std::move(outputFolder)),
      m_jobs(jobs),
      m_storePath(std::move(storePath)) {}

// A second shutdown is harmless after an explicit one: there is no runner left to stop and no
// queued or running item to mark, so the same queue is written again.
QueueService::~QueueService() { (void)ServiceShutdown(); }

// This has to come before items are added. load() takes ids from the file and would replace a
// present item with the same id, and save() writes nothing until loading is over.
Result<void> QueueService::ServiceStartup(const Context&) {
  load();
  return {};
}

Result<void> QueueService::ServiceShutdown() {
  {
    // Set before the runner stops, so that the finished hooks of items stopped by the shutdown
    // record "interrupted" and not "cancelled".
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  // The runner is taken out under its lock but destroyed with no lock held. Its hooks take
  // m_mutex, so joining the workers while holding that one would deadlock.
  std::unique_ptr<BatchRunner> runner;
  {
    std::lock_guard lock(m_runnerMutex);
    runner = std::move(m_runner);
  }
  runner.reset();  // cancels and joins
  // What never started stays for the next run, as interrupted.
  {
    std::lock_guard lock(m_mutex);
    // The workers are gone by now, so no hook can change a state during this pass. The error text
    // is made first because it depends on the state that the next line replaces.
    for (auto& [id, e] : m_items)
      if (e->item.state == "queued" || e->item.state == "running") {
        e->item.error = interruptedText(e->item.state);
        e->item.state = "interrupted";
        e->item.progress = 0;
        e->item.remaining = -1;
      }
  }
  save();
  return {};
}

void QueueService::bindMethods(MethodTable& t) {
  t.add("AddFiles", this, &QueueService::AddFiles);
  t.add("AddRequests", this, &QueueService::AddRequests);
  t.add("List", this, &QueueService::List);
  t.add("Cancel", this, &QueueService::Cancel);
  t.add("CancelAll", this, &QueueService::CancelAll);
  t.add("Retry", this, &QueueService::Retry);
  t.add("ClearFinished", this, &QueueService::ClearFinished);
  t.add("Notice", this, &QueueService::Notice);
}

// Made on first use under m_runnerMutex, so two bridge threads adding their first items at once
// still share one runner. The ids the hooks receive are the queue's own, as passed by submit().
BatchRunner& QueueService::runner() {
  std::lock_guard lock(m_runnerMutex);
  if (!m_runner) {
    // The automatic -j of the command line; the process-wide FFmpeg thread
    // share stays FFmpeg's choice, since the window's own jobs share it.
    int jobs = m_jobs > 0 ? m_jobs : jobShare(0, 64, std::thread::hardware_concurrency()).jobs;
    m_runner = std::make_unique<BatchRunner>(
        m_ffmpeg, m_files, m_allow, jobs,
        RunnerHooks{.started =
                        [this](uint64_t id) {
                          {
                            // Each hook works in an inner scope, because changed() takes m_mutex
                            // itself and a std::mutex cannot be locked twice by one thread. An id
                            // no longer in the map is ignored.
                            std::lock_guard lock(m_mutex);
                            auto it = m_items.find(id);
                            if (it == m_items.end()) return;
                            it->second->item.state = "running";
                            it->second->started = Clock::now();
                          }
                          changed(true);
                        },
                    .progress =
                        [this](uint64_t id, double fraction) {
                          {
                            std::lock_guard lock(m_mutex);
                            auto it = m_items.find(id);
                            if (it == m_items.end()) return;
                            QueueItem& item = it->second->item;
                            // Progress does not go back within a run: at 0.5 a report of 0.4
                            // leaves 0.5, and 1.2 becomes 1. Retry() resets it to 0, so a new run
                            // climbs from the start again.
                            item.progress = std::clamp(std::max(fraction, item.progress), 0.0, 1.0);
                          }
                          changed(false);
                        },
                    .finished =
                        [this](uint64_t id, const ItemResult& r) {
                          {
                            std::lock_guard lock(m_mutex);
                            auto it = m_items.find(id);
                            if (it == m_items.end()) return;
                            QueueItem& item = it->second->item;
                            // This fixes the final time. While the item runs, List() works out the
                            // elapsed time from started and the stored value is not updated.
                            item.elapsed = std::chrono::duration<double>(Clock::now() - it->second->started).count();
                            item.remaining = -1;
                            if (r.code == kExitDone) {
                              item.state = "done";
                              item.progress = 1;
                              item.output = r.output;
                            } else if (r.code == kExitInterrupted && m_closing) {
                              // A person's cancel and a shutdown end with the same exit code;
                              // m_closing, read here under m_mutex, tells them apart.
                              item.state = "interrupted";
                              item.error = interruptedText("running");
                            } else if (r.code == kExitInterrupted) {
                              item.state = "cancelled";
                            } else {
                              item.state = "failed";
                              item.error = r.message;
                              logf("[Queue] {} failed: {}", item.label, r.message);
                            }
                          }
                          changed(true);
                        }});
  }
  return *m_runner;
}

// The load function owns copies of the path, request and folder, so it needs neither the entry nor
// m_mutex when the runner calls it. The output folder is asked for now: a later change of it
// reaches this item only through Retry().
void QueueService::submit(Entry& entry) {
  const uint64_t id = entry.item.id;
  std::string path = entry.path;
  Json request = entry.request;
  std::string folder = m_outputFolder ? m_outputFolder() : std::string();
  runner().add({.id = id, .command = Command::Render, .load = [path, request, folder]() -> Result<LoadedItem> {
                  if (!path.empty()) return loadItem(Command::Render, path, "", false, folder);
                  // The stored request is copied again before the duration is filled in, so the
                  // entry keeps it as it was given and save() writes it that way.
                  Json r = request;
                  applyDerivedDuration(r);
                  return LoadedItem{std::move(r), folder};
                }});
}

// All ids of a batch are given under one lock, so they are consecutive and the map lists them in
// the order given. With m_next at 7, three entries become 8, 9 and 10. The first id ever is 1, and
// load() refuses 0.
std::vector<uint64_t> QueueService::enqueue(std::vector<std::unique_ptr<Entry>> entries) {
  std::vector<Entry*> added;
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(m_mutex);
    for (auto& entry : entries) {
      entry->item.id = ++m_next;
      entry->item.state = "queued";
      ids.push_back(entry->item.id);
      // Taken before the unique_ptr moves into the map; the move changes the owner, not the
      // address.
      added.push_back(entry.get());
      m_items[entry->item.id] = std::move(entry);
    }
  }
  // An entry's path and request never change, and a queued one is never removed.
  for (Entry* e : added) submit(*e);
  changed(true);
  return ids;
}

// When collectItems fails, its error goes back before anything is queued. Only the path is stored
// here; the file's content is read when the item runs.
Result<std::vector<uint64_t>> QueueService::AddFiles(std::vector<std::string> paths) {
  RV_TRY(std::vector<std::string> items, collectItems(paths));
  std::vector<std::unique_ptr<Entry>> entries;
  for (const auto& p : items) {
    auto& entry = entries.emplace_back(std::make_unique<Entry>());
    entry->item.label = std::filesystem::path(p).filename().string();
    entry->path = p;
  }
  return enqueue(std::move(entries));
}

// Every request is checked before enqueue() is called, so one that is not an object refuses the
// whole list and leaves the queue as it was.
Result<std::vector<uint64_t>> QueueService::AddRequests(std::vector<QueueRequest> requests) {
  if (requests.empty()) return fail("no requests given", ErrorCode::Invalid);
  std::vector<std::unique_ptr<Entry>> entries;
  for (auto& r : requests) {
    if (!r.request.is_object()) return fail("a render request must be an object", ErrorCode::Invalid);
    auto& entry = entries.emplace_back(std::make_unique<Entry>());
    entry->item.label = r.label;
    entry->request = std::move(r.request);
  }
  return enqueue(std::move(entries));
}

std::vector<QueueItem> QueueService::List() const {
  std::lock_guard lock(m_mutex);
  std::vector<QueueItem> out;
  const auto now = Clock::now();
  for (const auto& [id, e] : m_items) {
    // The live times are put into a copy, so reading the list does not alter the stored items and
    // the method can stay const.
    QueueItem item = e->item;
    if (item.state == "running") {
      item.elapsed = std::chrono::duration<double>(now - e->started).count();
      auto left = remainingSeconds(item.progress, item.elapsed);
      item.remaining = left ? *left : -1;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// An unknown id or an item that has already ended changes nothing and sends no event.
void QueueService::Cancel(uint64_t id) {
  {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end() || (it->second->item.state != "queued" && it->second->item.state != "running")) return;
  }
  std::unique_lock runnerLock(m_runnerMutex);
  BatchRunner* r = m_runner.get();
  runnerLock.unlock();
  // A queued item never starts: it is cancelled here; a running one reports it.
  if (r && !r->cancel(id)) {
    // The lock was released in between, so the state is looked at again: an item that has ended
    // meanwhile keeps its result.
    std::lock_guard lock(m_mutex);
    if (auto it = m_items.find(id); it != m_items.end() && it->second->item.state == "queued")
      it->second->item.state = "cancelled";
  }
  changed(true);
}

void QueueService::CancelAll() {
  std::unique_lock runnerLock(m_runnerMutex);
  BatchRunner* r = m_runner.get();
  runnerLock.unlock();
  // Without a runner nothing has been submitted in this session, so there is nothing to stop and
  // no event to send.
  if (!r) return;
  auto removed = r->cancelAll();
  {
    std::lock_guard lock(m_mutex);
    // The ids handed back get their state here; an item stopped while running gets it from the
    // finished hook.
    for (uint64_t id : removed)
      if (auto it = m_items.find(id); it != m_items.end()) it->second->item.state = "cancelled";
  }
  changed(true);
}

// The same entry runs again under its old id, so it keeps its place in the list.
Result<void> QueueService::Retry(uint64_t id) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end()) return fail("that queue item is gone", ErrorCode::NotFound);
    QueueItem& item = it->second->item;
    if (item.state != "failed" && item.state != "cancelled" && item.state != "interrupted")
      return fail("only a failed, cancelled or interrupted item can run again", ErrorCode::Invalid);
    // Fields not named fall back to their defaults: progress 0, remaining -1, no output and no
    // error. Turning the state to "queued" under the lock also makes a second Retry() of the same
    // item fail the check above.
    item = {.id = item.id, .label = item.label, .state = "queued"};
    entry = it->second.get();
  }
  submit(*entry);
  changed(true);
  return {};
}

void QueueService::ClearFinished() {
  {
    std::lock_guard lock(m_mutex);
    // Interrupted items go too, including those load() brought back. Queued and running ones stay,
    // since the runner still has work for them.
    std::erase_if(m_items, [](const auto& kv) {
      const std::string& s = kv.second->item.state;
      return s == "done" || s == "failed" || s == "cancelled" || s == "interrupted";
    });
  }
  changed(true);
}

// Must be called without m_mutex. A forced call, for a change of state, saves and sends at once; a
// progress call is dropped within 200 ms of the last event. After an event at 0 ms, progress at
// 150 ms is dropped and at 210 ms sent. What was dropped goes out with the next event, which
// carries the whole list.
void QueueService::changed(bool force) {
  {
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    if (!force && now - m_lastEmit < std::chrono::milliseconds(200)) return;
    m_lastEmit = now;
  }
  if (force) save();
  EmitToFrontend("queue:changed", Json{{"items", List()}});
}

std::string QueueService::Notice() const {
  std::lock_guard lock(m_mutex);
  return m_notice;
}

void QueueService::save() {
  if (m_storePath.empty()) return;
  // Each write holds the items as they are when it starts, so the last
  // write is of the latest ones.
  std::lock_guard saving(m_saveMutex);
  // The order is m_saveMutex, then m_mutex. The second is held only while the items are copied, so
  // the hooks and List() do not wait for the disk.
  Json items = Json::array();
  {
    std::lock_guard lock(m_mutex);
    if (!m_loaded) return;  // never over a kept queue that was not read
    for (const auto& [id, e] : m_items) {
      const QueueItem& i = e->item;
      Json kept = {{"id", i.id},         {"label", i.label},   {"state", i.state},
                   {"elapsed", i.elapsed}, {"output", i.output}, {"error", i.error}};
      // Exactly one of the two keys is written; load() refuses an item that has both or neither.
      if (!e->path.empty()) kept["path"] = e->path;
      else kept["request"] = e->request;
      items.push_back(std::move(kept));
    }
  }
  const std::string folder = std::filesystem::path(m_storePath).parent_path().string();
  // mkdir makes just the last folder, closed to other users, and EEXIST means there is nothing to
  // do. Any other failure, such as a missing parent, falls through to makeDirectories. If that
  // fails too, the queue goes on in memory and the failure is logged.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (auto made = makeDirectories(folder); !made) {
      logf("[Queue] Could not keep the queue: {}", made.error().message());
      return;
    }
  }
  if (auto written = writeFileAtomic(m_storePath, dumpJson(Json{{"version", kQueueVersion}, {"items", items}}), 0600);
      !written)
    logf("[Queue] Could not keep the queue in {}: {}", m_storePath, written.error().message());
}

void QueueService::load() {
  if (m_storePath.empty()) return;
  auto text = readFile(m_storePath, kMaxQueueBytes);
  // No file is the normal first start and not damage: there is no notice, and m_loaded lets the
  // next change create the file.
  if (!text && text.error().is(ErrorCode::NotFound)) {
    std::lock_guard lock(m_mutex);
    m_loaded = true;
    return;
  }
  std::optional<Json> doc;
  if (text && text->size() <= kMaxQueueBytes) {
    if (auto parsed = parseJson(*text, kMaxQueueBytes)) doc = std::move(*parsed);
  }
  std::string problem;
  // The first problem found wins, and the order matters: each test uses what the ones before it
  // established, such as doc being an object before its keys are looked up.
  if (!text) problem = text.error().message();
  else if (text->size() > kMaxQueueBytes) problem = "too large";
  else if (!doc || !doc->is_object()) problem = "not JSON";
  else if (auto v = doc->find("version"); v == doc->end() || !v->is_number_integer() || v->get<int64_t>() < 1)
    problem = "no version";
  else if (auto it = doc->find("items"); it == doc->end() || !it->is_array()) problem = "no items";

  // Every item that reads as one comes back; the others are left out.
  std::vector<std::unique_ptr<Entry>> entries;
  size_t unread = 0;
  std::set<uint64_t> ids;
  if (problem.empty())
    for (const Json& j : (*doc)["items"]) {
      // An entry that is not an object yields null pointers and end(), so the single test below
      // can refuse it.
      const std::string* label = j.is_object() ? stringField(j, "label") : nullptr;
      const std::string* state = j.is_object() ? stringField(j, "state") : nullptr;
      const std::string* path = j.is_object() ? stringField(j, "path") : nullptr;
      auto request = j.is_object() ? j.find("request") : j.end();
      const bool hasRequest = j.is_object() && request != j.end() && request->is_object();
      auto id = j.is_object() ? j.find("id") : j.end();
      // The comparison refuses an item with both a path and a request (true == true) and one with
      // neither (false == false). The id is inserted last, so an item refused for another reason
      // does not use up its id; of two good items with one id, the first stays.
      if (!label || !state || !kStates.contains(*state) || (path != nullptr) == hasRequest ||
          (path && path->empty()) || id == j.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0 ||
          !ids.insert(id->get<uint64_t>()).second) {
        ++unread;
        continue;
      }
      auto entry = std::make_unique<Entry>();
      QueueItem& item = entry->item;
      item.id = id->get<uint64_t>();
      item.label = *label;
      item.state = *state;
      if (const std::string* output = stringField(j, "output")) item.output = *output;
      if (const std::string* error = stringField(j, "error")) item.error = *error;
      // A missing, negative or non-numeric time leaves 0 and is no reason to drop the item.
      if (auto e = j.find("elapsed"); e != j.end() && e->is_number() && e->get<double>() >= 0) item.elapsed = e->get<double>();
      if (item.state == "queued" || item.state == "running") {
        item.error = interruptedText(item.state);
        item.state = "interrupted";
        item.elapsed = 0;
      }
      // Progress is not in the file, so a finished item gets its full bar back here.
      if (item.state == "done") item.progress = 1;
      if (path) entry->path = *path;
      else entry->request = *request;
      entries.push_back(std::move(entry));
    }
  // One bad item is enough to treat the file as damaged, though the readable ones are still
  // restored.
  if (problem.empty() && unread > 0) problem = fmt::format("{} item(s) unreadable", unread);

  std::string notice;
  if (!problem.empty()) {
    // The damaged file stays on disk for the person; the queue keeps what was read.
    const std::string aside = freeSiblingName(m_storePath, damagedTag());
    std::error_code ec;
    std::filesystem::rename(m_storePath, aside, ec);
    logf("[Queue] The kept queue {} is damaged ({}); {}", m_storePath, problem,
         ec ? fmt::format("could not move it aside: {}", ec.message()) : "moved it to " + aside);
    notice = entries.empty() ? "The batch queue of the last session was damaged, so the queue starts empty"
                             : "Part of the batch queue of the last session was damaged; the renders that could be "
                               "read are listed";
    notice += ec ? "." : fmt::format(" — the old file was kept as {}.", baseName(aside));
  }
  {
    std::lock_guard lock(m_mutex);
    for (auto& entry : entries) {
      // New ids start above the highest one restored: with 3, 9 and 5 in the file, the next item
      // becomes 10.
      m_next = std::max(m_next, entry->item.id);
      m_items[entry->item.id] = std::move(entry);
    }
    m_notice = notice;
    // Set under the same lock that puts the items in place, so no save() can write the list
    // without them.
    m_loaded = true;
  }
  // What was read replaces the damaged file at once; an unchanged queue needs no write.
  if (!problem.empty()) save();
}

}  // namespace rv::cli
