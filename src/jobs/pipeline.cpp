/*
 * Takes an FFmpeg job from a caller's plan to published files. runJob drives it: it claims the
 * slot, stages each output, has measureArguments and jobArguments build the command lines, passes
 * them to runFFmpeg, then checks and commits what was staged. Standard error flows through
 * LineSplitter into ErrorOutput, and through parseProgressLine to the plan's callback. One
 * cancellable context ties the slot's cancel function to the staging, the runs and the commit. The
 * command observer and the thread count are process-wide and can be set from other threads, hence
 * the mutex and the atomic.
 */
#include "jobs/pipeline.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/scope_guard.h"
#include "core/goformat.h"
#include "jobs/still_image.h"
#include "provenance/provenance.h"

namespace rv::jobs {

namespace {

std::mutex g_observerMutex;
JobCommandObserver g_observer;

void notifyJobCommand(const std::string& program, const std::vector<std::string>& args) {
  // Copied under the lock and called outside it, so an observer may itself call
  // setJobCommandObserver without deadlock. A call already under way can still reach an observer
  // that has just been replaced.
  JobCommandObserver observer;
  {
    std::lock_guard lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(program, args);
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

void setJobCommandObserver(JobCommandObserver observer) {
  std::lock_guard lock(g_observerMutex);
  g_observer = std::move(observer);
}

// ---- Standard error ---------------------------------------------------------

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!m_overlong) {
      // The limit counts a trailing "\r" but not the "\n"; a line of exactly m_maxLine bytes still
      // passes.
      if (m_partial.size() + piece.size() > m_maxLine) {
        // Too long to be a progress line: drop it, but keep consuming.
        m_partial.clear();
        m_overlong = true;
      } else if (nl != std::string_view::npos && m_partial.empty()) {
        // The whole line lies inside this chunk, so it is delivered without a copy. The view is
        // valid only during the callback.
        std::string_view line = piece;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        m_onLine(line);
      } else {
        m_partial.append(piece);
        if (nl != std::string_view::npos) {
          std::string_view line = m_partial;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          m_onLine(line);
          // Cleared after the callback, because the line just delivered is a view into m_partial.
          m_partial.clear();
        }
      }
    }
    if (nl == std::string_view::npos) return;
    // A newline ends the dropped line, so the next one starts fresh. Without a newline the flag
    // survives into the next chunk, and the rest of the long line is dropped there too.
    m_overlong = false;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!m_overlong && !m_partial.empty()) {
    std::string_view line = m_partial;
    if (line.back() == '\r') line.remove_suffix(1);
    m_onLine(line);
  }
  // Resetting both fields lets the splitter take a new stream after finish().
  m_partial.clear();
  m_overlong = false;
}

ProgressReport parseProgressLine(std::string_view line) {
  ProgressReport report;
  static constexpr std::string_view key = "out_time_ms=";
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    size_t begin = at + key.size(), end = begin;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // A key without digits, such as "out_time_ms=N/A", is passed over and the search goes on
    // behind it.
    if (end == begin) continue;
    // For example, "out_time_ms=1500000" gives an outTime of 1.5 seconds.
    uint64_t micros = 0;
    auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, micros);
    if (ec != std::errc()) break;  // more digits than any real position has
    // FFmpeg names the key in milliseconds but reports microseconds.
    report.outTime = static_cast<double>(micros) / 1'000'000;
    break;
  }
  // "frame=", optional white space, digits: the first such place. A scan
  // rather than std::regex, whose matcher recurses once per character and ran
  // out of stack on a long run of spaces.
  static constexpr std::string_view frameKey = "frame=";
  for (size_t at = line.find(frameKey); at != std::string_view::npos; at = line.find(frameKey, at + 1)) {
    size_t begin = at + frameKey.size();
    while (begin < line.size() && (line[begin] == ' ' || (line[begin] >= '\t' && line[begin] <= '\r'))) ++begin;
    // FFmpeg pads the number: in "frame=  120 fps=30" the digits start after two spaces and the
    // result is 120.
    size_t end = begin;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == begin) continue;
    long long frame = 0;
    auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, frame);
    if (ec == std::errc()) report.frame = frame;  // else more digits than a frame count can have
    break;
  }
  return report;
}

// With a measureShare of 0.1, halfway through a measuring run that fills 0 to 0.35 gives 0.1 *
// 0.175 = 0.0175, and halfway through the encoding run gives 0.1 + 0.9 * 0.5 = 0.55.
double jobFraction(const ProgressReport& report, double positionInRun) {
  const double f = std::clamp(positionInRun, 0.0, 1.0);
  const double share = std::clamp(report.measureShare, 0.0, 1.0);
  if (report.phase == JobPhase::Measure)
    return share * (report.measureFrom + (report.measureTo - report.measureFrom) * f);
  return share + (1 - share) * f;
}

