// Subtitle files (SubRip .srt and WebVTT .vtt) as the timing source of an
// animated caption: each cue's words are shown within the cue's span, evenly
// or by the word timestamps a WebVTT cue carries.
//
// Cue text markup (<i>, <c.name>, <v Speaker>, {\an8}, …) is removed, never
// interpreted; the character references &amp; &lt; &gt; &quot; &apos; &nbsp;
// &lrm; &rlm; become their characters. A malformed file is refused with a
// message that names its line ("subtitle line 7: malformed timestamp
// \"00:01:xx,000\""). Pure functions apart from reading the file; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rv::templates {

enum class SubtitleFormat { Srt, WebVtt };

struct SubtitleWord {
  std::string text;
  double start = 0;  // seconds
  double end = 0;
};

struct SubtitleCue {
  double start = 0;  // seconds
  double end = 0;
  std::vector<SubtitleWord> words;  // in order; none for a cue without text
};

// Limits that keep a render's drawings bounded: every word is one full-frame
// image.
inline constexpr size_t kMaxSubtitleBytes = 4 << 20;
inline constexpr size_t kMaxSubtitleWords = 2000;
inline constexpr size_t kMaxCueWords = 50;

// ".srt" or ".vtt" (any case); anything else: Srt.
SubtitleFormat subtitleFormatOf(std::string_view path);

// Parses a whole file's text (a UTF-8 byte-order mark and CRLF or CR line
// ends are accepted). Cues come out in the order of their start times (equal
// starts keep file order); words are timed within their cue: evenly, or, in
// WebVTT, from the cue's inline timestamps (the words after a timestamp share
// the time up to the next one, or to the cue's end, evenly).
[[nodiscard]] Result<std::vector<SubtitleCue>> parseSubtitles(std::string_view text, SubtitleFormat format);

// Reads and parses a file; its format from the extension.
[[nodiscard]] Result<std::vector<SubtitleCue>> readSubtitleFile(const std::string& path);

// The end of the last cue in seconds (0 without cues).
double subtitlesEnd(const std::vector<SubtitleCue>& cues);

// The frames a span covers at fps: those n with start <= n / fps < end.
struct FrameRange {
  long long first = 0;  // inclusive
  long long last = 0;   // exclusive
};
FrameRange framesOf(double start, double end, int fps);

}  // namespace rv::templates
