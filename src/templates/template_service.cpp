/*
 * Turns a template request into published videos and answers the calls around it: naming,
 * previews, saving copies and opening the output folder. RenderFormats is the centre. It validates
 * and compiles one plan per format, then hands jobs::runJob a plan whose callbacks build the
 * FFmpeg arguments, report progress and make the poster and caption files. Render is the same path
 * with only the first output returned. Renders go through one slot, m_slot, which Cancel also acts
 * on, while the output folder is kept under m_mutex. Progress, completion and errors reach the
 * frontend as template:* events.
 */
#include "templates/template_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <regex>
#include <optional>
#include <utility>

#include "allowlist/allowlist.h"
#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/patterns.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "jobs/loudness.h"
#include "jobs/pipeline.h"
#include "provenance/provenance.h"
#include "core/desktop.h"
#include "core/log.h"
#include "templates/compile.h"
#include "templates/formats.h"
#include "templates/poster.h"

namespace rv {

namespace fs = std::filesystem;

namespace {

// FFmpeg's standard-error lines may grow to this; a longer one is dropped from
// the error text but still drained, so FFmpeg never blocks on a full pipe.
constexpr size_t kMaxLine = 1 << 20;

// Used both by the job's texts and by makePlan's own check, so a cancel carries
// ErrorCode::Cancelled either way; RenderFormats tests that code to decide whether to send an
// error event.
Error cancelledError() { return Error("render cancelled", ErrorCode::Cancelled); }

}  // namespace

// Keeps the addresses of the references, so all three objects must outlive the service.
TemplateService::TemplateService(FFmpegService& ffmpeg, MediaProbe probe, AllowList& allow,
                                 fileaccess::Manager& files)
    : TemplateService(&ffmpeg, std::move(probe), &allow, &files) {}

// Any of the pointers may be null and the probe may be empty. The methods here test before use:
// without FFmpeg a render is refused as unavailable, without a probe lengths and sound streams
// stay unfilled, and without an allow list or file manager those steps are skipped.
TemplateService::TemplateService(FFmpegService* ffmpeg, MediaProbe probe, AllowList* allow,
                                 fileaccess::Manager* files, std::string outputDir)
    : m_ffmpeg(ffmpeg),
      m_probe(std::move(probe)),
      m_allow(allow),
      m_files(files),
      m_outputOverride(std::move(outputDir)) {}

void TemplateService::bindMethods(MethodTable& t) {
  t.add("ListTemplates", this, &TemplateService::ListTemplates);
  t.add("Render", this, &TemplateService::Render);
  t.add("RenderFormats", this, &TemplateService::RenderFormats);
  t.add("Cancel", this, &TemplateService::Cancel);
  t.add("OpenOutputDir", this, &TemplateService::OpenOutputDir);
  t.add("DefaultOutputDir", this, &TemplateService::DefaultOutputDir);
  t.add("PreviewFrame", this, &TemplateService::PreviewFrame);
  t.add("SaveCopy", this, &TemplateService::SaveCopy);
  t.add("FreeOutputName", this, &TemplateService::FreeOutputName);
  t.add("FreeFormatsOutputName", this, &TemplateService::FreeFormatsOutputName);
}

// Stored without taking m_mutex, so set it before other threads use the service, and before
// ServiceStartup if the first folder should come from it. DefaultOutputDir asks the source again
// on each call unless an override was given to the constructor.
void TemplateService::setOutputFolderSource(std::function<std::string()> source) { m_outputSource = std::move(source); }

// The folder is picked in order: the constructor's override, the source's answer, then the default
// videos folder. It is recorded before it is created, so DefaultOutputDir already names it even
// when creating it fails.
Result<void> TemplateService::ServiceStartup(const Context&) {
  std::string dir = m_outputOverride;
  if (dir.empty() && m_outputSource) dir = m_outputSource();
  if (dir.empty()) {
    // A folder the user sees and finds again: ~/Videos/Reelvane.
    dir = defaultOutputDir();
    if (dir.empty() || dir.front() != '/') return fail("resolve the videos folder");
  }
  {
    std::lock_guard lock(m_mutex);
    m_outputDir = dir;
  }
  if (auto made = makeDirectories(dir); !made) return fail(made.error().wrap("create template output directory"));
  if (m_allow) m_allow->AllowDir(dir);
  return {};
}

Result<void> TemplateService::ServiceShutdown() {
  Cancel();
  cancelPreview();
  return {};
}

std::vector<TemplateMeta> TemplateService::ListTemplates() const { return templates::catalogue(); }

Result<std::string> TemplateService::FreeOutputName(std::string suggested) const {
  return FreeFormatsOutputName(std::move(suggested), {});
}

Result<std::string> TemplateService::FreeFormatsOutputName(std::string suggested, std::vector<std::string> formats) const {
  // The pattern check must come first: the next step cuts four characters for ".mp4", so
  // "clip.mp4" leaves the stem "clip", and a shorter name would underflow the length.
  if (!std::regex_match(suggested, templateOutputNamePattern())) return fail("outputName must be a simple .mp4 filename");
  const std::string folder = DefaultOutputDir();
  const std::string stem = suggested.substr(0, suggested.size() - 4);
  auto missing = [&](const std::string& name) {
    struct stat st{};
    // lstat does not follow links, so a dangling link counts as taken. So does a name that cannot
    // be examined, since only ENOENT proves that nothing is there.
    return ::lstat((fs::path(folder) / name).c_str(), &st) != 0 && errno == ENOENT;
  };
  // Free when the videos and what goes beside them (poster, caption files)
  // are all free.
  auto free = [&](const std::string& name) {
    std::vector<std::string> videos = {name};
    // With formats the plain name is never written, only the per-format names derived from it, so
    // those are tested in its place.
    if (!formats.empty()) {
      videos.clear();
      for (const auto& f : formats) videos.push_back(templates::formatOutputName(name, f));
    }
    for (const auto& v : videos)
      for (const auto& n : {v, fs::path(templates::posterPath(v)).string(), templates::captionFilePath(v, ".srt"),
                            templates::captionFilePath(v, ".vtt")})
        if (!missing(n)) return false;
    return true;
  };
  std::string name = suggested;
  // Each pass tests the current name and then prepares the next: "clip.mp4", "clip-2.mp4", up to
  // "clip-998.mp4". The stem is cut to 120 characters so that the number does not lengthen a long
  // name further. Nothing is reserved, so a name can be taken between this answer and the render.
  for (int n = 2; n <= 999; ++n) {
    if (free(name)) return name;
    name = fmt::format("{}-{}.mp4", stem.substr(0, 120), n);
  }
  return fail("no free name left for this render — choose another", ErrorCode::Exists);
}

std::string TemplateService::DefaultOutputDir() const {
  // A folder chosen since the start replaces the recorded one; it is allowed
  // like the first.
  if (std::string chosen = m_outputOverride.empty() && m_outputSource ? m_outputSource() : ""; !chosen.empty() && chosen.front() == '/') {
    std::lock_guard lock(m_mutex);
    if (chosen != m_outputDir) {
      m_outputDir = chosen;
      if (m_allow) m_allow->AllowDir(chosen);
    }
    return m_outputDir;
  }
  {
    std::lock_guard lock(m_mutex);
    if (!m_outputDir.empty()) return m_outputDir;
  }
  // Reached only while no folder has been recorded, that is, before ServiceStartup has run and
  // without a usable answer from the source.
  return (fs::path(templates::systemTempDir()) / "reelvane-templates").string();
}

Result<void> TemplateService::OpenOutputDir() {
  std::string dir = DefaultOutputDir();
  RV_CHECK(makeDirectories(dir));
  Desktop* d = desktop();
  if (!d) return fail("the system file manager is not available", ErrorCode::Unavailable);
  if (!m_files) return d->showInFileManager(dir);
  // The access is held by a scoped object until the file manager call has returned, and is
  // released on success and failure alike.
  RV_TRY(auto release, m_files->Acquire({dir}));
  fileaccess::ScopedRelease done(std::move(release));
  return d->showInFileManager(dir);
}

Result<std::string> TemplateService::SaveCopy(std::string outputPath) {
  // Only a published render: a .mp4 file directly inside the output folder,
  // links resolved (a link placed there cannot point the copy elsewhere).
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(DefaultOutputDir(), ec);
  // Skipped when the folder itself could not be resolved, so that the second call does not clear
  // the first error before the test below sees it.
  const fs::path source = ec ? fs::path() : fs::weakly_canonical(outputPath, ec);
  // Comparing the resolved parent with the folder refuses files in subfolders too, not only those
  // outside it.
  if (ec || outputPath.empty() || source.parent_path() != folder || source.extension() != ".mp4" ||
      !fs::is_regular_file(source, ec))
    return fail("only a rendered template video can be saved as a copy", ErrorCode::Invalid);
  Desktop* d = desktop();
  if (!d) return fail("the save dialog is not available", ErrorCode::Unavailable);
  RV_TRY(VideoSaveChoice choice, d->saveVideoDialog(source.filename().string()));
  const std::string destination = choice.path;
  // No destination chosen is not an error: the caller gets an empty string.
  if (destination.empty()) return std::string();
  if (m_files) RV_CHECK(m_files->RememberOutputFile(destination));
  // Choosing the render itself as the destination is answered as done, without copying the file
  // onto itself.
  if (fs::weakly_canonical(destination, ec) == source) return destination;
  // The copy is written under a random name beside the destination and renamed at the end. The
  // rename stays in one folder, so it replaces an existing file in one step, and a failed copy
  // leaves that file as it was.
  const std::string part = destination + ".part-" + randomHex(6);
  fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail("save a copy to " + destination + ": " + ec.message(), ErrorCode::Io);
  }
  return destination;
}

