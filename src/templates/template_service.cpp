#include "templates/template_service.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <regex>
#include <utility>

#include "allowlist/allowlist.h"
#include "core/datadir.h"
#include "core/events.h"
#include "core/patterns.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/still_image.h"
#include "media/video_service.h"
#include "provenance/provenance.h"
#include "templates/compile.h"

namespace rv {

namespace fs = std::filesystem;

namespace {

// Runs a function when the scope ends, unless it is empty.
class AtExit {
public:
  explicit AtExit(std::function<void()> fn = {}) : m_fn(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() {
    if (m_fn) m_fn();
  }
  void set(std::function<void()> fn) { m_fn = std::move(fn); }

private:
  std::function<void()> m_fn;
};

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Standard-error lines are split as they arrive. A line that grows beyond this
// is handed on in pieces so that reading never stops and FFmpeg never blocks
// on a full pipe.
constexpr size_t kMaxLine = 1 << 20;

Error cancelledError() { return Error("render cancelled", ErrorCode::Cancelled); }

// FFmpeg's standard error as reported in "FFmpeg render failed: ...". Normally
// all of it is kept. A broken still image fed with -loop 1 makes FFmpeg print
// decode errors without end (tens of thousands of lines a second until the
// render is cancelled), so past a bound only the beginning and the most recent
// lines are kept and the gap is marked.
class ErrorOutput {
public:
  static constexpr size_t kHead = 256 << 10;
  static constexpr size_t kTail = 768 << 10;

  void addLine(std::string_view line) {
    if (m_tail.empty() && m_head.size() + line.size() + 1 <= kHead) {
      m_head.append(line);
      m_head.push_back('\n');
      return;
    }
    m_tail.emplace_back(line);
    m_tailBytes += line.size() + 1;
    while (m_tailBytes > kTail && m_tail.size() > 1) {
      m_tailBytes -= m_tail.front().size() + 1;
      m_omitted += m_tail.front().size() + 1;
      m_tail.pop_front();
    }
  }

  std::string text() const {
    std::string out = m_head;
    if (m_omitted) out += fmt::format("[... {} bytes of FFmpeg output omitted ...]\n", m_omitted);
    for (const auto& l : m_tail) {
      out += l;
      out.push_back('\n');
    }
    return out;
  }

private:
  std::string m_head;
  std::deque<std::string> m_tail;
  size_t m_tailBytes = 0;
  size_t m_omitted = 0;
};

}  // namespace

TemplateService::TemplateService(FFmpegService& ffmpeg, VideoService& video, AllowList& allow,
                                 fileaccess::Manager& files)
    : TemplateService(&ffmpeg, &video, &allow, &files) {}

TemplateService::TemplateService(FFmpegService* ffmpeg, VideoService* video, AllowList* allow,
                                 fileaccess::Manager* files, std::string outputDir)
    : m_ffmpeg(ffmpeg), m_video(video), m_allow(allow), m_files(files), m_outputOverride(std::move(outputDir)) {}

void TemplateService::bindMethods(MethodTable& t) {
  t.add("ListTemplates", this, &TemplateService::ListTemplates);
  t.add("Render", this, &TemplateService::Render);
  t.add("Cancel", this, &TemplateService::Cancel);
  t.add("OpenOutputDir", this, &TemplateService::OpenOutputDir);
  t.add("DefaultOutputDir", this, &TemplateService::DefaultOutputDir);
}

Result<void> TemplateService::ServiceStartup(const Context&) {
  std::string dir = m_outputOverride;
  if (dir.empty()) {
    std::string data = DataDir();
    if (data.empty() || data.front() != '/') return fail("resolve application data directory");
    dir = (fs::path(data) / "templates" / "out").string();
  }
  {
    std::lock_guard lock(m_mutex);
    m_outputDir = dir;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(Error(fmt::format("mkdir {}: {}", dir, ec.message()), ErrorCode::Io)
                    .wrap("create template output directory"));
  if (m_allow) m_allow->AllowDir(dir);
  return {};
}

Result<void> TemplateService::ServiceShutdown() {
  Cancel();
  return {};
}

std::vector<TemplateMeta> TemplateService::ListTemplates() const { return templates::catalogue(); }

std::string TemplateService::DefaultOutputDir() const {
  {
    std::lock_guard lock(m_mutex);
    if (!m_outputDir.empty()) return m_outputDir;
  }
  return (fs::path(templates::systemTempDir()) / "reelvane-templates").string();
}

Result<void> TemplateService::OpenOutputDir() {
  std::string dir = DefaultOutputDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(fmt::format("mkdir {}: {}", dir, ec.message()), ErrorCode::Io));
  if (!m_video) return fail("the system file manager is not available", ErrorCode::Unavailable);
  return m_video->OpenInFileManager(dir);
}

Result<void> TemplateService::begin(std::function<void()> cancel) {
  std::lock_guard lock(m_mutex);
  if (m_cancel) return fail("a template render is already in progress", ErrorCode::Exists);
  m_cancel = std::move(cancel);
  return {};
}

void TemplateService::finish() {
  std::lock_guard lock(m_mutex);
  m_cancel = nullptr;
}

void TemplateService::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(m_mutex);
    cancel = m_cancel;
  }
  if (cancel) cancel();
}

