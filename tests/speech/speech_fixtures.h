// Speech fixtures: the tiny model (downloaded from the hub and converted once
// into the build cache shared by every build folder), and speech made with
// espeak-ng, one word at a time at known times, so every word's true start
// is known to the sample.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "speech/models.h"
#include "support/fixtures.h"

namespace rv::testsupport {

inline const std::string& tinyModel() {
  static const std::string path = [] {
    auto got = speech::ensureModel("tiny", RV_TEST_MODEL_DIR);
    if (!got) {
      ADD_FAILURE() << "tiny model: " << got.error().message();
      return std::string();
    }
    return *got;
  }();
  return path;
}

struct SpokenWord {
  std::string text;
  double start = 0, end = 0;  // seconds
};

inline std::vector<std::string> splitWords(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads 16 kHz mono s16 samples that ffmpeg wrote.
inline std::vector<int16_t> readRaw(const std::string& path) {
  std::string bytes = readAll(path);
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Speaks `sentence` word by word with espeak-ng (each word's leading and
// trailing silence cut), placed after `lead` seconds of silence with `gap`
// seconds between words, and writes 16 kHz mono s16 to `raw`. Returns the
// true times of each word.
inline std::vector<SpokenWord> speak(const TempDir& dir, const std::string& sentence, const std::string& raw,
                                     double lead, double gap = 0.08, const std::string& voice = "en-us") {
  constexpr int rate = 16000;
  std::vector<int16_t> all(size_t(lead * rate), 0);
  std::vector<SpokenWord> words;
  int i = 0;
  for (const auto& w : splitWords(sentence)) {
    std::string wav = dir.file("w" + std::to_string(i) + ".wav"), cut = dir.file("w" + std::to_string(i) + ".raw");
    ++i;
    auto r = execCommand("/usr/bin/espeak-ng", {"-v", voice, "-s", "150", "-w", wav, w}).run();
    if (!r || r->exitCode != 0) {
      ADD_FAILURE() << "espeak-ng failed for " << w;
      return {};
    }
    const std::string trim = "silenceremove=start_periods=1:start_threshold=-40dB";
    ffmpegMake({"-i", wav, "-af", trim + ",areverse," + trim + ",areverse", "-ac", "1", "-ar",
                std::to_string(rate), "-f", "s16le", cut});
    auto samples = readRaw(cut);
    words.push_back({w, double(all.size()) / rate, double(all.size() + samples.size()) / rate});
    all.insert(all.end(), samples.begin(), samples.end());
    all.insert(all.end(), size_t(gap * rate), 0);
  }
  all.insert(all.end(), size_t(1.0 * rate), 0);
  std::ofstream out(raw, std::ios::binary);
  out.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * 2));
  return words;
}

// Normalised for comparison: lower case, letters and digits only.
inline std::string normalWord(const std::string& w) {
  std::string out;
  for (unsigned char c : w)
    if (std::isalnum(c)) out.push_back(char(std::tolower(c)));
  return out;
}

// Word error rate of hyp against ref (Levenshtein over words).
inline double wordErrorRate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::vector<size_t>> d(ref.size() + 1, std::vector<size_t>(hyp.size() + 1));
  for (size_t i = 0; i <= ref.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= hyp.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= ref.size(); ++i)
    for (size_t j = 1; j <= hyp.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
  return ref.empty() ? 0 : double(d[ref.size()][hyp.size()]) / double(ref.size());
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace rv::testsupport