Result<void> TemplateService::begin(std::function<void()> cancel) {
  // Claims the same slot that RenderFormats passes to runJob, so the two exclude each other; a
  // successful begin must be paired with finish.
  return m_slot.begin(std::move(cancel), Error("a template render is already in progress", ErrorCode::Exists));
}

void TemplateService::finish() { m_slot.finish(); }

void TemplateService::Cancel() { m_slot.cancel(); }

void TemplateService::emitProgress(long long rendered, long long total) {
  // A total of zero counts as complete, which avoids dividing by zero; 45 of 90 frames gives 0.5.
  double progress = total > 0 ? static_cast<double>(rendered) / static_cast<double>(total) : 1.0;
  emitProgress(rendered, total, progress);
}

void TemplateService::emitProgress(long long rendered, long long total, double progress) {
  // FFmpeg may report more frames than planned, so 91 of 90 is shown as 1. The rendered count in
  // the payload is not capped.
  if (progress > 1) progress = 1;
  Json payload = Json::object();
  payload["stage"] = "rendering";
  payload["progress"] = progress;
  payload["rendered"] = rendered;
  payload["total"] = total;
  EmitToFrontend("template:progress", payload);
}

void TemplateService::emitError(const Error& error) {
  Json payload = Json::object();
  payload["message"] = error.message();
  EmitToFrontend("template:error", payload);
}

