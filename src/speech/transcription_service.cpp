/*
 * Serves the frontend's speech calls: settings, model downloads, transcription and caption files.
 * A transcription goes from Transcribe through run, which finds and verifies the model, looks for
 * a stored transcript and only then starts the recogniser. DownloadModel and Transcribe both claim
 * m_slot before working, and Cancel and shutdown reach the running job through it. Settings are
 * read from disk at each use under a mutex, so a change applies to the next job. Settings,
 * transcripts and saved captions live under the data directory's speech folder, while exported
 * captions go beside their video.
 */
#include "speech/transcription_service.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "allowlist/allowlist.h"
#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "core/utf8.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "speech/align.h"
#include "speech/transcriber.h"

namespace rv::speech {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reaching this limit only costs the length: with a duration of 0 the recogniser reports a
// fraction of 0 until it finishes, and the transcript takes the decoded length instead.
constexpr auto kProbeLimit = std::chrono::seconds(30);
constexpr size_t kMaxCaptions = 20000;

// The input's length from ffprobe (bounded); 0 when it cannot be told.
double probeDuration(const std::string& ffprobe, const std::string& path, const Context& ctx) {
  if (ffprobe.empty()) return 0;
  auto r = execCommandContext(Context::withTimeout(ctx, kProbeLimit), ffprobe,
                              {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
               .run();
  if (!r || !r->success()) return 0;
  char* end = nullptr;
  double d = std::strtod(r->stdoutText.c_str(), &end);
  // Output without a leading number, such as "N/A", leaves end at the start of the text and gives
  // 0. The newline after the number is ignored, and infinite, NaN or negative values also count as
  // unknown.
  return end != r->stdoutText.c_str() && std::isfinite(d) && d > 0 ? d : 0;
}

Error cancelled() { return Error("transcription cancelled", ErrorCode::Cancelled); }

}  // namespace

// Each pointer may be null: without m_ffmpeg run answers that FFmpeg is not available, without
// m_files no access is acquired, and without m_allow the allow list is neither consulted nor
// extended.
TranscriptionService::TranscriptionService(FFmpegService* ffmpeg, fileaccess::Manager* files, AllowList* allow,
                                           std::string dataDir)
    : m_ffmpeg(ffmpeg), m_files(files), m_allow(allow), m_dataDir(std::move(dataDir)) {
  if (m_dataDir.empty()) m_dataDir = DataDir();
}

Result<void> TranscriptionService::ServiceShutdown() {
  m_slot.cancel();
  return {};
}

void TranscriptionService::bindMethods(MethodTable& t) {
  t.add("GetState", this, &TranscriptionService::GetState);
  t.add("SetSettings", this, &TranscriptionService::SetSettings);
  t.add("DownloadModel", this, &TranscriptionService::DownloadModel);
  t.add("Transcribe", this, &TranscriptionService::Transcribe);
  t.add("Cancel", this, &TranscriptionService::Cancel);
  t.add("MakeCaptions", this, &TranscriptionService::MakeCaptions);
  t.add("AlignText", this, &TranscriptionService::AlignText);
  t.add("SaveCaptions", this, &TranscriptionService::SaveCaptions);
  t.add("ExportCaptions", this, &TranscriptionService::ExportCaptions);
}

std::string TranscriptionService::settingsPath() const { return m_dataDir + "/speech/settings.json"; }

// Answers usable settings whatever the file holds. A missing or malformed file leaves the
// defaults, and a record that fails to convert is logged and ignored as a whole, because the
// assignment happens only after a successful conversion.
SpeechSettings TranscriptionService::loadSettings() {
  std::lock_guard lock(m_settingsMutex);
  SpeechSettings s;
  if (auto text = readFile(settingsPath())) {
    if (auto j = parseJson(*text); j && j->is_object()) {
      try {
        s = j->get<SpeechSettings>();
      } catch (const std::exception& e) {
        logf("speech: settings ignored: {}", e.what());
      }
    }
  }
  // Empty or unusable values are replaced here and not when saving, so a setting stored as empty
  // follows the default model or folder.
  if (!knownModel(s.model)) s.model = kDefaultModel;
  if (s.modelsFolder.empty() || !fs::path(s.modelsFolder).is_absolute()) s.modelsFolder = m_dataDir + "/speech/models";
  return s;
}

std::string TranscriptionService::modelsFolder() { return loadSettings().modelsFolder; }

SpeechState TranscriptionService::GetState() {
  SpeechSettings s = loadSettings();
  return {s.model, s.modelsFolder, kDefaultModel, listModels(s.modelsFolder)};
}

// Empty fields are accepted and mean the default. The answer is read back from disk through
// GetState, so it shows the values loadSettings filled in rather than the ones passed.
Result<SpeechState> TranscriptionService::SetSettings(SpeechSettings settings) {
  if (!settings.model.empty() && !knownModel(settings.model))
    return fail("there is no speech model called \"" + settings.model + "\"", ErrorCode::Invalid);
  if (!settings.modelsFolder.empty() && !fs::path(settings.modelsFolder).is_absolute())
    return fail("the models folder must be a full path", ErrorCode::Invalid);
  {
    // This block must end before GetState is called, as that takes the same mutex through
    // loadSettings and a non-recursive mutex would deadlock.
    std::lock_guard lock(m_settingsMutex);
    RV_CHECK(makeDirectories(m_dataDir + "/speech"));
    if (auto saved = writeFileAtomic(settingsPath(), dumpJson(Json(settings)), 0600); !saved) {
      logf("speech: saving settings: {}", saved.error().message());
      return fail("the speech settings could not be saved", ErrorCode::Io);
    }
  }
  return GetState();
}

Result<std::string> TranscriptionService::DownloadModel(std::string name) {
  Context ctx = Context::withCancel(Context::background());
  // The slot is claimed before the guard exists, so a refused call returns without releasing the
  // slot of the job that is running. The lambda's copy of ctx is what lets Cancel stop this
  // download.
  RV_CHECK(m_slot.begin([ctx] { ctx.cancel(); }, Error("a transcription or model download is already in progress")));
  ScopeGuard finish([this] { m_slot.finish(); });
  std::string folder = modelsFolder();
  // Starting one second in the past lets the first report through the rate limit.
  auto last = Clock::now() - std::chrono::seconds(1);
  auto got = ensureModel(name, folder, ctx, [&](const DownloadProgress& p) {
    // Download reports closer than 100 ms to the last one sent are dropped: of reports at 0, 40
    // and 120 ms, the first and third go out. Changes to another stage always pass.
    if (Clock::now() - last < std::chrono::milliseconds(100) && p.stage == "downloading") return;
    last = Clock::now();
    EmitToFrontend("speech:model-progress", Json{{"model", name},
                                                 {"stage", p.stage},
                                                 {"received", p.received},
                                                 {"total", p.total},
                                                 {"progress", p.total > 0 ? double(p.received) / double(p.total) : 0},
                                                 {"percent", p.total > 0 ? 100.0 * double(p.received) / double(p.total) : 0}});
  });
  // Sent after success, failure and cancel alike, so a listener can close its progress display;
  // the outcome is in the return value.
  EmitToFrontend("speech:model-progress", Json{{"model", name}, {"done", true}});
  // After a cancel, whatever error ensureModel gave is replaced by this one. A download that
  // finished despite the cancel still counts as a success.
  if (!got && ctx.done()) return fail(Error("model download cancelled", ErrorCode::Cancelled));
  return got;
}

// Turns a model choice into the path and digest of its file. A choice containing "/" is taken as a
// file path, an empty one means the model in the settings, and anything else must be a known name,
// which is downloaded when its file is absent.
Result<std::pair<std::string, std::string>> TranscriptionService::resolveModel(
    const std::string& model, const Context& ctx, const std::function<void(const Progress&)>& onProgress) {
  std::string path;
  if (model.find('/') != std::string::npos) {
    path = model;  // a model file the user chose
  } else {
    SpeechSettings s = loadSettings();
    std::string name = model.empty() ? s.model : model;
    if (!knownModel(name)) return fail("there is no speech model called \"" + name + "\"", ErrorCode::Invalid);
    path = modelFile(s.modelsFolder, name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      // A download within a transcription reports only its stage: the byte counts are not passed
      // on, and -1 stands for an unknown remaining time.
      RV_TRY(path, ensureModel(name, s.modelsFolder, ctx, [&](const DownloadProgress& p) {
        if (onProgress)
          onProgress({"downloading", 0, 0, 0, 0, -1});
        (void)p;
      }));
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail("the model file " + path + " does not exist", ErrorCode::NotFound);
  // Verified on every call, even when a stored transcript will be used, because the digest is part
  // of the cache key.
  RV_TRY(std::string digest, verifyModel(path, ctx));
  return std::pair{path, digest};
}

// Names the stored transcript after everything that decides its content: the file's resolved path,
// size and modification time to the nanosecond, the model's digest and the requested language.
// Changing one of them leads to another name, and "auto" and "en" are kept apart even when English
// is detected. An empty answer means the input could not be examined, and run then neither reads
// nor writes a cache file.
std::string TranscriptionService::cachePath(const std::string& input, const std::string& modelDigest,
                                            const std::string& language) {
  struct stat st{};
  if (::stat(input.c_str(), &st) != 0) return "";
  std::error_code ec;
  std::string real = fs::weakly_canonical(input, ec).string();
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", real, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                modelDigest, language);
  return m_dataDir + "/speech/transcripts/" + sha256Hex(key).substr(0, 32) + ".json";
}

Result<Transcript> TranscriptionService::run(const TranscribeRequest& request, const Context& ctx,
                                             const std::function<void(const Progress&)>& onProgress) {
  const auto started = Clock::now();
  // The cheap checks come before the model is resolved, so a bad request fails without starting a
  // large download.
  if (request.path.empty() || !fs::path(request.path).is_absolute())
    return fail("choose an audio or video file to transcribe", ErrorCode::Invalid);
  if (!knownLanguage(request.language))
    return fail("the language \"" + request.language + "\" is not one the model knows", ErrorCode::Invalid);
  std::error_code ec;
  if (!fs::is_regular_file(request.path, ec))
    return fail(baseName(request.path) + " could not be found", ErrorCode::NotFound);
  const std::string ffmpeg = m_ffmpeg ? m_ffmpeg->FFmpegPath() : "";
  if (ffmpeg.empty()) return fail("FFmpeg is not available", ErrorCode::Unavailable);

  if (onProgress) onProgress({"loading", 0, 0, 0, 0, -1});
  RV_TRY(auto model, resolveModel(request.model, ctx, onProgress));
  if (ctx.done()) return fail(cancelled());

  // Computed before the work starts, so the transcript is stored under the state the input had
  // then. If the input is modified meanwhile, a later request looks under a different name.
  std::string cache = cachePath(request.path, model.second, request.language);
  // useCache only governs reading: a fresh transcript is stored below either way. An entry that
  // cannot be read or converted falls through to a new transcription, which replaces it.
  if (request.useCache && !cache.empty()) {
    if (auto text = readFile(cache)) {
      if (auto j = parseJson(*text); j && j->is_object()) {
        try {
          Transcript t = j->get<Transcript>();
          if (onProgress) onProgress({"done", 1, t.duration, t.duration, 0, 0});
          return t;
        } catch (const std::exception& e) {
          logf("speech: cached transcript {} ignored: {}", cache, e.what());
        }
      }
    }
  }

  TranscribeOptions o;
  o.ffmpeg = ffmpeg;
  o.input = request.path;
  o.modelPath = model.first;
  // The transcript records the known name, taken from the settings when the request names none.
  // For a chosen file it records the file's name, so "/models/my.bin" becomes "my.bin".
  o.modelName = knownModel(request.model.empty() ? loadSettings().model : request.model)
                    ? (request.model.empty() ? loadSettings().model : request.model)
                    : baseName(model.first);
  o.modelSha256 = model.second;
  o.language = request.language;
  o.duration = probeDuration(m_ffmpeg ? m_ffmpeg->FFprobePath() : "", request.path, ctx);
  auto got = transcribe(o, ctx, [&](const TranscribeProgress& p) {
    if (!onProgress) return;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Assumes the rest goes at the average pace so far: 30 s elapsed at a fraction of 0.25 leaves
    // 30 * 0.75 / 0.25 = 90 s. Up to 0.02 the estimate would swing too much, so -1 is sent.
    // Elapsed time includes loading or downloading the model.
    double eta = p.fraction > 0.02 ? elapsed * (1 - p.fraction) / p.fraction : -1;
    onProgress({p.stage, p.fraction, p.position, o.duration, elapsed, eta});
  });
  if (!got) {
    if (got.error().is(ErrorCode::Cancelled)) return fail(cancelled());
    return got;
  }
  // Storing is optional: a failure here still returns the transcript, and the next request does
  // the work again.
  if (!cache.empty()) {
    if (makeDirectories(m_dataDir + "/speech/transcripts"))
      if (auto saved = writeFileAtomic(cache, dumpJson(Json(*got)), 0600); !saved)
        logf("speech: caching the transcript: {}", saved.error().message());
  }
  return got;
}

Result<Transcript> TranscriptionService::Transcribe(std::string path, std::string language) {
  Context ctx = Context::withCancel(Context::background());
  RV_CHECK(m_slot.begin([ctx] { ctx.cancel(); }, Error("a transcription or model download is already in progress")));
  ScopeGuard finish([this] { m_slot.finish(); });
  // Declared outside the block so that the file access lasts until the function returns. Being
  // declared after finish, it is destroyed first, and the access ends before the slot is freed.
  fileaccess::ScopedRelease release;
  if (m_files) {
    RV_TRY(auto r, m_files->Acquire({path}));
    release = fileaccess::ScopedRelease(std::move(r));
  }
  auto last = Clock::now() - std::chrono::seconds(1);
  // The empty model name selects the one in the settings.
  auto got = run({path, language.empty() ? "auto" : language, "", true}, ctx, [&](const Progress& p) {
    // Only unfinished "transcribing" reports are limited to one per 200 ms; other stages and the
    // final report with a fraction of 1 always go out.
    if (p.stage == "transcribing" && p.fraction < 1 && Clock::now() - last < std::chrono::milliseconds(200)) return;
    last = Clock::now();
    EmitToFrontend("speech:progress", Json{{"stage", p.stage},
                                           {"progress", p.fraction},
                                           {"percent", p.fraction * 100},
                                           {"position", p.position},
                                           {"duration", p.duration},
                                           {"elapsed", p.elapsed},
                                           {"eta", p.eta}});
  });
  if (!got) logf("speech: transcription of {} failed: {}", path, got.error().message());
  EmitToFrontend("speech:progress", Json{{"done", true}});
  return got;
}

void TranscriptionService::Cancel() { m_slot.cancel(); }

std::vector<Caption> TranscriptionService::MakeCaptions(Transcript transcript) {
  return captionsFromTranscript(transcript);
}

Result<Transcript> TranscriptionService::AlignText(std::string script, Transcript transcript) {
  return alignScript(script, transcript);
}

// Writes both formats under a name derived from the WebVTT text, so saving the same captions again
// gives the same paths, while a changed word, time or model note gives new ones.
Result<SavedCaptions> TranscriptionService::SaveCaptions(std::vector<Caption> captions, std::string language,
                                                         std::string model, std::string modelSha256) {
  if (captions.size() > kMaxCaptions) return fail("there are too many captions to save", ErrorCode::Invalid);
  std::string dir = m_dataDir + "/speech/captions";
  RV_CHECK(makeDirectories(dir));
  bool spaced = writtenWithSpaces(language);
  std::string note = model.empty() ? std::string() : "transcribed with the whisper.cpp model " + model +
                                                         (modelSha256.empty() ? "" : " (sha256 " + modelSha256 + ")");
  std::string vtt = writeVtt(captions, note, spaced);
  std::string name = "captions-" + sha256Hex(vtt).substr(0, 16);
  SavedCaptions out{dir + "/" + name + ".vtt", dir + "/" + name + ".srt"};
  RV_CHECK(writeFileAtomic(out.vtt, vtt, 0644));
  RV_CHECK(writeFileAtomic(out.srt, writeSrt(captions, spaced), 0644));
  // The files are added to the allow list only after both writes succeeded, so a failed save adds
  // no entry.
  if (m_allow) {
    m_allow->AllowOnlyFile(out.vtt);
    m_allow->AllowOnlyFile(out.srt);
  }
  return out;
}

Result<SavedCaptions> TranscriptionService::ExportCaptions(std::vector<Caption> captions, std::string language,
                                                           std::string videoPath) {
  if (captions.size() > kMaxCaptions) return fail("there are too many captions to save", ErrorCode::Invalid);
  if (videoPath.empty() || !fs::path(videoPath).is_absolute())
    return fail("the video to put the captions beside is not known", ErrorCode::Invalid);
  std::error_code ec;
  if (!fs::is_regular_file(videoPath, ec)) return fail(baseName(videoPath) + " could not be found", ErrorCode::NotFound);
  // Only beside a video the window may show (a render it made or a file the
  // user chose): never a place the page names on its own.
  if (m_allow) {
    auto allowed = m_allow->allowedPath(videoPath);
    if (!allowed) return fail("captions can only be saved beside a video you rendered or chose", ErrorCode::Invalid);
    // From here on the path the allow list answered is used, so the captions are written beside
    // the file that was checked and not beside the spelling the caller passed.
    videoPath = *allowed;
  }
  // Only the last extension is dropped: "/v/talk.part1.mp4" gives "/v/talk.part1.vtt" and
  // "/v/talk.part1.srt".
  fs::path stem = fs::path(videoPath).replace_extension();
  bool spaced = writtenWithSpaces(language);
  SavedCaptions out{stem.string() + ".vtt", stem.string() + ".srt"};
  RV_CHECK(writeFileAtomic(out.vtt, writeVtt(captions, {}, spaced), 0644));
  RV_CHECK(writeFileAtomic(out.srt, writeSrt(captions, spaced), 0644));
  return out;
}

}  // namespace rv::speech
