// Transcription speed and accuracy on espeak-ng speech (about a minute: the
// test sentences word by word at known times, after pauses).
//
//   speech_bench [pairs [MODEL.bin...]]   (default: 3 pairs, the tiny model)
//
// For each model, with two threads: the whole job (`speech::transcribe`:
// FFmpeg's decode on a pipe, chunking, words) against whisper.cpp's own
// whisper_full on the same samples already in memory, with the same
// parameters — the floor any front end of whisper.cpp has (its command-line
// program does the same call after reading the WAV); the median of
// alternating pair ratios (goal <= 1.1). Also the real-time factor (job time
// / audio length), the word error rate and the median word start error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "core/files.h"
#include "speech/models.h"
#include "speech/transcriber.h"
#include "speech/speech_fixtures.h"
#include "whisper.h"

using namespace rv;
using namespace rv::testsupport;
using rv::bench::pairRatios;

namespace {

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::string> models;
  for (int i = 2; i < argc; ++i) models.push_back(argv[i]);
  if (models.empty()) {
    auto tiny = speech::ensureModel("tiny", RV_TEST_MODEL_DIR);
    if (!tiny) {
      std::fprintf(stderr, "tiny model: %s\n", tiny.error().message().c_str());
      return 1;
    }
    models.push_back(*tiny);
  }
  TempDir dir;
  const char* sentences[] = {"the quick brown fox jumps over the lazy dog",
                             "please bring your umbrella tomorrow morning",
                             "we will meet at the station after lunch",
                             "good morning everyone and welcome back to the show",
                             "the weather today is sunny with a light breeze",
                             "thank you for watching and see you next time"};
  std::vector<SpokenWord> truth;
  std::vector<int16_t> all;
  double at = 1.0;
  int k = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* s : sentences) {
      std::string raw = dir.file("s" + std::to_string(k++) + ".raw");
      auto words = speak(dir, s, raw, 0);
      auto samples = readRaw(raw);
      size_t start = size_t(at * 16000);
      if (all.size() < start) all.resize(start, 0);
      all.insert(all.end(), samples.begin(), samples.end());
      for (auto w : words) truth.push_back({w.text, w.start + at, w.end + at});
      at = double(all.size()) / 16000 + 1.5;
    }
  }
  std::string rawAll = dir.file("all.raw"), wav = dir.file("speech.wav");
  {
    std::ofstream out(rawAll, std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * 2));
  }
  ffmpegMake({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", rawAll, wav});
  if (std::getenv("SPEECH_BENCH_KEEP")) ffmpegMake({"-i", wav, std::getenv("SPEECH_BENCH_KEEP")});
  const double length = double(all.size()) / 16000;
  std::vector<float> pcm(all.size());
  for (size_t i = 0; i < all.size(); ++i) pcm[i] = float(all[i]) / 32768.0f;

  for (const auto& model : models) {
    speech::TranscribeOptions o;
    o.ffmpeg = "/usr/bin/ffmpeg";
    o.input = wav;
    o.modelPath = model;
    o.language = "en";
    o.threads = 2;
    speech::Transcript last;
    auto job = [&] { last = speech::transcribe(o, Context::background()).value_or(speech::Transcript{}); };
    auto floor = [&] {
      whisper_context_params cp = whisper_context_default_params();
      cp.use_gpu = false;
      cp.flash_attn = false;
      whisper_context* c = whisper_init_from_file_with_params(model.c_str(), cp);
      if (!c) return;
      whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      p.n_threads = 2;
      p.language = "en";
      p.token_timestamps = true;
      p.print_progress = p.print_realtime = p.print_timestamps = false;
      whisper_full(c, p, pcm.data(), int(pcm.size()));
      whisper_free(c);
    };
    std::vector<double> jobTimes;
    auto ratios = pairRatios(pairs, [&] {
      double t = seconds(job);
      jobTimes.push_back(t);
      return t;
    }, [&] { return seconds(floor); });
    std::vector<std::string> ref, hyp;
    for (auto& w : truth) ref.push_back(normalWord(w.text));
    for (auto& w : last.words)
      if (!normalWord(w.text).empty()) hyp.push_back(normalWord(w.text));
    std::vector<double> errors;
    size_t j = 0;
    for (auto& w : truth)
      for (size_t x = j; x < last.words.size() && x < j + 4; ++x)
        if (normalWord(last.words[x].text) == normalWord(w.text)) {
          errors.push_back(std::abs(last.words[x].start - w.start));
          j = x + 1;
          break;
        }
    if (std::getenv("SPEECH_BENCH_WORDS")) for (auto& w : last.words) std::printf("%.2f %s\n", w.start, w.text.c_str());
    std::printf("%s: %.1f s of speech, %zu words\n", baseName(model).c_str(), length, truth.size());
    std::printf("  job / whisper_full on the same samples: %.3f (median of %d pairs; goal <= 1.1)\n", rv::bench::median(ratios), pairs);
    std::printf("  real-time factor on two threads: %.3f (%.2f s)\n", median(jobTimes) / length, median(jobTimes));
    std::printf("  word error rate: %.3f; median word start error: %.3f s over %zu matched words (goal <= 0.15)\n",
                wordErrorRate(ref, hyp), median(errors), errors.size());
  }
  return 0;
}
