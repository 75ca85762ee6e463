// The batch runner: items run side by side on a fixed number of workers, each
// worker with its own VideoService and each render with its own
// TemplateService (so every worker has its own job slot). The command line's
// `-j` and the window's queue (QueueService) both run their items here.
//
// Threads: add, cancel, cancelAll and finish may be called from any thread;
// the hooks are called on the worker that runs the item (started, progress,
// finished, in that order, finished exactly once for every item that was
// taken). A cancelled item's cancel function is called again every 100 ms
// until the item ends, so an item between two steps is caught too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "core/json.h"

namespace rv {
class AllowList;
class FFmpegService;
namespace fileaccess {
class Manager;
}
}  // namespace rv

namespace rv::cli {

// One item: its command and how it is read (loadItem, called on the worker
// when the item starts; its error makes the item a bad request).
struct BatchItem {
  uint64_t id = 0;
  Command command = Command::Render;
  // A render in these platform formats instead of the request's own (empty:
  // the request's).
  std::vector<std::string> formats;
  std::function<Result<LoadedItem>()> load;
};

struct ItemResult {
  int code = kExitInterrupted;  // kExitDone, kExitFailed, kExitBadRequest, kExitInterrupted
  std::string output;
  std::string message;
  std::vector<std::string> moreOutputs;  // a render in several formats: the others
  std::vector<std::string> warnings;
};

struct RunnerHooks {
  std::function<void(uint64_t id)> started;
  std::function<void(uint64_t id, double fraction)> progress;
  std::function<void(uint64_t id, const ItemResult& result)> finished;
};

class BatchRunner {
public:
  BatchRunner(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow, int jobs, RunnerHooks hooks);
  // Cancels everything and joins the workers.
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  void add(BatchItem item);
  // A queued item is taken out (false: its hooks are never called); a running
  // one is cancelled (true: it finishes with kExitInterrupted unless it was
  // done already). Unknown ids: false.
  bool cancel(uint64_t id);
  // Takes every queued item out and cancels the running ones; the ids taken
  // out. Later adds run as usual.
  std::vector<uint64_t> cancelAll();
  // Waits until nothing is queued or running.
  void finish();

private:
  struct Worker;
  void work(Worker& worker);
  void recancel();

  FFmpegService& m_ffmpeg;
  fileaccess::Manager& m_files;
  AllowList& m_allow;
  RunnerHooks m_hooks;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<BatchItem> m_queue;
  // The running items' cancel functions, and those asked to stop.
  std::map<uint64_t, std::function<void()>> m_running;
  std::map<uint64_t, bool> m_cancelled;
  bool m_closing = false;   // the workers end once the queue is empty
  bool m_stopping = false;  // the re-canceller ends
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::thread m_recanceller;
};

}  // namespace rv::cli
