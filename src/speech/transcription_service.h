// TranscriptionService: speech to text for the window and the command line.
//
// Transcribe(path, language) runs one transcription at a time in the
// service's job slot: the model chosen in the speech settings (downloaded
// first when it is missing), checked against its recorded digest, the
// media's length probed for progress, then speech::transcribe. The result is
// kept in the transcript cache (DataDir()/speech/transcripts/, one JSON file
// per input file, its size and time, the model's digest and the language),
// so asking again for the same file answers at once.
//
// Settings (DataDir()/speech/settings.json): the model ("tiny", "base",
// "small") and the models folder (default DataDir()/speech/models).
//
// Events: "speech:progress" {stage, progress 0..1, percent, position,
// duration, elapsed, eta (seconds, -1 when unknown)}, then {done: true} when
// the call ends; "speech:model-progress" {model, stage, received, total,
// progress, percent}, then {model, done: true}.
//
// Threads: Transcribe and DownloadModel block their bridge worker for the
// whole job; Cancel and the other methods may come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/service.h"
#include "jobs/pipeline.h"
#include "speech/models.h"
#include "speech/subtitle_writer.h"
#include "speech/transcript.h"

namespace rv {
class FFmpegService;
class AllowList;
namespace fileaccess {
class Manager;
}

namespace speech {

struct SpeechSettings {
  std::string model;         // "" reads as kDefaultModel
  std::string modelsFolder;  // "" reads as the default folder
};
RV_JSON_RECORD(SpeechSettings, model, modelsFolder)

// What the Settings screen and the caption editor show.
struct SpeechState {
  std::string model;
  std::string modelsFolder;
  std::string defaultModel;
  std::vector<ModelEntry> models;
};
RV_JSON_RECORD(SpeechState, model, modelsFolder, defaultModel, models)

// Where SaveCaptions wrote the captions.
struct SavedCaptions {
  std::string vtt;
  std::string srt;
};
RV_JSON_RECORD(SavedCaptions, vtt, srt)

struct TranscribeRequest {
  std::string path;
  std::string language = "auto";
  // A model name or a model file's path; "" = the settings' model.
  std::string model;
  bool useCache = true;
};

class TranscriptionService : public Service {
public:
  // Any collaborator may be null (tests). `dataDir` "" = DataDir().
  TranscriptionService(FFmpegService* ffmpeg, fileaccess::Manager* files, AllowList* allow,
                       std::string dataDir = {});
  std::string_view serviceName() const override { return "TranscriptionService"; }
  Result<void> ServiceShutdown() override;
  // GetState, SetSettings, DownloadModel, Transcribe, Cancel, MakeCaptions,
  // AlignText, SaveCaptions, ExportCaptions.
  void bindMethods(MethodTable& table) override;

  SpeechState GetState();
  Result<SpeechState> SetSettings(SpeechSettings settings);
  // Downloads (and converts) a model into the models folder; its file's path.
  Result<std::string> DownloadModel(std::string name);
  Result<Transcript> Transcribe(std::string path, std::string language);
  // Cancels the running transcription or download; returns at once.
  void Cancel();
  // The caption lines of a transcript (captionsFromTranscript).
  std::vector<Caption> MakeCaptions(Transcript transcript);
  // The user's script timed by a transcript (alignScript).
  Result<Transcript> AlignText(std::string script, Transcript transcript);
  // Writes the (edited) captions as .vtt and .srt into the private captions
  // folder, for a render's subtitlePath; the WebVTT file notes the model.
  Result<SavedCaptions> SaveCaptions(std::vector<Caption> captions, std::string language, std::string model,
                                     std::string modelSha256);
  // Writes the captions beside a rendered video: VIDEO.srt and VIDEO.vtt.
  Result<SavedCaptions> ExportCaptions(std::vector<Caption> captions, std::string language, std::string videoPath);

  // The job itself, for the command line too: the settings' model unless the
  // request names one; progress as TranscribeProgress with the ETA.
  struct Progress {
    std::string stage;
    double fraction = 0;
    double position = 0;
    double duration = 0;
    double elapsed = 0;
    double eta = -1;
  };
  [[nodiscard]] Result<Transcript> run(const TranscribeRequest& request, const Context& ctx,
                                       const std::function<void(const Progress&)>& onProgress);

  std::string settingsPath() const;
  std::string modelsFolder();

private:
  Result<std::pair<std::string, std::string>> resolveModel(const std::string& model, const Context& ctx,
                                                           const std::function<void(const Progress&)>& onProgress);
  std::string cachePath(const std::string& input, const std::string& modelDigest, const std::string& language);
  SpeechSettings loadSettings();

  FFmpegService* m_ffmpeg;
  fileaccess::Manager* m_files;
  AllowList* m_allow;
  std::string m_dataDir;
  jobs::JobSlot m_slot;
  std::mutex m_settingsMutex;
};

}  // namespace speech
}  // namespace rv
