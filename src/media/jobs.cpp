// The editors' exports on the job pipeline (src/jobs): the video service's
// texts, its "video:progress" events and its one job slot.
#include <algorithm>

#include "core/events.h"
#include "ffmpeg/ffmpeg_service.h"
#include "jobs/pipeline.h"
#include "media/video_internal.h"
#include "media/video_service.h"

namespace rv {
namespace media {

std::optional<Json> parseProgress(std::string_view line, double expectedDuration) {
  auto report = jobs::parseProgressLine(line);
  if (!report.outTime) return std::nullopt;
  return progressPayload(*report.outTime, expectedDuration);
}

Json progressPayload(double current, double expectedDuration) {
  double percent = 0;
  if (expectedDuration > 0) percent = std::min(current / expectedDuration * 100, 99.0);
  Json payload = Json::object();
  payload["percent"] = percent;
  payload["currentTime"] = current;
  payload["totalTime"] = expectedDuration;
  payload["done"] = false;
  return payload;
}

Json progressDonePayload() {
  Json payload = Json::object();
  payload["percent"] = 100;
  payload["done"] = true;
  return payload;
}

}  // namespace media

Result<std::string> VideoService::runExport(const std::function<Result<jobs::JobPlan>(const Context&)>& makePlan) {
  jobs::JobSettings settings;
  settings.ffmpeg = m_ffmpeg.FFmpegPath();
  settings.files = &m_files;
  settings.texts = {
      .busy = Error("a video job is already in progress", ErrorCode::Unavailable),
      .cancelled = Error("video generation cancelled", ErrorCode::Cancelled),
      .startFailed = "failed to start ffmpeg",
      .failed = [](const ProcessResult& run, const std::string&) {
        return Error(describeExit(run)).wrap("ffmpeg failed");
      },
  };
  auto plan = [&makePlan](const Context& ctx) -> Result<jobs::JobPlan> {
    RV_TRY(jobs::JobPlan p, makePlan(ctx));
    // Every out_time_ms line is one event; there is no throttling.
    // With a loudness measure first, percent is the whole job's: the
    // measuring run fills its share, the encoding run the rest.
    p.onProgress = [](const jobs::ProgressReport& report, double expected) {
      if (!report.outTime) return;
      Json payload = media::progressPayload(*report.outTime, expected);
      if (report.measureShare > 0 && expected > 0)
        payload["percent"] = std::min(99.0, jobs::jobFraction(report, *report.outTime / expected) * 100);
      EmitToFrontend("video:progress", payload);
    };
    return p;
  };
  RV_TRY(std::string output, jobs::runJob(m_job, settings, plan));
  EmitToFrontend("video:progress", media::progressDonePayload());
  return output;
}

void VideoService::CancelJob() { m_job.cancel(); }

}  // namespace rv
