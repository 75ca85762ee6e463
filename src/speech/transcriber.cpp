#include "speech/transcriber.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "whisper.h"

namespace rv::speech {
namespace {

constexpr int kRate = 16000;
// One recogniser window: whisper.cpp's own run over several windows
// (its seek loop) loses the text after the first window with the attention
// path that DTW needs, so each window is a call of its own.
constexpr size_t kChunkSamples = size_t(30) * kRate;

// whisper.cpp and ggml report through one global hook: warnings and errors go
// to our log, the rest (the model's layout at every load) is dropped.
void logHook(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  std::string_view line = trimSpace(text ? text : "");
  if (!line.empty()) logf("whisper: {}", sanitizeUtf8(line));
}
void installLogHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(logHook, nullptr);
    ggml_log_set(logHook, nullptr);
  });
}

int defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 4;
  return std::clamp(n, 1, 8);
}

// The alignment heads of the model a file holds, read from its header
// (vocabulary size and encoder width): DTW word times need them.
whisper_alignment_heads_preset alignmentHeads(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  int32_t head[6] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || uint32_t(head[0]) != 0x67676d6c)
    return WHISPER_AHEADS_NONE;
  bool multilingual = head[1] >= 51865;
  switch (head[3]) {
    case 384: return multilingual ? WHISPER_AHEADS_TINY : WHISPER_AHEADS_TINY_EN;
    case 512: return multilingual ? WHISPER_AHEADS_BASE : WHISPER_AHEADS_BASE_EN;
    case 768: return multilingual ? WHISPER_AHEADS_SMALL : WHISPER_AHEADS_SMALL_EN;
    case 1024: return multilingual ? WHISPER_AHEADS_MEDIUM : WHISPER_AHEADS_MEDIUM_EN;
    default: return WHISPER_AHEADS_NONE;  // the large models' versions share one layout
  }
}


size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : trimSpace(s))
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool completeUtf8(const std::string& s) {
  return sanitizeUtf8(s) == s;
}

// "♪", "♫♫": what the model writes for singing or music.
bool onlyMusicSigns(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = decodeUtf8Rune(s, cp);
    if (n == 0 || (cp != U'♪' && cp != U'♫' && cp != U'♬' && cp != U'♩' && cp != U' ')) return false;
    s.remove_prefix(n);
  }
  return true;
}

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

struct Run {
  const TranscribeOptions& options;
  const Context& ctx;
  const std::function<void(const TranscribeProgress&)>& onProgress;
  whisper_context* model = nullptr;
  whisper_state* state = nullptr;
  Transcript out;
  std::string language;       // fixed after the first chunk
  std::vector<float> samples;  // the chunk being filled
  std::string partial;         // bytes of an incomplete sample
  int64_t chunkStart = 0;      // in samples, from the start of the media
  double chunkSeconds = 0;     // the length of the chunk being recognised
  std::optional<Error> failure;
  bool dtw = false;

  void report(double position) {
    if (!onProgress) return;
    double total = options.duration > 0 ? options.duration : 0;
    double fraction = total > 0 ? std::clamp(position / total, 0.0, 0.999) : 0;
    onProgress({"transcribing", fraction, position});
  }

