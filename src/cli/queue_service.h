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
// The queue is kept between runs in one file (the data folder's queue.json,
// written atomically, 0600, after every change of state; progress is not
// kept): at the next start the items come back as they were, finished ones
// with their outputs' paths, and those that were running or still queued as
// "interrupted" (run again with Retry; a start never runs renders by
// itself). A file that cannot be read is moved aside (queue.damaged-<time>.json,
// kept) and the queue starts with what could be read of it; Notice says so.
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
  // "queued", "running", "done", "failed", "cancelled", "interrupted" (it was
  // running or queued when the program ended)
  std::string state;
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
  // storePath: the file the queue is kept in ("" keeps it only while the
  // program runs).
  QueueService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow,
               std::function<std::string()> outputFolder, int jobs = 0, std::string storePath = "");
  ~QueueService() override;

  std::string_view serviceName() const override { return "QueueService"; }
  // Reads the kept queue; never fails.
  Result<void> ServiceStartup(const Context& ctx) override;
  // Cancels every item and stops the workers.
  Result<void> ServiceShutdown() override;
  // AddFiles, AddRequests, List, Cancel, CancelAll, Retry, ClearFinished, Notice.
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
  // Runs a failed, cancelled or interrupted item again (its request read again).
  Result<void> Retry(uint64_t id);
  // Removes the items that are done, failed or cancelled.
  void ClearFinished();
  // What happened to the kept queue at the start, as a sentence for the
  // person ("" when it was read as it was).
  std::string Notice() const;

private:
  struct Entry;
  // Gives the entries their ids, queues them and runs them.
  std::vector<uint64_t> enqueue(std::vector<std::unique_ptr<Entry>> entries);
  void submit(Entry& entry);
  void changed(bool force);
  void load();
  void save();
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
  bool m_closing = false;  // items stopped from now on were interrupted
  bool m_loaded = false;   // the kept queue has been read (only then is it written)
  std::string m_notice;
  const std::string m_storePath;
  std::mutex m_saveMutex;  // one write at a time, each of the latest items
  std::mutex m_runnerMutex;
  std::unique_ptr<BatchRunner> m_runner;  // made with the first item
};

}  // namespace rv::cli
