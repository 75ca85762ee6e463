// The one FFmpeg job pipeline. Every producer of media files (the editors'
// exports, the template renderer, later the generated-file flows) describes
// its job as a JobPlan and hands it to runJob, which
//
//   1. takes the caller's one job slot and creates the job's cancellable
//      context (busy: the caller's text);
//   2. asks the caller for the plan, bound to that context (validation,
//      drawing, …);
//   3. decodes every still image once (-loop 1 on a broken image would never
//      end), runs the plan's probe and stages the export with its provenance
//      evidence (provenance::prepareExport), all bound to the context;
//   4. runs FFmpeg with "-progress pipe:2 -nostats", the plan's arguments,
//      the provenance metadata tag and the staged output, splitting standard
//      error into lines for the plan's progress callback and the error text;
//   5. commits the export.
//
// A cancel at any moment ends the job with the caller's cancel text, within a
// fraction of a second (staging and hashing check the context between
// chunks); the staging folder is removed and the file access released on
// every way out.
//
// Threads: runJob blocks the calling thread for the whole job and calls the
// plan's callbacks on it. JobSlot may be used from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "provenance/provenance.h"

namespace rv {
namespace fileaccess {
class Manager;
}

namespace jobs {

// ---- Standard error ---------------------------------------------------------

// Splits a byte stream into lines ("\n", a trailing "\r" dropped). Lines longer
// than the limit are dropped whole (their start and their end), but every byte
// is still consumed, so the pipe keeps draining.
class LineSplitter {
public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineSplitter(std::function<void(std::string_view)> onLine, size_t maxLine = kMaxLine)
      : m_onLine(std::move(onLine)), m_maxLine(maxLine) {}
  void feed(std::string_view chunk);
  // Delivers a last line that had no newline.
  void finish();

private:
  std::function<void(std::string_view)> m_onLine;
  size_t m_maxLine;
  std::string m_partial;
  bool m_overlong = false;
};

// Which FFmpeg run of a job a progress line comes from: the measuring run
// (JobPlan::measure) or the run that writes the output.
enum class JobPhase { Encode, Measure };

// What one line of FFmpeg's -progress output tells: the output position
// ("out_time_ms=" digits, which FFmpeg reports in microseconds) and the
// frame count ("frame=" digits, first match). Either may be absent. The
// pipeline adds the run it came from and the measuring run's share of the
// job's progress (0 without one).
struct ProgressReport {
  std::optional<double> outTime;   // seconds
  std::optional<long long> frame;
  JobPhase phase = JobPhase::Encode;
  double measureShare = 0;
  // The part of the measuring share a measuring run fills (0..1).
  double measureFrom = 0, measureTo = 1;
};
ProgressReport parseProgressLine(std::string_view line);

// The whole job's progress (0..1) from the position within the report's run
// (0..1): the measuring run fills the first measureShare of it, the encoding
// run the rest. Without a measuring run it is the position itself.
double jobFraction(const ProgressReport& report, double positionInRun);

// FFmpeg's standard error as reported in a failure text. Normally all of it
// is kept. A broken still image fed with -loop 1 makes FFmpeg print decode
// errors without end, so past a bound only the beginning and the most recent
// lines are kept and the gap is marked.
class ErrorOutput {
public:
  static constexpr size_t kHead = 256 << 10;
  static constexpr size_t kTail = 768 << 10;
  void addLine(std::string_view line);
  std::string text() const;

private:
  std::string m_head;
  std::deque<std::string> m_tail;
  size_t m_tailBytes = 0;
  size_t m_omitted = 0;
};

// ---- The slot ----------------------------------------------------------------

// One job at a time: the running job's cancel function, guarded by a mutex
// that is never held while a job runs or while the function is called.
class JobSlot {
public:
  // Stores cancel; fails with `busy` when a job already runs.
  [[nodiscard]] Result<void> begin(std::function<void()> cancel, const Error& busy);
  void finish();
  // Calls the running job's cancel function, if any; returns at once.
  void cancel();

private:
  std::mutex m_mutex;
  std::function<void()> m_cancel;
};

// ---- Plans -------------------------------------------------------------------

struct JobInput {
  enum class Kind {
    File,
    // A still image looped as a video stream: decoded once before the run.
    StillImage,
    // An ffconcat list: the files it names are archived with it.
    ConcatList,
  };
  std::string path;
  Kind kind = Kind::File;
};

// A further output of the job's FFmpeg run (JobPlan::moreOutputs): its own
// destination and the inputs its receipt names and its archive keeps.
struct JobOutput {
  std::vector<JobInput> inputs;
  std::string output;
};

// A file made beside a staged output (a poster, a caption file), published
// with it: renamed to `destination` just before the media file, removed when
// the job fails.
struct JobSidecar {
  std::string staged;       // inside the output's staging folder
  std::string destination;  // beside the user's output
};

// The paths FFmpeg uses, given to the argument builder.
struct JobPaths {
  std::vector<std::string> inputs;  // per plan input: its archived copy
  std::string output;               // the staged output
  // Per further output (JobPlan::moreOutputs): its inputs' archived copies
  // and its staged output. The argument builder writes their output options,
  // the provenance tag (provenanceTagArguments) and their staged paths
  // before the first output's options.
  std::vector<std::vector<std::string>> moreInputs;
  std::vector<std::string> moreStaged;
  double probedDuration = 0;        // the plan's probe; 0 without one or when it failed
  Json measured;                    // what the measuring run gave (JobMeasure::read); null without one
};

// An FFmpeg run before the encoding run that only reads the archived inputs
// and discards its output (the loudness measure). It takes part in
// everything the encoding run does: the job's slot and context (a cancel
// kills it), its progress lines (JobPhase::Measure) and the failure texts.
struct JobMeasure {
  // The arguments for these paths, without the progress flags and the null
  // output ("-f null -"), which the pipeline adds.
  std::function<Result<std::vector<std::string>>(const JobPaths&)> arguments;
  // Reads the run's outcome (its exit and standard error) into what the
  // encoding run's argument builder gets as JobPaths::measured. Called for
  // a run that FFmpeg failed too (the caller may accept some failures);
  // never after a cancel. `previous`: what the first run gave, when this is
  // the second (else null).
  std::function<Result<Json>(const ProcessResult&, const std::string& errorOutput, const Json& previous)> read;
  // Optional: whether what the first run gave calls for a second run, whose
  // arguments are built with it as JobPaths::measured (at most two runs).
  std::function<bool(const Json& measured)> again;
  // The share of the job's progress the run stands for; a first run that is
  // followed by a second fills the part up to `firstShare` of it.
  double share = 0.1;
  double firstShare = 0.35;
};

struct JobPlan {
  std::vector<JobInput> inputs;  // every file FFmpeg reads
  std::string output;            // the destination the user chose
  // Yes only when the user confirmed replacing exactly that file.
  provenance::Overwrite overwrite = provenance::Overwrite::No;
  // Optional: the duration of an input in seconds, bounded by the context
  // (0 when it cannot be told; a failure costs only the progress figures).
  std::function<double(const Context&)> probe;
  // The FFmpeg arguments for these paths, without the progress flags, the
  // provenance tag and the output, which the pipeline adds.
  std::function<Result<std::vector<std::string>>(const JobPaths&)> arguments;
  // The expected output length for progress, from the probed duration.
  std::function<double(double probed)> expectedDuration;
  // Each line of standard error that carries progress.
  std::function<void(const ProgressReport&, double expectedDuration)> onProgress;
  // Lines longer than this are dropped (still drained).
  size_t maxLine = LineSplitter::kMaxLine;
  // Optional: a measuring run before the encoding run.
  std::optional<JobMeasure> measure;
  // The last guard against a run without end (a looped picture whose other
  // input never finishes): each FFmpeg run of the job is stopped after this
  // long and the job fails with a time-limit text. 0: no limit. Callers
  // derive it from their inputs' durations.
  std::chrono::milliseconds timeLimit{0};
  // Optional: checks the staged output before it is committed (that it
  // holds what was asked for); an error ends the job and nothing is saved.
  std::function<Result<void>(const Context&, const std::string& stagedOutput)> verify;
  // Optional: the receipt's operation text, from what the measuring run gave
  // and the encoding run's standard error; called before the commit.
  std::function<std::string(const Json& measured, const std::string& errorOutput)> operation;
  // Optional: the receipt's record of the sound (its inputs and the mix),
  // the same for every output.
  Json sound;
  // Further outputs the same FFmpeg run writes. Each is staged beside its
  // destination with its own archive, checked by `verify` and committed with
  // its own receipt after the run; the job succeeds only when every output
  // is published, and a failure or a cancel leaves none of them.
  std::vector<JobOutput> moreOutputs;
  // Optional, with moreOutputs: each further output gets an FFmpeg run of
  // its own with these arguments (index 1 = moreOutputs[0], …; without the
  // progress flags, the tag and the output), run side by side with the
  // first run (whose `arguments` then write only the first output), bound to
  // the same context and deadline. Progress comes from the first run. Without
  // it `arguments` writes every output in one run.
  std::function<Result<std::vector<std::string>>(const JobPaths&, size_t index)> separateArguments;
  // Optional: files to publish beside output `index` (0 the first, then
  // moreOutputs), made after `verify` from its staged output.
  std::function<Result<std::vector<JobSidecar>>(const Context&, size_t index, const std::string& stagedOutput)>
      sidecars;
};

// The caller's own texts.
struct JobTexts {
  Error busy;                // "a video job is already in progress"
  Error cancelled;           // "video generation cancelled"
  std::string startFailed;   // "failed to start ffmpeg": wraps the start error
  // The error of a run that FFmpeg failed: from its exit and its standard
  // error (trimmed).
  std::function<Error(const ProcessResult&, const std::string& errorOutput)> failed;
};

// The time limit of a job that runs for about `seconds` of output: a minute
// plus twenty times real time (FFmpeg encodes a still far faster), or two
// hours when the length is not known.
std::chrono::milliseconds jobTimeLimit(double seconds);

// Where a failed job stopped: before FFmpeg started (busy, plan, checks,
// probe, staging, start) or after.
enum class JobStage { Busy, BeforeRun, Run, Commit };

struct JobSettings {
  std::string ffmpeg;                    // the executable
  fileaccess::Manager* files = nullptr;  // access for the export; may be null
  JobTexts texts;
  // Optional: runs before each rename of every output's commit (a disk
  // fault a test sets on its own service).
  provenance::RenameHook beforeRename;
};

// Runs one job (see the file comment); returns the user's output path (the
// first, with further outputs). On failure `stage`, when given, says where
// it stopped.
[[nodiscard]] Result<std::string> runJob(JobSlot& slot, const JobSettings& settings,
                                         const std::function<Result<JobPlan>(const Context&)>& makePlan,
                                         JobStage* stage = nullptr);

// The complete FFmpeg command line of a job: -progress pipe:2 -nostats, the
// arguments, -movflags +use_metadata_tags -metadata <provenance>, the output.
std::vector<std::string> jobArguments(const std::vector<std::string>& args, const std::string& output);
// "-movflags" "+use_metadata_tags" "-metadata" <provenance>: the tag every
// output gets, for an argument builder that writes further outputs.
std::vector<std::string> provenanceTagArguments();
// The command line of a measuring run: -progress pipe:2 -nostats, the
// arguments, -f null -.
std::vector<std::string> measureArguments(const std::vector<std::string>& args);

// FFmpeg threads per job, for a process that runs several jobs side by side
// (the command line's batches). 0, the default, leaves the choice to FFmpeg;
// n > 0 adds -filter_threads n -filter_complex_threads n before the
// arguments and -threads n before the output. Any thread; affects the jobs
// that start afterwards.
void setThreadsPerJob(int n);
int threadsPerJob();

// Test and benchmark seam: called with the program and the complete argument
// list of every job just before FFmpeg is started. nullptr removes it.
using JobCommandObserver = std::function<void(const std::string& program, const std::vector<std::string>& args)>;
void setJobCommandObserver(JobCommandObserver observer);

}  // namespace jobs
}  // namespace rv
