/*
 * Turns a checkpoint folder into one model file: the JSON inputs are read and checked first, then
 * the weights are memory-mapped and written out tensor by tensor. convertCheckpoint drives the
 * work, and the helpers above it supply tensor names, the byte alphabet, the mel filters and the
 * output stream. The sections follow one another without markers, so the order of the writes is
 * the format. Output goes to a temporary name that is renamed only after flush, sync and close
 * have succeeded, so a failed run leaves an existing output as it was.
 */
#include "speech/convert.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/scope_guard.h"
#include "core/utf8.h"
#include "ggml.h"

namespace rv::speech {
namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"
// Checked before the header is parsed, so a garbage length is refused instead of being handed to
// the JSON parser.
constexpr uint64_t kMaxHeader = 64ull << 20;

// Hugging Face's layer names -> the names whisper.cpp loads.
const std::map<std::string, std::string>& layerNames() {
  // The keys are what stands between the layer number and the final "weight" or "bias", so one
  // entry serves both, in every layer.
  static const std::map<std::string, std::string> names = {
      {"self_attn.k_proj", "attn.key"},        {"self_attn.q_proj", "attn.query"},
      {"self_attn.v_proj", "attn.value"},      {"self_attn.out_proj", "attn.out"},
      {"self_attn_layer_norm", "attn_ln"},     {"encoder_attn.k_proj", "cross_attn.key"},
      {"encoder_attn.q_proj", "cross_attn.query"}, {"encoder_attn.v_proj", "cross_attn.value"},
      {"encoder_attn.out_proj", "cross_attn.out"}, {"encoder_attn_layer_norm", "cross_attn_ln"},
      {"fc1", "mlp.0"},                        {"fc2", "mlp.2"},
      {"final_layer_norm", "mlp_ln"},
  };
  return names;
}
const std::map<std::string, std::string>& topNames() {
  // Whole names, with "model." already removed. ggmlName passes a name that is missing here
  // through unchanged, as with "encoder.conv1.weight".
  static const std::map<std::string, std::string> names = {
      {"encoder.layer_norm.bias", "encoder.ln_post.bias"},
      {"encoder.layer_norm.weight", "encoder.ln_post.weight"},
      {"encoder.embed_positions.weight", "encoder.positional_embedding"},
      {"decoder.layer_norm.bias", "decoder.ln.bias"},
      {"decoder.layer_norm.weight", "decoder.ln.weight"},
      {"decoder.embed_positions.weight", "decoder.positional_embedding"},
      {"decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
  };
  return names;
}

// Keeps empty parts: "a..b" gives "a", "", "b". An empty string gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// "model.encoder.layers.0.self_attn.q_proj.weight" ->
// "encoder.blocks.0.attn.query.weight"; "" for a tensor whisper.cpp has no use for.
std::string ggmlName(std::string name) {
  if (name.starts_with("model.")) name = name.substr(6);
  if (name == "proj_out.weight") return "";  // tied to the token embedding
  auto parts = split(name, '.');
  // Five parts are the least that leave a layer name between the number and the last part, as in
  // "encoder.layers.0.fc1.weight".
  if (parts.size() >= 5 && parts[1] == "layers") {
    std::string layer;
    for (size_t i = 3; i + 1 < parts.size(); ++i) layer += (layer.empty() ? "" : ".") + parts[i];
    auto it = layerNames().find(layer);
    std::string mapped = it == layerNames().end() ? layer : it->second;
    return parts[0] + ".blocks." + parts[2] + "." + mapped + "." + parts.back();
  }
  auto it = topNames().find(name);
  return it == topNames().end() ? name : it->second;
}

// GPT-2's byte-level alphabet: the code point each byte is written as.
std::map<char32_t, uint8_t> byteDecoder() {
  std::map<char32_t, uint8_t> decoder;
  std::vector<bool> printable(256, false);
  for (int b = '!'; b <= '~'; ++b) printable[b] = true;
  for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
  for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
  int extra = 0;
  // Printable bytes stand for themselves; the other 68 take 256, 257 and so on in byte order.
  // Bytes 0 to 31 come first, so the space (32) becomes 256 + 32 = 288, U+0120.
  for (int b = 0; b < 256; ++b) decoder[printable[b] ? char32_t(b) : char32_t(256 + extra++)] = uint8_t(b);
  return decoder;
}

// The error sticks: after the first short write later calls do nothing, so the caller tests ok
// once at the end. Does not own f. Integers go out in the machine's byte order.
struct Writer {
  FILE* f = nullptr;
  bool ok = true;
  void bytes(const void* p, size_t n) {
    if (ok && n && std::fwrite(p, 1, n, f) != n) ok = false;
  }
  void i32(int32_t v) { bytes(&v, 4); }
};

// Slaney's scale: linear below 1000 Hz, logarithmic from there on, both branches meeting at 15.
// 500 Hz gives 7.5, and 6400 Hz gives 15 + 27 = 42.
double hzToMel(double hz) {
  constexpr double fsp = 200.0 / 3, minLogHz = 1000, minLogMel = minLogHz / fsp;
  const double logStep = std::log(6.4) / 27.0;
  return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fsp;
}
// Inverse of hzToMel. The constants in both must stay equal, or the filter edges move.
double melToHz(double mel) {
  constexpr double fsp = 200.0 / 3, minLogHz = 1000, minLogMel = minLogHz / fsp;
  const double logStep = std::log(6.4) / 27.0;
  return mel >= minLogMel ? minLogHz * std::exp(logStep * (mel - minLogMel)) : fsp * mel;
}

// Owns the mapping until the end of the scope, so pointers into it must not outlive it. Null data
// means nothing was mapped.
struct Mapped {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ~Mapped() {
    if (data) munmap(const_cast<uint8_t*>(data), size);
  }
};

}  // namespace

std::vector<float> whisperMelFilters(int nMels) {
  constexpr int sr = 16000, nFft = 400, nFreq = nFft / 2 + 1;
  // Filter m rises from edge m, peaks at edge m + 1 and falls to zero at edge m + 2, so nMels
  // filters need nMels + 2 edges, evenly spaced in mel.
  std::vector<double> melF(nMels + 2);
  double lo = hzToMel(0), hi = hzToMel(sr / 2.0);
  for (int i = 0; i < nMels + 2; ++i) melF[i] = melToHz(lo + (hi - lo) * i / (nMels + 1));
  std::vector<float> w(size_t(nMels) * nFreq, 0.0f);
  for (int m = 0; m < nMels; ++m) {
    // Twice the inverse width gives each triangle an area of 1 over frequency, so the wide high
    // bands do not outweigh the narrow low ones.
    double enorm = 2.0 / (melF[m + 2] - melF[m]);
    for (int k = 0; k < nFreq; ++k) {
      // Bins are 40 Hz apart: bin 25 is 1000 Hz and bin 200 is 8000 Hz. Outside the triangle one
      // of the two slopes is negative, which the clamp turns into 0.
      double f = double(sr) / 2 * k / (nFreq - 1);
      double lower = (f - melF[m]) / (melF[m + 1] - melF[m]);
      double upper = (melF[m + 2] - f) / (melF[m + 2] - melF[m + 1]);
      w[size_t(m) * nFreq + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return w;
}

Result<void> convertCheckpoint(const std::string& folder, const std::string& output, const Context& ctx) {
  auto damaged = [](const std::string& what) {
    return Error("model.safetensors is damaged: " + what);
  };
  auto configText = readFile(folder + "/config.json");
  if (!configText) return fail("the model folder has no config.json");
  auto vocabText = readFile(folder + "/vocab.json");
  if (!vocabText) return fail("the model folder has no vocab.json");
  auto config = parseJson(*configText);
  auto vocab = parseJson(*vocabText);
  if (!config || !config->is_object()) return fail("config.json is not a Whisper configuration");
  if (!vocab || !vocab->is_object()) return fail("vocab.json is not a vocabulary");

  // A missing key or a value that is not an integer becomes -1, which the range check below
  // rejects.
  auto hp = [&](const char* key) -> int32_t {
    auto it = config->find(key);
    return it != config->end() && it->is_number_integer() ? it->get<int32_t>() : -1;
  };
  // The loader reads these by position, so the order must not change. d_model stands twice, once
  // for the encoder and once for the decoder; index 9 is used again for the filter bank.
  const int32_t hparams[] = {hp("vocab_size"),       hp("max_source_positions"),    hp("d_model"),
                             hp("encoder_attention_heads"), hp("encoder_layers"), hp("max_length"),
                             hp("d_model"),          hp("decoder_attention_heads"), hp("decoder_layers"),
                             hp("num_mel_bins")};
  for (int32_t v : hparams)
    if (v <= 0 || v > 1'000'000) return fail("config.json is not a Whisper configuration");

  // The vocabulary in id order, each token as its bytes.
  auto decoder = byteDecoder();
  std::vector<std::pair<int, std::string>> tokens;
  for (auto& [text, id] : vocab->items()) {
    if (!id.is_number_integer()) return fail("vocab.json is not a vocabulary");
    std::string bytes;
    std::string_view rest = text;
    // Maps one code point at a time back to its byte: U+0120 followed by "the" becomes " the". A
    // decoded length of 0 is a failure, which also keeps the loop from standing still.
    while (!rest.empty()) {
      char32_t cp = 0;
      size_t n = decodeUtf8Rune(rest, cp);
      auto it = n ? decoder.find(cp) : decoder.end();
      if (it == decoder.end()) return fail("vocab.json is not a byte-level vocabulary");
      bytes.push_back(char(it->second));
      rest.remove_prefix(n);
    }
    tokens.emplace_back(id.get<int>(), std::move(bytes));
  }
  // The output holds no ids, so a token's position has to stand for its id; pairs sort by id
  // first.
  std::sort(tokens.begin(), tokens.end());

  // The weights, mapped.
  std::string weights = folder + "/model.safetensors";
  UniqueFd file(::open(weights.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) return fail("the model folder has no model.safetensors");
  struct stat st{};
  Mapped map;
  // The first 8 bytes hold the header's length. Requiring more than that also keeps map.size - 8
  // below from wrapping around.
  if (fstat(fd, &st) == 0 && st.st_size > 8) {
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      map.data = static_cast<const uint8_t*>(p);
      map.size = size_t(st.st_size);
    }
  }
  // A mapping stays valid after its descriptor is closed.
  file.close();
  if (!map.data) return fail(damaged("it could not be read"));
  uint64_t headerLen = 0;
  std::memcpy(&headerLen, map.data, 8);
  // Subtracts on the right because 8 + headerLen could wrap around for a huge length.
  if (headerLen > kMaxHeader || headerLen > map.size - 8) return fail(damaged("its header is cut off"));
  auto header = parseJson(std::string_view(reinterpret_cast<const char*>(map.data) + 8, headerLen));
  if (!header || !header->is_object()) return fail(damaged("its header is not JSON"));
  // data_offsets count from here, the first byte after the header, not from the start of the file.
  const uint8_t* base = map.data + 8 + headerLen;
  const size_t dataSize = map.size - 8 - headerLen;

  // The random suffix keeps two conversions to the same output from writing into one temporary
  // file; being beside the output keeps the rename on one file system.
  std::string tmp = output + ".partial-" + randomHex(4);
  Writer w;
  w.f = std::fopen(tmp.c_str(), "wbe");
  if (!w.f) return fail("could not write the model file " + output);
  // Covers the early returns, cancellation included. After a successful rename the temporary name
  // is gone and the unlink finds nothing.
  ScopeGuard cleanup([&] {
    if (w.f) std::fclose(w.f);
    ::unlink(tmp.c_str());
  });

  w.i32(int32_t(kGgmlMagic));
  for (int32_t v : hparams) w.i32(v);
  w.i32(1);  // ftype: matrices as f16
  // nFreq must equal nFft / 2 + 1 in whisperMelFilters (400 / 2 + 1 = 201), as these two counts
  // tell the reader how long the table is.
  const int nMels = hparams[9], nFreq = 201;
  auto filters = whisperMelFilters(nMels);
  w.i32(nMels);
  w.i32(nFreq);
  w.bytes(filters.data(), filters.size() * sizeof(float));
  w.i32(int32_t(tokens.size()));
  for (auto& [id, bytes] : tokens) {
    // Tokens are raw bytes and may contain a zero, so each one carries its length instead of a
    // terminator.
    w.i32(int32_t(bytes.size()));
    w.bytes(bytes.data(), bytes.size());
  }

  std::vector<float> f32;
  std::vector<ggml_fp16_t> f16;
  int written = 0;
  for (auto& [name, info] : header->items()) {
    // safetensors keeps free-form text under this key, not a tensor.
    if (name == "__metadata__") continue;
    if (ctx.done()) return std::unexpected(*ctx.err());
    std::string target = ggmlName(name);
    if (target.empty()) continue;
    if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets"))
      return fail(damaged("tensor " + name + " has no layout"));
    std::string dtype = info["dtype"].is_string() ? info["dtype"].get<std::string>() : "";
    std::vector<int64_t> shape;
    for (auto& d : info["shape"]) {
      if (!d.is_number_integer() || d.get<int64_t>() <= 0 || d.get<int64_t>() > (1 << 24))
        return fail(damaged("tensor " + name + " has a bad shape"));
      shape.push_back(d.get<int64_t>());
    }
    auto& off = info["data_offsets"];
    if (!off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      return fail(damaged("tensor " + name + " has no data offsets"));
    uint64_t begin = off[0].get<uint64_t>(), end = off[1].get<uint64_t>();
    size_t count = 1;
    for (auto d : shape) count *= size_t(d);
    // Bytes per element; 0 stands for a type that is refused. An F32 tensor of shape [2, 3] has to
    // span 6 * 4 = 24 bytes.
    size_t width = dtype == "F32" ? 4 : (dtype == "F16" || dtype == "BF16") ? 2 : 0;
    if (!width) return fail(damaged("tensor " + name + " is stored as " + dtype));
    if (begin > end || end > dataSize || end - begin != count * width)
      return fail(damaged("tensor " + name + " lies outside the file"));
    const uint8_t* src = base + begin;
    // Each stored type is widened to 32-bit floats first, so the writing below has one source.
    // Both buffers are reused from tensor to tensor.
    f32.resize(count);
    if (dtype == "F32") std::memcpy(f32.data(), src, count * 4);
    else if (dtype == "F16") ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(src), f32.data(), int64_t(count));
    else ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(src), f32.data(), int64_t(count));

    // Drop the axes of length one (PyTorch's squeeze); the convolution
    // biases become [n, 1].
    std::vector<int64_t> dims;
    for (auto d : shape)
      if (d != 1) dims.push_back(d);
    if (target == "encoder.conv1.bias" || target == "encoder.conv2.bias") dims = {dims.empty() ? 1 : dims[0], 1};
    // Vectors stay 32-bit. The convolution biases are excluded by name because their added axis
    // makes them look like matrices, and the positional embeddings stay 32-bit too.
    bool half = dims.size() >= 2 && target != "encoder.conv1.bias" && target != "encoder.conv2.bias" &&
                target != "encoder.positional_embedding" && target != "decoder.positional_embedding";
    w.i32(int32_t(dims.size()));
    w.i32(int32_t(target.size()));
    w.i32(half ? 1 : 0);
    // ggml names the fastest-varying axis first, the reverse of PyTorch: [51865, 384] is written
    // as 384, 51865. The data keeps its order.
    for (size_t i = dims.size(); i-- > 0;) w.i32(int32_t(dims[i]));
    w.bytes(target.data(), target.size());
    if (half) {
      f16.resize(count);
      ggml_fp32_to_fp16_row(f32.data(), f16.data(), int64_t(count));
      w.bytes(f16.data(), count * sizeof(ggml_fp16_t));
    } else {
      w.bytes(f32.data(), count * sizeof(float));
    }
    ++written;
  }
  if (written == 0) return fail(damaged("it holds no tensors"));
  // fflush has to come first: fsync only covers what has already left the stdio buffer.
  if (std::fflush(w.f) != 0 || fsync(fileno(w.f)) != 0) w.ok = false;
  bool closed = std::fclose(w.f) == 0;
  // Cleared even when the close failed, so that cleanup does not close the stream a second time.
  w.f = nullptr;
  // The rename comes last in the condition, so it is not tried after a failed write, sync or
  // close.
  if (!w.ok || !closed || std::rename(tmp.c_str(), output.c_str()) != 0) {
    logf("speech: writing {} failed: {}", output, std::strerror(errno));
    return fail("could not write the model file " + output);
  }
  return {};
}

}  // namespace rv::speech
