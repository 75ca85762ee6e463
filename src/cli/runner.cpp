// The batch runner's workers, the re-canceller, and one item's run on the
// window's services.
#include "cli/runner.h"

#include <chrono>
#include <filesystem>

#include "allowlist/allowlist.h"
#include "core/events.h"
#include "core/files.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/formats.h"
#include "templates/plan.h"
#include "templates/template_service.h"

namespace rv::cli {

namespace {

// nlohmann's messages start with "[json.exception.type_error.302] ".
std::string jsonMessage(const std::exception& e) {
  // "[json.exception.type_error.302] type must be string" comes back as "type must be string". The
  // cut is close + 2 characters long, so the bracket and the space after it go too. Text without
  // that prefix, or with no "] " in it, is returned unchanged.
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Maps a service error to an exit code: a cancelled job counts as interrupted, and errors about
// the request itself (Invalid, NotFound) are told apart from work that started and failed.
int errorExit(const Error& e) {
  if (e.is(ErrorCode::Cancelled)) return kExitInterrupted;
  return e.is(ErrorCode::Invalid) || e.is(ErrorCode::NotFound) ? kExitBadRequest : kExitFailed;
}

using SetCancel = std::function<void(std::function<void()>)>;

ItemResult runOne(const BatchItem& item, FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow,
                  VideoService& video, const SetCancel& setCancel) {
  // An item without a load function gets an Invalid error here, so it ends as a bad request like
  // one whose load fails, and an empty std::function is not called.
  auto loaded = item.load ? item.load() : Result<LoadedItem>(fail("the item has nothing to run", ErrorCode::Invalid));
  if (!loaded) return {kExitBadRequest, "", loaded.error().message()};

  if (item.command == Command::Render) {
    RenderRequest request;
    try {
      request = loaded->request.get<RenderRequest>();
      request.outputNames = OutputNames::AnyFileName;  // a name the person typed or chose
      // Replaced before the split below, so validation and render both see the item's formats.
      if (!item.formats.empty()) request.formats = item.formats;
    } catch (const std::exception& e) {
      return {kExitBadRequest, "", jsonMessage(e)};
    }
    // The render validates again; checking first tells a bad request from a
    // failed render.
    std::vector<RenderRequest> each = {request};
    // With formats given, the request is split and each resulting request is validated by itself,
    // so one bad format refuses the item before anything is rendered.
    if (!request.formats.empty()) {
      auto split = templates::formatRequests(request);
      if (!split) return {kExitBadRequest, "", split.error().message()};
      each = std::move(*split);
    }
    for (const auto& one : each)
      if (auto plan = templates::validateRequest(one, loaded->outputDir); !plan)
        return {kExitBadRequest, "", plan.error().message()};
    TemplateService templates(&ffmpeg, video.mediaProbe(), &allow, &files, loaded->outputDir);
    if (auto started = templates.ServiceStartup(Context::background()); !started)
      return {kExitFailed, "", started.error().message()};
    // The lambda refers to a local object. The runner calls it only under its mutex, and
    // setCancel(nullptr) takes the same mutex, so once that call returns no thread is still inside
    // templates.Cancel() and the object can go out of scope.
    setCancel([&templates] { templates.Cancel(); });
    auto rendered = templates.RenderFormats(std::move(request));
    setCancel(nullptr);
    if (!rendered) return {errorExit(rendered.error()), "", rendered.error().message()};
    ItemResult done{kExitDone, rendered->outputs.front(), ""};
    // The first output goes to output and the others to moreOutputs: three rendered files give one
    // and two.
    done.moreOutputs.assign(rendered->outputs.begin() + 1, rendered->outputs.end());
    done.warnings = rendered->warnings;
    return done;
  }

  // The window's save picker only offers existing folders; here the folder
  // of the output is made when it is missing.
  if (auto out = loaded->request.find("outputPath"); out != loaded->request.end() && out->is_string()) {
    // "out/a.mp4" gives "out", while a bare "a.mp4" gives an empty folder and nothing is created.
    std::string folder = std::filesystem::path(out->get<std::string>()).parent_path().string();
    if (!folder.empty())
      if (auto made = makeDirectories(folder); !made) return {kExitFailed, "", made.error().message()};
  }
  Result<std::string> exported = fail("no export");
  try {
    // Set before the request is converted, so both the catch below and the normal path have to
    // clear it again.
    setCancel([&video] { video.CancelJob(); });
    if (item.command == Command::ImageVideo) exported = video.MakeVideoFromImage(loaded->request.get<ImageVideoOpts>());
    else exported = video.ReplaceVideoAudio(loaded->request.get<ReplaceAudioOpts>());
  } catch (const std::exception& e) {
    setCancel(nullptr);
    return {kExitBadRequest, "", jsonMessage(e)};
  }
  setCancel(nullptr);
  if (!exported) return {errorExit(exported.error()), "", exported.error().message()};
  return {kExitDone, *exported, ""};
}

}  // namespace

// Held by unique_ptr so that its address stays the same when m_workers grows, because the running
// thread holds a reference to it.
struct BatchRunner::Worker {
  std::thread thread;
};

BatchRunner::BatchRunner(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow, int jobs,
                         RunnerHooks hooks)
    : m_ffmpeg(ffmpeg), m_files(files), m_allow(allow), m_hooks(std::move(hooks)) {
  // A jobs value of 0 or -3 still starts one worker; with none, queued items would never run and
  // finish() would wait forever.
  for (int i = 0; i < std::max(1, jobs); ++i) {
    auto worker = std::make_unique<Worker>();
    Worker& w = *worker;
    m_workers.push_back(std::move(worker));
    w.thread = std::thread([this, &w] { work(w); });
  }
  m_recanceller = std::thread([this] { recancel(); });
}

BatchRunner::~BatchRunner() {
  // The order matters: cancel, let the workers drain and join them, and only then stop the
  // re-canceller. Until the last worker has ended, an item between two steps may still need its
  // cancel repeated, or the join would wait for the whole job.
  cancelAll();
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
  }
  m_changed.notify_all();
  for (auto& w : m_workers) w->thread.join();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_recanceller.join();
}

void BatchRunner::add(BatchItem item) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(item));
  }
  m_changed.notify_all();
}

