// QueueService (bridge name "QueueService"): the window's batch queue. Render
// requests (request files dropped or picked, or the requests the Templates
// screen makes for several files) wait in a queue and run side by side on the
// command line's BatchRunner, with the automatic `-j` share of workers; each
// item's state, progress, elapsed time and estimate go out as
// "queue:changed" ({"items": [QueueItem...]}, at most every 200 ms while only
// progress changes). Items run as the command line runs them: the request's
// relative paths are taken from its file's folder, a request without an
// output name is named after its file, and one without a duration (0) gets
// the one its content gives (none over a video or a sound: the media's).
//
// Threads: the bridge methods may be called from any bridge worker; the
// runner's hooks update the items under the service's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/runner.h"
#include "core/json.h"
#include "core/result.h"
#include "core/service.h"

namespace rv::cli {

struct QueueItem {
  uint64_t id = 0;
  std::string label;   // the request file's name, or what the screen called it
  std::string state;   // "queued", "running", "done", "failed", "cancelled"
  double progress = 0;  // 0..1
  double elapsed = 0;   // seconds since it started (0 while queued)
  double remaining = -1;  // seconds, -1 until there is a rate
  std::string output;  // the published file when done
  std::string error;   // the sentence when failed
};
RV_JSON_RECORD(QueueItem, id, label, state, progress, elapsed, remaining, output, error)

// One request the screen hands over: its label and the render request.
struct QueueRequest {
  std::string label;
  Json request;
};
RV_JSON_RECORD(QueueRequest, label, request)

class QueueService : public Service {
public:
  // outputFolder: where renders without a folder of their own go (the
  // Templates screen's output folder). jobs 0: the automatic share.
  QueueService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow,
               std::function<std::string()> outputFolder, int jobs = 0);
  ~QueueService() override;

  std::string_view serviceName() const override { return "QueueService"; }
  // Cancels every item and stops the workers.
  Result<void> ServiceShutdown() override;
  // AddFiles, AddRequests, List, Cancel, CancelAll, Retry, ClearFinished.
  void bindMethods(MethodTable& table) override;

  // Request files (.json) and folders of them (their .json files in name
  // order); the ids of the new items. "no request files given", "FOLDER has
  // no .json files" when there is nothing to add.
  Result<std::vector<uint64_t>> AddFiles(std::vector<std::string> paths);
  Result<std::vector<uint64_t>> AddRequests(std::vector<QueueRequest> requests);
  std::vector<QueueItem> List() const;
  // A queued item is cancelled at once, a running one stopped.
  void Cancel(uint64_t id);
  void CancelAll();
  // Runs a failed or cancelled item again (its request read again).
  Result<void> Retry(uint64_t id);
  // Removes the items that are done, failed or cancelled.
  void ClearFinished();

private:
  struct Entry;
  // Gives the entries their ids, queues them and runs them.
  std::vector<uint64_t> enqueue(std::vector<std::unique_ptr<Entry>> entries);
  void submit(Entry& entry);
  void changed(bool force);
  BatchRunner& runner();

  FFmpegService& m_ffmpeg;
  fileaccess::Manager& m_files;
  AllowList& m_allow;
  std::function<std::string()> m_outputFolder;
  int m_jobs;

  mutable std::mutex m_mutex;
  std::map<uint64_t, std::unique_ptr<Entry>> m_items;
  uint64_t m_next = 0;
  std::chrono::steady_clock::time_point m_lastEmit{};
  std::mutex m_runnerMutex;
  std::unique_ptr<BatchRunner> m_runner;  // made with the first item
};

}  // namespace rv::cli
