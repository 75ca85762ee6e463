// Converts a Whisper checkpoint as the Hugging Face hub publishes it
// (openai/whisper-*: config.json, vocab.json, model.safetensors) into the
// single model file whisper.cpp loads (its "ggml" layout: hyper-parameters,
// mel filter bank, byte-level vocabulary, then every tensor, the matrices
// as 16-bit floats).
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace rv::speech {

// Reads the three files from `folder` and writes `output` (a temporary file
// beside it, renamed into place). Checks the context between tensors. Fails
// with a sentence naming what is wrong ("the model folder has no
// model.safetensors", "model.safetensors is damaged: …").
[[nodiscard]] Result<void> convertCheckpoint(const std::string& folder, const std::string& output,
                                             const Context& ctx = Context::background());

// The 80 (or 128) x 201 mel filter bank Whisper was trained with (Slaney
// scale and area normalisation, 16 kHz, 400-point FFT), row-major.
std::vector<float> whisperMelFilters(int nMels);

}  // namespace rv::speech