bool BatchRunner::cancel(uint64_t id) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->id != id) continue;
    m_queue.erase(it);
    // Removing the last queued item can be what finish() is waiting for.
    m_changed.notify_all();
    return false;
  }
  auto running = m_running.find(id);
  if (running == m_running.end()) return false;
  // Recorded even while the item has no cancel function; the worker checks this entry when it sets
  // one, and the re-canceller keeps going as long as it is there.
  m_cancelled[id] = true;
  if (running->second) running->second();
  m_changed.notify_all();
  return true;
}

std::vector<uint64_t> BatchRunner::cancelAll() {
  std::vector<uint64_t> removed;
  std::lock_guard lock(m_mutex);
  for (const auto& item : m_queue) removed.push_back(item.id);
  m_queue.clear();
  for (auto& [id, fn] : m_running) {
    m_cancelled[id] = true;
    // Runs with m_mutex held, so a cancel function must not call back into the runner.
    if (fn) fn();
  }
  m_changed.notify_all();
  return removed;
}

void BatchRunner::finish() {
  std::unique_lock lock(m_mutex);
  // An item leaves m_running only after its finished hook returns, so this also waits for the
  // hooks. Called from a hook, it would wait for its own item and never return.
  m_changed.wait(lock, [&] { return m_queue.empty() && m_running.empty(); });
}

void BatchRunner::work(Worker& /*worker*/) {
  VideoService video(m_ffmpeg, m_files, m_allow);
  while (true) {
    BatchItem item;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return m_closing || !m_queue.empty(); });
      // An empty queue here means m_closing is set. While items remain they are still taken, even
      // when closing.
      if (m_queue.empty()) return;
      item = std::move(m_queue.front());
      m_queue.pop_front();
      // Entered under the same lock that pops the item, so finish() never sees it missing from
      // both containers and cancel() can find it before it has a cancel function.
      m_running[item.id] = nullptr;
    }
    const uint64_t id = item.id;
    ItemResult result;
    {
      // The services emit on the thread that runs the job: this item's.
      ThreadEventRoute route([this, id](std::string_view name, const Json& payload) {
        // Hooks get a fraction: "template:progress" is passed on as it is, "video:progress" is
        // divided by 100, so 45 becomes 0.45. A video payload with done set is dropped.
        if (!m_hooks.progress) return;
        ThreadEventRoute unrouted(nullptr);  // what the hook emits is its own
        if (name == "template:progress" && payload.contains("progress") && payload["progress"].is_number())
          m_hooks.progress(id, payload["progress"].get<double>());
        else if (name == "video:progress" && payload.contains("percent") && payload["percent"].is_number() &&
                 !payload.value("done", false))
          m_hooks.progress(id, payload["percent"].get<double>() / 100);
      });
      if (m_hooks.started) {
        ThreadEventRoute unrouted(nullptr);
        m_hooks.started(id);
      }
      result = runOne(item, m_ffmpeg, m_files, m_allow, video, [this, id](std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        // A cancel that came before this step had nothing to call, so the new function is called
        // at once. Clearing with nullptr skips this but keeps the item's entry in m_running.
        if (fn && m_cancelled.contains(id)) fn();
        m_running[id] = std::move(fn);
      });
    }
    bool cancelled = false;
    {
      std::lock_guard lock(m_mutex);
      // Taking the entry out also stops the re-canceller from asking for this item again.
      cancelled = m_cancelled.erase(id) > 0;
    }
    // A job that completed before the cancel took effect keeps kExitDone and its outputs; any
    // other code becomes interrupted.
    if (cancelled && result.code != kExitDone) result.code = kExitInterrupted;
    // Called without the mutex, so the hook may add or cancel items.
    if (m_hooks.finished) m_hooks.finished(id, result);
    {
      std::lock_guard lock(m_mutex);
      m_running.erase(id);
      // Catches a cancel that arrived during the finished hook. Left behind, it would keep the
      // re-canceller waking and would cancel a later item with the same id.
      m_cancelled.erase(id);
    }
    m_changed.notify_all();
  }
}

void BatchRunner::recancel() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // Sleeps without a timeout while nothing is cancelled. The pause that follows tests only
    // m_stopping, so other notifications don't shorten it.
    m_changed.wait(lock, [&] { return m_stopping || !m_cancelled.empty(); });
    if (m_stopping) return;
    // A cancelled item between two steps has no job to stop yet: ask again.
    m_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_stopping; });
    for (const auto& [id, _] : m_cancelled)
      if (auto it = m_running.find(id); it != m_running.end() && it->second) it->second();
  }
}

}  // namespace rv::cli
