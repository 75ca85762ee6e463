// Internal state of FFmpegService, shared by its .cpp files (detection,
// encoder probe, download). Not part of the public interface.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "ffmpeg/ffmpeg_service.h"

namespace rv {

// The encoder detection chose (nullptr: none yet), swapped as a whole so an
// export reading it while detection replaces it sees either the old or the
// new name, never a torn string.
std::atomic<std::shared_ptr<const std::string>>& chosenEncoderSlot();

// A one-shot signal that any number of waiters can block on. A Context is
// used for the waiting machinery; firing it is cancelling it.
struct DoneSignal {
  Context fired = Context::withCancel(Context::background());
  void fire() { fired.cancel(); }
  bool hasFired() const { return fired.done(); }
};

struct FFmpegService::Impl {
  FFmpegServiceOptions options;
  std::string localBin;
  FFmpegDownloadConfig download;

  // Guards every field below it up to the thread list.
  mutable std::shared_mutex mu;
  std::string ffmpegPath;
  std::string ffprobePath;
  std::string state = "detecting";
  std::string phase = "starting";
  std::string message;
  int percent = 0;
  std::string detectErr;
  std::vector<std::string> searched;
  std::vector<std::string> warnings;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  bool detecting = false;
  // Set by Redetect: the next run probes the encoders even when the cache
  // knows the binaries.
  bool reprobe = false;
  // The cache record of the probe just made, written by the detection worker
  // after it published the result (only the worker touches it).
  std::function<void()> pendingRecord;

  // Ended by the destructor so that a probe still running is killed before
  // the threads are joined.
  Context lifetime = Context::withCancel(Context::background());

  // Detection threads (runs and their workers), all joined by the destructor.
  struct OwnedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threadsMu;
  std::list<OwnedThread> threads;
  bool stopping = false;

  // Starts fn on a thread owned by the service; false once the service is
  // being destroyed (fn is then not run). Joins threads that have finished.
  bool spawn(std::function<void()> fn);
  void joinAll();

  // Caller holds mu (shared or exclusive).
  FFmpegStatus snapshotLocked() const;

  // One detection run (bounded by the detect timeout) and its worker.
  void runDetection(FFmpegService& service);
  void runDetectIn(FFmpegService& service, const Context& ctx, const std::string& executable);
  // Stores a step unless it is a "detecting" step arriving after a finished
  // status; logs the error text and emits "ffmpeg:status" outside the lock.
  void publish(std::string_view newState, std::string_view newPhase, std::string_view newMessage, int newPercent,
               std::string_view errorText = {});
  std::string executablePath() const;
};

}  // namespace rv
