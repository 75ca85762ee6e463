#include "templates/preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/latest_work.h"
#include "core/hash.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/still_image.h"
#include "templates/formats.h"
#include "templates/compile.h"
#include "templates/raster.h"
#include "templates/template_service.h"

namespace rv::templates {

Result<long long> previewFrameIndex(const RenderPlan& plan, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    return fail("atSeconds must be a non-negative number of seconds", ErrorCode::Invalid);
  const double frame = std::round(seconds * plan.fps);
  const auto last = static_cast<double>(plan.durationInFrames - 1);
  return static_cast<long long>(frame > last ? last : frame);
}

double previewLeadIn(const RenderPlan& plan) {
  constexpr double kLeadIn = 0.5;
  if (plan.templateId != kWaveformVisualizer) return kLeadIn;
  auto mode = enumProp(plan.props, "mode", "bars", {"bars", "circle"});
  if (!mode || *mode != "circle") return kLeadIn;
  // The trace fades by 5 levels a frame; then up to ten frames of smoothing.
  return std::max(kLeadIn, (51.0 + 10.0 + 1.0) / plan.fps);
}

Result<std::vector<std::string>> previewArguments(const RenderPlan& plan, const std::vector<std::string>& renderArgs,
                                                  long long index, const std::string& pngPath) {
  const Error unexpected("unexpected render arguments", ErrorCode::Unknown);
  const std::vector<std::string> tail = encodeArgs(plan);
  if (renderArgs.size() < tail.size() || !std::equal(tail.begin(), tail.end(), renderArgs.end() - tail.size()))
    return fail(unexpected);

  std::vector<std::string> out;
  bool graphSeen = false;
  bool videoMapped = false;
  const size_t end = renderArgs.size() - tail.size();
  for (size_t i = 0; i < end; ++i) {
    const std::string& a = renderArgs[i];
    const bool hasValue = i + 1 < end;
    if (a == "-filter_complex" && hasValue) {
      out.push_back(a);
      out.push_back(renderArgs[++i]);
      graphSeen = true;
    } else if (a == "-map" && hasValue) {
      const std::string& label = renderArgs[++i];
      // Stream specifiers (0:a?, 2:a:0) are the audio outputs; a bracketed
      // label is the graph's video.
      if (!label.starts_with('[')) continue;
      // The video map follows the graph directly in every compiled template.
      if (!graphSeen || videoMapped || out.size() < 2 || out[out.size() - 2] != "-filter_complex")
        return fail(unexpected);
      if (plan.previewFrame >= 0) {
        // The graph makes that one frame.
        out.back() += fmt::format(";{}trim=end_frame=1,setpts=PTS-STARTPTS,format=yuv420p[rvframe]", label);
      } else if (plan.previewSeek > 0) {
        // The inputs start late and keep their times (-copyts): the frame is
        // the one whose time is index / fps. trim rounds its start to the
        // stream's time base, so a start half a frame early (in 1/fps, x.5
        // rounds down) kept the frame before; a quarter keeps the right one
        // and still allows for times a little early.
        out.back() += fmt::format(
            ";{}fps={},trim=start={:.6f},setpts=PTS-STARTPTS,format=yuv420p[rvframe]", label, plan.fps,
            (static_cast<double>(index) - 0.25) / plan.fps);
      } else {
        out.back() += fmt::format(";{}fps={},trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,format=yuv420p[rvframe]",
                                  label, plan.fps, index, index + 1);
      }
      out.insert(out.end(), {"-map", "[rvframe]"});
      videoMapped = true;
    } else if ((a == "-c:a" || a == "-b:a") && hasValue) {
      ++i;
    } else {
      out.push_back(a);
    }
  }
  if (!videoMapped) return fail(unexpected);
  if (plan.previewSeek > 0) out.insert(out.begin(), "-copyts");
  out.insert(out.end(), {"-an", "-frames:v", "1", "-f", "image2", "-c:v", "png", "-compression_level", "1", "-update", "1", pngPath});
  return out;
}

}  // namespace rv::templates

// ---- TemplateService::PreviewFrame ------------------------------------------