  // Whether the audio under a word's span is digital silence (below -50 dBFS
  // throughout): the model writes something ("3.", "you") for silence at a
  // window's start now and then.
  bool silent(double from, double to) const {
    const double base = double(chunkStart) / kRate;
    auto at = [&](double t) { return size_t(std::clamp((t - base) * kRate, 0.0, double(samples.size()))); };
    size_t a = at(from), b = at(to);
    if (b <= a) return false;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(b - a)) < 0.00316;
  }

  void addWords(int seg, double offset) {
    const double segmentStart = offset + whisper_full_get_segment_t0_from_state(state, seg) / 100.0;
    const whisper_token eot = whisper_token_eot(model);
    const bool unspaced = !writtenWithSpaces(language);
    std::string text;
    double start = 0, end = 0, prob = 0;
    int tokens = 0;
    bool annotation = false;  // inside "[…]" or "(…)"
    auto flush = [&] {
      std::string clean = sanitizeUtf8(trimSpace(text));
      if (!annotation && !clean.empty() && (clean[0] == '[' || clean[0] == '(')) annotation = true;
      bool skip = annotation || onlyMusicSigns(clean) || silent(start, std::max(end, start));
      if (annotation && !clean.empty() && (clean.back() == ']' || clean.back() == ')')) annotation = false;
      if (!skip && !clean.empty()) out.words.push_back({clean, start, std::max(end, start), tokens ? prob / tokens : 0});
      text.clear();
      tokens = 0;
      prob = 0;
    };
    // With DTW a token's moment is where it ends, which is where the next
    // one starts: a word runs from its previous token's moment to its last
    // token's. The first word of a segment has no previous token and starts
    // at its own first moment less its share of the time. Without DTW the
    // timestamp tokens' estimates are used as they are.
    double previous = -1;
    const int n = whisper_full_n_tokens_from_state(state, seg);
    for (int i = 0; i < n; ++i) {
      whisper_token_data t = whisper_full_get_token_data_from_state(state, seg, i);
      if (t.id >= eot) continue;  // special and timestamp tokens
      const char* piece = whisper_full_get_token_text_from_state(model, state, seg, i);
      std::string s = piece ? piece : "";
      bool startsWord = !s.empty() && s[0] == ' ';
      bool punctuation = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::ispunct(static_cast<unsigned char>(c)) && c != '\'' && c != '-' && c != '"';
      });
      bool split = text.empty() ? false
                   : unspaced     ? completeUtf8(text) && !punctuation
                                  : startsWord;
      if (split) flush();
      double t0 = offset + t.t0 / 100.0, t1 = offset + t.t1 / 100.0;
      if (dtw && t.t_dtw >= 0) {
        t1 = offset + t.t_dtw / 100.0;
        if (previous >= 0) {
          t0 = previous;
        } else {
          // About 70 ms a character, as people speak (and at least 0.15 s),
          // but not before the segment or the previous word.
          double said = std::max(0.15, 0.07 * double(chars(s)));
          double floor = out.words.empty() ? 0.0 : out.words.back().end;
          t0 = std::clamp(t1 - said, std::max(floor, segmentStart), t1);
        }
        previous = t1;
      }
      if (text.empty()) start = t0;
      end = std::max(t1, start);
      text += s;
      prob += t.p;
      ++tokens;
    }
    flush();
  }

  // Recognises the filled chunk; keeps the audio of its last segment for the
  // next chunk unless it is the last one.
  void recognise(bool last) {
    if (failure || samples.empty()) return;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = options.threads > 0 ? options.threads : defaultThreads();
    p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
    p.token_timestamps = true;
    // Non-speech is written as annotations ("[BLANK_AUDIO]", "(upbeat
    // music)", "♪"), which addWords leaves out; suppressing those tokens
    // instead makes the model invent words for silence and music.
    p.suppress_nst = false;
    p.language = language.c_str();
    p.detect_language = false;
    chunkSeconds = double(samples.size()) / kRate;
    p.progress_callback = [](whisper_context*, whisper_state*, int percent, void* self) {
      auto* run = static_cast<Run*>(self);
      run->report(double(run->chunkStart) / kRate + run->chunkSeconds * percent / 100.0);
    };
    p.progress_callback_user_data = this;
    p.abort_callback = [](void* c) { return static_cast<const Context*>(c)->done(); };
    p.abort_callback_user_data = const_cast<Context*>(&ctx);
    int rc = whisper_full_with_state(model, state, p, samples.data(), int(samples.size()));
    if (ctx.done()) {
      failure = Error("cancelled", ErrorCode::Cancelled);
      return;
    }
    if (rc != 0) {
      logf("speech: whisper_full failed ({}) on {}", rc, options.input);
      failure = Error("could not transcribe " + baseName(options.input));
      return;
    }
    if (language == "auto") {
      const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state));
      language = detected ? detected : "en";
    }
    int segments = whisper_full_n_segments_from_state(state);
    int keep = segments;
    int64_t carryFrom = int64_t(samples.size());
    if (!last && segments >= 2) {
      keep = segments - 1;
      carryFrom = std::clamp<int64_t>(whisper_full_get_segment_t0_from_state(state, keep) * kRate / 100, 0,
                                      int64_t(samples.size()));
    }
    double offset = double(chunkStart) / kRate;
    for (int s = 0; s < keep; ++s) {
      size_t first = out.words.size();
      addWords(s, offset);
      if (out.words.size() == first) continue;
      // The segment's text is its words: annotations are left out.
      std::string clean;
      for (size_t w = first; w < out.words.size(); ++w) {
        if (!clean.empty() && writtenWithSpaces(language)) clean += ' ';
        clean += out.words[w].text;
      }
      out.segments.push_back({clean, offset + whisper_full_get_segment_t0_from_state(state, s) / 100.0,
                              offset + whisper_full_get_segment_t1_from_state(state, s) / 100.0, int(first),
                              int(out.words.size() - first)});
    }
    samples.erase(samples.begin(), samples.begin() + carryFrom);
    chunkStart += carryFrom;
  }

  void feed(std::string_view bytes) {
    if (failure) return;
    partial.append(bytes);
    size_t whole = partial.size() / sizeof(float);
    size_t at = samples.size();
    samples.resize(at + whole);
    std::memcpy(samples.data() + at, partial.data(), whole * sizeof(float));
    partial.erase(0, whole * sizeof(float));
    if (samples.size() >= kChunkSamples) recognise(false);
  }
};

}  // namespace

