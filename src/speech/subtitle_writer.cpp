/*
 * Groups timed words into caption lines and writes them as SubRip or WebVTT text. Grouping keeps
 * every word, empty ones too; both writers then leave out empty words and the captions that have
 * no text. Cue text goes through one escaping step and times through one formatter, so the formats
 * differ only in their flags and in WebVTT's word timestamps.
 */
#include "speech/subtitle_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"
#include "speech/transcriber.h"

namespace rv::speech {
namespace {

bool endsSentence(const std::string& w) {
  if (w.empty()) return false;
  std::string_view s = w;
  for (std::string_view end : {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"})  // 。！？
    if (s.ends_with(end)) return true;
  return false;
}

// Counts code points rather than bytes, so "é" is 1. An undecodable byte counts as 1 and is
// stepped over, which keeps the loop moving.
size_t chars(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    char32_t cp = 0;
    size_t k = decodeUtf8Rune(s, cp);
    s.remove_prefix(k ? k : 1);
    ++n;
  }
  return n;
}

std::string plain(std::string_view text, bool vtt) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') out += ' ';
    else if (vtt && c == '&') out += "&amp;";
    else if (vtt && c == '<') out += "&lt;";
    else if (vtt && c == '>') out += "&gt;";
    // SubRip has no character references and its readers take "<…>" as
    // markup: the brackets are written as their single-quote look-alikes.
    else if (c == '<') out += "\u2039";
    else if (c == '>') out += "\u203A";
    else out += c;
  }
  return out;
}

}  // namespace

std::vector<Caption> captionsFromTranscript(const Transcript& t, const CaptionLimits& limits) {
  const bool spaced = writtenWithSpaces(t.language);
  // Marks the words that open a segment. Indices outside the word list are ignored, since they
  // would write past the vector.
  std::vector<bool> segmentStart(t.words.size(), false);
  for (const auto& s : t.segments)
    if (s.firstWord >= 0 && size_t(s.firstWord) < t.words.size()) segmentStart[size_t(s.firstWord)] = true;
  std::vector<Caption> out;
  size_t lineChars = 0;
  for (size_t i = 0; i < t.words.size(); ++i) {
    const Word& w = t.words[i];
    // The joining space counts too: after 38 characters a 3-letter word gives 42 and fits, a
    // 4-letter word gives 43 and starts a new line.
    size_t add = chars(w.text) + (spaced && lineChars ? 1 : 0);
    // The empty test has to come first, because the others read out.back(). Its word list has at
    // least one entry, as every new caption gets its word below. A single word over the limit gets
    // a line to itself.
    bool fresh = out.empty() || segmentStart[i] || endsSentence(out.back().words.back().text) ||
                 lineChars + add > limits.maxChars || w.end - out.back().start > limits.maxSeconds ||
                 w.start - out.back().end > limits.maxPause;
    if (fresh) {
      out.push_back({w.start, w.end, {}});
      lineChars = 0;
      add = chars(w.text);
    }
    out.back().words.push_back(w);
    out.back().end = std::max(out.back().end, w.end);
    lineChars += add;
  }
  return out;
}

std::string subtitleTime(double seconds, bool vtt) {
  // Rounding to whole milliseconds before splitting lets the carry reach every field: 59.9996 s
  // becomes 60000 ms and prints as 00:01:00,000. Negative times become zero.
  long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                vtt ? '.' : ',', ms % 1000);
  return buf;
}

std::string captionText(const Caption& c, bool spaced) {
  std::string text;
  for (const auto& w : c.words) {
    if (w.text.empty()) continue;
    if (spaced && !text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

std::string writeSrt(const std::vector<Caption>& captions, bool spaced) {
  std::string out;
  int n = 0;
  for (const auto& c : captions) {
    std::string text = plain(captionText(c, spaced), false);
    if (text.empty()) continue;
    // The number grows only for captions that are written, so the numbering has no gaps. A cue
    // lasts at least 1 ms, even when its end is not after its start.
    out += std::to_string(++n) + "\n" + subtitleTime(c.start, false) + " --> " +
           subtitleTime(std::max(c.end, c.start + 0.001), false) + "\n" + text + "\n\n";
  }
  return out;
}

std::string writeVtt(const std::vector<Caption>& captions, std::string_view note, bool spaced) {
  std::string out = "WEBVTT\n\n";
  // The SubRip form of escaping turns ">" into a look-alike, so a note cannot contain "-->", which
  // WebVTT forbids in a comment block.
  if (!note.empty()) out += "NOTE " + plain(note, false) + "\n\n";
  for (const auto& c : captions) {
    if (captionText(c, spaced).empty()) continue;
    double end = std::max(c.end, c.start + 0.001);
    out += subtitleTime(c.start, true) + " --> " + subtitleTime(end, true) + "\n";
    bool first = true;
    double previous = c.start;
    for (const auto& w : c.words) {
      if (w.text.empty()) continue;
      // The first word needs no timestamp, as the cue's own start time serves for it.
      if (!first) {
        if (spaced) out += ' ';
        // Inline timestamps must lie inside the cue and keep their order.
        double at = std::clamp(w.start, previous, end);
        // In a cue from 1.0 to 3.0, later words starting at 0.9 and 3.5 are written as 1.0 and
        // 3.0. Since previous never passes end, the clamp's bounds stay in order.
        previous = at;
        out += "<" + subtitleTime(at, true) + ">";
      }
      out += plain(w.text, true);
      first = false;
    }
    out += "\n\n";
  }
  return out;
}

}  // namespace rv::speech