void ErrorOutput::addLine(std::string_view line) {
  // Once one line has gone to the tail, all later ones follow it there, even if they would still
  // fit the head; otherwise the text would be out of order. The + 1 is the newline.
  if (m_tail.empty() && m_head.size() + line.size() + 1 <= kHead) {
    m_head.append(line);
    m_head.push_back('\n');
    return;
  }
  m_tail.emplace_back(line);
  m_tailBytes += line.size() + 1;
  // The newest line stays even when it alone exceeds kTail, so the text still ends with the last
  // thing FFmpeg said.
  while (m_tailBytes > kTail && m_tail.size() > 1) {
    m_tailBytes -= m_tail.front().size() + 1;
    m_omitted += m_tail.front().size() + 1;
    m_tail.pop_front();
  }
}

std::string ErrorOutput::text() const {
  std::string out = m_head;
  if (m_omitted) out += fmt::format("[... {} bytes of FFmpeg output omitted ...]\n", m_omitted);
  for (const auto& l : m_tail) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

// ---- The slot ----------------------------------------------------------------

Result<void> JobSlot::begin(std::function<void()> cancel, const Error& busy) {
  std::lock_guard lock(m_mutex);
  // A stored function is what marks the slot as taken, so an empty `cancel` would leave it looking
  // free.
  if (m_cancel) return fail(busy);
  m_cancel = std::move(cancel);
  return {};
}

void JobSlot::finish() {
  std::lock_guard lock(m_mutex);
  m_cancel = nullptr;
}

void JobSlot::cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(m_mutex);
    // A copy, so the call below happens without the lock. The job may finish in between; the
    // function must therefore stay callable after finish(), which runJob ensures by capturing its
    // context by value.
    cancel = m_cancel;
  }
  if (cancel) cancel();
}

// ---- The pipeline ------------------------------------------------------------

namespace {
std::atomic<int> g_threadsPerJob{0};
}  // namespace

// Negative counts are stored as 0, which leaves the choice to FFmpeg.
void setThreadsPerJob(int n) { g_threadsPerJob.store(n > 0 ? n : 0); }
int threadsPerJob() { return g_threadsPerJob.load(); }

std::vector<std::string> jobArguments(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> out;
  // 14 is the most that is added: 3 progress arguments, 4 for the filter threads, 4 for the tag, 2
  // for -threads and the output.
  out.reserve(args.size() + 14);
  // Read once, so that a setThreadsPerJob from another thread cannot put two different counts into
  // one command line.
  const int threads = threadsPerJob();
  const std::string share = std::to_string(threads);
  out.insert(out.end(), {"-progress", "pipe:2", "-nostats"});
  if (threads > 0) out.insert(out.end(), {"-filter_threads", share, "-filter_complex_threads", share});
  out.insert(out.end(), args.begin(), args.end());
  const auto tag = provenanceTagArguments();
  // FFmpeg applies output options to the next output named, so the tag and -threads have to stand
  // after the caller's inputs and before the output path.
  out.insert(out.end(), tag.begin(), tag.end());
  if (threads > 0) out.insert(out.end(), {"-threads", share});
  out.push_back(output);
  return out;
}

std::vector<std::string> provenanceTagArguments() {
  return {"-movflags", "+use_metadata_tags", "-metadata", std::string(provenance::kProvenanceMetadata)};
}

// Carries no provenance tag, since the null output writes no file that could hold it.
std::vector<std::string> measureArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const int threads = threadsPerJob();
  const std::string share = std::to_string(threads);
  out.insert(out.end(), {"-progress", "pipe:2", "-nostats"});
  if (threads > 0) out.insert(out.end(), {"-filter_threads", share, "-filter_complex_threads", share});
  out.insert(out.end(), args.begin(), args.end());
  if (threads > 0) out.insert(out.end(), {"-threads", share});
  out.insert(out.end(), {"-f", "null", "-"});
  return out;
}