bool writtenWithSpaces(const std::string& code) {
  return !(code == "zh" || code == "ja" || code == "th" || code == "lo" || code == "km" || code == "my" ||
           code == "yue" || code == "bo");
}

bool knownLanguage(const std::string& code) {
  return code == "auto" || (!code.empty() && code.size() <= 8 && whisper_lang_id(code.c_str()) >= 0);
}

Result<Transcript> transcribe(const TranscribeOptions& options, const Context& ctx,
                              const std::function<void(const TranscribeProgress&)>& onProgress) {
  installLogHook();
  if (!knownLanguage(options.language)) return fail("the language \"" + options.language + "\" is not one the model knows");
  if (onProgress) onProgress({"loading", 0, 0});

  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  cp.dtw_aheads_preset = alignmentHeads(options.modelPath);
  cp.dtw_token_timestamps = cp.dtw_aheads_preset != WHISPER_AHEADS_NONE;
  std::unique_ptr<whisper_context, ContextDeleter> model(
      whisper_init_from_file_with_params_no_state(options.modelPath.c_str(), cp));
  if (!model) return fail("the model file " + options.modelPath + " could not be loaded", ErrorCode::Invalid);
  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(model.get()));
  if (!state) return fail("the model file " + options.modelPath + " could not be loaded", ErrorCode::Invalid);
  if (ctx.done()) return fail("cancelled", ErrorCode::Cancelled);

  Run run{options, ctx, onProgress};
  run.model = model.get();
  run.state = state.get();
  run.dtw = cp.dtw_token_timestamps;
  run.language = options.language;
  run.out.model = options.modelName;
  run.out.modelSha256 = options.modelSha256;

  std::string input = options.input;
  if (input.starts_with("-")) input = "./" + input;
  Command cmd = execCommandContext(ctx, options.ffmpeg,
                                   {"-nostdin", "-hide_banner", "-v", "error", "-i", input, "-map", "0:a:0", "-vn",
                                    "-sn", "-dn", "-ac", "1", "-ar", std::to_string(kRate), "-f", "f32le", "-"});
  cmd.onStdout = [&](std::string_view chunk) { run.feed(chunk); };
  auto result = cmd.run();
  if (ctx.done()) return fail("cancelled", ErrorCode::Cancelled);
  if (!result) {
    logf("speech: could not start ffmpeg: {}", result.error().message());
    return fail("could not read the audio of " + baseName(options.input) + ": FFmpeg could not be started");
  }
  if (run.failure) return std::unexpected(*run.failure);
  if (!result->success()) {
    logf("speech: ffmpeg on {}: {}: {}", options.input, describeExit(*result), sanitizeUtf8(result->stderrText));
    if (result->stderrText.find("matches no streams") != std::string::npos)
      return fail(baseName(options.input) + " has no audio track", ErrorCode::Invalid);
    return fail("could not read the audio of " + baseName(options.input), ErrorCode::Invalid);
  }
  double decoded = double(run.chunkStart + int64_t(run.samples.size())) / kRate;
  run.recognise(true);
  if (run.failure) return std::unexpected(*run.failure);
  run.out.language = run.language == "auto" ? "" : run.language;
  run.out.duration = options.duration > 0 ? options.duration : decoded;
  if (onProgress) onProgress({"transcribing", 1, run.out.duration});
  return std::move(run.out);
}

}  // namespace rv::speech
