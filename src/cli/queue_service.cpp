// The window's batch queue on the command line's runner.
#include "cli/queue_service.h"

#include <filesystem>
#include <thread>

#include "core/events.h"
#include "core/log.h"

namespace rv::cli {

namespace {
using Clock = std::chrono::steady_clock;
}

struct QueueService::Entry {
  QueueItem item;
  // How the item is read each time it runs: a request file, or a request.
  std::string path;
  Json request;
  Clock::time_point started{};
};

QueueService::QueueService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow,
                           std::function<std::string()> outputFolder, int jobs)
    : m_ffmpeg(ffmpeg), m_files(files), m_allow(allow), m_outputFolder(std::move(outputFolder)), m_jobs(jobs) {}

QueueService::~QueueService() { (void)ServiceShutdown(); }

Result<void> QueueService::ServiceShutdown() {
  std::unique_ptr<BatchRunner> runner;
  {
    std::lock_guard lock(m_runnerMutex);
    runner = std::move(m_runner);
  }
  runner.reset();  // cancels and joins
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
}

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
                            item.elapsed = std::chrono::duration<double>(Clock::now() - it->second->started).count();
                            item.remaining = -1;
                            if (r.code == kExitDone) {
                              item.state = "done";
                              item.progress = 1;
                              item.output = r.output;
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

void QueueService::submit(Entry& entry) {
  const uint64_t id = entry.item.id;
  std::string path = entry.path;
  Json request = entry.request;
  std::string folder = m_outputFolder ? m_outputFolder() : std::string();
  runner().add({.id = id, .command = Command::Render, .load = [path, request, folder]() -> Result<LoadedItem> {
                  if (!path.empty()) return loadItem(Command::Render, path, "", false, folder);
                  Json r = request;
                  applyDerivedDuration(r);
                  return LoadedItem{std::move(r), folder};
                }});
}

std::vector<uint64_t> QueueService::enqueue(std::vector<std::unique_ptr<Entry>> entries) {
  std::vector<Entry*> added;
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(m_mutex);
    for (auto& entry : entries) {
      entry->item.id = ++m_next;
      entry->item.state = "queued";
      ids.push_back(entry->item.id);
      added.push_back(entry.get());
      m_items[entry->item.id] = std::move(entry);
    }
  }
  // An entry's path and request never change, and a queued one is never removed.
  for (Entry* e : added) submit(*e);
  changed(true);
  return ids;
}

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
  if (!r) return;
  auto removed = r->cancelAll();
  {
    std::lock_guard lock(m_mutex);
    for (uint64_t id : removed)
      if (auto it = m_items.find(id); it != m_items.end()) it->second->item.state = "cancelled";
  }
  changed(true);
}

Result<void> QueueService::Retry(uint64_t id) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end()) return fail("that queue item is gone", ErrorCode::NotFound);
    QueueItem& item = it->second->item;
    if (item.state != "failed" && item.state != "cancelled")
      return fail("only a failed or cancelled item can run again", ErrorCode::Invalid);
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
    std::erase_if(m_items, [](const auto& kv) {
      const std::string& s = kv.second->item.state;
      return s == "done" || s == "failed" || s == "cancelled";
    });
  }
  changed(true);
}

void QueueService::changed(bool force) {
  {
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    if (!force && now - m_lastEmit < std::chrono::milliseconds(200)) return;
    m_lastEmit = now;
  }
  EmitToFrontend("queue:changed", Json{{"items", List()}});
}

}  // namespace rv::cli
