// The FFmpeg job runner: one export at a time, staged with its provenance
// evidence, FFmpeg's progress lines turned into "video:progress" events, and
// the staged files published only after FFmpeg succeeded.
#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/events.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"
#include "provenance/provenance.h"

namespace rv {
namespace media {

namespace {

std::mutex g_observerMutex;
JobCommandObserver g_observer;

}  // namespace

void setJobCommandObserver(JobCommandObserver observer) {
  std::lock_guard lock(g_observerMutex);
  g_observer = std::move(observer);
}

void notifyJobCommand(const std::string& program, const std::vector<std::string>& args) {
  JobCommandObserver observer;
  {
    std::lock_guard lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer(program, args);
}

std::vector<std::string> jobArguments(const std::vector<std::string>& stagedArgs) {
  std::vector<std::string> out;
  out.reserve(stagedArgs.size() + 8);
  out.insert(out.end(), {"-progress", "pipe:2", "-nostats"});
  if (!stagedArgs.empty()) out.insert(out.end(), stagedArgs.begin(), stagedArgs.end() - 1);
  out.insert(out.end(), {"-movflags", "+use_metadata_tags", "-metadata", std::string(provenance::kProvenanceMetadata)});
  if (!stagedArgs.empty()) out.push_back(stagedArgs.back());
  return out;
}

std::optional<Json> parseProgress(std::string_view line, double expectedDuration) {
  static constexpr std::string_view key = "out_time_ms=";
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    size_t begin = at + key.size(), end = begin;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == begin) continue;
    uint64_t micros = 0;
    auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, micros);
    if (ec != std::errc()) return std::nullopt;  // more digits than any real position has
    // FFmpeg names the key in milliseconds but reports microseconds.
    double current = static_cast<double>(micros) / 1'000'000;
    double percent = 0;
    if (expectedDuration > 0) percent = std::min(current / expectedDuration * 100, 99.0);
    Json payload = Json::object();
    payload["percent"] = percent;
    payload["currentTime"] = current;
    payload["totalTime"] = expectedDuration;
    payload["done"] = false;
    return payload;
  }
  return std::nullopt;
}

Json progressDonePayload() {
  Json payload = Json::object();
  payload["percent"] = 100;
  payload["done"] = true;
  return payload;
}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!m_overlong) {
      if (m_partial.size() + piece.size() > kMaxLine) {
        // Too long to be a progress line: drop it, but keep consuming.
        m_partial.clear();
        m_overlong = true;
      } else if (nl != std::string_view::npos && m_partial.empty()) {
        std::string_view line = piece;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        m_onLine(line);
      } else {
        m_partial.append(piece);
        if (nl != std::string_view::npos) {
          std::string_view line = m_partial;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          m_onLine(line);
          m_partial.clear();
        }
      }
    }
    if (nl == std::string_view::npos) return;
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
  m_partial.clear();
  m_overlong = false;
}

}  // namespace media

Result<std::string> VideoService::runFFmpeg(std::vector<std::string> args, double expectedDuration) {
  // From here on the export is closed on every way out (MediaExport's destructor).
  RV_TRY(auto exp, provenance::prepareMediaExport(args, &m_files));

  const std::string ffmpeg = m_ffmpeg.FFmpegPath();
  Context ctx = Context::withCancel(Context::background());
  bool busy = false;
  {
    std::lock_guard lock(m_jobMutex);
    if (m_job) busy = true;
    else m_job = ctx;
  }
  if (busy) {
    ctx.cancel();
    return fail("a video job is already in progress", ErrorCode::Unavailable);
  }
  struct SlotGuard {
    VideoService& self;
    Context ctx;
    ~SlotGuard() {
      ctx.cancel();
      std::lock_guard lock(self.m_jobMutex);
      self.m_job.reset();
    }
  } slot{*this, ctx};

  const std::vector<std::string> argv = media::jobArguments(exp.args);
  media::notifyJobCommand(ffmpeg, argv);

  // The progress reader: every byte of standard error passes through the
  // splitter, so FFmpeg never blocks on a full pipe however long its lines are.
  media::LineSplitter lines([expectedDuration](std::string_view line) {
    if (auto payload = media::parseProgress(line, expectedDuration)) EmitToFrontend("video:progress", *payload);
  });
  auto cmd = execCommandContext(ctx, ffmpeg, argv);
  cmd.onStderr = [&lines](std::string_view chunk) { lines.feed(chunk); };
  cmd.discardStdout = true;
  auto run = cmd.run();
  lines.finish();

  if (!run) {
    // CancelJob can land between taking the slot and starting FFmpeg.
    if (ctx.done()) return fail("video generation cancelled", ErrorCode::Cancelled);
    return fail(run.error().wrap("failed to start ffmpeg"));
  }
  if (!run->success()) {
    if (ctx.done() || run->killedByUs) return fail("video generation cancelled", ErrorCode::Cancelled);
    return fail(Error(describeExit(*run)).wrap("ffmpeg failed"));
  }

  RV_CHECK(exp.commit());
  EmitToFrontend("video:progress", media::progressDonePayload());
  return args.back();
}

void VideoService::CancelJob() {
  std::optional<Context> job;
  {
    std::lock_guard lock(m_jobMutex);
    job = m_job;
  }
  if (job) job->cancel();
}

}  // namespace rv
