// The speech models: OpenAI's Whisper checkpoints as the Hugging Face hub
// publishes them (openai/whisper-tiny, -base, -small), downloaded by name
// into a models folder, each file checked against its pinned SHA-256, and
// converted once into the file whisper.cpp loads (`ggml-<name>.bin`, with
// its digest beside it in `ggml-<name>.bin.sha256`). A model file the user
// put in the folder under that name is used as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace rv::speech {

// The model users get unless they choose another: base transcribes about
// half as many words wrongly as tiny at about a third of small's time.
inline constexpr const char* kDefaultModel = "base";

struct ModelEntry {
  std::string name;        // "tiny", "base", "small"
  std::string repository;  // "openai/whisper-tiny"
  int64_t downloadBytes = 0;
  bool present = false;    // its model file is in the folder
  std::string path;        // where its model file is (or goes)
};
RV_JSON_RECORD(ModelEntry, name, repository, downloadBytes, present, path)

// The models known by name, with their state in `folder`.
std::vector<ModelEntry> listModels(const std::string& folder);
bool knownModel(const std::string& name);
std::string modelFile(const std::string& folder, const std::string& name);

// The hub's address: HF_ENDPOINT when set (as Hugging Face's own tools
// read it), else https://huggingface.co.
std::string hubEndpoint();

struct DownloadProgress {
  int64_t received = 0;
  int64_t total = 0;
  std::string stage;  // "downloading", "converting"
};

// Downloads and converts the model unless its file is already there; answers
// the model file's path. Every file is streamed to disk and refused when its
// SHA-256 is not the pinned one ("the download of … was damaged"); a cancel
// ends it at any stage and leaves no partial file.
[[nodiscard]] Result<std::string> ensureModel(const std::string& name, const std::string& folder,
                                              const Context& ctx = Context::background(),
                                              const std::function<void(const DownloadProgress&)>& onProgress = {});

// The digest of a model file, checked against the digest recorded when it
// was made ("the model file … is damaged: download the … model again" when
// they differ); a file without a recorded digest is only checked to be a
// whisper.cpp model ("… is not a speech model").
[[nodiscard]] Result<std::string> verifyModel(const std::string& path, const Context& ctx = Context::background());

}  // namespace rv::speech