// Sends the error event and hands the same error back, so a caller can report and return it in one
// expression, as in fail(failWith(e)).
Error TemplateService::failWith(Error e) {
  emitError(e);
  return e;
}

void TemplateService::fillMediaLength(RenderRequest& request) {
  // A caption over a video or a sound lasts as long as the media (not as
  // long as the caption) unless the request gives a length.
  const std::string id = !request.templateId.empty() ? request.templateId : request.compositionId;
  if (id != templates::kAnimatedCaption || request.durationInFrames != 0 || !m_probe) return;
  // The video is asked first. The sound decides the length only when there is no video or the
  // video's length cannot be read.
  for (const char* key : {"videoPath", "audioPath"}) {
    auto it = request.assets.find(key);
    if (it == request.assets.end() || it->second.empty()) continue;
    const auto facts = m_probe(it->second);  // bounded by the probe limit
    const double length = facts ? facts->seconds : 0;
    if (length <= 0) continue;
    const int64_t fps = request.fps == 0 ? 30 : request.fps;
    // Rounds up so that the last part of the media is covered: 2.01 seconds at 30 fps is 60.3
    // frames and becomes 61. The small subtraction absorbs floating-point noise, so 60.0000001
    // stays 60, and a very short file still gets one frame.
    request.durationInFrames = std::max<int64_t>(1, int64_t(std::ceil(length * double(fps) - 1e-6)));
    return;
  }
}