namespace rv {

namespace {

// A frame is drawn in well under a second; this bounds a pathological one.
constexpr auto kPreviewLimit = std::chrono::minutes(2);

Error previewCancelled() { return Error("preview cancelled", ErrorCode::Cancelled); }


}  // namespace

Result<std::string> TemplateService::PreviewFrame(RenderRequest request, double atSeconds) {
  // This request overtakes the one being drawn.
  const LatestWork::Turn turn = m_previews.begin(Context::withTimeout(Context::background(), kPreviewLimit));
  const Context& ctx = turn.context();

  // Why a preview stopped early: overtaken (or cancelled), or out of time.
  auto stopped = [&ctx]() -> Result<std::string> {
    if (ctx.err() && ctx.err()->is(ErrorCode::Deadline))
      return fail("preview took longer than two minutes", ErrorCode::Deadline);
    return fail(previewCancelled());
  };
  if (!m_ffmpeg) return fail("FFmpeg is not available", ErrorCode::Unavailable);
  const std::string ffmpegPath = m_ffmpeg->FFmpegPath();
  if (ffmpegPath.empty()) return fail("FFmpeg is not available", ErrorCode::Unavailable);

  // Released last, after the folder and the drawings are gone.
  fileaccess::ScopedRelease access;
  if (m_files) {
    std::vector<std::string> paths;
    for (const auto& [key, path] : request.assets) paths.push_back(path);
    RV_TRY(auto acquired, m_files->Acquire(paths));
    access = fileaccess::ScopedRelease(acquired);
  }

  // Of a render in several formats, the first one (the screen asks for the
  // one it shows).
  std::string platform;
  if (!request.formats.empty()) {
    RV_TRY(auto each, templates::formatRequests(request));
    platform = request.formats.front();
    request = std::move(each.front());
  }
  fillMediaLength(request);
  RV_TRY(auto plan, templates::validateRequest(request, DefaultOutputDir()));
  RV_CHECK(checkSegment(plan));
  templates::applyPlatform(plan, platform);
  RV_TRY(long long index, templates::previewFrameIndex(plan, atSeconds));
  if (ctx.done()) return fail(previewCancelled());
  // Start the graph shortly before the frame: long enough for the state it
  // carries over time (the waveform's smoothing, a video's frame-rate
  // conversion), without making the frames before it.
  // Whole seconds, so that every input's frames (the drawn text's 25 fps,
  // the video's 30) fall on the times they have in the render.
  plan.previewSeek = std::max(0.0, std::floor(static_cast<double>(index) / plan.fps - templates::previewLeadIn(plan)));
  plan.previewFrame = index;
  if (plan.previewSeek > 0 && m_probe) {
    for (const char* key : {"videoPath", "audioPath"}) {
      auto it = plan.assets.find(key);
      if (it == plan.assets.end() || it->second.empty()) continue;
      if (auto facts = m_probe(it->second); facts && facts->seconds > 0) plan.seekableUntil[it->second] = facts->seconds;
    }
  }

  RV_TRY(std::string folder, makeTempDir(templates::systemTempDir(), "reelvane-preview-"));
  ScopeGuard removeFolder([folder] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  // The render's own output path is never written: the run ends in a PNG.
  plan.outputPath = folder + "/unused.mp4";
  RV_TRY(auto compiled, templates::compile(plan));
  ScopeGuard removeDrawings(compiled.cleanup);
  if (!compiled.startsLate) plan.previewSeek = 0;
  if (!compiled.singleFrame) plan.previewFrame = -1;
  for (const auto& input : compiled.inputs) {
    if (input.kind != jobs::JobInput::Kind::StillImage) continue;
    const std::string identity = fileIdentity(input.path);
    {
      std::lock_guard lock(m_previewMutex);
      if (!identity.empty() && m_checkedStills.contains(identity)) continue;
    }
    // Overtaken while a picture is checked: the preview's own words, not
    // the check's.
    if (auto checked = jobs::checkStillImage(ctx, ffmpegPath, input.path); !checked)
      return ctx.done() ? stopped() : fail(checked.error());
    std::lock_guard lock(m_previewMutex);
    if (m_checkedStills.size() >= 64) m_checkedStills.clear();
    if (!identity.empty()) m_checkedStills.insert(identity);
  }
  const std::string png = folder + "/frame.png";
  RV_TRY(auto args, templates::previewArguments(plan, compiled.args, index, png));
  args.insert(args.begin(), {"-hide_banner", "-nostats", "-loglevel", "error"});
  if (ctx.done()) return fail(previewCancelled());

  auto run = execCommandContext(ctx, ffmpegPath, std::move(args)).run();
  if (!run) return fail(run.error().wrap("start FFmpeg"));
  if (run->killedByUs) return stopped();
  if (!run->success()) {
    std::string_view text = run->stderrText;
    const auto endAt = text.find_last_not_of(" \t\r\n");
    text = endAt == std::string_view::npos ? std::string_view() : text.substr(0, endAt + 1);
    return fail("FFmpeg preview failed: " + (text.empty() ? describeExit(*run) : std::string(text)));
  }
  RV_TRY(std::string bytes, readFile(png));
  return "data:image/png;base64," + base64Encode(bytes);
}

void TemplateService::cancelPreview() { m_previews.cancel(); }

}  // namespace rv