namespace {

struct FFmpegRun {
  // An error here means the run itself could not be carried out; an FFmpeg that ran and exited
  // with a failure is a value whose success() is false.
  Result<ProcessResult> result;
  std::string errorOutput;  // trimmed
};

// One FFmpeg run bound to the job's context: standard error through the one
// line splitter into the error text and the plan's progress callback.
FFmpegRun runFFmpeg(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& argv,
                    const JobPlan& plan, JobPhase phase, double measureShare, double expected, double from = 0,
                    double to = 1) {
  // Every byte of standard error passes through the splitter, so FFmpeg never
  // blocks on a full pipe however long its lines are.
  ErrorOutput errorOutput;
  LineSplitter lines(
      [&](std::string_view line) {
        // Progress lines are kept in the error text as well, whether or not the plan has a
        // progress callback.
        errorOutput.addLine(line);
        if (!plan.onProgress) return;
        ProgressReport report = parseProgressLine(line);
        report.phase = phase;
        report.measureShare = measureShare;
        report.measureFrom = from;
        report.measureTo = to;
        if (report.outTime || report.frame) plan.onProgress(report, expected);
      },
      plan.maxLine);
  auto cmd = execCommandContext(ctx, ffmpeg, argv);
  cmd.onStderr = [&lines](std::string_view chunk) { lines.feed(chunk); };
  cmd.discardStdout = true;
  auto run = cmd.run();
  // Has to come after run() and before text(), or a last message without a newline would be
  // missing from the error text.
  lines.finish();
  return {std::move(run), trimSpace(errorOutput.text())};
}

// What a published output leaves: the media file, its receipt and archive.
// "" for an output not yet published: only its sidecars.
void unpublish(const std::string& output, const std::vector<JobSidecar>& sidecars) {
  // Errors are ignored on purpose of cleaning up as much as possible: a file that is already gone
  // does not stop the remaining removals.
  std::error_code ec;
  for (const auto& s : sidecars) std::filesystem::remove(s.destination, ec);
  // Going on with an empty name would remove ".provenance.json" and ".provenance" in the working
  // directory.
  if (output.empty()) return;
  std::filesystem::remove(output, ec);
  std::filesystem::remove(output + ".provenance.json", ec);
  std::filesystem::remove_all(output + ".provenance", ec);
}

std::vector<provenance::ExportInput> exportInputsFor(const std::vector<JobInput>& inputs) {
  std::vector<provenance::ExportInput> out;
  for (const auto& input : inputs)
    out.push_back({input.path, input.kind == JobInput::Kind::ConcatList ? provenance::ExportInput::Kind::ConcatList
                                                                        : provenance::ExportInput::Kind::File});
  return out;
}

}  // namespace

