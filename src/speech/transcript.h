// A transcript: the words people said with their times, grouped in segments
// (whisper.cpp's sentences or phrases), and the language. The records are
// the bridge's and the cache file's JSON (field names as written here).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace rv::speech {

struct Word {
  std::string text;   // without surrounding spaces; punctuation stays with its word
  double start = 0;   // seconds from the start of the media
  double end = 0;
  double probability = 0;  // the recogniser's confidence, 0..1
};
RV_JSON_RECORD(Word, text, start, end, probability)

struct Segment {
  std::string text;
  double start = 0;
  double end = 0;
  int firstWord = 0;  // index into Transcript::words
  int wordCount = 0;
};
RV_JSON_RECORD(Segment, text, start, end, firstWord, wordCount)

struct Transcript {
  std::string language;      // ISO 639-1 code ("en"), as detected or as asked
  double duration = 0;       // the media's length in seconds
  std::vector<Word> words;
  std::vector<Segment> segments;
  std::string model;         // "tiny", "base", "small" or the file's name
  std::string modelSha256;   // the model file's digest
};
RV_JSON_RECORD(Transcript, language, duration, words, segments, model, modelSha256)

}  // namespace rv::speech