void TemplateService::emitProgress(long long rendered, long long total) {
  double progress = total > 0 ? static_cast<double>(rendered) / static_cast<double>(total) : 1.0;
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

Error TemplateService::failWith(Error e) {
  emitError(e);
  return e;
}

Result<std::string> TemplateService::Render(RenderRequest request) {
  if (!m_ffmpeg) return fail(failWith(Error("FFmpeg is not available", ErrorCode::Unavailable)));
  const std::string ffmpegPath = m_ffmpeg->FFmpegPath();
  if (ffmpegPath.empty()) return fail(failWith(Error("FFmpeg is not available", ErrorCode::Unavailable)));

  // Everything below is undone in the reverse order of its declaration: the
  // export's close, the PNG folder, the context, the render slot, the access.
  fileaccess::ScopedRelease access;
  if (m_files) {
    std::vector<std::string> paths;
    for (const auto& [key, path] : request.assets) paths.push_back(path);
    auto acquired = m_files->Acquire(paths);
    if (!acquired) return fail(failWith(acquired.error()));
    access = fileaccess::ScopedRelease(*acquired);
  }

  Context ctx = Context::withCancel(Context::background());
  if (auto started = begin([ctx] { ctx.cancel(); }); !started) {
    ctx.cancel();
    return fail(failWith(started.error()));
  }
  AtExit endRender([this, ctx] {
    ctx.cancel();
    finish();
  });

  auto plan = templates::validateRequest(request, DefaultOutputDir());
  if (!plan) return fail(failWith(plan.error()));
  for (const auto& [key, path] : plan->assets) {
    if (!media::isStillImagePath(path)) continue;
    if (auto decoded = media::checkStillImage(ctx, ffmpegPath, path); !decoded) {
      if (ctx.done()) return fail(cancelledError());
      return fail(failWith(decoded.error()));
    }
  }
  if (ctx.done()) return fail(cancelledError());

  auto compiled = templates::compile(*plan);
  if (!compiled) return fail(failWith(compiled.error()));
  AtExit removeDrawings(compiled->cleanup);
  if (ctx.done()) return fail(cancelledError());

  auto prepared = provenance::prepareMediaExport(compiled->args, m_files);
  if (!prepared) return fail(failWith(prepared.error()));
  std::optional<provenance::MediaExport> exportStep(std::move(*prepared));
  AtExit closeExport([&exportStep] { exportStep->close(); });

  std::vector<std::string> args(exportStep->args.begin(), exportStep->args.end() - 1);
  args.insert(args.end(), {"-movflags", "+use_metadata_tags", "-metadata", std::string(provenance::kProvenanceMetadata),
                           exportStep->args.back()});

  ErrorOutput errorOutput;
  std::string partial;
  const long long total = plan->durationInFrames;
  auto onLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    errorOutput.addLine(line);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, framePattern())) {
      long long rendered = 0;
      try {
        rendered = std::stoll(m[1].str());
      } catch (const std::exception&) {
        return;  // more digits than a frame count can have
      }
      emitProgress(rendered, total);
    }
  };

  Command cmd = execCommandContext(ctx, ffmpegPath, args);
  cmd.discardStdout = true;
  cmd.onStderr = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        if (partial.size() >= kMaxLine) {
          onLine(partial);
          partial.clear();
        }
        return;
      }
      if (partial.empty()) {
        onLine(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        onLine(partial);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  };
  auto ran = cmd.run();
  if (!partial.empty()) onLine(partial);
  if (!ran) return fail(failWith(ran.error().wrap("start FFmpeg")));
  if (ctx.done() || ran->killedByUs) return fail(failWith(cancelledError()));
  if (!ran->success()) {
    std::string detail = trimSpace(errorOutput.text());
    if (detail.empty()) detail = describeExit(*ran);
    return fail(failWith(Error("FFmpeg render failed: " + detail)));
  }

  if (auto committed = exportStep->commit(); !committed) return fail(failWith(committed.error()));

  if (m_allow) m_allow->AllowFile(plan->outputPath);
  Json done = Json::object();
  done["output"] = plan->outputPath;
  EmitToFrontend("template:done", done);
  return plan->outputPath;
}

}  // namespace rv