std::chrono::milliseconds jobTimeLimit(double seconds) {
  // Written as a negation so that NaN also counts as an unknown length.
  if (!(seconds > 0)) return std::chrono::hours(2);
  // 20'000 ms per second of output is twenty times real time: 30 seconds give 1 + 10 = 11 minutes.
  return std::chrono::minutes(1) + std::chrono::milliseconds(static_cast<long long>(seconds * 20'000));
}

Result<std::string> runJob(JobSlot& slot, const JobSettings& settings,
                           const std::function<Result<JobPlan>(const Context&)>& makePlan, JobStage* stage) {
  auto at = [stage](JobStage s) {
    if (stage) *stage = s;
  };
  const JobTexts& texts = settings.texts;
  at(JobStage::Busy);
  Context ctx = Context::withCancel(Context::background());
  if (auto began = slot.begin([ctx] { ctx.cancel(); }, texts.busy); !began) {
    // The scope guard below is not armed yet, and must not be: its slot.finish() would release the
    // slot of the job that is already running.
    ctx.cancel();
    return fail(began.error());
  }
  // Declared before the exports, so it is destroyed after them: the slot becomes free only when
  // their destructors have closed the staging.
  ScopeGuard endJob([&slot, ctx] {
    ctx.cancel();
    slot.finish();
  });
  at(JobStage::BeforeRun);

  // Whatever fails once the context has ended was cut short by the cancel.
  auto failed = [&](Error e) -> Result<std::string> {
    if (ctx.done()) return fail(texts.cancelled);
    return fail(std::move(e));
  };

  auto planned = makePlan(ctx);
  if (!planned) return failed(planned.error());
  JobPlan plan = std::move(*planned);
  std::vector<const JobInput*> stills;
  for (const auto& input : plan.inputs) stills.push_back(&input);
  for (const auto& more : plan.moreOutputs)
    for (const auto& input : more.inputs) stills.push_back(&input);
  std::set<std::string> decodedStills;  // the same picture for another output is decoded once
  for (const JobInput* input : stills) {
    // The kind is tested first, so only still images enter the set; insert reports false for a
    // path that was already decoded.
    if (input->kind != JobInput::Kind::StillImage || !decodedStills.insert(input->path).second) continue;
    if (auto decoded = checkStillImage(ctx, settings.ffmpeg, input->path); !decoded) return failed(decoded.error());
  }
  if (ctx.done()) return fail(texts.cancelled);

  double probed = plan.probe ? plan.probe(ctx) : 0;
  // The probe returns a plain number and cannot report a cancel, so the context is asked here.
  if (ctx.done()) return fail(texts.cancelled);
  const double expected = plan.expectedDuration ? plan.expectedDuration(probed) : probed;

  // From here on each export is closed on every way out (MediaExport's destructor).
  auto prepared = provenance::prepareExport(exportInputsFor(plan.inputs), plan.output, settings.files, ctx, plan.overwrite);
  if (!prepared) return failed(prepared.error());
  provenance::MediaExport exp = std::move(*prepared);
  exp.beforeRename = settings.beforeRename;
  std::vector<provenance::MediaExport> moreExports;
  for (const auto& more : plan.moreOutputs) {
    // The plan's overwrite flag is not passed on, because the user's confirmation covers the first
    // output only.
    auto staged = provenance::prepareExport(exportInputsFor(more.inputs), more.output, settings.files, ctx);
    if (!staged) return failed(staged.error());
    moreExports.push_back(std::move(*staged));
    moreExports.back().beforeRename = settings.beforeRename;
  }

  // Every FFmpeg run of the job shares one deadline, the plan's last guard.
  const Context runCtx = plan.timeLimit.count() > 0 ? Context::withTimeout(ctx, plan.timeLimit) : ctx;
  // Tells the deadline from a cancel: the process was killed and runCtx has ended while the job's
  // own context has not. Without a time limit both are the same context, so this is false.
  auto stoppedByLimit = [&](const ProcessResult& r) { return r.killedByUs && !ctx.done() && runCtx.done(); };
  auto tooLong = [&] {
    return fail(fmt::format("the job ran longer than its limit of {} and was stopped",
                            goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(plan.timeLimit))),
                ErrorCode::Deadline);
  };

  // Positional: the values follow the order of JobPaths' fields, so a change to that order has to
  // be made here too.
  JobPaths paths{exp.inputs, exp.staged, {}, {}, probed, Json()};
  for (const auto& more : moreExports) {
    paths.moreInputs.push_back(more.inputs);
    paths.moreStaged.push_back(more.staged);
  }
  const double measureShare = plan.measure ? plan.measure->share : 0;
  if (plan.measure) {
    // The measuring runs read the archived copies too: what they measure is
    // exactly what the encoding run gets.
    const JobMeasure& measure = *plan.measure;
    Json previous;
    for (int run = 0; run < 2; ++run) {
      auto margs = measure.arguments(paths);
      if (!margs) return failed(margs.error());
      const std::vector<std::string> argv = measureArguments(*margs);
      notifyJobCommand(settings.ffmpeg, argv);
      if (ctx.done()) return fail(texts.cancelled);
      // Without a second run the first one stands for the whole share.
      const double from = run == 0 ? 0 : measure.firstShare, to = run == 0 && measure.again ? measure.firstShare : 1;
      FFmpegRun measured =
          runFFmpeg(runCtx, settings.ffmpeg, argv, plan, JobPhase::Measure, measureShare, expected, from, to);
      if (!measured.result) return failed(measured.result.error().wrap(texts.startFailed));
      // Set only after a run has come back, so a first run that fails to start is still reported
      // as BeforeRun.
      at(JobStage::Run);
      // Must precede the cancel check: killedByUs is set in both cases, and a job that hit its
      // limit would otherwise be reported as cancelled.
      if (stoppedByLimit(*measured.result)) return tooLong();
      if (ctx.done() || measured.result->killedByUs) return fail(texts.cancelled);
      auto read = measure.read(*measured.result, measured.errorOutput, previous);
      if (!read) {
        // When `read` rejects the outcome of a failed run, FFmpeg's own failure explains more than
        // the reader's error, so it takes precedence.
        if (!measured.result->success()) return fail(texts.failed(*measured.result, measured.errorOutput));
        return fail(read.error());
      }
      paths.measured = std::move(*read);
      if (run == 1 || !measure.again || !measure.again(paths.measured)) break;
      // The second run sees the first result twice: its arguments get it as paths.measured, its
      // reader as `previous`.
      previous = paths.measured;
    }
  }

  auto args = plan.arguments(paths);
  if (!args) return failed(args.error());
  const std::vector<std::string> argv = jobArguments(*args, exp.staged);
  notifyJobCommand(settings.ffmpeg, argv);
  if (ctx.done()) return fail(texts.cancelled);

  // Further outputs with runs of their own go side by side with the first;
  // only the first reports progress.
  std::vector<std::vector<std::string>> separate;
  if (plan.separateArguments) {
    // k is the index the plan sees, where 0 stands for the first output; the matching export is
    // therefore moreExports[k - 1].
    for (size_t k = 1; k <= moreExports.size(); ++k) {
      auto more = plan.separateArguments(paths, k);
      if (!more) return failed(more.error());
      separate.push_back(jobArguments(*more, moreExports[k - 1].staged));
      notifyJobCommand(settings.ffmpeg, separate.back());
    }
  }
  // Has no onProgress, so the runs beside the first collect their error text but report nothing.
  JobPlan quiet;
  quiet.maxLine = plan.maxLine;
  // Sized before the threads start: each one writes its own element, and the vector must not
  // reallocate meanwhile.
  std::vector<FFmpegRun> runs(separate.size() + 1);
  {
    // The jthread destructors join at the end of this block, so every run has ended before the
    // results are read. The calling thread does the first run itself.
    std::vector<std::jthread> beside;
    for (size_t k = 0; k < separate.size(); ++k)
      beside.emplace_back([&, k] {
        runs[k + 1] = runFFmpeg(runCtx, settings.ffmpeg, separate[k], quiet, JobPhase::Encode, measureShare, expected);
      });
    runs[0] = runFFmpeg(runCtx, settings.ffmpeg, argv, plan, JobPhase::Encode, measureShare, expected);
  }
  // Results are judged in output order, so when several runs fail the first of them decides the
  // error.
  for (const FFmpegRun& run : runs) {
    if (!run.result) return failed(run.result.error().wrap(texts.startFailed));
    at(JobStage::Run);
    if (stoppedByLimit(*run.result)) return tooLong();
    if (ctx.done() || run.result->killedByUs) return fail(texts.cancelled);
    if (!run.result->success()) return fail(texts.failed(*run.result, run.errorOutput));
  }
  const FFmpegRun& run = runs[0];
  // Pointers into moreExports hold because that vector no longer grows. Index 0 is the first
  // output, matching the index `sidecars` receives.
  std::vector<provenance::MediaExport*> exports = {&exp};
  for (auto& more : moreExports) exports.push_back(&more);
  std::vector<std::vector<JobSidecar>> sidecars(exports.size());
  for (size_t i = 0; i < exports.size(); ++i) {
    if (plan.verify) {
      if (auto checked = plan.verify(ctx, exports[i]->staged); !checked) return failed(checked.error());
    }
    if (plan.sidecars) {
      auto made = plan.sidecars(ctx, i, exports[i]->staged);
      if (!made) return failed(made.error());
      sidecars[i] = std::move(*made);
    }
    // The receipt has to be complete before commit. Every output gets the text made from the first
    // run's standard error, including outputs with a run of their own.
    if (plan.operation) exports[i]->receipt.operation = plan.operation(paths.measured, run.errorOutput);
    exports[i]->receipt.sound = plan.sound;
  }

  // Every output is published or none: a failure (or a cancel) on the way
  // takes back what was already published.
  at(JobStage::Commit);
  size_t published = 0;
  // Filled only after a link succeeds, so taking back cannot delete a file that was there before
  // the job.
  std::vector<std::vector<JobSidecar>> linked(exports.size());  // only what this job put there
  // If the second of three commits fails, published is 1: output 0 loses its media file, receipt,
  // archive and sidecars, output 1 only its sidecars, and output 2 has nothing to remove.
  ScopeGuard takeBack([&] {
    for (size_t i = 0; i < exports.size(); ++i)
      unpublish(i < published ? exports[i]->output : std::string(), linked[i]);
  });
  for (size_t i = 0; i < exports.size(); ++i) {
    if (ctx.done()) return fail(texts.cancelled);
    for (const auto& s : sidecars[i]) {
      // Beside the output, never over a file that is already there.
      if (::link(s.staged.c_str(), s.destination.c_str()) != 0)
        return failed(Error(fmt::format("publish {}: {}", s.destination, std::strerror(errno)), ErrorCode::Io));
      linked[i].push_back(s);
    }
    if (auto committed = exports[i]->commit(ctx); !committed) return failed(committed.error());
    ++published;
  }
  // Reached only with every output committed; from here on a cancel no longer takes anything back.
  takeBack.dismiss();
  return plan.output;
}

}  // namespace rv::jobs
