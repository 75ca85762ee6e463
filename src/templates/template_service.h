// TemplateService: the backend of the template screen. Lists the four
// template videos, validates a RenderRequest (plan.h), compiles it into one
// FFmpeg run (compile.h, drawing its texts with raster.h), runs that run with
// progress events and cancellation, and publishes the MP4 through the
// provenance export step (staged beside the output, committed with its
// receipt and archive).
//
// Events: "template:progress" {stage, progress, rendered, total},
// "template:done" {output}, "template:error" {message}.
//
// Threads: Render runs on the calling bridge worker for the whole render and
// blocks until it ends; one render at a time. Cancel, ServiceShutdown and the
// other methods may come from any thread. One mutex guards the cancel slot
// only; the cancel function is called outside it and events are emitted
// outside it.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/latest_work.h"
#include "core/media_probe.h"
#include "core/result.h"
#include "core/service.h"
#include "jobs/pipeline.h"
#include "templates/plan.h"

namespace rv {
class AllowList;
class FFmpegService;
namespace fileaccess {
class Manager;
}

// A media file's length in seconds as the video service probes it (bounded by
// its probe limit); 0 when it is not known.

// What a render made: its videos (one per format, in the request's order)
// and the warnings a person should read before posting them (a video longer
// than a platform allows, text drawn smaller to fit).
struct RenderResult {
  std::vector<std::string> outputs;
  std::vector<std::string> warnings;
};
RV_JSON_RECORD(RenderResult, outputs, warnings)

class TemplateService : public Service {
public:
  // Production wiring (main.cpp): the output folder is the user's videos folder
  // + "Reelvane" (core's defaultOutputDir()),
  // recorded and created by ServiceStartup.
  // mediaLength gives a caption over a video or a sound its length and a
  // preview how far it may seek; the allow-list gets the output folder and
  // every published video. The desktop shows the output folder in the file
  // manager and opens the save dialog.
  TemplateService(FFmpegService& ffmpeg, MediaProbe probe, AllowList& allow, fileaccess::Manager& files);
  // Any collaborator may be absent (nullptr). A non-empty outputDir replaces
  // that folder (tests).
  TemplateService(FFmpegService* ffmpeg, MediaProbe probe, AllowList* allow, fileaccess::Manager* files,
                  std::string outputDir = {});

  std::string_view serviceName() const override { return "TemplateService"; }
  // Records, creates and allows (AllowList::AllowDir) the output folder.
  // "resolve the videos folder" when there is no home folder;
  // "create template output directory: ..." when it cannot be created.
  Result<void> ServiceStartup(const Context& ctx) override;
  // Cancels a running render and the preview being drawn.
  Result<void> ServiceShutdown() override;
  // ListTemplates, Render, Cancel, OpenOutputDir, DefaultOutputDir, PreviewFrame, SaveCopy.
  void bindMethods(MethodTable& table) override;

  // Where renders go when the user has chosen a folder (the preferences'
  // output folder, start-up wiring): asked at start-up and before each
  // render; "" keeps the folder recorded at start-up. Before ServiceStartup.
  void setOutputFolderSource(std::function<std::string()> source);
  // Runs before each rename of a render's commit: a disk fault for a test
  // of its own service. Before ServiceStartup.
  void setCommitRenameHook(provenance::RenameHook hook) { m_commitRename = std::move(hook); }

  std::vector<TemplateMeta> ListTemplates() const;
  // Blocks until the render ends; returns the published output path (with
  // `formats`, the first format's). Every failure except a cancellation
  // before FFmpeg starts is also sent as "template:error".
  Result<std::string> Render(RenderRequest request);
  // The same render, answering every output and the warnings. With
  // `formats` one job renders every format (in one FFmpeg run with the shared
  // inputs decoded once, or side by side: templates::oneRunIsFaster), each video with its own receipt, archive, poster
  // and caption files; a failure or cancel publishes none of them. Every
  // video gets a poster ("NAME.poster.jpg") and, where it has captions,
  // "NAME.srt" and "NAME.vtt" beside it.
  Result<RenderResult> RenderFormats(RenderRequest request);
  // Cancels the running render, if any; returns at once.
  void Cancel();
  // The recorded output folder, or <temp>/reelvane-templates before start-up.
  std::string DefaultOutputDir() const;
  // Creates DefaultOutputDir() and shows it in the system file manager.
  Result<void> OpenOutputDir();
  // One frame of the render the request describes, as a PNG data address
  // ("data:image/png;base64,..."): frame round(atSeconds x fps), the last one
  // for a time past the end, drawn by the render's own compiled graph
  // (preview.h). Checked like Render, with the same texts; it takes no render
  // slot, sends no event, writes no receipt and leaves nothing behind (its
  // private folder under $TMPDIR is removed). A newer request cancels the
  // one being drawn ("preview cancelled"). Blocks until the frame is drawn.
  Result<std::string> PreviewFrame(RenderRequest request, double atSeconds);
  // Copies a published render (a .mp4 in the output folder) to where the user
  // chooses in the native save dialog; answers that path, or "" when the
  // dialog was cancelled. The copy is written beside the destination and
  // renamed over it.
  Result<std::string> SaveCopy(std::string outputPath);
  // A render name that is free in the output folder: `suggested` itself, else
  // with "-2", "-3" … before ".mp4". Refused when it is not a simple .mp4 name.
  Result<std::string> FreeOutputName(std::string suggested) const;
  // The same for a render in these platform formats: a name whose every
  // format's video ("NAME-tiktok.mp4", …), poster and caption files are free.
  Result<std::string> FreeFormatsOutputName(std::string suggested, std::vector<std::string> formats) const;

  // Parts of Render, public for tests.
  [[nodiscard]] Result<void> begin(std::function<void()> cancel);
  void finish();
  void emitProgress(long long rendered, long long total);
  // With a measuring run before the render: the whole job's progress.
  void emitProgress(long long rendered, long long total, double progress);
  void emitError(const Error& error);

  // An Animated Caption over a video or a sound without a length: the
  // media's length (probed); otherwise unchanged.
  void fillMediaLength(RenderRequest& request);
  // An Animated Caption that mixes its sound: what the mix must know of the
  // video's sound and the music (streams, channels, the music's length),
  // probed into the plan. Refuses "Keep original sound" on a video without
  // sound, in a sentence.
  [[nodiscard]] Result<void> probeSound(templates::RenderPlan& plan);
  // A waveform segment must lie inside its sound (probed through the video
  // service): the plain sentence when it does not.
  Result<void> checkSegment(const templates::RenderPlan& plan);

private:
  Error failWith(Error e);
  void cancelPreview();

  FFmpegService* m_ffmpeg = nullptr;
  MediaProbe m_probe;
  AllowList* m_allow = nullptr;
  fileaccess::Manager* m_files = nullptr;
  std::string m_outputOverride;

  jobs::JobSlot m_slot;  // the running render

  // The preview being drawn (a newer one cancels it).
  LatestWork m_previews;
  // Still pictures a preview has checked, by file identity (device, inode,
  // size, modification time): the screen redraws the frame after every
  // change with the same pictures. Under m_previewMutex; at most 64.
  std::mutex m_previewMutex;
  std::set<std::string> m_checkedStills;

  mutable std::mutex m_mutex;
  mutable std::string m_outputDir;  // set by ServiceStartup, and when the source names another folder
  std::function<std::string()> m_outputSource;
  provenance::RenameHook m_commitRename;
};

}  // namespace rv
