// Captions out: a transcript's words grouped into caption lines, written as
// SubRip (.srt) or WebVTT (.vtt). The WebVTT file carries every word's start
// as an inline timestamp ("<00:00:01.200>quick"), so a reader that follows
// them (the Animated Caption template does) highlights the word being said.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "speech/transcript.h"

namespace rv::speech {

// One caption line: its words with their times, in order.
struct Caption {
  double start = 0;
  double end = 0;
  std::vector<Word> words;
};
RV_JSON_RECORD(Caption, start, end, words)

struct CaptionLimits {
  size_t maxChars = 42;      // a line's characters, spaces included
  double maxSeconds = 5.0;   // a line's length in time
  double maxPause = 1.0;     // a longer silence between words starts a new line
};

// Lines from words: a new line at a segment's start, after a sentence's
// end, before the line would exceed a limit, and after a long pause. Words
// of a language written without spaces are joined without them.
std::vector<Caption> captionsFromTranscript(const Transcript& t, const CaptionLimits& limits = {});

// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT).
std::string subtitleTime(double seconds, bool vtt);

// The caption's text as shown ("" for none); `spaced` false joins the words.
std::string captionText(const Caption& c, bool spaced = true);

// The files. Cue text is plain: "<", ">" and "&" are written as character
// references in WebVTT, "<" and ">" as "‹" and "›" in SubRip (which has no
// references and whose readers take them for markup), and line breaks inside a word become spaces. Empty
// captions are left out; cues are numbered from 1 in SubRip. `note` (may be
// empty) is written as a WebVTT NOTE block (the model that made it).
std::string writeSrt(const std::vector<Caption>& captions, bool spaced = true);
std::string writeVtt(const std::vector<Caption>& captions, std::string_view note = {}, bool spaced = true);

}  // namespace rv::speech
