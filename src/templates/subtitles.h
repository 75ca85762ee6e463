// Subtitle files (SubRip .srt and WebVTT .vtt) as the timing source of an
// animated caption: each cue's words are shown within the cue's span, evenly
// or by the word timestamps a WebVTT cue carries.
//
// The reader takes files as players take them: any text encoding (a
// byte-order mark, else UTF-8 when the bytes are valid UTF-8, else the
// legacy encoding ICU's detector finds most likely), a missing blank line
// before a cue number or timing line, timestamps with short fields or any
// number of fraction digits. Cue text markup (<i>, <font …>, <c.name>,
// <v Speaker>, {\an8}, …) is removed, never interpreted; a "<" that opens no
// known tag is text. The character references &amp; &lt; &gt; &quot; &apos;
// &nbsp; &lrm; &rlm; and &#N; / &#xN; become their characters. A malformed
// file is refused with a message that names its line ("subtitle line 7:
// malformed timestamp \"00:01:xx,000\""), a file without cues with a plain
// sentence. Pure functions apart from reading the file (and its log line);
// any thread.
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
  // How it is drawn after the word before it in its cue: with no space (a
  // dictionary word cut out of Chinese, Japanese or Thai text, or text split
  // by a timestamp inside a word), on a new line (a line break in the cue).
  bool noSpaceBefore = false;
  bool newLine = false;
};

struct SubtitleCue {
  double start = 0;  // seconds
  double end = 0;
  std::vector<SubtitleWord> words;  // in order; none for a cue without text
};

// Limits that keep a render's drawings bounded: every word is one full-frame
// image, and one frame shows at most kMaxCueWords words (all the cues shown
// at that moment together).
inline constexpr size_t kMaxSubtitleBytes = 4 << 20;
inline constexpr size_t kMaxCueWords = 50;

// ".srt" or ".vtt" (any case); anything else: Srt.
SubtitleFormat subtitleFormatOf(std::string_view path);

// A subtitle file's bytes as UTF-8, and the encoding they were read in
// ("UTF-8", "UTF-16LE", "windows-1252", "GB18030", …). A UTF-8 or UTF-16/32
// byte-order mark decides; without one, text with a NUL in every other byte
// is UTF-16, valid UTF-8 is UTF-8, anything else is converted from the
// legacy encoding ICU's detector ranks first (ISO-8859-1 read as its
// superset windows-1252). The mark is not part of the text.
struct DecodedSubtitles {
  std::string text;
  std::string encoding;
};
[[nodiscard]] Result<DecodedSubtitles> decodeSubtitleBytes(std::string_view bytes);

// Parses a whole file's UTF-8 text (a UTF-8 byte-order mark and CRLF or CR
// line ends are accepted). Cues come out in the order of their start times
// (equal starts keep file order), and may overlap. A cue's words are its
// caption words (captionWords: text without spaces cut into dictionary
// words, line breaks kept), timed within the cue: evenly, or, in WebVTT, from the cue's inline timestamps (the
// words after a timestamp share the time up to the next one, or to the
// cue's end, evenly; a timestamp outside the cue or before an earlier one is
// ignored). No cue with text: "subtitle file has no cues with text".
[[nodiscard]] Result<std::vector<SubtitleCue>> parseSubtitles(std::string_view text, SubtitleFormat format);

// Reads, decodes and parses a file; its format from the extension. A file
// not in UTF-8 is logged with the encoding it was read in.
[[nodiscard]] Result<std::vector<SubtitleCue>> readSubtitleFile(const std::string& path);

// The end of the last cue in seconds (0 without cues).
double subtitlesEnd(const std::vector<SubtitleCue>& cues);

// The cues of a clip that starts `offset` seconds into the subtitles and
// lasts `duration` seconds: those that overlap [offset, offset + duration),
// moved to the clip's time (every time minus offset; a cue already running
// at the clip's start keeps its negative start). Order kept.
std::vector<SubtitleCue> cuesInSpan(const std::vector<SubtitleCue>& cues, double offset, double duration);

// The first time at which the cues shown together (cues in start order, as
// parseSubtitles gives them) have more than `limit` words, or a negative
// number when they never do.
double crowdedAt(const std::vector<SubtitleCue>& cues, size_t limit);

// "1:02:03.500": a time in seconds as a message shows it.
std::string subtitleClock(double seconds);

// The frames a span covers at fps: those n with start <= n / fps < end.
struct FrameRange {
  long long first = 0;  // inclusive
  long long last = 0;   // exclusive
};
FrameRange framesOf(double start, double end, int fps);

}  // namespace rv::templates