// Fills plan.sound with the streams, channel counts and music length found in the media. It must
// run before templates::compile, which is given the plan with these facts.
Result<void> TemplateService::probeSound(templates::RenderPlan& plan) {
  if (plan.templateId != templates::kAnimatedCaption || !m_probe) return {};
  RV_TRY(const templates::CaptionSound sound, templates::captionSoundProps(plan.props));
  auto find = [&](const char* key) -> const std::string* {
    auto it = plan.assets.find(key);
    return it == plan.assets.end() || it->second.empty() ? nullptr : &it->second;
  };
  const std::string* video = find("videoPath");
  const std::string* music = find("audioPath");
  const bool mixes = music && sound.mixes();
  // The video is probed only when its sound matters: it is mixed with music, must be kept, or has
  // its volume changed. A volume within 0.005 of 1, such as 1.004, counts as unchanged.
  if (video && (mixes || sound.keepOriginal || std::abs(sound.originalVolume - 1) >= 0.005)) {
    auto info = m_probe(*video);  // bounded by the probe limit
    // Only a successful probe that finds no audio refuses the request; when the probe fails,
    // plan.sound keeps its defaults and the render goes on.
    if (info && sound.keepOriginal && !info->hasAudio)
      return failf("{} has no sound of its own to keep — turn off \"Keep original sound\", or choose a video with sound",
                   baseName(*video));
    if (info) {
      plan.sound.videoAudioStream = info->audioStream;
      plan.sound.videoChannels = info->audioChannels;
    }
  }
  if (mixes) {
    if (auto info = m_probe(*music)) {
      plan.sound.musicStream = info->audioStream;
      plan.sound.musicChannels = info->audioChannels;
      plan.sound.musicSeconds = info->seconds;
    }
  }
  return {};
}

Result<void> TemplateService::checkSegment(const templates::RenderPlan& plan) {
  if (!plan.segment) return {};
  auto it = plan.assets.find("audioPath");
  if (it == plan.assets.end() || it->second.empty()) return {};
  // Stays 0 when there is no probe or the probe fails, and is passed on like that to
  // checkSegmentInSound.
  double seconds = 0;
  if (m_probe)
    if (auto facts = m_probe(it->second); facts) seconds = facts->seconds;  // bounded by the probe limit
  return templates::checkSegmentInSound(plan, seconds, fs::path(it->second).filename().string());
}

Result<std::string> TemplateService::Render(RenderRequest request) {
  auto rendered = RenderFormats(std::move(request));
  if (!rendered) return fail(rendered.error());
  // A successful render has at least one output, so front() is valid. When the request names
  // formats, this is the first format's file.
  return rendered->outputs.front();
}

Result<RenderResult> TemplateService::RenderFormats(RenderRequest request) {
  if (!m_ffmpeg) return fail(failWith(Error("FFmpeg is not available", ErrorCode::Unavailable)));
  const std::string ffmpegPath = m_ffmpeg->FFmpegPath();
  if (ffmpegPath.empty()) return fail(failWith(Error("FFmpeg is not available", ErrorCode::Unavailable)));

  // Undone in the reverse order of declaration, after the pipeline has
  // closed the export: the PNG folders, then the access.
  fileaccess::ScopedRelease access;
  if (m_files) {
    std::vector<std::string> paths;
    for (const auto& [key, path] : request.assets) paths.push_back(path);
    auto acquired = m_files->Acquire(paths);
    if (!acquired) return fail(failWith(acquired.error()));
    access = fileaccess::ScopedRelease(*acquired);
  }
  std::vector<templates::Cleanup> drawings;
  // Runs on every way out, including errors raised halfway through makePlan, because each cleanup
  // is added as soon as its format is compiled. Empty cleanups are skipped.
  ScopeGuard removeDrawings([&drawings] {
    for (auto& cleanup : drawings)
      if (cleanup) cleanup();
  });

  jobs::JobSettings settings;
  settings.ffmpeg = ffmpegPath;
  settings.files = m_files;
  settings.beforeRename = m_commitRename;
  settings.texts = {
      .busy = Error("a template render is already in progress", ErrorCode::Exists),
      .cancelled = cancelledError(),
      .startFailed = "start FFmpeg",
      .failed = [](const ProcessResult& run, const std::string& errorOutput) {
        return Error("FFmpeg render failed: " + (errorOutput.empty() ? describeExit(run) : errorOutput));
      },
  };
  RenderResult result;
  // Captures request, result and drawings by reference, so it must run while this function is
  // still active. The callbacks it puts in the job hold copies or shared pointers instead, because
  // makePlan's own locals are gone when they are called.
  auto makePlan = [&](const Context& ctx) -> Result<jobs::JobPlan> {
    // One request per format (each its own size, safe zone and name), or
    // the request itself.
    std::vector<RenderRequest> requests = {request};
    if (!request.formats.empty()) {
      RV_TRY(auto each, templates::formatRequests(request));
      requests = std::move(each);
    }
    std::vector<templates::RenderPlan> plans;
    auto compiled = std::make_shared<std::vector<templates::Compiled>>();
    // The steps depend on their order: the length must be known before validation, the platform
    // and sound facts must be in the plan before it is compiled. Index k pairs each request with
    // its format name.
    for (size_t k = 0; k < requests.size(); ++k) {
      fillMediaLength(requests[k]);
      RV_TRY(auto plan, templates::validateRequest(requests[k], DefaultOutputDir()));
      RV_CHECK(checkSegment(plan));
      if (!request.formats.empty()) {
        templates::applyPlatform(plan, request.formats[k]);
        const auto& preset = *templates::templateLayout().platform(request.formats[k]);
        if (auto w = templates::lengthWarning(preset, plan.durationSeconds); !w.empty()) result.warnings.push_back(w);
      }
      RV_CHECK(probeSound(plan));
      // Checked before each compile, so a cancel during validation or probing does not start
      // another format's drawings.
      if (ctx.done()) return fail(cancelledError());
      RV_TRY(auto one, templates::compile(plan));
      drawings.push_back(one.cleanup);
      if (one.mix && jobs::loopsTooLongPart(*one.mix, one.mixLoopsWholeSong))
        return fail(jobs::loopTooLongMessage(baseName(plan.assets.at("audioPath"))), ErrorCode::Invalid);
      if (auto w = templates::fitWarning(plan, one); !w.empty()) result.warnings.push_back(w);
      plans.push_back(std::move(plan));
      compiled->push_back(std::move(one));
    }
    // The poster and caption files go beside each video, never over a file.
    for (const auto& plan : plans) {
      std::vector<std::string> beside = {templates::posterPath(plan.outputPath)};
      if (!templates::planCaptions(plan).empty())
        beside.insert(beside.end(), {templates::captionFilePath(plan.outputPath, ".srt"),
                                     templates::captionFilePath(plan.outputPath, ".vtt")});
      for (const auto& path : beside) {
        struct stat st{};
        // Anything but a clear ENOENT refuses the render, so dangling links and paths that cannot
        // be examined count as existing.
        if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
          return failf("{} already exists beside the video — move it or choose another output name",
                       fs::path(path).filename().string());
      }
    }
    for (const auto& w : result.warnings) logf("[Templates] {}", w);
    result.outputs.clear();
    for (const auto& plan : plans) result.outputs.push_back(plan.outputPath);

    jobs::JobPlan job;
    job.inputs = compiled->front().inputs;
    job.output = plans.front().outputPath;
    // The first format sits in job.inputs and job.output, the others shifted by one: format 2 (k =
    // 2) is moreOutputs[1]. runOf relies on the same shift when it reads paths.moreInputs[k - 1].
    for (size_t k = 1; k < plans.size(); ++k) job.moreOutputs.push_back({(*compiled)[k].inputs, plans[k].outputPath});
    job.maxLine = kMaxLine;
    job.sound = compiled->front().sound;
    // Loudness normalisation of the sound, when asked for and there is one:
    // a measuring run over the archived sound, then loudnorm with its
    // figures on each output's audio (every format has the same sound).
    const templates::Compiled& first = compiled->front();
    // A missing or unrecognised loudness setting means Off, and so does a composition with no
    // audio input or no place for an audio filter.
    auto loudness = jobs::parseLoudnessTarget(templates::loudnessProp(plans.front().props).value_or("off"))
                        .value_or(jobs::LoudnessTarget::Off);
    if (first.audioInput == std::string::npos || first.audioFilterArg == std::string::npos)
      loudness = jobs::LoudnessTarget::Off;
    if (loudness != jobs::LoudnessTarget::Off && first.mix) {
      const std::string length = fmt::format("{:.6f}", plans.front().durationSeconds);
      // The measuring run hears the same mix as the render, limited to the video's length. FFmpeg
      // applies options to the file that follows, so each input's options go before its -i, while
      // -t after the last input limits the output. The compiled composition is captured by copy.
      job.measure = jobs::loudnessMeasureGraph(
          loudness, [first, length](const jobs::JobPaths& paths) -> Result<jobs::GraphSound> {
            jobs::GraphSound sound;
            for (const auto& [index, options] : first.mixInputs) {
              sound.inputs.insert(sound.inputs.end(), options.begin(), options.end());
              sound.inputs.insert(sound.inputs.end(), {"-i", paths.inputs[index]});
            }
            sound.inputs.insert(sound.inputs.end(), {"-t", length});
            sound.graph = templates::mixGraph(first, first.audioFilter, true);
            return sound;
          });
      job.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
      job.expectedDuration = [seconds = plans.front().durationSeconds](double) { return seconds; };
    } else if (loudness != jobs::LoudnessTarget::Off) {
      const size_t sound = first.audioInput;
      const std::string length = fmt::format("{:.6f}", plans.front().durationSeconds);
      const bool mayBeMissing = first.audioMayBeMissing;
      job.measure = jobs::loudnessMeasure(
          loudness,
          [sound, length, mayBeMissing, options = first.soundInputOptions](
              const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
            std::vector<std::string> args = options;
            // The "?" makes the mapping optional in FFmpeg, so a file without an audio stream does
            // not fail on the map itself; without it, a missing stream is an error.
            args.insert(args.end(), {"-i", paths.inputs[sound], "-t", length, "-map", mayBeMissing ? "0:a:0?" : "0:a:0"});
            return args;
          },
          first.audioFilter, mayBeMissing);
      job.operation = jobs::loudnessReceiptOperation(loudness, std::string(provenance::kOperationFFmpeg));
      // The measuring run's progress is reported against the video's length.
      job.expectedDuration = [seconds = plans.front().durationSeconds](double) { return seconds; };
    }
    const long long total = plans.front().durationInFrames;
    // Measuring has no frames to count, so its progress comes from the time reached: 3 seconds of
    // an expected 12 gives 0.25 to jobFraction, with 0 frames shown. Rendering uses frames, scaled
    // through jobFraction only when a measuring run took a share of the bar.
    job.onProgress = [this, total](const jobs::ProgressReport& report, double expected) {
      if (report.phase == jobs::JobPhase::Measure) {
        if (report.outTime && expected > 0) emitProgress(0, total, jobs::jobFraction(report, *report.outTime / expected));
        return;
      }
      if (!report.frame) return;
      if (report.measureShare > 0)
        emitProgress(*report.frame, total,
                     jobs::jobFraction(report, total > 0 ? static_cast<double>(*report.frame) / total : 1.0));
      else
        emitProgress(*report.frame, total);
    };
    // Format k's own arguments on its archived inputs.
    auto runOf = [compiled, loudness](const jobs::JobPaths& paths, size_t k) {
      const templates::Compiled& c = (*compiled)[k];
      const std::vector<std::string>& inputs = k == 0 ? paths.inputs : paths.moreInputs[k - 1];
      // Leaves out the last compiled argument, so the list must not be empty and the positions
      // used below must lie before it.
      std::vector<std::string> args(c.args.begin(), c.args.end() - 1);
      // Paths are replaced in place, which keeps the recorded positions valid. The insertions
      // further down shift everything after them, so they must come last.
      for (size_t i = 0; i < c.inputArgs.size(); ++i) args[c.inputArgs[i]] = inputs[i];
      std::string filter = c.audioFilter;
      // Loudness correction is appended after the composition's own audio filter, with a comma to
      // chain them; with no filter of its own the correction stands alone.
      if (auto normalise = jobs::loudnessApplyFilterFor(loudness, paths.measured))
        filter += (filter.empty() ? "" : ",") + *normalise;
      if (c.mix) {
        // The mix joins the picture's graph; its output is the sound mapped.
        args[c.graphArg] += fmt::format(";{}[{}]", templates::mixGraph(c, filter, false), templates::kMixLabel);
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(c.audioFilterArg),
                    {"-map", fmt::format("[{}]", templates::kMixLabel)});
      } else if (!filter.empty() && c.audioFilterArg != std::string::npos) {
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(c.audioFilterArg), {"-filter:a", filter});
      }
      return args;
    };
    if (compiled->size() > 1 && !templates::oneRunIsFaster(plans.front())) {
      // FFmpeg filters every graph of a run on one thread: where the graphs
      // are the work, the formats run side by side, one FFmpeg each.
      job.arguments = [runOf](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> { return runOf(paths, 0); };
      job.separateArguments = [runOf](const jobs::JobPaths& paths, size_t k) -> Result<std::vector<std::string>> {
        return runOf(paths, k);
      };
    } else {
      // A single format also takes this branch, as a merge of one run. The runs and the compiled
      // compositions are collected in the same order, and the pointers stay valid because the
      // captured shared pointer keeps the vector alive.
      job.arguments = [compiled, runOf](const jobs::JobPaths& paths) -> Result<std::vector<std::string>> {
        std::vector<std::vector<std::string>> runs;
        std::vector<const templates::Compiled*> of;
        for (size_t k = 0; k < compiled->size(); ++k) {
          runs.push_back(runOf(paths, k));
          of.push_back(&(*compiled)[k]);
        }
        RV_TRY(auto merged, templates::mergeRuns(runs, of, paths.moreStaged, jobs::provenanceTagArguments()));
        return merged.args;
      };
    }
    // Beside each video: its poster and, with captions, the caption files,
    // made from the staged video and published with it.
    job.sidecars = [plans, ffmpegPath](const Context& ctx, size_t index,
                                       const std::string& staged) -> Result<std::vector<jobs::JobSidecar>> {
      const templates::RenderPlan& plan = plans[index];
      std::vector<jobs::JobSidecar> out;
      double at = 0;
      // A poster time given in the plan wins; only without one is the staged video searched for
      // its most moving frame.
      if (auto chosen = templates::chosenPosterTime(plan)) {
        at = *chosen;
      } else {
        RV_TRY(double moving, templates::mostMovingFrame(ctx, ffmpegPath, staged, plan.fps));
        at = moving;
      }
      const std::string poster = templates::posterPath(staged);
      RV_CHECK(templates::writePoster(ctx, ffmpegPath, staged, at, poster));
      // Each pair is the file's staged path and its final path, so the files are written beside
      // the staged video but named after the published one.
      out.push_back({poster, templates::posterPath(plan.outputPath)});
      if (auto captions = templates::planCaptions(plan); !captions.empty()) {
        for (const char* ext : {".srt", ".vtt"}) {
          const std::string file = templates::captionFilePath(staged, ext);
          RV_CHECK(writeFileAtomic(file, std::string_view(ext) == ".srt" ? speech::writeSrt(captions)
                                                                         : speech::writeVtt(captions),
                                   0644));
          out.push_back({file, templates::captionFilePath(plan.outputPath, ext)});
        }
      }
      return out;
    };
    return job;
  };

  // runJob overwrites this with the stage it reached, which tells a cancel before FFmpeg started
  // from one during the run; the latter does send an error event.
  jobs::JobStage stage = jobs::JobStage::Busy;
  auto rendered = jobs::runJob(m_slot, settings, makePlan, &stage);
  if (!rendered) {
    // A cancel that lands before FFmpeg starts is answered without an event.
    if (stage == jobs::JobStage::BeforeRun && rendered.error().is(ErrorCode::Cancelled)) return fail(rendered.error());
    return fail(failWith(rendered.error()));
  }

  // Outputs are allowed only after the whole job has succeeded, and before the event that tells
  // the frontend about them.
  for (const auto& output : result.outputs)
    if (m_allow) m_allow->AllowFile(output);
  Json done = Json::object();
  done["output"] = result.outputs.front();  // the other outputs and the warnings: RenderFormats' answer
  EmitToFrontend("template:done", done);
  return result;
}

}  // namespace rv
